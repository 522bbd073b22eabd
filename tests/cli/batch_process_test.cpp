// board batch, as text and as --jsonl, run as a process on the shipped example configuration.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the built board program through the shell on the example folder and compares what it prints
// with exact expected text. run_batch writes its input to a temporary file, feeds it to board
// batch as standard input and returns the output lines with the raw wait status, which tests
// decode with WEXITSTATUS. The README test takes both its commands and the expected output from
// README.md, while the console test reads its pipe as one byte string. Both input files carry the
// process id in their names, so test processes running side by side use different ones.
struct BatchRun {
  int status;
  std::vector<std::string> lines;  // standard output
};

// args goes into the shell command unquoted, so a row that needs quotes to reach the program must
// carry its own shell quoting. Standard error is merged into standard output, which is how error
// messages end up in lines.
BatchRun run_batch(const std::string& args, const std::string& input) {
  const std::string in = (std::filesystem::temp_directory_path() / "qovran-batch-in").string() +
                         std::to_string(::getpid());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command opens it. Binary mode keeps a \r\n in the input as it is.
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = std::string(QOVRAN_BINARY_DIR) + "/board batch --config " +
                          QOVRAN_SOURCE_DIR + "/example " + args + " < " + in + " 2>&1";
  BatchRun run{0, {}};
  FILE* p = popen(cmd.c_str(), "r");
  // fgets returns at most 8191 characters at a time, so a longer output line would be split over
  // several entries of lines.
  char buf[8192];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    run.lines.push_back(line);
  }
  // Called once the loop has reached end of file, so the child is not cut off while still writing.
  // The result is a wait status, not an exit code, and -1 stands for a pipe that never opened.
  run.status = p != nullptr ? pclose(p) : -1;
  std::filesystem::remove(in);
  return run;
}

TEST(BatchProcess, PrintsOneObjectPerEventInOrder) {
  // Seven input lines: the first ends in \r\n, which must not show up in typed, and the last has
  // no newline yet still counts as a line.
  const BatchRun r =
      run_batch("--keys COLOR,CHARCODES --jsonl", "~1Hello ~B4world\r\n~c?\n~9x\n~!~1raw\n" +
                                                      std::string(300, 'y') + "\n~c065~c255\n~1~2");
  // Neither the refused line nor the result of -1 makes the run fail.
  ASSERT_EQ(WEXITSTATUS(r.status), 0);
  // One logon object plus one object for each of the seven input lines.
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(
      r.lines[0],
      R"({"event":"logon","output":"Color codes are on for you. Type ~? for help.\u000d\u000a","messages":[268]})");
  EXPECT_EQ(
      r.lines[1],
      R"({"event":"line","typed":"~1Hello ~B4world","result":0,"line":"\u001b[1;31mHello \u001b[44mworld\u001b[0m","output":"","messages":[]})");
  // Only the start of the long help text is compared here, and the message number at its end is
  // checked separately below.
  EXPECT_EQ(
      r.lines[2].rfind(
          R"({"event":"line","typed":"~c?","result":1,"line":null,"output":"\u001b[1;37mCharacter codes)",
          0),
      0u)
      << r.lines[2];
  EXPECT_NE(r.lines[2].find(R"("messages":[270]})"), std::string::npos);
  // These keys do not allow blinking: the code is dropped, x is kept, and the line gets no reset
  // because no colour was applied.
  EXPECT_EQ(
      r.lines[3],
      R"({"event":"line","typed":"~9x","result":0,"line":"x","output":"Sorry, blinking text is not available to you.\u000d\u000a","messages":[269]})");
  // After ~! the rest is taken literally, so ~1 survives as text.
  EXPECT_EQ(
      r.lines[4],
      R"({"event":"line","typed":"~!~1raw","result":0,"line":"~1raw","output":"","messages":[]})");
  // 300 characters exceed the limit of 254. The error object has no result or line, and the batch
  // carries on with the next input line.
  EXPECT_EQ(r.lines[5], R"({"event":"error","typed":")" + std::string(300, 'y') +
                            R"(","error":"line longer than 254 characters"})");
  // 065 is the code of A and is replaced, while ~c255 stays as typed.
  EXPECT_EQ(
      r.lines[6],
      R"({"event":"line","typed":"~c065~c255","result":0,"line":"A~c255","output":"","messages":[]})");
  // Codes with no text after them leave nothing to show: result -1 and a null line.
  EXPECT_EQ(r.lines[7],
            R"({"event":"line","typed":"~1~2","result":-1,"line":null,"output":"","messages":[]})");
}

// The README's batch examples, each a "$ command" line and what it prints,
// in the order the README shows them.
struct ReadmeExample {
  std::string command;
  std::vector<std::string> output;
};

std::vector<ReadmeExample> readme_batch_examples() {
  std::ifstream in(std::string(QOVRAN_SOURCE_DIR) + "/README.md");
  std::vector<ReadmeExample> examples;
  bool in_block = false;
  // Points into examples, whose elements may move when it grows. It is reset on each command line
  // before emplace_back and then takes the new element's address, so it never outlives a move.
  ReadmeExample* current = nullptr;  // the batch example whose output this is
  for (std::string line; std::getline(in, line);) {
    // Must be tested before the general fence check, which this line would match too.
    if (line == "```console") {
      in_block = true;
    } else if (line.rfind("```", 0) == 0) {
      in_block = false;
      current = nullptr;
    } else if (in_block && line.rfind("$ ", 0) == 0) {
      // A command of another kind ends the previous example, so its output is not collected.
      current = nullptr;
      if (line.find("board batch") != line.npos) current = &examples.emplace_back();
      if (current != nullptr) current->command = line.substr(2);
    } else if (current != nullptr) {
      current->output.push_back(line);
    }
  }
  return examples;
}

TEST(BatchProcess, PrintsWhatTheReadmeShows) {
  const std::vector<ReadmeExample> examples = readme_batch_examples();
  // The count is exact, so a batch example added to the README must be counted here. An unreadable
  // README gives none and fails here too.
  ASSERT_EQ(examples.size(), 2u) << "the text and the --jsonl example";
  EXPECT_EQ(examples[0].command.find("--jsonl"), std::string::npos);
  for (const ReadmeExample& e : examples) {
    std::string command = e.command;
    const std::string board = "build/dev/board";
    // Swaps the README's build path for the binary under test. Each example must contain that
    // path, since replace throws std::out_of_range when find returns npos.
    command.replace(command.find(board), board.size(), std::string(QOVRAN_BINARY_DIR) + "/board");
    // The examples use paths relative to the source folder. Standard error is not merged here,
    // unlike in run_batch.
    const std::string cmd = "cd " + std::string(QOVRAN_SOURCE_DIR) + " && " + command;
    std::vector<std::string> printed;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[8192];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      printed.push_back(line);
    }
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0) << e.command;
    EXPECT_EQ(printed, e.output) << e.command;
  }
}

TEST(BatchProcess, TextOutputSaysWhatWasRefusedAndTheModulesMessages) {
  const BatchRun r = run_batch("--keys COLOR", std::string(300, 'y') + "\n~9x\n");
  // One line precedes the first typed line, then two lines for the refused input and three for
  // ~9x.
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[1], "typed  \"" + std::string(300, 'y') + "\"");
  EXPECT_EQ(r.lines[2], "  refused: line longer than 254 characters");
  EXPECT_EQ(r.lines[3], "typed  \"~9x\"");
  EXPECT_EQ(r.lines[4], "  result 0  line \"x\"");
  EXPECT_EQ(r.lines[5],
            "  messages [269]  output \"Sorry, blinking text is not available to you.\\r\\n\"");
}

TEST(BatchProcess, LogsOnAsAnAccountOfTheConfiguration) {
  // Blinking and character codes both work here without --keys, so the rights come from the
  // account.
  const BatchRun r = run_batch("--user SYSOP --jsonl", "~9~c065\n");
  ASSERT_EQ(WEXITSTATUS(r.status), 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(
      r.lines[1],
      R"({"event":"line","typed":"~9~c065","result":0,"line":"\u001b[5mA\u001b[0m","output":"","messages":[]})");
}

// 196 is binary 11000100; UTF-8 splits it into 00011 and 000100, which gives the bytes c3 84.
TEST(BatchProcess, BytesAboveAsciiAreCodePointsOfTheSameNumber) {
  const BatchRun r = run_batch("--keys COLOR,CHARCODES --jsonl", "~c196~c155\n");
  ASSERT_EQ(WEXITSTATUS(r.status), 0);
  ASSERT_EQ(r.lines.size(), 2u);
  // 196 becomes U+00C4 in UTF-8; 155, a C1 control, is escaped.
  EXPECT_NE(r.lines[1].find("\"line\":\"\xc3\x84\\u009b\""), std::string::npos) << r.lines[1];
}

struct BadArgs {
  const char* name;
  const char* args;
  // Has to occur somewhere in the first output line.
  const char* says;
  int status;  // 2: the command line is wrong; 1: the board could not start on it
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const BadArgs& row, std::ostream* os) { *os << row.name; }

class BatchRefuses : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BatchRefuses, BeforeAnyLineIsRead) {
  const BatchRun r = run_batch(GetParam().args, "~1never\n");
  EXPECT_EQ(WEXITSTATUS(r.status), GetParam().status);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0].rfind("board: ", 0), 0u) << r.lines[0];
  EXPECT_NE(r.lines[0].find(GetParam().says), std::string::npos) << r.lines[0];
  // The input holds the word never, so its absence shows that no input line was echoed or
  // processed.
  for (const std::string& l : r.lines) EXPECT_EQ(l.find("never"), std::string::npos);
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits or
// underscores. UnknownUser alone expects 1: its arguments parse, and the failure comes from
// looking up the account.
INSTANTIATE_TEST_SUITE_P(
    Rows, BatchRefuses,
    ::testing::Values(
        BadArgs{"SetWithoutEquals", "--keys COLOR --set 10",
                "--set takes N=VALUE with an option number N from 0 to 32767: '10'", 2},
        BadArgs{"SetNumberOutOfRange", "--keys COLOR --set 32768=yes",
                "--set takes N=VALUE with an option number N from 0 to 32767: '32768=yes'", 2},
        BadArgs{"SetBadValue", "--keys COLOR --set 6=maybe", "--set 6=maybe: expected yes or no",
                2},
        BadArgs{"SetUndeclared", "--keys COLOR --set 999=yes", "declares no option 999", 2},
        BadArgs{"SetTooLong", "--keys COLOR --set '2=\"ABCDEFGHIJKLMNOP\"'",
                "longer than its maximum", 2},
        BadArgs{"EmptyKey", "--keys COLOR,,BLINK", "--keys: a key has 1 to 15 characters", 2},
        BadArgs{"NoUser", "--jsonl", "give either --user NAME or --keys", 2},
        BadArgs{"UserAndKeys", "--user sysop --keys COLOR", "--user excludes --keys", 2},
        BadArgs{"UnknownUser", "--user nobody-here",
                "example/accounts.db: no account 'nobody-here'", 1},
        BadArgs{"UnknownArgument", "--keys COLOR --colour",
                "the following argument was not expected: --colour", 2},
        BadArgs{"MissingValue", "--keys", "--keys: 1 required K1,K2 missing", 2}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

namespace {

TEST(ConsoleProcess, ShowsTheTeleconferenceLineReloadsAndFinishes) {
  const std::string in = (std::filesystem::temp_directory_path() / "qovran-console-in").string() +
                         std::to_string(::getpid());
  // The word after /quit must not come out again, which shows that the console stops there.
  std::ofstream(in) << "~1Hi\n~c?\n/reload\n/quit\nnever\n";
  const std::string cmd = std::string(QOVRAN_BINARY_DIR) + "/board console --config " +
                          QOVRAN_SOURCE_DIR + "/example < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads raw bytes instead of lines, because the checks below look for \r\n and real escape
  // bytes.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  std::filesystem::remove(in);
  EXPECT_NE(out.find("Color codes are on for you."), std::string::npos);
  // The example's sysop account, which the console logs on as by default.
  EXPECT_NE(out.find("sysop: \x1b[1;31mHi\x1b[0m\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Character codes"), std::string::npos);
  EXPECT_NE(out.find("options reloaded.\r\n"), std::string::npos);
  EXPECT_NE(out.find("Goodbye.\r\n"), std::string::npos);
  EXPECT_EQ(out.find("never"), std::string::npos);
}

}  // namespace
