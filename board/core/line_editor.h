// The one line editor every way in shares: erases on backspace and delete,
// drops every other control character, holds at most 254 characters, and
// hands on the line without leading and trailing blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/core/error.h"

namespace board {

inline constexpr size_t max_typed_line = 254;

class LineEditor {
 public:
  // The storage is sized once for the longest line, so that no copy of what
  // was typed (a password) is left behind in a buffer given up while growing.
  LineEditor();
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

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
  // Takes a secret line (a password) as typed, blanks and all, and wipes the
  // storage it stood in, erased characters included.
  std::string take_secret();
  // All the storage the line may stand in, erased characters included: what a
  // memory dump of the editor would show.
  std::string_view storage() const { return {text_.data(), text_.capacity()}; }

 private:
  std::string text_;
};

// A whole line, as a script hands it: its keys, one by one, then its end.
// Refused when more than 254 characters would stand in the line.
Result<std::string> edit_line(std::string_view raw);

// Leading and trailing blanks removed.
std::string trim_blanks(std::string_view text);

// Overwrites all of text's storage, in a way the compiler keeps, and empties
// it: for a secret once it is used.
void wipe(std::string& text);

}  // namespace board
