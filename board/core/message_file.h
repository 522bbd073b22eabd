// The operator's message file: a text source compiled into numbered options
// and messages. The format is described in the README.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Either the compiled file, or one error "FILE:LINE: what was expected".
struct CompileResult {
  std::optional<CompiledMessages> messages;
  std::string error;
};

CompileResult compile_message_source(std::string_view source, const std::string& file_name);

// A value as read, or the reason it was refused.
struct Checked {
  std::string value;
  std::string error;  // empty when the value is good
};

// Parses a value for an option declared as decl, written as in the file.
Checked parse_option_value(const Option& decl, std::string_view raw);

}  // namespace board
