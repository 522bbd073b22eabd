// The operator's message file: a text source compiled into numbered options
// and messages. The format is described in the README.
#pragma once

#include <cstdint>
#include <map>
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

// A value for an option declared as decl, written as in the file: its bytes
// as the option holds them, or why it was refused (no file, no line).
Result<std::string> parse_option_value(const Option& decl, std::string_view raw);

}  // namespace board
