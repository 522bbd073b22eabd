// The board with the module's real shared object: what scripts cannot show
// (files changed under a running board, a module that stops, two boards).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/core/board.h"
#include "support/fixture.h"

namespace {

class BoardPath : public ::testing::Test {
 protected:
  void SetUp() override { b = start(dir); }
  void TearDown() override {
    b.reset();
    for (const std::string& d : dirs) std::filesystem::remove_all(d);
  }
  std::unique_ptr<board::Board> start(std::string& config_dir, const qtest::Config& c = {}) {
    config_dir = qtest::write_config(c);
    dirs.push_back(config_dir);
    auto started = board::Board::start(qtest::module_so(), config_dir);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(started).value() : nullptr;
  }
  int16_t caller(board::Board& on, const std::string& name, std::vector<std::string> keys) {
    return on.logon(name, std::move(keys), screens.to(name));
  }
  std::string take(const std::string& name) { return screens.take(name); }
  void write(const std::string& source) { std::ofstream(dir + "/QOVRAN.MSG") << source; }

  std::string dir;
  std::vector<std::string> dirs;
  std::unique_ptr<board::Board> b;
  qtest::Screens screens;
};

TEST_F(BoardPath, ReloadReadsTheChangedFileAndRefusesABrokenOne) {
  const int16_t ann = caller(*b, "ann", {"COLOR"});
  qtest::Config c;
  c.options = {{10, "char '^'"}};
  write(qtest::message_source(c));
  EXPECT_TRUE(b->reload());
  EXPECT_EQ(b->type_line(ann, "^1x").line, "\x1b[1;31mx");
  write("option 10 char '^\n");
  const board::Status refused = b->reload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), dir + "/QOVRAN.MSG:1: expected a value in 'quotes'");
  EXPECT_EQ(b->type_line(ann, "^2y").line, "\x1b[1;32my");  // still the last good file
}

// A file that compiles but lacks what the module formats or reads is refused
// as a broken one is: the old file and options stay in force.
TEST_F(BoardPath, AReloadOfAFileThatLacksWhatTheModuleNeedsKeepsTheOldOne) {
  const int16_t ann = caller(*b, "ann", {"COLOR"});
  take("ann");
  qtest::Config c;
  c.options = {{10, "char '^'"}};
  std::string source = qtest::message_source(c);
  source.erase(source.find("message 272 <<END"));
  source.erase(source.find("option 12 yesno yes\n"), 20);
  source.erase(source.find("option 13 yesno yes\n"), 20);
  source.erase(source.find("option 14 yesno yes\n"), 20);
  source.erase(source.find("option 20 yesno yes\n"), 20);
  write(source);
  const board::Status refused = b->reload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            dir +
                "/QOVRAN.MSG: message 272 is missing; options 12-14, 20 are missing (read as "
                "yesno)");
  EXPECT_EQ(b->type_line(ann, "~1x").line, "\x1b[1;31mx");
  EXPECT_EQ(b->type_line(ann, "~c??").result, 1);
  EXPECT_EQ(take("ann"), "table ~ A\r\n");
}

// The module reaches fatal_error while callers are on line: its logon routine,
// installing its handler on the first logon, finds the table full.
class FatalInModule : public BoardPath {
 protected:
  void SetUp() override {
    qtest::Config c;
    c.options = {{6, "yesno yes"}};  // the handler waits for the first logon
    b = start(dir, c);
    ASSERT_TRUE(b);
    bob = b->host().connect("bob", {}, screens.to("bob"));
    b->host().make_current();
    while (host::global_handler_count < host::global_handler_capacity) {
      host::register_global_handler([]() -> int16_t { return 0; });
    }
  }
  int16_t bob = 0;
};

TEST_F(FatalInModule, TheBoardStopsCleanly) {
  std::vector<std::string> reasons;
  b->on_fatal([&reasons](const board::Error& why) { reasons.push_back(why.message()); });
  const int16_t ann = caller(*b, "ann", {});
  EXPECT_EQ(reasons, std::vector<std::string>{"TOO MANY GLOBAL COMMAND HANDLERS"});
  EXPECT_TRUE(b->stopped());
  EXPECT_EQ(take("ann"), board::stop_notice);
  EXPECT_EQ(take("bob"), board::stop_notice);
  EXPECT_EQ(b->host().open_message_files(), 0u);  // the finish routine ran
  // The module is not called again.
  const board::LineOutcome o = b->type_line(ann, "~?");
  EXPECT_EQ(o.result, 0);
  EXPECT_FALSE(o.line);
  EXPECT_FALSE(b->reload());
  EXPECT_EQ(take("ann"), "");
}

TEST_F(FatalInModule, WithoutAHookTheProcessExitsWithStatusOne) {
  EXPECT_EXIT(caller(*b, "ann", {}), ::testing::ExitedWithCode(1),
              "board: fatal: TOO MANY GLOBAL COMMAND HANDLERS");
}

TEST_F(BoardPath, TwoBoardsInOneProcessKeepTheirOwnCallersAndFiles) {
  std::string other_dir;
  qtest::Config c;
  c.options = {{10, "char '^'"}};
  const int16_t ann = caller(*b, "ann", {"COLOR"});
  std::unique_ptr<board::Board> other = start(other_dir, c);
  ASSERT_TRUE(other);
  const int16_t bob = caller(*other, "bob", {"COLOR"});
  EXPECT_EQ(b->callers(), std::vector<int16_t>{ann});
  EXPECT_EQ(other->callers(), std::vector<int16_t>{bob});
  EXPECT_EQ(b->name_of(ann), "ann");
  EXPECT_EQ(other->name_of(bob), "bob");
  EXPECT_EQ(b->host().blocks_in_use(), 5u);
  EXPECT_EQ(other->host().blocks_in_use(), 5u);
  EXPECT_EQ(b->host().handler_count(), 1);
  EXPECT_EQ(other->host().handler_count(), 1);
  // One shared object: the module's state is the last start-up's, so the
  // lead character is the second file's on both; each host keeps its own.
  EXPECT_EQ(other->type_line(bob, "^1x").line, "\x1b[1;31mx");
  other.reset();
  EXPECT_EQ(b->callers(), std::vector<int16_t>{ann});
  EXPECT_EQ(b->host().handler_count(), 1);
  // The module's message file is now the other board's, gone with it: the
  // first board's host refuses the foreign handle, and the board stops as on
  // any fatal error rather than read what is not its own.
  std::vector<std::string> reasons;
  b->on_fatal([&reasons](const board::Error& why) { reasons.push_back(why.message()); });
  b->type_line(ann, "^?");
  EXPECT_EQ(reasons,
            std::vector<std::string>{"select_message_file: not a message file of this board"});
}

}  // namespace
