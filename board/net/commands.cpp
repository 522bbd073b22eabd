// The commands a caller on line types, answered to that caller alone.
#include "board/net/commands.h"

#include <algorithm>
#include <cstdio>

#include "board/core/ascii.h"
#include "board/core/names.h"
#include "board/core/texts.h"

namespace board {

namespace {

// The columns a line may fill: one short of the window, so that a terminal
// that wraps at its last column does not.
size_t usable(int width) { return static_cast<size_t>(width > 1 ? width - 1 : 79); }

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// A row of columns, each padded to its widest, cut to the columns there are.
std::string table(const std::vector<std::vector<std::string>>& rows, int width) {
  // Rows may differ in length, so the list of widths grows to the longest row met. With "Al" and
  // "Barbara" in the first column its width is 7, and both are padded to 9, which leaves at least
  // two blanks before the second column.
  std::vector<size_t> widest;
  for (const auto& row : rows) {
    widest.resize(std::max(widest.size(), row.size()), 0);
    for (size_t k = 0; k < row.size(); ++k) widest[k] = std::max(widest[k], row[k].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = "  ";
    for (size_t k = 0; k < row.size(); ++k) {
      // The last cell of a row is not padded, so a row ends without trailing blanks.
      line += k + 1 < row.size() ? padded(row[k], widest[k] + 2) : row[k];
    }
    // Cut before the line end is added, so that a long row still ends in its "\r\n".
    if (line.size() > usable(width)) line.resize(usable(width));
    out += line + "\r\n";
  }
  return out;
}

// The words of text in lines of at most room columns; a word longer than
// that is cut.
std::vector<std::string> wrapped(std::string_view text, size_t room) {
  // The list starts with one empty line, so the result has a first line even for an empty text;
  // help_text relies on that when it takes lines.front().
  std::vector<std::string> lines(1);
  while (!text.empty()) {
    const size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    // For the last word space is npos, and space + 1 would wrap round to 0: nothing would be
    // removed and the loop would not end.
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    // Two blanks in a row give an empty word between them; skipping it leaves single blanks in the
    // result.
    if (word.empty()) continue;
    // The 1 is the blank between the words. With room 10, "hello" and "world" need 5 + 1 + 5 = 11
    // and go on two lines; with room 11 they share one.
    if (!lines.back().empty() && lines.back().size() + 1 + word.size() > room) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += ' ';
    lines.back() += word.substr(0, room);
  }
  return lines;
}

// The first word and what follows it, blanks between them skipped.
std::pair<std::string_view, std::string_view> split(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  std::string_view rest = line.substr(space + 1);
  // When only blanks follow, the search gives npos, and min turns that into the whole length. So
  // "/me   " has an empty rest and is answered with the usage.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return {line.substr(0, space), rest};
}

// The name is looked for on this board first, and only when it is not found here does
// say_elsewhere try the other nodes. Both ways end in one outcome, from which the caller's own
// echo is built.
void private_line(Board& board, std::string_view args, CommandCaller& caller) {
  const auto [name, text] = split(args);
  if (name.empty() || text.empty()) {
    caller.answer(board.text(BoardText::msg_usage, {}, caller.user()));
    return;
  }
  const std::optional<int16_t> to = board.find_caller(name);
  if (to && *to == caller.user()) {
    caller.answer(board.text(BoardText::msg_self, {}, caller.user()));
    return;
  }
  // A string of its own, not the view into the typed line, because say_elsewhere rewrites it to
  // the name as the other caller spells it.
  std::string to_name(name);
  std::optional<LineOutcome> outcome;
  if (to) {
    outcome = caller.say(text, LineForm::private_line, *to);
    to_name = board.name_of(*to);
  } else {
    outcome = caller.say_elsewhere(to_name, text);
  }
  // Empty only after say_elsewhere found nobody; say returns an outcome in each case.
  if (!outcome) {
    caller.answer(board.text(BoardText::msg_nobody, {{"NAME", std::string(name)}}, caller.user()));
    return;
  }
  // An outcome without a line leaves nothing to show the sender, so no echo is written.
  if (!outcome->line || outcome->line->empty()) return;
  std::string echo =
      text::fill(text::private_echo, {{"TO", to_name}, {"NAME", board.name_of(caller.user())}});
  echo += *outcome->line;
  echo += line_reset;
  echo += "\r\n";
  caller.echo(echo);
}

// /terminal: the kind told, changed for this logon, or kept for the next
// ones too ("ask" kept: found at each logon).
void terminal_command(Board& board, std::string_view args, CommandCaller& caller) {
  const auto [kind, keep] = split(args);
  const int16_t user = caller.user();
  // The caller's number is captured by value because this lambda is copied into the answer of
  // keep_terminal, which may run after this function has returned. The board is held by reference
  // and must outlive that answer.
  const auto told = [&board, user](BoardText which, TerminalType terminal) {
    return board.text(which, {{"TERMINAL", terminal_name(terminal)}}, user);
  };
  if (kind.empty()) {
    caller.answer(told(BoardText::terminal_is, caller.terminal()) +
                  board.text(BoardText::terminal_usage, {}, user));
    return;
  }
  const std::optional<TerminalType> type = terminal_from_name(kind);
  const bool keeps = keep == "keep";
  // The second word may be "keep" or nothing. "ask" names no terminal, so it makes sense only as
  // "ask keep"; "/terminal ask" alone gets the usage.
  if ((!keep.empty() && !keeps) || (!type && !(kind == "ask" && keeps))) {
    caller.answer(board.text(BoardText::terminal_usage, {}, user));
    return;
  }
  if (type) caller.set_terminal(*type);
  // Read back after the change. For "ask keep" nothing was set, so this is still the terminal in
  // use.
  const TerminalType now = caller.terminal();
  if (!keeps) {
    caller.answer(told(BoardText::terminal_now, now));
    return;
  }
  // The callback takes copies and does not hold caller, who may be gone when the choice has been
  // stored.
  caller.keep_terminal(type, [told, now, asks = !type](const Status& kept) {
    if (!kept) return told(BoardText::terminal_not_kept, now);
    return told(asks ? BoardText::terminal_found_each_time : BoardText::terminal_kept, now);
  });
}

}  // namespace

bool run_command(Board& board, std::string& line, CommandCaller& caller) {
  if (line.empty() || line[0] != '/') return false;
  // Tested before the command words, so that "//who" becomes "/who" and, with false returned, is
  // said in the room and not run.
  if (line.starts_with("//")) {
    line.erase(0, 1);
    return false;
  }
  const auto [word, rest] = split(line);
  const auto is = [word = word](std::string_view name) { return same_name(word, name); };
  if (is("/help")) {
    caller.answer(help_text(board, caller.width()));
  } else if (is("/quit")) {
    caller.quit();
  } else if (is("/who")) {
    caller.answer(who_text(board, caller.who(), caller.width()));
  } else if (is("/terminal")) {
    terminal_command(board, rest, caller);
  } else if (is("/msg")) {
    private_line(board, rest, caller);
  } else if (is("/me")) {
    if (rest.empty()) {
      caller.answer(board.text(BoardText::me_usage, {}, caller.user()));
    } else {
      caller.say(rest, LineForm::action, -1);
    }
  } else if (is("/join")) {
    if (rest.empty()) {
      caller.answer(board.text(BoardText::join_usage, {}, caller.user()));
    } else if (const Status joined = board.join(caller.user(), rest); !joined) {
      caller.answer(joined.error().what);
    }
  } else if (is("/rooms")) {
    caller.answer(
        rooms_text(board, rooms_together(board.rooms(), caller.rooms_elsewhere()), caller.width()));
  } else {
    caller.answer(board.text(BoardText::unknown_command, {}, caller.user()));
  }
  // True for an unknown command as well, so a mistyped one is not said in the room.
  return true;
}

namespace {

// Each command as typed, with the text that says what it does.
struct CommandHelp {
  std::string_view usage;
  BoardText what;
};
constexpr CommandHelp command_help[] = {
    {"/help", BoardText::help_help},
    {"/who", BoardText::help_who},
    {"/msg NAME text", BoardText::help_msg},
    {"/me text", BoardText::help_me},
    {"/join ROOM", BoardText::help_join},
    {"/rooms", BoardText::help_rooms},
    {"/terminal KIND", BoardText::help_terminal},
    {"/quit", BoardText::help_quit},
    {"//text", BoardText::help_slash},
};

}  // namespace

std::string help_text(Board& board, int width) {
  size_t column = 0;
  for (const CommandHelp& c : command_help) column = std::max(column, c.usage.size());
  // The longest usage has 14 characters, so descriptions start after 18 columns.
  column += 4;  // two blanks before, two after
  const size_t room = usable(width);
  // Too narrow for both columns: each description below its command.
  const bool below = room < column + 16;
  // Descriptions need at least 16 columns beside the commands. With a column of 18 that is a room
  // of 34, so a window of 35 still gets two columns and one of 34 gets descriptions below,
  // indented by 4.
  const size_t indent = below ? 4 : column;
  std::string out = board.text(BoardText::help_title);
  for (const CommandHelp& c : command_help) {
    std::string first = "  " + std::string(c.usage).substr(0, room - 2);
    std::vector<std::string> lines = wrapped(board.text(c.what), room > indent ? room - indent : 1);
    if (below) {
      out += first + "\r\n";
    } else {
      first = padded(first, column) + lines.front();
      out += first + "\r\n";
      // The first line already stands beside the command; without this it would be printed twice.
      lines.erase(lines.begin());
    }
    for (const std::string& l : lines) out += std::string(indent, ' ') + l + "\r\n";
  }
  return out;
}

std::string who_text(Board& board, const std::vector<WhoEntry>& who, int width) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(who.size());
  for (const WhoEntry& w : who) {
    rows.push_back({w.name, w.room, w.way, w.terminal,
                    "idle " + idle_text(w.idle) + (w.node.empty() ? "" : "  on " + w.node)});
  }
  return board.text(BoardText::who_title) + table(rows, width);
}

std::string rooms_text(Board& board, const std::vector<Rooms::Count>& rooms, int width) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(rooms.size());
  for (const Rooms::Count& r : rooms) {
    rows.push_back({r.name, r.callers == 1 ? board.text(BoardText::one_caller)
                                           : board.text(BoardText::callers,
                                                        {{"N", std::to_string(r.callers)}})});
  }
  return board.text(BoardText::rooms_title) + table(rows, width);
}

std::vector<Rooms::Count> rooms_together(std::vector<Rooms::Count> here,
                                         const std::vector<Rooms::Count>& elsewhere) {
  for (const Rooms::Count& there : elsewhere) {
    // Rooms added from elsewhere are searched too, so a room that several nodes list ends up as
    // one entry with the sum. Main with 2 here and 1 there becomes 3, under the spelling used
    // here.
    const auto same = std::find_if(here.begin(), here.end(), [&there](const Rooms::Count& r) {
      return same_name(r.name, there.name);
    });
    if (same != here.end()) {
      same->callers += there.callers;
    } else {
      here.push_back(there);
    }
  }
  // Equal names compare false both ways, as std::sort requires of its order.
  const auto main_first = [](const Rooms::Count& a, const Rooms::Count& b) {
    const bool a_main = same_name(a.name, text::main_room),
               b_main = same_name(b.name, text::main_room);
    if (a_main != b_main) return a_main;
    return lower_ascii(a.name) < lower_ascii(b.name);
  };
  std::sort(here.begin(), here.end(), main_first);
  return here;
}

std::string idle_text(std::chrono::seconds idle) {
  const long s = idle.count();
  char shown[32];
  if (s >= 3600) {
    // For 3723 s: 3723 / 3600 is 1, 3723 / 60 is 62 and 62 % 60 is 2, and 3723 % 60 is 3, so
    // 1:02:03.
    std::snprintf(shown, sizeof shown, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(shown, sizeof shown, "%ld:%02ld", s / 60, s % 60);
  }
  return shown;
}

}  // namespace board
