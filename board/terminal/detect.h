// A caller's terminal recognised from what the client tells, before anyone
// is asked: the terminal's names (telnet's TERMINAL-TYPE, cycled through
// every name the client offers; SSH's pty request), its locale (telnet's
// NEW-ENVIRON, SSH's environment requests) and, where those say nothing
// about the charset, the cursor's answer to a probe. The caller is asked with
// the menu only when all of that is inconclusive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/terminal/terminal.h"

namespace board {

// What a client said about its terminal. Empty fields: it did not say.
struct ClientTells {
  std::vector<std::string> names;  // in the client's order of preference
  std::string lc_all, lc_ctype, lang;
  bool negotiated = false;  // it answered any negotiation at all (a raw socket does not)
};

// A terminal name as a client sent it, made safe to keep, log and show to
// other callers: printable ASCII only, at most 40 characters.
inline constexpr size_t max_terminal_name = 40;
std::string clean_terminal_name(std::string_view told);

// How a name is known: a terminal that shows UTF-8, one that shows CP437
// (0x80 to 0x9F as glyphs, not controls), one that takes no ANSI sequences,
// one that takes them but whose charset the name does not tell.
enum class NameClass : uint8_t { unknown, utf8, cp437, plain, ansi };
NameClass classify_terminal_name(std::string_view name);

// The locale that governs the charset (LC_ALL, else LC_CTYPE, else LANG, as
// POSIX orders them) names UTF-8.
bool locale_says_utf8(const ClientTells& tells);

struct TerminalDecision {
  std::optional<TerminalType> type;  // decided; none: probe or ask
  bool probe = false;                // ask the cursor before the menu
  TerminalType menu_default;         // the menu's answer to an empty line
};

// The pure decision from what the client said. A client that negotiated
// nothing is never probed: a raw socket would show the probe's bytes.
TerminalDecision decide_terminal(const ClientTells& tells);

// The cursor-position probe: report the cursor (ESC [ 6 n), print one
// two-byte UTF-8 character, report it again. A UTF-8 terminal moves one
// column; an 8-bit one shows two characters. Then the character is erased.
class CursorProbe {
 public:
  // What is sent to the terminal to ask.
  static std::string_view question();
  // Bytes from the caller: the cursor reports are taken out, the rest comes
  // back to be read as typed.
  std::string feed(std::string_view bytes);
  bool done() const { return reports_ == 2; }
  // After both reports: the terminal they tell of (none when the columns
  // make no sense).
  std::optional<TerminalType> terminal() const;
  // After both reports: the cursor put back and the character erased.
  std::string erase() const;

 private:
  bool take_report();

  enum class State : uint8_t { text, esc, csi };
  State state_ = State::text;
  std::string params_;
  int reports_ = 0;
  int row_[2] = {0, 0};
  int column_[2] = {0, 0};
};

// The terminal the console's own locale suggests: UTF-8 with ANSI for a
// UTF-8 locale, CP437 with ANSI otherwise.
TerminalType terminal_from_environment(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace board
