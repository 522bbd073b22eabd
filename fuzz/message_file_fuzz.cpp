// The operator's message file source, compiled as the board compiles it when
// a module opens the file. It must never crash, and every refusal names the
// file and a line of it: "FILE:LINE: ".
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/core/message_file.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const std::string file = "FUZZ.MSG";
  const board::CompileResult result = board::compile_message_source(source, file);
  if (result.messages) {
    fuzz::check(result.error.empty(), "a compiled file comes without an error");
    return 0;
  }
  const std::string& error = result.error;
  fuzz::check(error.compare(0, file.size() + 1, file + ":") == 0, "an error begins with FILE:");
  const size_t start = file.size() + 1;
  const size_t colon = error.find(':', start);
  const char* last = error.data() + (colon == std::string::npos ? start : colon);
  long line = 0;
  const auto [end, failure] = std::from_chars(error.data() + start, last, line);
  fuzz::check(colon != std::string::npos && failure == std::errc() && end == last,
              "FILE: is followed by a line number");
  fuzz::check(error.compare(colon, 2, ": ") == 0, "the line number is followed by \": \"");
  const long lines = static_cast<long>(std::count(source.begin(), source.end(), '\n')) + 1;
  fuzz::check(line >= 1 && line <= lines, "the line number is a line of the file");
  return 0;
}
