// board.toml judged line by line against serve's flags, in process.
#include "board/cli/settings_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SettingRow {
  const char* name;
  const char* line;
  const char* says;  // the problem of line 2, or "" for none
};

void PrintTo(const SettingRow& row, std::ostream* os) { *os << row.name; }

class SettingLine : public ::testing::TestWithParam<SettingRow> {};

TEST_P(SettingLine, IsJudgedAsServeJudgesItsFlag) {
  const SettingRow& row = GetParam();
  const std::string text = "# a comment\n" + std::string(row.line) + "\n\nmax-line = 80\n";
  const std::vector<board::Error> problems = board::check_settings("DIR/board.toml", text);
  if (*row.says == '\0') {
    EXPECT_TRUE(problems.empty()) << problems.front().message();
    return;
  }
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems.front().message(), "DIR/board.toml:2: " + std::string(row.says));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingLine,
    ::testing::Values(
        SettingRow{"AnAddress", "listen = \"0.0.0.0:2323\"", ""},
        SettingRow{"ANumber", "max-callers = 10   # a comment after it", ""},
        SettingRow{"SingleQuotes", "log-format = 'json'", ""},
        SettingRow{"AFlagOn", "sign-up = true", ""}, SettingRow{"ACount", "history = 20", ""},
        SettingRow{"ABadAddress", "ssh = \"localhost:22\"",
                   "ssh takes ADDR:PORT, a numeric address ([ADDR] for IPv6) and a port from 0 to "
                   "65535: 'localhost:22'"},
        SettingRow{"OutOfRange", "max-callers = 0",
                   "max-callers takes a whole number from 1 to 10000: '0'"},
        SettingRow{"UnknownName", "colour = \"yes\"",
                   "no setting 'colour' (board serve --help lists them, without their --)"},
        SettingRow{"WithDashes", "--listen = \"0.0.0.0:2323\"",
                   "no setting '--listen' (board serve --help lists them, without their --)"},
        SettingRow{"TheFolder", "config = \"/srv/board\"",
                   "the folder is given on the command line, not in it"},
        SettingRow{"ASection", "[serve]",
                   "the file has no sections: every setting is one of serve's flags"},
        SettingRow{"NoValue", "listen", "expected NAME = VALUE"},
        SettingRow{"AnOpenQuote", "listen = \"0.0.0.0:2323", "a value's quotes are not closed"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SettingsFile, EveryBadLineIsNamedUpToTheBound) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += "nosuch = 1\n";
  EXPECT_EQ(board::check_settings("F", text).size(), 5u);
  EXPECT_EQ(board::check_settings("F", text, 3).size(), 3u);
  EXPECT_EQ(board::check_settings("F", text, 3).back().line, 3);
}

}  // namespace
