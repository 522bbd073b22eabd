// The one line editor every way in shares: erases on backspace and delete,
// drops every other control character, holds at most 254 characters, and
// hands on the line without leading and trailing blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace board {

inline constexpr size_t max_typed_line = 254;

class LineEditor {
 public:
  // What one keystroke did to the line on the caller's screen.
  struct Effect {
    std::string echo;   // bytes to show the caller (for a terminal that does not echo)
    bool full = false;  // the key was refused: the line holds 254 characters already
  };
  // A byte typed into the line; CR and LF are not keys but line ends, which
  // the transport recognises.
  Effect key(uint8_t byte);
  // The line as typed so far, and taking it (trimmed) to start a new one.
  const std::string& text() const { return text_; }
  std::string take();

 private:
  std::string text_;
};

// A whole line, as a script hands it: its keys, one by one, then its end.
// Fails when more than 254 characters would stand in the line.
struct EditedLine {
  std::string line;
  std::string error;  // empty when the line was accepted
};
EditedLine edit_line(std::string_view raw);

// Leading and trailing blanks removed.
std::string trim_blanks(std::string_view text);

}  // namespace board
