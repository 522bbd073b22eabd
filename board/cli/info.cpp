// board info: the module started, and what it registered.
#include <cstdio>

#include "board/cli/commands.h"
#include "board/core/services.h"

namespace board {

// Shows the count and the two ends in the order given: three names a, b, c give "3 (a ... c)", and
// a single name appears twice, as "1 (a ... a)". The empty list returns first because front and
// back need an element.
std::string text_variable_summary(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  return std::to_string(names.size()) + " (" + names.front() + " ... " + names.back() + ")";
}

int info_main(const InfoOptions& options) {
  auto started = start_board(options.common);
  if (!started) return report("info", started.error().message(), exit_failed);
  Board& b = **started;
  const host::ModuleRecord& r = *b.module().record;
  std::printf("module %s from %s\n", r.name, b.module().path.c_str());
  std::printf("  logon routine %s, finish routine %s\n", r.logon_routine ? "set" : "none",
              r.finish_routine ? "set" : "none");
  std::printf("  global command handlers: %d\n", host::global_handler_count);
  std::printf("  text variables: %s\n", text_variable_summary(text_variable_names()).c_str());
  std::printf("  blocks held: %zu (%zu bytes)\n", blocks_in_use(), bytes_in_use());
  // Comes after the last line printed, so the handler, variable and block counts are those of the
  // module before its finish routine runs.
  b.finish();
  return exit_ok;
}

}  // namespace board
