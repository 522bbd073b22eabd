// The operator's message file source, compiled as the board compiles it when
// a module opens the file, and as board check reads it on after each error.
// It must never crash, every refusal names the file and a line of it
// ("FILE:LINE: "), and the check's first error is the board's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "board/core/message_file.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  static const std::string file = "FUZZ.MSG";
  const board::Result<board::CompiledMessages> result = board::compile_message_source(source, file);
  const board::CompileReport all = board::compile_message_source_fully(source, file, 100);
  fuzz::check(result.ok() == all.errors.empty(), "the check fails where the board does");
  fuzz::check(all.errors.size() <= 100, "the check stops at its bound");
  int last = 0;
  for (const board::Error& e : all.errors) {
    fuzz::check(e.line > last, "the errors come in the order of their lines");
    last = e.line;
  }
  if (result) return 0;
  const board::Error& error = result.error();
  fuzz::check(error.message() == all.errors.front().message(), "the first error is the board's");
  fuzz::check(error.file == file, "an error names the file");
  // Line N of the file stands after N - 1 line ends.
  const char* at = source.data();
  const char* const end = source.data() + source.size();
  for (int n = 1; n < error.line && at != nullptr; ++n) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    if (at != nullptr) ++at;
  }
  fuzz::check(error.line >= 1 && at != nullptr, "the line number is a line of the file");
  const std::string prefix = file + ":" + std::to_string(error.line) + ": ";
  fuzz::check(error.message().compare(0, prefix.size(), prefix) == 0 && !error.what.empty(),
              "an error reads FILE:LINE: what");
  return 0;
}
