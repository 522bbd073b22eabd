// The operator's message file: a text source compiled into numbered options
// and messages. The format is described in the README.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/error.h"

namespace board {

enum class OptionKind { text, yes_no, character };

const char* kind_name(OptionKind kind);

struct Option {
  OptionKind kind;
  int max_length;     // text options only
  std::string value;  // text bytes; "Y"/"N" for yes/no; one byte for a character
  int line;           // where it was defined
};

// A message is literal bytes and text-variable references, in order.
struct Segment {
  bool variable;  // text names a text variable
  std::string text;
};

struct Message {
  std::vector<Segment> parts;
  int line;
};

struct CompiledMessages {
  std::map<int16_t, Option> options;
  std::map<int16_t, Message> messages;
};

inline constexpr int max_message_bytes = 4096;
inline constexpr int max_text_option = 255;

// The compiled file, or the first error, naming file_name and the line.
Result<CompiledMessages> compile_message_source(std::string_view source,
                                                const std::string& file_name);

// The file compiled as far as it goes, and every error up to max_errors
// (each in the order of its line), for a check that reports them all.
struct CompileReport {
  CompiledMessages compiled;
  std::vector<Error> errors;
  std::set<int16_t> refused;  // numbers a refused line or message was to define
};
CompileReport compile_message_source_fully(std::string_view source, const std::string& file,
                                           size_t max_errors);

// A value for an option declared as decl, written as in the file: its bytes
// as the option holds them, or why it was refused (no file, no line).
Result<std::string> parse_option_value(const Option& decl, std::string_view raw);

// Options of compiled (from file_name) take the values given for them
// (--set), each written as in the file; the error names the first refused.
Status apply_overrides(CompiledMessages& compiled, const std::map<int16_t, std::string>& overrides,
                       const std::string& file_name);

}  // namespace board
