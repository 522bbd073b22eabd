// The board's one path for a typed line, with the module's real shared object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/core/board.h"
#include "board/core/services.h"
#include "support/fixture.h"

namespace {

const std::string so_path = std::string(QOVRAN_BINARY_DIR) + "/qovran.so";

class BoardPath : public ::testing::Test {
 protected:
  void SetUp() override {
    board::reset_host();
    dir = qtest::write_config({});
    auto started = board::Board::start(so_path, dir);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<board::Board>>(started))
        << std::get<std::string>(started);
    b = std::move(std::get<std::unique_ptr<board::Board>>(started));
  }
  void TearDown() override {
    b.reset();
    std::filesystem::remove_all(dir);
  }
  int16_t caller(const std::string& name, std::vector<std::string> keys) {
    return b->logon(name, std::move(keys),
                    [this, name](std::string_view bytes) { seen[name] += bytes; });
  }
  std::string take(const std::string& name) {
    std::string s = std::move(seen[name]);
    seen.erase(name);
    return s;
  }

  std::string dir;
  std::unique_ptr<board::Board> b;
  std::map<std::string, std::string> seen;
};

TEST_F(BoardPath, ATranslatedLineReachesTheOthersWithTheSendersName) {
  const int16_t ann = caller("ann", {"COLOR"});
  EXPECT_EQ(take("ann"), "notice 268\r\n");
  caller("bob", {});
  EXPECT_EQ(take("ann"), "bob has joined the teleconference.\r\n");
  const board::LineOutcome o = b->type_line(ann, "~1Hi there");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.line, "\x1b[1;31mHi there");
  EXPECT_EQ(take("bob"), "ann: \x1b[1;31mHi there\x1b[0m\r\n");
  EXPECT_EQ(take("ann"), "");  // the sender is not shown its own line
}

TEST_F(BoardPath, HelpAndConsumedLinesStayWithTheirCaller) {
  const int16_t ann = caller("ann", {"COLOR"});
  caller("bob", {});
  take("ann");
  board::LineOutcome o = b->type_line(ann, "~?");
  EXPECT_EQ(o.result, 1);
  EXPECT_FALSE(o.line);
  EXPECT_EQ(take("ann"), "help 267\r\n");
  o = b->type_line(ann, "~1~2");
  EXPECT_EQ(o.result, -1);
  EXPECT_FALSE(o.line);
  EXPECT_EQ(take("bob"), "");
}

TEST_F(BoardPath, ACallerWithoutTheKeyIsPassedOnAsTyped) {
  caller("ann", {});
  const int16_t bob = caller("bob", {});
  take("ann");
  EXPECT_EQ(b->type_line(bob, "~1Hi").line, "~1Hi");
  EXPECT_EQ(take("ann"), "bob: ~1Hi\x1b[0m\r\n");
}

TEST_F(BoardPath, LeavingTellsTheOthers) {
  caller("ann", {});
  const int16_t bob = caller("bob", {});
  take("ann");
  b->logoff(bob);
  EXPECT_EQ(take("ann"), "bob has left the teleconference.\r\n");
  EXPECT_EQ(b->callers().size(), 1u);
}

TEST_F(BoardPath, ReloadReadsTheChangedFileAndRefusesABrokenOne) {
  const int16_t ann = caller("ann", {"COLOR"});
  qtest::Config c;
  c.options = {{10, "char '^'"}};
  std::ofstream(dir + "/QOVRAN.MSG") << qtest::message_source(c);
  EXPECT_FALSE(b->reload());
  EXPECT_EQ(b->type_line(ann, "^1x").line, "\x1b[1;31mx");
  std::ofstream(dir + "/QOVRAN.MSG") << "option 10 char '^\n";
  const auto error = b->reload();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "QOVRAN.MSG:1: expected a value in 'quotes'");
  EXPECT_EQ(b->type_line(ann, "^2y").line, "\x1b[1;32my");  // still the last good file
}

}  // namespace
