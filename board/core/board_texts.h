// The board's own texts to its callers, kept in BOARD.MSG in the
// configuration folder and filled in with the board's values and the
// module's text variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/core/error.h"
#include "board/core/message_file.h"

namespace board {

class Board;

// Each text is the message of that number in BOARD.MSG.
enum class BoardText : int16_t {
  greeting = 1,
  logon_failed,
  too_many_failures,
  already_on_line,
  welcome_alone,
  welcome,
  goodbye,
  idle,
  logon_time_up,
  shutting_down,
  address_refused,
  board_full,
  too_many_logging_on,
  too_many_from_address,
  terminal_usage,
  kicked,
  removed,
  announcement,
  gave_way,
  sign_up_offer,
};
inline constexpr int16_t board_text_count = 20;

inline constexpr std::string_view board_texts_file = "BOARD.MSG";

// Values for a text's own variables ({USER}, {OTHERS}, ...), by name.
using TextValues = std::vector<std::pair<std::string_view, std::string>>;

class BoardTexts {
 public:
  // The texts the board ships (example/BOARD.MSG, built in).
  BoardTexts();
  // DIR/BOARD.MSG, compiled; the shipped texts when the folder has none.
  static Result<BoardTexts> load(const std::string& dir);
  // source (read from file) compiled. A text it lacks (a file from before
  // the board said it) is the shipped one.
  static Result<BoardTexts> compile(std::string_view source, const std::string& file);

  // The text, its variables filled in: values first, then the board's own
  // ({BOARD}, {SSH_FINGERPRINT}, {ON_LINE}), then the module's text
  // variables for user (-1: nobody yet); an unknown name stays as written.
  std::string format(BoardText text, Board& board, const TextValues& values = {},
                     int16_t user = -1) const;

  // Whether a text names the variable.
  bool shows(std::string_view variable) const;

  // The board's name, which {BOARD} shows (none: the module's name).
  void set_board_name(std::string name) { board_name_ = std::move(name); }
  const std::string& board_name() const { return board_name_; }

  // The SSH host key's fingerprint, which {SSH_FINGERPRINT} shows.
  void set_fingerprint(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  explicit BoardTexts(CompiledMessages compiled) : compiled_(std::move(compiled)) {}
  CompiledMessages compiled_;
  std::string board_name_;
  std::string fingerprint_;
};

// The texts the board says that compiled lacks, by number.
std::vector<int16_t> missing_board_texts(const CompiledMessages& compiled);

}  // namespace board
