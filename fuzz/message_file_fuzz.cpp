// The operator's message file source, compiled as the board compiles it when
// a module opens the file. It must never crash, and every refusal names the
// file and a line of it: "FILE:LINE: ".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/core/message_file.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  static const std::string file = "FUZZ.MSG";
  const board::Result<board::CompiledMessages> result = board::compile_message_source(source, file);
  if (result) return 0;
  const board::Error& error = result.error();
  fuzz::check(error.file == file, "an error names the file");
  const long lines = static_cast<long>(std::count(source.begin(), source.end(), '\n')) + 1;
  fuzz::check(error.line >= 1 && error.line <= lines, "the line number is a line of the file");
  const std::string prefix = file + ":" + std::to_string(error.line) + ": ";
  fuzz::check(error.message().compare(0, prefix.size(), prefix) == 0 && !error.what.empty(),
              "an error reads FILE:LINE: what");
  return 0;
}
