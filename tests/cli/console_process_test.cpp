// board console fed standard input: the caller commands it shares with every
// way in (/who, /terminal) and what it refuses, each answered with the
// board's one text for it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/process.h"

namespace {

struct ConsoleCase {
  const char* name;
  std::string typed;   // lines, before the /quit that ends each run
  std::string shown;   // what the console's output holds
  std::string absent;  // what it must not hold (empty: nothing asked)
};
void PrintTo(const ConsoleCase& row, std::ostream* out) { *out << row.name; }

class Console : public ::testing::TestWithParam<ConsoleCase> {};

// The console starts as a UTF-8 terminal without ANSI, so that a change of
// terminal shows in the bytes of the lines that follow it.
TEST_P(Console, AnswersWithTheBoardsText) {
  const ConsoleCase& row = GetParam();
  const ttest::Run run =
      ttest::run_board({"console", "--config", ttest::example_dir(), "--terminal", "utf8-noansi"},
                       row.typed + "/quit\n");
  EXPECT_EQ(ttest::exit_code(run.status), 0) << run.output;
  EXPECT_NE(run.output.find(row.shown), std::string::npos) << run.output;
  if (!row.absent.empty()) {
    EXPECT_EQ(run.output.find(row.absent), std::string::npos) << run.output;
  }
  EXPECT_NE(run.output.find("Goodbye.\r\n"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Console,
    ::testing::Values(
        ConsoleCase{"Who", "/who\n",
                    "Who is on line:\r\n  sysop  main  console  utf8-noansi  idle 0:00\r\n", ""},
        ConsoleCase{"TerminalTold", "/terminal\n",
                    "Your terminal is utf8-noansi.\r\n/terminal KIND changes it now", ""},
        // The line after the change is drawn with ANSI color, as cp437 takes it.
        ConsoleCase{"TerminalChanged", "/terminal cp437\n~1Hi\n",
                    "Your terminal is cp437 now.\r\nsysop: \x1b[1;31mHi", ""},
        ConsoleCase{"TerminalUnchangedOnABadKind", "/terminal vt52\n~1Hi\n",
                    "KIND is cp437, utf8, cp437-noansi, utf8-noansi, or ask", "\x1b[1;31m"},
        ConsoleCase{"TerminalKeepIsNotKept", "/terminal utf8 keep\n",
                    "Your terminal is utf8 now; it could not be kept.\r\n", "next logons"},
        ConsoleCase{"TerminalAskWithoutKeep", "/terminal ask\n", "/terminal KIND changes it now",
                    "Your terminal is"}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refusals, Console,
    ::testing::Values(
        ConsoleCase{"UnknownCommand", "/frobnicate\n", "unknown command, /help lists them\r\n",
                    "frobnicate"},
        ConsoleCase{"MsgWithoutText", "/msg sysop\n", "Type /msg NAME text.\r\n", ""},
        ConsoleCase{"MsgToNobody", "/msg nobody hi\n", "nobody is not on line.\r\n", "sysop: hi"},
        ConsoleCase{"MsgToOneself", "/msg sysop hi\n", "That is you.\r\n", "sysop: hi"},
        ConsoleCase{"MeWithoutText", "/me\n", "Type /me text.\r\n", ""},
        ConsoleCase{"JoinWithoutARoom", "/join\n", "Type /join ROOM.\r\n", ""},
        ConsoleCase{"JoinABadRoomName", "/join 9lives\n", "A room's name has", "joined"},
        ConsoleCase{"ALineTooLong", std::string(255, 'a') + "\n",
                    "refused: line longer than 254 characters\r\n", "sysop: aaa"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
