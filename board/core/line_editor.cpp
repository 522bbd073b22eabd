#include "board/core/line_editor.h"

#include <string.h>  // explicit_bzero

namespace board {

LineEditor::LineEditor() { text_.reserve(max_typed_line); }

LineEditor::~LineEditor() { wipe(text_); }

LineEditor::Effect LineEditor::key(uint8_t byte) {
  Effect effect;
  if (byte == 8 || byte == 127) {
    if (!text_.empty()) {
      text_.pop_back();
      effect.echo = "\b \b";
    }
  } else if (byte < 32) {
    // Only the module puts control characters (escape sequences) into a line.
  } else if (text_.size() >= max_typed_line) {
    effect.full = true;
  } else {
    text_.push_back(static_cast<char>(byte));
    effect.echo.assign(1, static_cast<char>(byte));
  }
  return effect;
}

std::string LineEditor::take() {
  std::string line = trim_blanks(text_);
  text_.clear();
  return line;
}

std::string LineEditor::take_secret() {
  std::string line = text_;
  wipe(text_);
  return line;
}

Result<std::string> edit_line(std::string_view raw) {
  LineEditor editor;
  for (char c : raw) {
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
  explicit_bzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace board
