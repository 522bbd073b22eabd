// The commands a caller on line types, each answered to that caller alone:
// one set for every way in and for the console, which each offer what a
// command needs of them through CommandCaller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/board.h"
#include "board/core/error.h"
#include "board/core/rooms.h"
#include "board/terminal/terminal.h"

namespace board {

// One caller on line, as /who lists them.
struct WhoEntry {
  std::string name, room, way, terminal;
  std::chrono::seconds idle{0};
  std::string node;  // with several nodes, the one the caller is on
};

// What a command needs of the way its caller came.
class CommandCaller {
 public:
  virtual int16_t user() const = 0;
  // To the caller alone, shown above what they are typing.
  virtual void answer(std::string_view screen) = 0;
  // The caller's own line, written over what they typed.
  virtual void echo(std::string_view screen) = 0;
  // The window's columns; 0 when the client did not tell.
  virtual int width() const = 0;
  virtual void quit() = 0;
  virtual std::vector<WhoEntry> who() const = 0;
  // The kind of terminal the caller's screen is shown as, and another from
  // now on.
  virtual TerminalType terminal() const = 0;
  virtual void set_terminal(TerminalType terminal) = 0;
  // The choice (none: found at each logon) kept for the caller's next
  // logons. Keeping may be done later: answer then makes what the caller is
  // told of it, which they are shown if still on line.
  virtual void keep_terminal(std::optional<TerminalType> choice,
                             std::function<std::string(const Status& kept)> answer) = 0;
  // A line through the board's line path, said in the room, done in it, or
  // private to the caller to; what came of it.
  virtual LineOutcome say(std::string_view line, LineForm form, int16_t to) = 0;
  // With several nodes: a private line to the caller of that name on
  // another node (name then spelled as they are), through the board's line
  // path; none when no other node has them on line.
  virtual std::optional<LineOutcome> say_elsewhere(std::string& name, std::string_view line) {
    (void)name;
    (void)line;
    return std::nullopt;
  }
  // With several nodes: the rooms of the callers on the other nodes, each
  // with how many of them are there.
  virtual std::vector<Rooms::Count> rooms_elsewhere() const { return {}; }

 protected:
  ~CommandCaller() = default;
};

// The command the line is, run: true when it was one. A line that is not
// one is left for the room, "//" at its start made "/".
bool run_command(Board& board, std::string& line, CommandCaller& caller);

// The answers, each line fit into width columns (80 when width is 0).
std::string help_text(Board& board, int width);
std::string who_text(Board& board, const std::vector<WhoEntry>& who, int width);
std::string rooms_text(Board& board, const std::vector<Rooms::Count>& rooms, int width);
// The rooms of here and elsewhere as one list, each room's callers added up
// (the name spelled as here, when both have it): main first, the others by
// name, as Rooms::list orders them.
std::vector<Rooms::Count> rooms_together(std::vector<Rooms::Count> here,
                                         const std::vector<Rooms::Count>& elsewhere);

// 75 s as 1:15, an hour and more as 1:02:03.
std::string idle_text(std::chrono::seconds idle);

}  // namespace board
