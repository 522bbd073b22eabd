// Editing inside the line on a terminal that moves its cursor: after every
// key, the screen a terminal emulator (libvterm) makes of the session's
// echo shows the line as the editor holds it, wrapped over rows at the
// window's width, with the cursor where the editor has it.
#include <gtest/gtest.h>
#include <vterm.h>

#include <string>
#include <vector>

#include "board/net/session.h"

namespace {

constexpr int screen_rows = 40;

class Screen {
 public:
  explicit Screen(int width) : width_(width) {
    vt_ = vterm_new(screen_rows, width);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void write(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  char at(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c.chars[0] == 0 ? ' ' : static_cast<char>(c.chars[0]);
  }
  std::pair<int, int> cursor() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return {p.row, p.col};
  }
  int width() const { return width_; }

 private:
  int width_;
  VTerm* vt_;
  VTermScreen* screen_;
};

// The keys of a script: a character, or after '\\' one of L R H E B D U W ^ v
// (Left Right Home End Backspace Delete Ctrl-U Ctrl-W Up Down) or n (Enter).
std::vector<std::string> keys_of(const std::string& script) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != '\\') {
      keys.emplace_back(1, script[i]);
      continue;
    }
    switch (script[++i]) {
      case 'L': keys.emplace_back("\x1b[D"); break;
      case 'R': keys.emplace_back("\x1bOC"); break;
      case 'H': keys.emplace_back("\x1b[H"); break;
      case 'E': keys.emplace_back("\x05"); break;
      case 'B': keys.emplace_back("\x7f"); break;
      case 'D': keys.emplace_back("\x1b[3~"); break;
      case 'U': keys.emplace_back("\x15"); break;
      case 'W': keys.emplace_back("\x17"); break;
      case '^': keys.emplace_back("\x1b[A"); break;
      case 'v': keys.emplace_back("\x1b[B"); break;
      case 'n': keys.emplace_back("\r"); break;
      default: ADD_FAILURE() << "no key " << script[i];
    }
  }
  return keys;
}

struct Row {
  const char* name;
  std::string script;
  std::string line;  // what the editor holds at the end
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct Layout {
  int width;
  std::string prompt;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.width << " '" << l.prompt << "'"; }

class Redraw : public ::testing::TestWithParam<std::tuple<Row, Layout>> {};

// The line the session shows stands from the prompt's end on; rows below
// it are blank.
void expect_screen_shows(const Screen& screen, size_t start_row, size_t start,
                         const std::string& line, size_t cursor, const std::string& when) {
  const auto width = static_cast<size_t>(screen.width());
  for (size_t i = 0; i < line.size() + width; ++i) {
    const size_t at = start + i;
    const int row = static_cast<int>(start_row + at / width);
    const int col = static_cast<int>(at % width);
    const char expected = i < line.size() ? line[i] : ' ';
    ASSERT_EQ(screen.at(row, col), expected) << when << ": cell " << row << "," << col;
  }
  const size_t at = start + cursor;
  // Just after a full row the cursor waits on its last column.
  const bool waiting = cursor == line.size() && cursor > 0 && at % width == 0;
  const std::pair<int, int> expected{
      static_cast<int>(start_row + (waiting ? at / width - 1 : at / width)),
      static_cast<int>(waiting ? width - 1 : at % width)};
  ASSERT_EQ(screen.cursor(), expected) << when;
}

TEST_P(Redraw, TheScreenShowsTheLineAfterEveryKey) {
  const auto& [row, layout] = GetParam();
  std::vector<std::string> lines;
  board::Session session(board::Framing::raw,
                         [&](board::Session::Input input) { lines.push_back(input.text); });
  session.set_terminal({board::Charset::utf8, true});
  session.set_window(layout.width, screen_rows);
  session.keep_lines(true);
  Screen screen(layout.width);
  size_t start_row = 0;
  session.send(layout.prompt);
  screen.write(session.output().take());
  const std::vector<std::string> keys = keys_of(row.script);
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string& key = keys[k];
    session.receive(key);
    screen.write(session.output().take());
    if (key == "\r") {
      // The board answers a line below it, and the next is typed from there.
      session.send(layout.prompt);
      screen.write(session.output().take());
      start_row = static_cast<size_t>(screen.cursor().first);
      continue;
    }
    expect_screen_shows(screen, start_row, layout.prompt.size(), session.editor().text(),
                        session.editor().cursor(), "after key " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(session.editor().text(), row.line);
}

const std::string long_line = "the quick brown fox jumps over the lazy dog";
std::string repeated(const std::string& key, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += key;
  return out;
}
const std::string left_all = repeated("\\L", 50) + repeated("\\R", 50);

INSTANTIATE_TEST_SUITE_P(
    Scripts, Redraw,
    ::testing::Combine(
        ::testing::Values(Row{"InsertInside", "abc\\L\\LX", "aXbc"},
                          Row{"HomeEndAndTyping", "bc\\Ha\\Ed", "abcd"},
                          Row{"BackspaceAndDeleteInside", "abcdef\\L\\L\\B\\D\\L\\D", "abf"},
                          Row{"KillBeforeAndWord", "one two three\\L\\L\\W\\E\\U", ""},
                          Row{"AcrossRows", long_line + "\\H\\R\\R\\RXY\\E\\B\\B\\L\\L\\L\\L\\D",
                              "theXY quick brown fox jumps over the lay d"},
                          Row{"LeftOverEveryRowStart", long_line + left_all, long_line},
                          Row{"RecallAndShorterLine", long_line + "\\nab\\^\\v\\^\\H\\D",
                              long_line.substr(1)},
                          Row{"ToTheEndOfAFullRowAndBack", "abcdefghij\\L\\Rk\\B\\B", "abcdefghi"}),
        ::testing::Values(Layout{10, ""}, Layout{10, "Name: "}, Layout{80, "Name: "},
                          Layout{13, ""})),
    [](const auto& p) {
      const Layout& l = std::get<1>(p.param);
      return std::string(std::get<0>(p.param).name) + "_W" + std::to_string(l.width) +
             (l.prompt.empty() ? "" : "_Prompt");
    });

}  // namespace

namespace {

// A terminal without ANSI keeps the editing at the end of the line: cursor
// keys and the other editing keys are dropped whole, nothing of their
// sequences is typed, and Up recalls nothing.
TEST(PlainEditing, CursorKeysDoNothingOnATerminalWithoutAnsi) {
  std::vector<std::string> lines;
  board::Session session(board::Framing::raw,
                         [&](board::Session::Input input) { lines.push_back(input.text); });
  session.set_terminal({board::Charset::utf8, false});
  session.keep_lines(true);
  session.receive("abc\x1b[D\x1b[DX\x01Y\x17\r");
  session.receive("\x1b[A\x1b[3~z\x7f\x7fq\r");
  EXPECT_EQ(lines, (std::vector<std::string>{"abcXY", "q"}));
  EXPECT_EQ(session.output().take(), "abcXY\r\nz\b \bq\r\n");
}

}  // namespace
