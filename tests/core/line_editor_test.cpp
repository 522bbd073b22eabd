// The one line editor of every way in.
#include "board/core/line_editor.h"

#include <gtest/gtest.h>

namespace {

// Drives the line editor in two ways: whole raw input through edit_line, which gives the finished
// line or an error, and single keys through a LineEditor, whose echo, text, cursor and storage are
// examined between keys. Tables of rows feed the parameterised suites, and press turns a row's
// short script into calls on the editor. Taking a line leaves the editor empty for the next one;
// take(true) also adds the line to those that older and newer walk through, which a plain take
// does not.
struct Row {
  const char* name;
  std::string raw;
  std::string line;   // as handed on
  std::string error;  // or why it was refused
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Editor : public ::testing::TestWithParam<Row> {};

TEST_P(Editor, EditsAsTyped) {
  const board::Result<std::string> e = board::edit_line(GetParam().raw);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, GetParam().line);
  } else {
    ASSERT_FALSE(e) << *e;
    EXPECT_EQ(e.error().message(), GetParam().error);
  }
}

// In ControlsAreDropped the escape, the tab and byte 1 vanish one by one, but the printable rest
// of the sequence stays, giving a[31mbc. ErasingMakesRoom fills the line with 254 characters,
// erases one and types y, so the line is exactly full again.
INSTANTIATE_TEST_SUITE_P(
    Rows, Editor,
    ::testing::Values(
        Row{"Plain", "hello", "hello", ""},
        Row{"BlanksAroundAreRemoved", "   two words  ", "two words", ""},
        Row{"BackspaceErases", "helo\bp\x7f\x7fllo", "hello", ""},
        Row{"BackspaceOnEmptyDoesNothing", "\b\bhi", "hi", ""},
        Row{"ControlsAreDropped", "a\x1b[31mb\tc\x01", "a[31mbc", ""},
        Row{"EightBitBytesStay", "caf\xe9 \x9b", "caf\xe9 \x9b", ""},
        Row{"HoldsExactly254", std::string(254, 'x'), std::string(254, 'x'), ""},
        Row{"The255thIsRefused", std::string(255, 'x'), "", "line longer than 254 characters"},
        Row{"ErasingMakesRoom", std::string(254, 'x') + "\by", std::string(253, 'x') + "y", ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Editor, EchoesWhatTheCallerShouldSee) {
  board::LineEditor e;
  EXPECT_EQ(e.key('a').echo, "a");
  EXPECT_EQ(e.key(0x1b).echo, "");
  // The echo steps back, overwrites the character with a blank and steps back again. The second
  // 127 finds the line empty and must echo nothing, or the caller's cursor would run into what
  // stands before the line.
  EXPECT_EQ(e.key(127).echo, "\b \b");
  EXPECT_EQ(e.key(127).echo, "");
  EXPECT_EQ(e.text(), "");
  for (int i = 0; i < 254; ++i) e.key('z');
  // 254 characters already stand in the line, so this one is reported as full and not added, as
  // the take below shows.
  EXPECT_TRUE(e.key('z').full);
  EXPECT_EQ(e.take(), std::string(254, 'z'));
  EXPECT_EQ(e.text(), "");
}

// After a password line nothing of it stays in the editor's storage; the
// storage never moved, so no earlier buffer holds it either.
TEST(Editor, ASecretLineLeavesNothingInTheStorage) {
  board::LineEditor e;
  // Noted before any key, to compare after the line is taken: had the storage moved while growing,
  // an abandoned buffer could still hold the secret.
  const char* storage = e.storage().data();
  for (const char c : std::string_view("  hunter2xyz\b\b\b ")) e.key(static_cast<uint8_t>(c));
  // Without this, the check for zeros below could pass on storage that never held the secret.
  ASSERT_NE(e.storage().find("hunter2"), std::string_view::npos);
  // The three backspaces remove xyz. The blanks at both ends stay, as they may belong to a
  // password, while take removes them from the ordinary line below.
  EXPECT_EQ(e.take_secret(), "  hunter2 ");
  EXPECT_EQ(e.storage().data(), storage);
  EXPECT_EQ(e.storage().find_first_not_of('\0'), std::string_view::npos);
  EXPECT_GE(e.storage().size(), board::max_typed_line);
  // An ordinary line after it is edited as ever.
  for (const char c : std::string_view(" next ")) e.key(static_cast<uint8_t>(c));
  EXPECT_EQ(e.take(), "next");
}

TEST(Editor, WipeClearsAllOfAStringsStorage) {
  std::string secret = "a password long enough to live on the heap";
  // Taken before the wipe and over the whole capacity, because the string is empty afterwards and
  // its own size no longer reaches the old bytes.
  const std::string_view storage(secret.data(), secret.capacity());
  board::wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(storage.find_first_not_of('\0'), std::string_view::npos);
}

// Editing inside the line, as a terminal that moves its cursor does it:
// each step a key, the line and the cursor after all of them.
struct EditRow {
  const char* name;
  std::string keys;  // a character, or one of <LRHEBDUW^v> after '\\'
  std::string line;
  size_t cursor;
};
void PrintTo(const EditRow& row, std::ostream* os) { *os << row.name; }

// Plays a row's script: a plain character is inserted, and a backslash makes the next character a
// command. The script abc\L\LX inserts abc, moves left twice to cursor 1 and inserts X, which
// gives aXbc with the cursor at 2.
void press(board::LineEditor& e, const std::string& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != '\\') {
      e.insert(static_cast<uint8_t>(keys[i]));
      continue;
    }
    // A script that ends in a backslash reads the string's terminating zero here and fails as an
    // unknown key.
    switch (keys[++i]) {
      case 'L': e.left(); break;
      case 'R': e.right(); break;
      case 'H': e.home(); break;
      case 'E': e.end(); break;
      case 'B': e.erase_before(); break;
      case 'D': e.erase_at(); break;
      case 'U': e.kill_before(); break;
      case 'W': e.kill_word(); break;
      case '^': e.older(); break;
      case 'v': e.newer(); break;
      case 'n': e.take(true); break;
      default: FAIL() << "no key " << keys[i];
    }
  }
}

class Editing : public ::testing::TestWithParam<EditRow> {};

TEST_P(Editing, EditsAtTheCursor) {
  board::LineEditor e;
  press(e, GetParam().keys);
  EXPECT_EQ(e.text(), GetParam().line);
  EXPECT_EQ(e.cursor(), GetParam().cursor);
}

// Killing a word first takes the blanks before the cursor, then the word, so "one two  " becomes
// "one " with the cursor at 4. Inside a word only the part before the cursor goes: one step left
// of the end of "one two", tw is removed and the o stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, Editing,
    ::testing::Values(EditRow{"InsertsAtTheCursor", "abc\\L\\LX", "aXbc", 2},
                      EditRow{"HomeAndEnd", "bc\\Ha\\Ed", "abcd", 4},
                      EditRow{"LeftAndRightStopAtTheEnds", "ab\\L\\L\\L\\R\\R\\R\\R", "ab", 2},
                      EditRow{"BackspaceErasesBeforeTheCursor", "abc\\L\\B", "ac", 1},
                      EditRow{"BackspaceAtTheStartDoesNothing", "abc\\H\\B", "abc", 0},
                      EditRow{"DeleteErasesAtTheCursor", "abc\\H\\D", "bc", 0},
                      EditRow{"DeleteAtTheEndDoesNothing", "abc\\D", "abc", 3},
                      EditRow{"KillBeforeKeepsTheRest", "hello world\\L\\L\\U", "ld", 0},
                      EditRow{"KillWordTakesTheWordAndBlanksBefore", "one two  \\W", "one ", 4},
                      EditRow{"KillWordInsideAWord", "one two\\L\\W", "one o", 4},
                      EditRow{"UpRecallsTheLastLine", "abc\\nxy\\^", "abc", 3},
                      EditRow{"UpTwiceAndDownOnce", "one\\ntwo\\n\\^\\^\\v", "two", 3},
                      EditRow{"DownPastTheNewestBringsBackTheDraft", "one\\ndraft\\^\\v", "draft",
                              5},
                      EditRow{"UpStopsAtTheOldest", "one\\n\\^\\^\\^", "one", 3},
                      EditRow{"ARecalledLineIsEdited", "abc\\n\\^\\HZ", "Zabc", 1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Editing, RecallsTheLast20Lines) {
  board::LineEditor e;
  for (int i = 0; i < 25; ++i) {
    press(e, "line" + std::to_string(i));
    e.take(true);
  }
  // Of line0 to line24 the last 20 are kept, so line5 is the oldest; the ten calls too many must
  // stay on it.
  for (int i = 0; i < 30; ++i) e.older();
  EXPECT_EQ(e.text(), "line5");
  // A line not remembered (a name at a prompt) is not recalled.
  board::LineEditor other;
  press(other, "secret-ish");
  other.take();
  other.older();
  EXPECT_EQ(other.text(), "");
}

TEST(Editing, AFullLineRefusesAnInsertAnywhere) {
  board::LineEditor e;
  press(e, std::string(10, 'x'));
  e.home();
  // The second argument is the most characters the line may hold: with ten in it, a limit of 10
  // refuses and 11 accepts.
  EXPECT_FALSE(e.insert('y', 10));
  EXPECT_TRUE(e.insert('y', 11));
  EXPECT_FALSE(e.insert('\x1b'));
  EXPECT_EQ(e.text(), "y" + std::string(10, 'x'));
}

}  // namespace
