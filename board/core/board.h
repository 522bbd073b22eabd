// The board: one loaded module, its host (who is on line, the message files,
// the registries), the one path every typed line takes, and the
// teleconference that receives what no handler consumed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/board_texts.h"
#include "board/core/error.h"
#include "board/core/loader.h"
#include "board/core/rooms.h"
#include "board/core/services.h"

namespace board {

// One teleconference line for many callers: the line as shown and the users
// to show it to, so that a way in can encode it once for all its callers of
// one terminal kind.
using FanOut = std::function<void(std::string_view shown, const std::vector<int16_t>& to)>;

// How a typed line is shown: said in the caller's room, done in it (an
// action, "* NAME text"), or to one caller alone.
enum class LineForm : uint8_t { say, action, private_line };

struct LineOutcome {
  int16_t result = 0;               // first non-zero handler result, or 0
  std::optional<std::string> line;  // what reached the teleconference; none if consumed
};

class Board {
 public:
  // Loads the module from module_path with its files in config_dir (options
  // overridden as given, file name -> number -> value as written), and
  // starts it. A start-up that fails part-way (a fatal error in the module, a
  // message file that does not meet the module's needs, no record) is undone
  // before the error comes back: its handlers, message files and blocks go
  // with the board's host, and the shared object is closed.
  using Overrides = std::map<std::string, std::map<int16_t, std::string>>;
  static Result<std::unique_ptr<Board>> start(const std::string& module_path,
                                              const std::string& config_dir,
                                              const Overrides& overrides = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // A caller logs on: gets a user number, joins the teleconference in the
  // room main (shown its last lines), and every module's logon routine runs
  // for it. terminal is the way in's own kind of terminal, kept for it with
  // the caller.
  int16_t logon(std::string name, std::vector<std::string> keys, Deliver deliver,
                uint32_t terminal = 0);
  // A typed line, already edited, through the handler table to the
  // teleconference: to the caller's room, or as a private line to the caller
  // to alone (who must be on line).
  LineOutcome type_line(int16_t user, std::string_view line, LineForm form = LineForm::say,
                        int16_t to = -1);
  // A line as the teleconference shows it in that form, its reset and line
  // end included.
  std::string shown_line(int16_t user, std::string_view line, LineForm form) const;
  // The caller goes to the room of that name (made when first joined): the
  // room left and the room joined are told, and the caller is shown who is
  // there and its last lines. The error is the caller's answer.
  Status join(int16_t user, std::string_view room);
  const std::string& room_of(int16_t user) const { return rooms_.room_of(user); }
  // Who is in room, on this board and on the other nodes (the hook below),
  // but except: "a, b", empty when nobody is.
  std::string names_in(const std::string& room, std::optional<int16_t> except = {}) const;
  std::vector<Rooms::Count> rooms() const { return rooms_.list(); }
  // How many of a room's last lines a caller joining it is shown; 0 none.
  void set_recent_lines(size_t lines) { rooms_.set_recent(lines); }
  // Where a room's last lines come from when they are kept elsewhere (the
  // nodes of one board): asked for the caller who joined room and the
  // number of lines, it shows them and is true; false leaves it to the lines
  // kept here. None: always here.
  using RecentElsewhere = std::function<bool(int16_t user, const std::string& room, size_t lines)>;
  void set_recent_elsewhere(RecentElsewhere source) { recent_elsewhere_ = std::move(source); }
  // Who else is in a room but is not this board's caller (the callers of the
  // other nodes of one board), named to a caller joining it. None: nobody.
  using InRoomElsewhere = std::function<std::vector<std::string>(const std::string& room)>;
  void set_in_room_elsewhere(InRoomElsewhere source) { in_room_elsewhere_ = std::move(source); }
  // The caller on line by that name, ignoring case.
  std::optional<int16_t> find_caller(std::string_view name) const;
  // The caller leaves; the others in the teleconference are told, with the
  // reason when the board cut the line (none when the caller left).
  void logoff(int16_t user, std::string_view reason = {});
  // Every caller is shown text, or (room given) those in that room: the
  // number shown it.
  size_t announce(std::string_view text, std::string_view room = {}) const;
  // The caller's keys change at once (the operator changed the account's).
  void set_keys(int16_t user, std::vector<std::string> keys) {
    host_.set_keys(user, std::move(keys));
  }
  // What the module's text variable name shows to user (-1: nobody on line
  // yet); none when no module registered it.
  std::optional<std::string> text_variable(const std::string& name, int16_t user);
  // Re-reads the operator's message files and calls the module's reload
  // entry. A file that no longer compiles or lacks what the module needs is
  // refused: the old file and options stay in force and the error says why.
  // With read, the sources are those read ahead (read_message_sources of
  // reload_sources(), on another thread), so the board's thread never waits
  // on a file.
  Status reload(const MessageSources* read = nullptr);
  // What a reload reads: the sources of the open message files.
  std::vector<std::string> reload_sources() const { return host_.open_message_sources(); }
  // Calls the module's finish routine; once.
  void finish();

  // The board's own text to its callers (BOARD.MSG), filled in with values
  // and for user (-1: nobody on line yet).
  std::string text(BoardText which, const TextValues& values = {}, int16_t user = -1) {
    return texts_.format(which, *this, values, user);
  }
  void set_texts(BoardTexts texts) { texts_ = std::move(texts); }
  const BoardTexts& texts() const { return texts_; }

  // Bytes for one caller, as a way in delivers them.
  void send(int16_t user, std::string_view bytes) const { host_.deliver(user, bytes); }

  // What happens when the module reaches fatal_error while serving: the
  // board stops (the reason logged on standard error, every caller told, the
  // finish routine run) and then calls this hook with the reason; the serving
  // layer closes its ways in and exits with status 1. Without a hook the
  // process exits with status 1 at once. The module is never called again.
  using FatalHook = std::function<void(const Error& reason)>;
  void on_fatal(FatalHook hook) { on_fatal_ = std::move(hook); }
  bool stopped() const { return stopped_; }

  // Lines shown to others go to fan_out instead of each caller's deliver;
  // an empty one puts them back on deliver.
  void set_fan_out(FanOut fan_out) { fan_out_ = std::move(fan_out); }

  const LoadedModule& module() const { return module_; }
  Host& host() { return host_; }
  const Host& host() const { return host_; }
  std::vector<int16_t> callers() const;
  const std::string& name_of(int16_t user) const;

 private:
  Board() = default;
  // Every caller in from's room but from is shown text (through the
  // fan-out, when set).
  void show_to_others(int16_t from, std::string_view text) const;
  void show_to(const std::vector<int16_t>& to, std::string_view text) const;
  // The room's last lines, set apart, for a caller who joined it.
  void show_recent(int16_t user);
  // Runs a call into the module on this board's host; a fatal error stops
  // the board. Whether the call came back.
  template <class F>
  bool call_module(F&& call);
  void stop(const std::string& reason);

  LoadedModule module_;  // declared first: closed after the host let go of it
  Host host_;
  FatalHook on_fatal_;
  FanOut fan_out_;
  RecentElsewhere recent_elsewhere_;
  InRoomElsewhere in_room_elsewhere_;
  Rooms rooms_;
  BoardTexts texts_;
  bool finished_ = false;
  bool stopped_ = false;
};

// The reset the teleconference puts at the end of every line it shows.
inline constexpr std::string_view line_reset = "\x1b[0m";

// What every caller is told when the board stops on the module's fatal error.
inline constexpr std::string_view stop_notice =
    "\r\nThe board has met an error it cannot go on from and is stopping. Goodbye.\r\n";

}  // namespace board
