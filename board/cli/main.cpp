// The board command: our stand-in for the host platform.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "board/accounts/accounts.h"
#include "board/cli/commands.h"
#include "board/core/services.h"

namespace board {

int info_main(const Args& given) {
  Args args = given;
  CommonOptions options;
  if (auto error = take_common_options(args, options)) {
    std::fprintf(stderr, "board: %s\n", error->c_str());
    return 2;
  }
  auto b = start_board(options);
  if (!b) return 1;
  const host::ModuleRecord& r = *b->module().record;
  std::printf("module %s from %s\n", r.name, b->module().path.c_str());
  std::printf("  logon routine %s, finish routine %s\n", r.logon_routine ? "set" : "none",
              r.finish_routine ? "set" : "none");
  std::printf("  global command handlers: %d\n", host::global_handler_count);
  std::printf("  text variables: %zu (%s ... %s)\n", text_variable_count(),
              text_variable_names().front().c_str(), text_variable_names().back().c_str());
  std::printf("  blocks held: %zu (%zu bytes)\n", blocks_in_use(), bytes_in_use());
  b->finish();
  return 0;
}

}  // namespace board

namespace {

constexpr const char* usage =
    "usage: board COMMAND [options]\n"
    "  info     load and start the module, print what it registered\n"
    "  console  log on at this terminal and type into the teleconference\n"
    "  batch    offer lines from standard input as one user (for scripts)\n"
    "  serve    serve telnet callers\n"
    "  user     manage accounts (add, keys, remove)\n"
    "common options: --config DIR (default: example), --module PATH (default: qovran.so\n"
    "beside the board)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const board::Args args(argv + 2, argv + argc);
  if (command == "info") return board::info_main(args);
  if (command == "console") return board::console_main(args);
  if (command == "batch") return board::batch_main(args);
  if (command == "serve") return board::serve_main(args);
  if (command == "user") return board::user_main(args);
  if (command == "--help" || command == "help") {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "board: unknown command '%s'\n%s", command.c_str(), usage);
  return 2;
}
