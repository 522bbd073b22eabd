// The one line editor every way in shares: erases on backspace and delete,
// drops every other control character, holds at most 254 characters, and
// hands on the line without leading and trailing blanks. For a terminal that
// moves its cursor it also edits inside the line and recalls the caller's
// last lines.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "board/core/error.h"

namespace board {

inline constexpr size_t max_typed_line = 254;
// The lines Up and Down go through.
inline constexpr size_t max_recalled_lines = 20;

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
  // Where the next character goes: 0 to text().size(). key() keeps it at
  // the end.
  size_t cursor() const { return cursor_; }
  // The line taken is recalled by older() if remember is set and it is not
  // empty.
  std::string take(bool remember = false);

  // Editing at the cursor. insert refuses (false) a character past limit
  // (at most 254) or a control character; the others do nothing where there
  // is nothing to do.
  bool insert(uint8_t byte, size_t limit = max_typed_line);
  void erase_before();  // Backspace
  void erase_at();      // Delete
  void left();
  void right();
  void home();
  void end();
  void kill_before();  // from the start of the line to the cursor
  void kill_word();    // the word before the cursor and the blanks after it
  // The line before (older) or after (newer) among those taken to remember;
  // newer after the newest brings back what was being typed. The cursor goes
  // to the end.
  void older();
  void newer();
  // Takes a secret line (a password) as typed, blanks and all, and wipes the
  // storage it stood in, erased characters included.
  std::string take_secret();
  // All the storage the line may stand in, erased characters included: what a
  // memory dump of the editor would show.
  std::string_view storage() const { return {text_.data(), text_.capacity()}; }

 private:
  void show_recalled();

  std::string text_;
  size_t cursor_ = 0;
  std::deque<std::string> recalled_;  // oldest first
  size_t recalling_ = 0;              // the entry shown, from the newest; 0: the line being typed
  std::string draft_;                 // the line being typed while an older one is shown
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
