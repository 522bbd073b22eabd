// The one line editor every way in shares.
#include "board/core/line_editor.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace board {

// Holds one line being typed, with a cursor, and the lines taken earlier for recall. Input comes
// in by key, which works at the end of the line and returns what to echo, or by insert and the
// cursor routines, which edit in place and leave the display to the caller. take or take_secret
// then hands the line over and empties the editor. The cursor stays between 0 and the length of
// the text.
LineEditor::LineEditor() { text_.reserve(max_typed_line); }

LineEditor::~LineEditor() { wipe(text_); }

LineEditor::Effect LineEditor::key(uint8_t byte) {
  Effect effect;
  if (byte == 8 || byte == 127) {
    if (!text_.empty()) {
      text_.pop_back();
      cursor_ = text_.size();
      // Steps back, blanks the character and steps back again.
      effect.echo = "\b \b";
    }
  } else if (byte < 32) {
    // Only the module puts control characters (escape sequences) into a line.
  } else if (text_.size() >= max_typed_line) {
    // Tested after backspace, so a full line can still be shortened.
    effect.full = true;
  } else {
    text_.push_back(static_cast<char>(byte));
    cursor_ = text_.size();
    effect.echo.assign(1, static_cast<char>(byte));
  }
  return effect;
}

std::string LineEditor::take(bool remember) {
  std::string line = trim_blanks(text_);
  text_.clear();
  cursor_ = 0;
  recalling_ = 0;
  draft_.clear();
  // Only a repeat of the newest entry is skipped; a line equal to an older one is stored again.
  if (remember && !line.empty() && (recalled_.empty() || recalled_.back() != line)) {
    if (recalled_.size() == max_recalled_lines) recalled_.pop_front();
    recalled_.push_back(line);
  }
  return line;
}

std::string LineEditor::take_secret() {
  // The copy returned is the caller's to wipe.
  std::string line = text_;
  wipe(text_);
  cursor_ = 0;
  return line;
}

bool LineEditor::insert(uint8_t byte, size_t limit) {
  if (byte < 32 || byte == 127 || text_.size() >= std::min(limit, max_typed_line)) return false;
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), static_cast<char>(byte));
  ++cursor_;
  return true;
}

void LineEditor::erase_before() {
  if (cursor_ == 0) return;
  text_.erase(--cursor_, 1);
}

void LineEditor::erase_at() {
  if (cursor_ < text_.size()) text_.erase(cursor_, 1);
}

void LineEditor::left() {
  if (cursor_ > 0) --cursor_;
}

void LineEditor::right() {
  if (cursor_ < text_.size()) ++cursor_;
}

void LineEditor::home() { cursor_ = 0; }

void LineEditor::end() { cursor_ = text_.size(); }

void LineEditor::kill_before() {
  text_.erase(0, cursor_);
  cursor_ = 0;
}

// As readline's Ctrl-W: back over blanks, then over the word before them.
void LineEditor::kill_word() {
  // With "say hello  " and the cursor at 11, from goes back to 9, then to 4, leaving "say ". Text
  // after the cursor is kept.
  size_t from = cursor_;
  while (from > 0 && text_[from - 1] == ' ') --from;
  while (from > 0 && text_[from - 1] != ' ') --from;
  text_.erase(from, cursor_ - from);
  cursor_ = from;
}

void LineEditor::older() {
  if (recalling_ == recalled_.size()) return;
  // Saved only on leaving the typed line; further steps must not overwrite it with a recalled one.
  if (recalling_ == 0) draft_ = text_;
  ++recalling_;
  show_recalled();
}

void LineEditor::newer() {
  if (recalling_ == 0) return;
  --recalling_;
  show_recalled();
}

void LineEditor::show_recalled() {
  // With three entries, recalling_ 1 shows index 2, the newest. The text is a copy, so editing it
  // leaves the entry unchanged, and the next step discards the edits.
  text_ = recalling_ == 0 ? draft_ : recalled_[recalled_.size() - recalling_];
  cursor_ = text_.size();
}

Result<std::string> edit_line(std::string_view raw) {
  LineEditor editor;
  for (char c : raw) {
    // The limit applies at each key, before trimming: a 255th character is refused even if a
    // backspace follows or it is a blank.
    if (editor.key(static_cast<uint8_t>(c)).full) {
      return Error{"line longer than " + std::to_string(max_typed_line) + " characters"};
    }
  }
  return editor.take();
}

std::string trim_blanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

void wipe(std::string& text) {
  // Covers the capacity, not just the size, as erased characters may still stand past the end.
  explicit_bzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace board
