// The command table parsed in process: usage errors, help and the version,
// without running any subcommand.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "board/cli/table.h"

namespace {

// Checks the command table without a shell or a child process. run puts the program name in front
// of the arguments, calls board_main and returns its status with whatever reached standard output
// and standard error; the usage rows and the help and version tests compare those texts. Two tests
// go one layer down and call command_table themselves: one walks the CLI::App it returns to find
// the subcommands, the other parses arguments and reads the values from the CommandLine it passed
// in. That object is filled by parse, so its values are checked only afterwards.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Arguments go to board_main as separate strings with no shell in between, so a row can pass an
// empty argument, and quotes would be ordinary characters. Callers leave out the program name.
Outcome run(std::vector<std::string> args) {
  // board_main expects the program name first, as in argv.
  args.insert(args.begin(), "board");
  // GoogleTest allows one active capture per stream, so both captures started here have to be
  // fetched before run is called again.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = board::board_main(args);
  // Members in a braced list are initialised from left to right. Fetching a captured text also
  // ends that capture and restores the stream, so output printed by the test afterwards appears
  // normally.
  Outcome o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return o;
}

struct UsageRow {
  const char* name;
  // Starts with the subcommand; run adds the program name.
  std::vector<std::string> args;
  const char* says;  // the whole of standard error
};

// Without this, GoogleTest would describe a failing row by the bytes of the struct.
void PrintTo(const UsageRow& row, std::ostream* os) { *os << row.name; }

class UsageError : public ::testing::TestWithParam<UsageRow> {};

// Standard error is compared whole, with one newline added to the row's text. A second line, a
// usage hint or a change of wording therefore fails the row, and nothing may reach standard
// output.
TEST_P(UsageError, ExitsTwoWithOneLineNamingTheFlagAndItsRange) {
  const Outcome o = run(GetParam().args);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, std::string(GetParam().says) + "\n");
  EXPECT_EQ(o.out, "");
}

// Several rows sit just outside a range: 201 for a limit of 200, 61 for 60, and 0 where the least
// is 1. The value 99999999999999999999 does not fit in 64 bits and must get the same range message
// as a small excess. Numbers are plain digits, so +3 and 10s are refused, while -5 and -1=yes are
// taken as the flag's value and not as another flag. The messages spell out the command lists in
// order, so adding or moving a command changes several rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsageError,
    ::testing::Values(
        UsageRow{"ListenPortTooHigh",
                 {"serve", "--listen", "127.0.0.1:99999"},
                 "board: serve: --listen takes ADDR:PORT, a numeric address ([ADDR] for IPv6) and "
                 "a port from 0 to 65535: '127.0.0.1:99999'"},
        UsageRow{"ListenNoPort",
                 {"serve", "--listen", "127.0.0.1"},
                 "board: serve: --listen takes ADDR:PORT, a numeric address ([ADDR] for IPv6) and "
                 "a port from 0 to 65535: '127.0.0.1'"},
        UsageRow{"ListenHostName",
                 {"serve", "--listen", "localhost:23"},
                 "board: serve: --listen takes ADDR:PORT, a numeric address ([ADDR] for IPv6) and "
                 "a port from 0 to 65535: 'localhost:23'"},
        UsageRow{"ListenIpv6WithoutBrackets",
                 {"serve", "--listen", "::1:23"},
                 "board: serve: --listen takes ADDR:PORT, a numeric address ([ADDR] for IPv6) and "
                 "a port from 0 to 65535: '::1:23'"},
        UsageRow{"SshPortTooHigh",
                 {"serve", "--ssh", "127.0.0.1:70000"},
                 "board: serve: --ssh takes ADDR:PORT, a numeric address ([ADDR] for IPv6) and a "
                 "port from 0 to 65535: '127.0.0.1:70000'"},
        UsageRow{"WebTlsWithoutWeb",
                 {"serve", "--web-tls-cert", "cert.pem"},
                 "board: serve: --web-tls-cert, --web-tls-key and --web-proxy serve --web: give "
                 "--web ADDR:PORT"},
        UsageRow{"WebProxyNotNumeric",
                 {"serve", "--web", "127.0.0.1:0", "--web-proxy", "127.0.0.1,proxy.example"},
                 "board: serve: --web-proxy takes numeric addresses ADDR[,ADDR...]: "
                 "'127.0.0.1,proxy.example'"},
        UsageRow{"HistoryTooLong",
                 {"serve", "--history", "201"},
                 "board: serve: --history takes a whole number from 0 to 200: '201'"},
        UsageRow{"SignUpsPerAddressNone",
                 {"serve", "--sign-ups-per-address", "0"},
                 "board: serve: --sign-ups-per-address takes a whole number from 1 to 1000: '0'"},
        UsageRow{"NewCallerKeyWithAColon",
                 {"serve", "--new-caller-keys", "COLOR,A:B"},
                 "board: serve: --new-caller-keys: a key holds only printable characters other "
                 "than ':' and ',': 'A:B'"},
        UsageRow{"LogonDelayTooLong",
                 {"serve", "--logon-delay", "61"},
                 "board: serve: --logon-delay takes a whole number from 0 to 60: '61'"},
        UsageRow{
            "ConsoleTerminalUnknown",
            {"console", "--terminal", "vt52"},
            "board: console: --terminal takes one of cp437, utf8, cp437-noansi or utf8-noansi: "
            "'vt52'"},
        UsageRow{"MaxCallersNotANumber",
                 {"serve", "--max-callers", "x"},
                 "board: serve: --max-callers takes a whole number from 1 to 10000: 'x'"},
        UsageRow{"MaxCallersZero",
                 {"serve", "--max-callers", "0"},
                 "board: serve: --max-callers takes a whole number from 1 to 10000: '0'"},
        UsageRow{"IdleTimeoutNegative",
                 {"serve", "--idle-timeout", "-5"},
                 "board: serve: --idle-timeout takes a whole number from 1 to 86400: '-5'"},
        UsageRow{"LogonTimeoutTrailingText",
                 {"serve", "--logon-timeout", "10s"},
                 "board: serve: --logon-timeout takes a whole number from 1 to 86400: '10s'"},
        UsageRow{"MaxFailuresPlusSign",
                 {"serve", "--max-failures", "+3"},
                 "board: serve: --max-failures takes a whole number from 1 to 100: '+3'"},
        UsageRow{"MaxBufferedTooSmall",
                 {"serve", "--max-buffered", "100"},
                 "board: serve: --max-buffered takes a whole number from 4096 to 67108864: '100'"},
        UsageRow{"MaxLineHuge",
                 {"serve", "--max-line", "99999999999999999999"},
                 "board: serve: --max-line takes a whole number from 1 to 254: "
                 "'99999999999999999999'"},
        UsageRow{"SetNegative",
                 {"console", "--set", "-1=yes"},
                 "board: console: --set takes N=VALUE with an option number N from 0 to 32767: "
                 "'-1=yes'"},
        UsageRow{"InfoUnknownFlag",
                 {"info", "--bogus"},
                 "board: info: the following argument was not expected: --bogus"},
        UsageRow{"InfoStrayWord",
                 {"info", "extra"},
                 "board: info: the following argument was not expected: extra"},
        UsageRow{"CheckUnknownFlag",
                 {"check", "--verbose"},
                 "board: check: the following argument was not expected: --verbose"},
        UsageRow{"UnknownCommand",
                 {"frobnicate"},
                 "board: usage: no command 'frobnicate'; the commands are info, console, batch, "
                 "serve, user, init, check, status, who, say, kick and help"},
        UsageRow{"EmptyCommand",
                 {""},
                 "board: usage: no command ''; the commands are info, console, batch, serve, "
                 "user, init, check, status, who, say, kick and help"},
        UsageRow{"UnknownUserCommand",
                 {"user", "ad", "bob"},
                 "board: user: no command 'ad'; the commands of user are add, password, keys, "
                 "terminal, remove, set, key, list, export, import and migrate"},
        UsageRow{"UserWithoutCommand",
                 {"user", "--config", "x"},
                 "board: user: give a command: add, password, keys, terminal, remove, set, key, "
                 "list, export, import and migrate"},
        UsageRow{"UserKeyWithoutCommand",
                 {"user", "key"},
                 "board: user key: give a command: add, list and remove"},
        UsageRow{"UserAddBadName",
                 {"user", "add", "9lives"},
                 "board: user add: NAME: a name has 1 to 20 characters and begins with a letter: "
                 "'9lives'"},
        UsageRow{"UserAddBadTerminal",
                 {"user", "add", "alice", "--terminal", "vt52"},
                 "board: user add: --terminal takes one of ask, cp437, utf8, cp437-noansi or "
                 "utf8-noansi: 'vt52'"},
        UsageRow{
            "UserKeysMissingList", {"user", "keys", "alice"}, "board: user keys: KEYS is required"},
        UsageRow{"UserRemoveTwoNames",
                 {"user", "remove", "alice", "bob"},
                 "board: user remove: the following argument was not expected: bob"},
        UsageRow{"InitWithoutFolder", {"init"}, "board: init: DIR is required"},
        UsageRow{"HelpUnknownTopic",
                 {"help", "nope"},
                 "board: help: no command 'nope'; the commands are info, console, batch, serve, "
                 "user, init, check, status, who, say, kick and help"}),
    [](const auto& row) { return std::string(row.param.name); });

// Every subcommand, at every depth, answers --help on standard output with
// its usage, and board help SUB says the same.
TEST(CommandTable, EverySubcommandHasHelpAndHelpSubSaysTheSame) {
  // command_table ties the table to this object, which is why it exists first. The test never
  // parses with it; the table serves only as a list of names, and the help texts come from
  // separate calls to run.
  board::CommandLine line;
  const auto app = board::command_table(line);
  std::vector<std::vector<std::string>> paths;
  // The empty filter makes CLI11 return all declared subcommands. Called without an argument,
  // get_subcommands would return those selected by a parse, and none has taken place here.
  for (const CLI::App* sub : app->get_subcommands({})) {
    paths.push_back({sub->get_name()});
    for (const CLI::App* subsub : sub->get_subcommands({})) {
      // A nested command is stored as its full path, for example user then add, so that it can be
      // replayed as arguments.
      paths.push_back({sub->get_name(), subsub->get_name()});
    }
  }
  // A lower bound, so new commands do not break the test. It guards against a walk that finds too
  // little, in which case the loop below would pass having checked almost nothing.
  ASSERT_GE(paths.size(), 14u);
  for (const auto& path : paths) {
    // Each word gets a space in front, so user and add become " user add" and the expected text
    // reads "Usage: board user add".
    std::string joined;
    for (const std::string& p : path) joined += " " + p;
    std::vector<std::string> args = path;
    args.push_back("--help");
    const Outcome help = run(args);
    EXPECT_EQ(help.status, 0) << joined;
    EXPECT_NE(help.out.find("Usage: board" + joined), std::string::npos) << help.out;
    // Help that was asked for belongs on standard output alone, unlike the help printed when no
    // arguments are given.
    EXPECT_EQ(help.err, "") << joined;
    // For the path user add this builds help user add, whose output must equal that of user add
    // --help character for character.
    std::vector<std::string> topic = {"help"};
    topic.insert(topic.end(), path.begin(), path.end());
    // Only the text is compared here, not the status of the help command.
    EXPECT_EQ(run(topic).out, help.out) << joined;
  }
}

TEST(CommandTable, TopHelpListsTheSubcommandsAsTheyAre) {
  const Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* sub : {"info", "console", "batch", "serve", "user", "init", "check", "help"}) {
    // The newline, two spaces and trailing space match a name in the list column, so the same word
    // inside a description does not count. This also fixes the indentation of the help.
    EXPECT_NE(o.out.find("\n  " + std::string(sub) + " "), std::string::npos) << sub;
  }
  // The commands of user are listed in its own help, in the same layout. The names checked are a
  // selection, so a command can be added without touching this test.
  const Outcome user = run({"user", "--help"});
  for (const char* sub : {"add", "password", "keys", "terminal", "remove", "list"}) {
    EXPECT_NE(user.out.find("\n  " + std::string(sub) + " "), std::string::npos) << sub;
  }
}

TEST(CommandTable, HelpWithoutATopicIsTheTopHelp) {
  const Outcome help = run({"help"});
  EXPECT_EQ(help.status, 0);
  // Comparing two runs avoids keeping a copy of the help text here.
  EXPECT_EQ(help.out, run({"--help"}).out);
}

TEST(CommandTable, NoArgumentsPrintsTheHelpAsAUsageError) {
  // The empty list leaves board_main with nothing but the program name. The help then goes to
  // standard error with status 2, so a script that forgot its arguments sees a failure and gets no
  // stray output.
  const Outcome o = run({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Usage: board"), std::string::npos);
}

TEST(CommandTable, VersionIsTheProjectsWithTheCheckoutsDescription) {
  const Outcome o = run({"--version"});
  EXPECT_EQ(o.status, 0);
  // The first check ties the output to version_text, the second ties its beginning to the project
  // version from the build. Whatever follows the version is left open, since it depends on the
  // checkout.
  EXPECT_EQ(o.out, board::version_text() + "\n");
  // The macro is a string literal, joined to "board " at compile time. rfind with position 0 tests
  // for a prefix.
  EXPECT_EQ(o.out.rfind("board " QOVRAN_PROJECT_VERSION, 0), 0u) << o.out;
}

// What the table hands a subcommand: the values as given, or the defaults.
TEST(CommandTable, ParsedValuesReachTheSubcommandsOptions) {
  board::CommandLine line;
  auto app = board::command_table(line);
  app->parse(std::vector<std::string>{"7", "--max-line", "[::1]:0", "--listen", "9",
                                      "--max-callers", "serve"});
  EXPECT_EQ(line.serve.listen, "[::1]:0");
  EXPECT_EQ(line.serve.limits.max_callers, 9u);
  EXPECT_EQ(line.serve.limits.max_logging_on, 9u);  // as --max-callers unless given
  EXPECT_FALSE(line.serve.ssh);
  EXPECT_EQ(line.serve.limits.max_line, 7u);
  // Compared with a fresh ServeLimits, so changing that default does not require a change here.
  EXPECT_EQ(line.serve.limits.idle_timeout, board::ServeLimits{}.idle_timeout);
  EXPECT_EQ(line.serve.common.config_dir, "example");
  // Parsing chooses what to run and stores it here; the test checks only that it is set and does
  // not call it.
  ASSERT_TRUE(line.run);

  board::CommandLine console;
  // A new table tied to the second object replaces the first, so values parsed earlier cannot leak
  // into these checks.
  app = board::command_table(console);
  // Also reversed: console --set 6=yes --set 2="A". No shell strips the quotes, so they are part
  // of the value.
  app->parse(std::vector<std::string>{"2=\"A\"", "--set", "6=yes", "--set", "console"});
  // A repeated --set adds an entry instead of replacing the last one. Entries keep the order of
  // the command line, 6 before 2, and are not sorted by number.
  ASSERT_EQ(console.console.settings.size(), 2u);
  EXPECT_EQ(console.console.settings[0].n, 6);
  EXPECT_EQ(console.console.settings[0].value, "yes");
  EXPECT_EQ(console.console.settings[1].n, 2);
  // No user was given, so this is the default.
  EXPECT_EQ(console.console.caller.user, "sysop");
}

// The summary is the count followed by the first and last names in the order given. A single name
// therefore appears at both ends, and with three the middle one, B, is left out. An empty list has
// no first or last name and needs its own answer.
TEST(CommandTable, TextVariableSummaryOfNoneNamesNone) {
  EXPECT_EQ(board::text_variable_summary({}), "none");
  EXPECT_EQ(board::text_variable_summary({"ONE"}), "1 (ONE ... ONE)");
  EXPECT_EQ(board::text_variable_summary({"A", "B", "C"}), "3 (A ... C)");
}

}  // namespace
