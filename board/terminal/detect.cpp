// A caller's terminal recognised from what the client tells, before anyone is asked.
#include "board/terminal/detect.h"

#include <array>
#include <charconv>
#include <optional>

#include "board/core/ascii.h"

namespace board {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct KnownName {
  std::string_view name;
  bool prefix;  // also names that begin so (xterm-256color, screen.xterm)
  NameClass kind;
};

// Terminals that show UTF-8 as they are set up today, BBS terminals that show
// CP437, and terminals that take no ANSI sequences. A name not here may still
// read ANSI; the cursor probe tells its charset.
constexpr std::array<KnownName, 34> known_names = {{
    {"xterm", true, NameClass::utf8},      {"screen", true, NameClass::utf8},
    {"tmux", true, NameClass::utf8},       {"rxvt-unicode", true, NameClass::utf8},
    {"urxvt", true, NameClass::utf8},      {"alacritty", true, NameClass::utf8},
    {"foot", true, NameClass::utf8},       {"kitty", true, NameClass::utf8},
    {"wezterm", true, NameClass::utf8},    {"gnome", true, NameClass::utf8},
    {"konsole", true, NameClass::utf8},    {"vte", true, NameClass::utf8},
    {"iterm", true, NameClass::utf8},      {"putty", true, NameClass::utf8},
    {"st", false, NameClass::utf8},        {"st-", true, NameClass::utf8},
    {"mintty", true, NameClass::utf8},     {"contour", true, NameClass::utf8},
    {"ansi-bbs", false, NameClass::cp437}, {"syncterm", true, NameClass::cp437},
    {"ansi", false, NameClass::cp437},     {"pcansi", true, NameClass::cp437},
    {"pc-ansi", false, NameClass::cp437},  {"netrunner", true, NameClass::cp437},
    {"cterm", false, NameClass::cp437},    {"dumb", false, NameClass::plain},
    {"unknown", false, NameClass::plain},  {"network", false, NameClass::plain},
    {"glasstty", false, NameClass::plain}, {"tty33", false, NameClass::plain},
    {"vt52", false, NameClass::plain},     {"vt100", true, NameClass::ansi},
    {"vt220", true, NameClass::ansi},      {"linux", false, NameClass::ansi},
}};

// The part of a locale name that names its codeset: "en_US.UTF-8@euro" has
// "utf-8".
bool codeset_is_utf8(std::string_view locale) {
  const size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string codeset = lower_ascii(locale.substr(dot + 1));
  codeset = codeset.substr(0, codeset.find('@'));
  return codeset == "utf-8" || codeset == "utf8";
}

}  // namespace

std::string clean_terminal_name(std::string_view told) {
  std::string name;
  for (const char c : told) {
    if (name.size() == max_terminal_name) break;
    if (c > ' ' && c < 0x7f) name.push_back(c);
  }
  return name;
}

// MUD clients end their cycle with "MTTS <bits>" (the spaces may be gone):
// 1 ANSI, 4 UTF-8.
std::optional<NameClass> mtts_class(std::string_view n) {
  if (n.substr(0, 4) != "mtts") return std::nullopt;
  n.remove_prefix(4);
  while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
  unsigned bits = 0;
  const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), bits);
  if (error != std::errc() || end != n.data() + n.size()) return std::nullopt;
  if ((bits & 4) != 0) return NameClass::utf8;
  return (bits & 1) != 0 ? NameClass::ansi : NameClass::plain;
}

NameClass classify_terminal_name(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (const auto mtts = mtts_class(n)) return *mtts;
  for (const KnownName& k : known_names) {
    if (n == k.name || (k.prefix && starts_with(n, k.name))) return k.kind;
  }
  return NameClass::unknown;
}

bool locale_says_utf8(const ClientTells& tells) {
  for (const std::string* l : {&tells.lc_all, &tells.lc_ctype, &tells.lang}) {
    if (!l->empty()) return codeset_is_utf8(*l);
  }
  return false;
}

// The first name the client offers that is known decides; a UTF-8 locale
// decides the charset for any terminal but a CP437 one.
TerminalDecision decide_terminal(const ClientTells& tells) {
  NameClass kind = NameClass::unknown;
  for (const std::string& name : tells.names) {
    kind = classify_terminal_name(name);
    if (kind != NameClass::unknown) break;
  }
  const bool utf8_locale = locale_says_utf8(tells);
  TerminalDecision d;
  d.menu_default = TerminalType{Charset::utf8, true};
  switch (kind) {
    case NameClass::cp437: d.type = TerminalType{Charset::cp437, true, true}; return d;
    case NameClass::utf8: d.type = TerminalType{Charset::utf8, true}; return d;
    case NameClass::plain:
      // Without ANSI there is no cursor to ask.
      d.menu_default = TerminalType{Charset::utf8, false};
      if (utf8_locale) d.type = d.menu_default;
      return d;
    case NameClass::ansi:
    case NameClass::unknown:
      if (utf8_locale) {
        d.type = TerminalType{Charset::utf8, true};
      } else {
        d.probe = tells.negotiated;
      }
      return d;
  }
  return d;
}

namespace {

// é: two bytes in UTF-8, neither of them in the C1 range.
constexpr std::string_view probe_character = "\xc3\xa9";

}  // namespace

std::string_view CursorProbe::question() {
  static const std::string q = "\x1b[6n" + std::string(probe_character) + "\x1b[6n";
  return q;
}

// A report is ESC [ row ; col R. Anything else, an escape that is not a
// report included, is the caller's typing and goes back as it came.
std::string CursorProbe::feed(std::string_view bytes) {
  std::string rest;
  for (const char c : bytes) {
    if (done()) {
      rest.push_back(c);
      continue;
    }
    switch (state_) {
      case State::text:
        if (c == '\x1b') {
          state_ = State::esc;
        } else {
          rest.push_back(c);
        }
        break;
      case State::esc:
        if (c == '[') {
          state_ = State::csi;
          params_.clear();
        } else {
          state_ = State::text;
          rest.push_back('\x1b');
          rest.push_back(c);
        }
        break;
      case State::csi:
        if ((c >= '0' && c <= '9') || c == ';') {
          if (params_.size() < 16) {
            params_.push_back(c);
            break;
          }
        }
        state_ = State::text;
        if (c == 'R') {
          if (take_report()) break;
        }
        rest += "\x1b[" + params_;
        rest.push_back(c);
        break;
    }
  }
  return rest;
}

bool CursorProbe::take_report() {
  const char* begin = params_.data();
  const char* end = begin + params_.size();
  int row = 0;
  int column = 0;
  auto [semi, e1] = std::from_chars(begin, end, row);
  if (e1 != std::errc() || semi == end || *semi != ';') return false;
  auto [last, e2] = std::from_chars(semi + 1, end, column);
  if (e2 != std::errc() || last != end) return false;
  row_[reports_] = row;
  column_[reports_] = column;
  ++reports_;
  return true;
}

// Not UTF-8 is not yet CP437: the terminal may read 0x80 to 0x9F as
// controls, so they get stand-ins.
std::optional<TerminalType> CursorProbe::terminal() const {
  if (!done() || row_[0] != row_[1]) return std::nullopt;
  const int moved = column_[1] - column_[0];
  if (moved == 1) return TerminalType{Charset::utf8, true};
  if (moved == 2 || moved == 3) return TerminalType{Charset::cp437, true, false};
  return std::nullopt;
}

std::string CursorProbe::erase() const {
  return "\x1b[" + std::to_string(row_[0]) + ";" + std::to_string(column_[0]) + "H\x1b[K";
}

TerminalType terminal_from_environment(const char* lc_all, const char* lc_ctype, const char* lang) {
  ClientTells tells;
  tells.lc_all = lc_all != nullptr ? lc_all : "";
  tells.lc_ctype = lc_ctype != nullptr ? lc_ctype : "";
  tells.lang = lang != nullptr ? lang : "";
  if (locale_says_utf8(tells)) return TerminalType{Charset::utf8, true};
  return TerminalType{Charset::cp437, true, false};
}

}  // namespace board
