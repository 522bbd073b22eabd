// The board's host services as the module relies on them.
#include "board/core/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "module/record.h"
#include "support/fixture.h"

namespace {

// Exercises the host services a module calls through the host:: names: splitting and joining the
// input line, text helpers, counted blocks, user keys, the global handler table, fatal errors and
// the module definition file. The host:: names act on the host that is current, so a test either
// resets the shared one with board::reset_host or makes a board::Host of its own current first.
// Calls that stop the system run under EXPECT_EXIT, in a child process, so the state of the test
// itself goes on unchanged after them.
TEST(Services, ParseSplitsOnBlanksAndRestoreJoinsAgain) {
  board::reset_host();
  board::set_input_line("one  two three");
  ASSERT_EQ(host::word_count, 3);
  EXPECT_STREQ(host::words[0], "one");
  EXPECT_STREQ(host::words[1], "two");
  EXPECT_STREQ(host::words[2], "three");
  // The length counts both blanks between the first words: 3 + 2 + 3 + 1 + 5 = 14.
  EXPECT_EQ(host::input_length, 14);
  host::restore_input();
  EXPECT_STREQ(host::input_line, "one  two three");
  board::set_input_line("");
  EXPECT_EQ(host::word_count, 0);
  // A line of the full 255 bytes of single letters yields 128 words.
  std::string many;
  // The first word adds one byte and the other 127 add two each, 1 + 254 = 255, so the "yyyy"
  // appended below lies wholly past the limit.
  for (int i = 0; i < 128; ++i) many += i ? " x" : "x";
  board::set_input_line(many + "yyyy");
  EXPECT_EQ(host::word_count, 128);
  // Only the length shows the cut: with the four bytes kept, the last word would be "xyyyy" and
  // the word count still 128.
  EXPECT_EQ(host::input_length, 255);
}

TEST(Services, TextComparisonsIgnoreCase) {
  EXPECT_TRUE(host::same_text("~c?", "~C?"));
  EXPECT_FALSE(host::same_text("~c?", "~c??"));
  EXPECT_TRUE(host::begins_with("~!", "~!hello"));
  EXPECT_TRUE(host::begins_with("~a", "~Ahello"));
  // A prefix longer than the text does not match, even though the text agrees as far as it goes.
  EXPECT_FALSE(host::begins_with("~!", "~"));
}

TEST(Services, TextRoutinesKeepTheirBounds) {
  char dst[8];
  // The bound of 5 includes the terminator, so four characters are copied although dst has room
  // for more.
  host::copy_bounded(dst, "abcdefghij", 5);
  EXPECT_STREQ(dst, "abcd");
  char pattern[6];
  host::format_into(pattern, "%cc???", '~');
  EXPECT_STREQ(pattern, "~c???");
  EXPECT_STREQ(host::format_temp("%c", 'Q'), "Q");
  // Kept in a variable because the result is compared as an address, and two equal literals need
  // not share one.
  const char* abc = "abc";
  EXPECT_EQ(host::find_char(abc, 'c'), abc + 2);
  // Unlike strchr, a search for the terminator finds nothing.
  EXPECT_EQ(host::find_char("abc", 0), nullptr);
  EXPECT_EQ(host::find_char("abc", 'z'), nullptr);
  EXPECT_TRUE(host::all_digits("065"));
  EXPECT_FALSE(host::all_digits("6 7"));
  // A leading zero does not make the number octal, which would give 53.
  EXPECT_EQ(host::text_to_int("065"), 65);
  EXPECT_EQ(host::text_to_int(""), 0);
}

// Follows the counters through two allocations and one release: 10 + 2048 = 2058 bytes, then 2048.
// Freeing the same block again ends the process instead of changing the counts.
TEST(Services, BlocksAreCountedAndAnUnknownBlockStops) {
  board::reset_host();
  void* a = host::alloc_block(10);
  void* b = host::alloc_block(2048);
  EXPECT_EQ(board::blocks_in_use(), 2u);
  EXPECT_EQ(board::bytes_in_use(), 2058u);
  host::free_block(a);
  EXPECT_EQ(board::bytes_in_use(), 2048u);
  // The refused call runs in the child, so b is still in use here and can be released below.
  EXPECT_EXIT(host::free_block(a), ::testing::ExitedWithCode(1), "not a block of alloc_block");
  host::free_block(b);
  EXPECT_EXIT(host::alloc_block(0), ::testing::ExitedWithCode(1), "at least one byte");
}

TEST(Services, KeysAreHeldByTheCurrentUserAndAnEmptyKeyByEveryone) {
  board::reset_host();
  // user_has_key takes no user; it answers for host::current_user, which therefore has to be set
  // before any key is asked for.
  host::current_user = board::connect_user("ann", {"Color", "MASTER"});
  EXPECT_TRUE(host::user_has_key("COLOR"));
  EXPECT_TRUE(host::user_has_key("master"));
  EXPECT_FALSE(host::user_has_key("BLINK"));
  EXPECT_TRUE(host::user_has_key(""));
  host::current_user = board::connect_user("bob", {});
  EXPECT_FALSE(host::user_has_key("COLOR"));
}

// Each row: the keys a caller holds, a key asked, whether it is held.
struct KeyRow {
  // Becomes part of the test's name through the lambda at the end of the instantiation, so it must
  // be unique among the rows and made of letters and digits.
  const char* name;
  std::vector<std::string> held;
  const char* asked;
  bool has;
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const KeyRow& row, std::ostream* os) { *os << row.name; }

class Keys : public ::testing::TestWithParam<KeyRow> {};

TEST_P(Keys, AreComparedWholeIgnoringAsciiCase) {
  board::Host h;
  h.make_current();
  host::current_user = h.connect("ann", GetParam().held);
  // Compared with 1 and 0 and not just as true or false, so the service must return exactly those
  // values.
  EXPECT_EQ(host::user_has_key(GetParam().asked), GetParam().has ? 1 : 0);
  // The new host starts its count at zero, and one question adds one, for the empty key too.
  EXPECT_EQ(h.key_lookups(), 1u);
}

// The prefix rows go both ways, so neither a longer key held nor a longer key asked may match. In
// the 8-bit rows the t and T fold, but \xe9 and \xc9 differ by 0x20 just as ASCII letter cases do
// and still must not match.
INSTANTIATE_TEST_SUITE_P(
    Rows, Keys,
    ::testing::Values(KeyRow{"Same", {"COLOR"}, "COLOR", true},
                      KeyRow{"OtherCase", {"Color"}, "cOLOR", true},
                      KeyRow{"SecondOfSeveral", {"BLINK", "master"}, "MASTER", true},
                      KeyRow{"APrefixIsNotTheKey", {"COLORS"}, "COLOR", false},
                      KeyRow{"TheKeyIsNotAPrefix", {"COLOR"}, "COLORS", false},
                      KeyRow{"NoKeys", {}, "COLOR", false},
                      KeyRow{"EmptyKeyIsEveryones", {}, "", true},
                      KeyRow{"AnEmptyKeyHeldIsNoOther", {""}, "X", false},
                      KeyRow{"EightBitBytesAreNotFolded", {"\xe9t\xe9"}, "\xc9T\xc9", false},
                      KeyRow{"EightBitBytesMatchThemselves", {"\xe9t\xe9"}, "\xe9T\xe9", true}),
    [](const auto& row) { return std::string(row.param.name); });

// A user number can outlive its user. Asking with the number of a disconnected caller, or with
// 4000, which was not handed out here, must give a plain no and not stop the system.
TEST(Services, AUserNotOnLineHoldsOnlyTheEmptyKey) {
  board::Host h;
  h.make_current();
  const int16_t ann = h.connect("ann", {"COLOR"});
  h.disconnect(ann);
  host::current_user = ann;
  EXPECT_FALSE(host::user_has_key("COLOR"));
  EXPECT_TRUE(host::user_has_key(""));
  host::current_user = 4000;
  EXPECT_FALSE(host::user_has_key("COLOR"));
}

// Lines against the words parse_input finds and what restore_input gives back.
struct ParseRow {
  const char* name;
  std::string line;
  std::vector<std::string> words;
};

void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class Parse : public ::testing::TestWithParam<ParseRow> {};

// Checks the split and the join on the same line. The words are copied into strings first, so the
// comparison does not depend on what the later join does to the line buffer.
TEST_P(Parse, SplitsOnBlanksAndRestoresTheLine) {
  board::reset_host();
  board::set_input_line(GetParam().line);
  std::vector<std::string> words(host::words, host::words + host::word_count);
  EXPECT_EQ(words, GetParam().words);
  EXPECT_EQ(host::input_length, static_cast<int16_t>(GetParam().line.size()));
  EXPECT_EQ(board::joined_input_line(), GetParam().line);
}

// Blanks has length 3 and no words, yet joins back to three blanks, so the original spacing
// survives the split. A tab or an escape sequence stays inside its word.
INSTANTIATE_TEST_SUITE_P(
    Rows, Parse,
    ::testing::Values(ParseRow{"Empty", "", {}}, ParseRow{"Blanks", "   ", {}},
                      ParseRow{"One", "word", {"word"}},
                      ParseRow{"LeadingAndTrailing", "  a b  ", {"a", "b"}},
                      ParseRow{"Runs", "say  \x1b[1m  hi", {"say", "\x1b[1m", "hi"}},
                      ParseRow{"TabsAreNotBlanks", "a\tb c", {"a\tb", "c"}}),
    [](const auto& row) { return std::string(row.param.name); });

// guarded turns a fatal_error raised inside the call into a failed Status carrying the message.
// The same service called with no guard around it ends the process with code 1.
TEST(Services, AFatalErrorInAGuardedCallComesBackAsTheError) {
  board::Host h;
  // Would become true if fatal_error came back to its caller; the guarded call must be abandoned
  // at that point.
  bool after = false;
  const board::Status stopped = h.guarded([&after] {
    host::fatal_error("the module gives up");
    after = true;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the module gives up");
  EXPECT_FALSE(after);  // fatal_error never returns to the module
  EXPECT_EXIT(host::fatal_error("outside a guard"), ::testing::ExitedWithCode(1),
              "board: fatal: outside a guard");
}

// Two hosts in one process: each keeps its callers, handlers, blocks and
// input line, whichever is current.
TEST(Services, TwoHostsShareNothing) {
  board::Host a;
  board::Host b;
  a.make_current();
  const int16_t ann = a.connect("ann", {"COLOR"});
  host::register_global_handler([]() -> int16_t { return 1; });
  void* block = host::alloc_block(64);
  board::set_input_line("typed on a");
  b.make_current();
  // The handler, the line and the block were all made while a was current, so b must show none of
  // them.
  EXPECT_EQ(host::global_handler_count, 0);
  EXPECT_EQ(host::word_count, 0);
  EXPECT_EQ(b.caller(ann), nullptr);
  EXPECT_EQ(b.blocks_in_use(), 0u);
  // A block can be released only while the host that gave it is current; b does not know it. The
  // attempt is made in the child, so a still owns the block further down.
  EXPECT_EXIT(host::free_block(block), ::testing::ExitedWithCode(1), "not a block of alloc_block");
  b.connect("bob", {});
  // Two handlers answering 2 and 3, against one answering 1 on a, make a mix-up visible both in
  // the count and in the answer.
  host::register_global_handler([]() -> int16_t { return 2; });
  host::register_global_handler([]() -> int16_t { return 3; });
  a.make_current();
  EXPECT_EQ(host::global_handler_count, 1);
  EXPECT_EQ(board::offer_to_handlers(), 1);
  EXPECT_EQ(board::joined_input_line(), "typed on a");
  EXPECT_EQ(a.caller(ann)->name, "ann");
  EXPECT_EQ(a.callers().size(), 1u);
  // Read from b directly while a is current: switching away has not dropped its two handlers.
  EXPECT_EQ(b.handler_count(), 2);
  host::free_block(block);
  EXPECT_EQ(a.blocks_in_use(), 0u);
}

// What a failed start-up leaves is undone by the reset that follows it: the
// module (linked in) stops part-way, when its handler finds the table full.
TEST(Services, AResetUndoesAStartUpThatStoppedPartWay) {
  const std::string dir = qtest::write_config({});
  board::Host h;
  h.set_config_dir(dir);
  h.make_current();
  // Fills the table with handlers that pass every line on, so the module finds no free slot when
  // it comes to install its own.
  while (host::global_handler_count < host::global_handler_capacity) {
    host::register_global_handler([]() -> int16_t { return 0; });
  }
  // The module's state is a global outside any host, so a new Host does not clear it. Without
  // this, start-up would begin with what an earlier test left.
  qovran::module_state = {};
  const board::Status started = h.guarded([] { _INIT__MURVELTIX(); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "global command handler table is full");
  // The summary shows how far start-up got: the 50 handlers are the test's own, while the 5 blocks
  // are the module's three buffers and two cached texts, made before the handler was tried.
  EXPECT_EQ(h.reset(),
            "1 module record, 257 text variables, 50 handlers, 1 message file, 5 blocks");
  EXPECT_EQ(h.blocks_in_use(), 0u);
  EXPECT_EQ(h.open_message_files(), 0u);
  EXPECT_EQ(host::global_handler_count, 0);
  // The configuration directory is a setting and not something start-up left, so the reset keeps
  // it.
  EXPECT_EQ(h.config_dir(), dir);
  std::filesystem::remove_all(dir);
}

TEST(Services, TheGlobalHandlerTableHoldsFifty) {
  board::reset_host();
  for (int i = 0; i < host::global_handler_capacity; ++i) {
    host::register_global_handler([]() -> int16_t { return 0; });
  }
  EXPECT_EQ(host::global_handler_count, 50);
  // The 51st registration stops the system; it does not overwrite or drop an entry.
  EXPECT_EXIT(host::register_global_handler([]() -> int16_t { return 0; }),
              ::testing::ExitedWithCode(1), "table is full");
}

}  // namespace

namespace {

struct DefinitionCase {
  const char* name;
  const char* text;  // nullptr: no file at all
  // Matched as a regular expression against the error output of the child.
  const char* says;
};

void PrintTo(const DefinitionCase& row, std::ostream* os) { *os << row.name; }

// Gives each test a directory of its own as configuration directory, with no definition file in it
// until the test writes one. The process number in its name keeps test programs running side by
// side apart.
class DefinitionFile : public ::testing::TestWithParam<DefinitionCase> {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qovran-mdf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    board::reset_host();
    board::set_config_dir(dir.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_P(DefinitionFile, RefusalsNameTheFileAndLine) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the service reads it.
  if (GetParam().text != nullptr) std::ofstream(dir / "QOVRAN.MDF") << GetParam().text;
  EXPECT_EXIT(host::module_name_from_definition("QOVRAN.MDF"), ::testing::ExitedWithCode(1),
              GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DefinitionFile,
    ::testing::Values(
        DefinitionCase{"Missing", nullptr, "QOVRAN.MDF: cannot read the module definition file"},
        DefinitionCase{"NoColon", "# ok\nname Colors\n", "QOVRAN.MDF:2: expected 'key: value'"},
        DefinitionCase{"EmptyName", "name:   \n", "QOVRAN.MDF:1: expected a name after 'name:'"},
        DefinitionCase{"NoName", "library: qovran.so\n", "QOVRAN.MDF: no 'name:' line"}),
    [](const auto& row) { return std::string(row.param.name); });

// Uses the fixture without a row, so GetParam must not be called here or in SetUp.
TEST_F(DefinitionFile, TheNameIsReadWithCommentsAndBlanksAround) {
  // Covers a CR before the line end, blanks before the key and on both sides of the colon, and
  // trailing blanks. Only the blank inside the name is kept.
  std::ofstream(dir / "QOVRAN.MDF") << "# the module\r\n  name :  Color Codes  \r\nother: x\n";
  EXPECT_STREQ(host::module_name_from_definition("QOVRAN.MDF"), "Color Codes");
}

}  // namespace
