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
  sign_up_start,
  sign_up_name_prompt,
  sign_up_name_rule,
  sign_up_name_taken,
  sign_up_password_rule,
  sign_up_password_prompt,
  sign_up_again_prompt,
  sign_up_passwords_differ,
  sign_up_made,
  sign_up_failed,
  sign_up_refused,
  help_title,
  help_help,
  help_who,
  help_msg,
  help_me,
  help_join,
  help_rooms,
  help_terminal,
  help_quit,
  help_slash,
  unknown_command,
  msg_usage,
  msg_nobody,
  msg_self,
  me_usage,
  join_usage,
  room_name_rule,
  in_room_already,
  you_joined,
  joined_with,
  alone_in_room,
  joined_room,
  left_room,
  rooms_title,
  one_caller,
  callers,
  who_title,
  recent_start,
  recent_end,
  terminal_is,
  terminal_now,
  terminal_kept,
  terminal_found_each_time,
  terminal_not_kept,
  accounts_unavailable,
  cluster_out_of_reach,
  cluster_back,
  cluster_not_delivered,
  cluster_account_elsewhere,
  cluster_node_lost,
};
inline constexpr int16_t board_text_count = 71;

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
