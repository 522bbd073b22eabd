// The board's own texts: BOARD.MSG compiled, checked for every text, and
// filled in with the board's values and the module's text variables.
#include "board/core/board_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/core/board.h"
#include "support/fixture.h"

namespace {

using board::BoardText;
using board::BoardTexts;

// Every text, each "text N" but those given.
std::string texts_source(const std::map<int, std::string>& given) {
  std::string source;
  // Numbering starts at 1 and takes in board_text_count itself, so the source holds each number
  // the board checks for.
  for (int n = 1; n <= board::board_text_count; ++n) {
    const auto it = given.find(n);
    // An entry is a header, the text and a closing END: {2, "No."} gives "message 2
    // <<END\nNo.\nEND\n". ATextTheFileLacksIsTheShippedOne rebuilds this exact form to cut entries
    // out, so change both together.
    source += "message " + std::to_string(n) + " <<END\n" +
              (it == given.end() ? "text " + std::to_string(n) : it->second) + "\nEND\n";
  }
  return source;
}

// Formatting takes a running board to draw values from, so each test starts one on a default
// configuration in its own folder.
class BoardTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qtest::write_config({});
    auto started = board::Board::start(qtest::module_so(), dir);
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(started).value();
  }
  void TearDown() override {
    // The board goes before its folder does, so it never runs on files already deleted.
    b.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<board::Board> b;
};

TEST_F(BoardTextsTest, FillsTheBoardsValuesTheGivenOnesAndTheModulesVariables) {
  // A name that nothing supplies, here {NOPE}, stays in the output as written, braces included.
  auto texts = BoardTexts::compile(
      texts_source({{1, "{BOARD}: type {CLR_CHAR}? for help; {ON_LINE} on line{NOPE}"},
                    {5, "Welcome, {USER}."},
                    {16, "Off: {REASON} ({SSH_FINGERPRINT})"}}),
      "BOARD.MSG");
  ASSERT_TRUE(texts) << texts.error().message();
  texts->set_fingerprint("SHA256:abc");
  // ON_LINE is 0 because the fixture logs nobody on, and the formatted text ends in \r\n though
  // the source uses a bare \n.
  EXPECT_EQ(texts->format(BoardText::greeting, *b),
            std::string(b->module().record->name) + ": type ~? for help; 0 on line{NOPE}\r\n");
  EXPECT_EQ(texts->format(BoardText::welcome_alone, *b, {{"USER", "alice"}}),
            "Welcome, alice.\r\n");
  EXPECT_EQ(texts->format(BoardText::kicked, *b, {{"REASON", "spam"}}),
            "Off: spam (SHA256:abc)\r\n");
  // Message 16 above uses SSH_FINGERPRINT; the "text N" fillers and the other given texts never
  // mention OTHERS.
  EXPECT_TRUE(texts->shows("SSH_FINGERPRINT"));
  EXPECT_FALSE(texts->shows("OTHERS"));
}

// A file from before the board said a text lacks it: the shipped one
// stands in, and only a file that does not compile is refused.
TEST_F(BoardTextsTest, ATextTheFileLacksIsTheShippedOne) {
  std::string source = texts_source({});
  for (const int n : {2, 9}) {
    const std::string message =
        "message " + std::to_string(n) + " <<END\ntext " + std::to_string(n) + "\nEND\n";
    // The string must match the generated entry byte for byte: otherwise find returns npos and
    // erase throws std::out_of_range.
    source.erase(source.find(message), message.size());
  }
  const auto compiled = board::compile_message_source(source, "DIR/BOARD.MSG");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(board::missing_board_texts(*compiled), (std::vector<int16_t>{2, 9}));
  const auto texts = BoardTexts::compile(source, "DIR/BOARD.MSG");
  ASSERT_TRUE(texts) << texts.error().message();
  // Message 2 was cut, so the shipped wording appears; goodbye is message 7, still in the file,
  // and keeps its "text 7".
  EXPECT_EQ(texts->format(BoardText::logon_failed, *b), "Logon failed.\r\n");
  EXPECT_EQ(texts->format(BoardText::goodbye, *b), "text 7\r\n");
  const auto broken = BoardTexts::compile("message 1 <<END\nno end\n", "DIR/BOARD.MSG");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "DIR/BOARD.MSG:1: message 1 has no closing line 'END'");
}

// A folder without the file gets the shipped texts, which are the
// example's BOARD.MSG and today's words.
TEST_F(BoardTextsTest, AFolderWithoutTheFileGetsTheShippedTexts) {
  // This load must come before BOARD.MSG is written below, while the folder still lacks one.
  auto loaded = BoardTexts::load(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->format(BoardText::logon_failed, *b), "Logon failed.\r\n");
  std::ifstream in(std::string(QOVRAN_SOURCE_DIR) + "/example/BOARD.MSG");
  std::ostringstream example;
  example << in.rdbuf();
  auto from_example = BoardTexts::compile(example.str(), "example/BOARD.MSG");
  ASSERT_TRUE(from_example) << from_example.error().message();
  for (int16_t n = 1; n <= board::board_text_count; ++n) {
    const auto text = static_cast<BoardText>(n);
    EXPECT_EQ(loaded->format(text, *b), from_example->format(text, *b)) << n;
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next load reads it.
  std::ofstream(dir + "/BOARD.MSG") << texts_source({{2, "No."}});
  auto own = BoardTexts::load(dir);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->format(BoardText::logon_failed, *b), "No.\r\n");
}

}  // namespace
