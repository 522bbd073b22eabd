// The board's own texts to its callers, read from BOARD.MSG and filled in.
#include "board/core/board_texts.h"

#include <sys/stat.h>

#include <cerrno>

#include "board/core/board.h"
#include "board/core/board_texts_shipped.h"
#include "board/core/file.h"

namespace board {

namespace {

// Turns numbered texts into what callers read. The texts come from the folder's file or the
// shipped source, both through compile_message_source, and compile fills gaps in the former from
// the latter, so that format finds each number. format then joins a message's literal parts with
// values looked up by name, and may call into the module through the board for the rest.
CompiledMessages shipped() {
  auto compiled = compile_message_source(shipped_board_texts, std::string(board_texts_file));
  // The build compiles the same file in a test; it cannot fail here.
  return compiled ? std::move(compiled).value() : CompiledMessages{};
}

}  // namespace

BoardTexts::BoardTexts() : compiled_(shipped()) {}

Result<BoardTexts> BoardTexts::compile(std::string_view source, const std::string& file) {
  auto compiled = compile_message_source(source, file);
  if (!compiled) return compiled.error();
  CompiledMessages own = std::move(compiled).value();
  const std::vector<int16_t> missing = missing_board_texts(own);
  if (!missing.empty()) {
    CompiledMessages defaults = shipped();
    // A file that holds 1 to 70 gets only 71 from the shipped texts. at(n) relies on the shipped
    // source holding every number up to board_text_count.
    for (const int16_t n : missing) own.messages.emplace(n, defaults.messages.at(n));
  }
  return BoardTexts(std::move(own));
}

Result<BoardTexts> BoardTexts::load(const std::string& dir) {
  const std::string path = dir + "/" + std::string(board_texts_file);
  struct stat s {};
  // Only a name that does not exist falls back to the shipped texts. lstat does not follow links,
  // so a link to nowhere is not taken for a missing file and goes on to the read.
  if (::lstat(path.c_str(), &s) != 0 && errno == ENOENT) return BoardTexts();
  Result<std::string> source = read_regular_file(path, "the board's texts", max_source_file);
  if (!source) return source.error();
  return compile(*source, path);
}

std::string BoardTexts::format(BoardText text, Board& board, const TextValues& values,
                               int16_t user) const {
  const auto found = compiled_.messages.find(static_cast<int16_t>(text));
  if (found == compiled_.messages.end()) return {};
  std::string out;
  for (const Segment& part : found->second.parts) {
    if (!part.variable) {
      out += part.text;
      continue;
    }
    bool filled = false;
    for (const auto& [name, value] : values) {
      if (name == part.text) {
        out += value;
        filled = true;
        // The first pair of that name wins, and a value given here hides a board or module
        // variable of the same name.
        break;
      }
    }
    if (filled) continue;
    if (part.text == "BOARD") {
      out += board_name_.empty() ? std::string(board.module().record->name) : board_name_;
    } else if (part.text == "SSH_FINGERPRINT") {
      out += fingerprint_;
    } else if (part.text == "ON_LINE") {
      // Counts this board's own callers, not those of other nodes.
      out += std::to_string(board.callers().size());
    } else if (auto value = board.text_variable(part.text, user)) {
      // This may run module code, and a fatal error there stops the board in the middle of the
      // text.
      out += *value;
    } else {
      out += "{" + part.text + "}";
    }
  }
  return out;
}

bool BoardTexts::shows(std::string_view variable) const {
  for (const auto& [n, message] : compiled_.messages) {
    for (const Segment& part : message.parts) {
      if (part.variable && part.text == variable) return true;
    }
  }
  return false;
}

std::vector<int16_t> missing_board_texts(const CompiledMessages& compiled) {
  std::vector<int16_t> missing;
  for (int16_t n = 1; n <= board_text_count; ++n) {
    if (compiled.messages.count(n) == 0) missing.push_back(n);
  }
  return missing;
}

}  // namespace board
