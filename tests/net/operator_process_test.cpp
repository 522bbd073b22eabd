// The operator's hand on a running board: its settings file, its texts,
// and board who, say, kick and user reaching callers on every way in (Debian's
// telnet, OpenSSH's client, Chromium's page).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/net/status.h"
#include "support/browser.h"
#include "support/process.h"

namespace {

// The folder whose QOVRAN.MDF, QOVRAN.MSG and BOARD.MSG are copied into each test's own folder, so
// a test can rewrite its copies and leave the example as it is.
const std::string& example = ttest::example_dir();
using ttest::exit_code;
using ttest::ServeProcess;
using ttest::TelnetScreen;

// The environment for the ssh client's terminal: 256 colors and UTF-8.
const std::vector<std::string> utf8_xterm = {"TERM=xterm-256color", "LANG=C.UTF-8"};

// A configuration folder of the example's files, its accounts in it
// (DIR/accounts.db), and what board.toml holds.
struct Folder {
  // Declared before dir, which is built from its path: members are initialized in the order they
  // are declared.
  ttest::TempDir tmp;
  std::string dir = tmp.path + "/board";

  // Lays out the folder before a board starts on it. Empty settings still leave a board.toml, only
  // with nothing in it.
  explicit Folder(const std::string& settings) {
    std::filesystem::create_directory(dir);
    for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG", "BOARD.MSG"}) {
      std::filesystem::copy_file(example + "/" + file, dir + "/" + file);
    }
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a board can read it.
    std::ofstream(dir + "/board.toml") << settings;
  }
  // The password is the name followed by " password". log_on types the same, so the two must
  // change together.
  void add(const std::string& name, const std::vector<std::string>& more = {}) const {
    ttest::add_account(dir + "/accounts.db", name, name + " password", more);
  }
  // Runs one of the board's commands to its end. The command gets only the folder, and finds the
  // running board from there.
  ttest::Run board(std::vector<std::string> args) const {
    args.insert(args.end(), {"--config", dir});
    return ttest::run_board(args, "");
  }
};

// Waits for each prompt before typing its answer, so no key is sent ahead of the question. Returns
// void because the ASSERT macros need that; a failed one leaves this helper, not the test that
// called it.
void log_on(TelnetScreen& screen, const std::string& name) {
  ASSERT_TRUE(screen.wait_for("Name: ")) << screen.screen_text();
  screen.type(name + "\r");
  ASSERT_TRUE(screen.wait_for("Password: ")) << screen.screen_text();
  screen.type(name + " password\r");
  ASSERT_TRUE(screen.wait_for("Welcome, " + name + ".")) << screen.screen_text();
}

TEST(Operator, ASettingsFileServesEveryWayInAndAnAnnouncementReachesThemAll) {
  // Port 0 lets the system pick a free port for each way in, so tests can run side by side. The
  // ports picked are asked from the ServeProcess below.
  const Folder f(
      "# every way in, from the file alone\n"
      "listen = \"127.0.0.1:0\"\n"
      "ssh = \"127.0.0.1:0\"\n"
      "web = \"127.0.0.1:0\"\n"
      "max-callers = 8\n"
      "board-name = \"Harbour Lights\"\n");
  for (const char* name : {"alice", "bob", "carol"}) f.add(name, {"--keys", "COLOR"});
  ServeProcess board({"serve", "--config", f.dir});
  EXPECT_NE(board.log().find("board: settings from " + f.dir + "/board.toml\n"), std::string::npos)
      << board.log();
  // The ports are checked before any caller connects, so a listener that did not come up shows as
  // such, with the log, and not as a caller's timeout.
  const int ssh = board.ssh_port();
  const int web = board.web_port();
  ASSERT_GT(ssh, 0) << board.log();
  ASSERT_GT(web, 0) << board.log();

  // Alice logs on first, because she must be there to see bob join further down.
  TelnetScreen alice(board.port(), true);
  // The greeting's {BOARD} is the name the file gives the board.
  ASSERT_TRUE(alice.wait_for("Harbour Lights")) << alice.screen_text();
  log_on(alice, "alice");
  // The doubled -t makes OpenSSH ask for a terminal even when its own input is none.
  TelnetScreen bob(ttest::openssh(ssh, "bob", "bob password", {"-tt"}), utf8_xterm, true);
  ASSERT_TRUE(bob.wait_for("Welcome, bob.")) << bob.screen_text() << board.log();
  const std::string chromium = ttest::find_chromium();
  // Stays null where no Chromium is found; the later checks on carol's page are skipped then.
  std::unique_ptr<ttest::Browser> carol;
  if (!chromium.empty()) {
    carol = std::make_unique<ttest::Browser>(
        chromium, "http://127.0.0.1:" + std::to_string(web) + "/", 900, 600);
    ASSERT_TRUE(ttest::page_shows(*carol, "Name: "));
    carol->type("carol\r");
    ASSERT_TRUE(ttest::page_shows(*carol, "Password: "));
    carol->type("carol password\r");
    ASSERT_TRUE(ttest::page_shows(*carol, "Welcome, carol."));
  } else {
    // Without a browser the page is at least served there.
    ttest::SocketCaller page(web);
    page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web) + "\r\n\r\n");
    EXPECT_TRUE(page.wait_for("HTTP/1.1 200")) << page.received();
  }
  ASSERT_TRUE(alice.wait_for("bob has joined")) << alice.screen_text();

  const ttest::Run who = f.board({"who"});
  EXPECT_EQ(exit_code(who.status), 0) << who.output;
  EXPECT_NE(who.output.find("Who is on line:\n"), std::string::npos) << who.output;
  // The name column is as wide as the longest name, with two spaces after it: alice gets two, bob
  // gets four. A longer name among the callers would shift both lines.
  EXPECT_NE(who.output.find("alice  main  telnet"), std::string::npos) << who.output;
  EXPECT_NE(who.output.find("bob    main  ssh"), std::string::npos) << who.output;
  const ttest::Run json = f.board({"who", "--json"});
  EXPECT_NE(json.output.find("{\"name\":\"bob\",\"way\":\"ssh\""), std::string::npos)
      << json.output;

  const ttest::Run said = f.board({"say", "hello everyone"});
  EXPECT_EQ(exit_code(said.status), 0) << said.output;
  // Only the beginning is compared, since the number of callers reached depends on whether carol's
  // browser is there.
  EXPECT_NE(said.output.find("board: say: said to "), std::string::npos) << said.output;
  EXPECT_TRUE(alice.wait_for("Operator: hello everyone")) << alice.screen_text();
  EXPECT_TRUE(bob.wait_for("Operator: hello everyone")) << bob.screen_text();
  if (carol) {
    EXPECT_TRUE(ttest::page_shows(*carol, "Operator: hello everyone"));
  }
  EXPECT_TRUE(board.wait_for_log("board: announced text=\"hello everyone\"")) << board.log();

  // One room's callers alone.
  alice.type("/join games\r");
  ASSERT_TRUE(alice.wait_for("You are in games now")) << alice.screen_text();
  const ttest::Run room = f.board({"say", "--room", "games", "quiz time"});
  EXPECT_EQ(exit_code(room.status), 0) << room.output;
  // Alice alone has moved to games, so the count is exactly 1 and the whole output can be
  // compared. Bob and carol are still in main.
  EXPECT_EQ(room.output, "board: say: said to 1 in games\n");
  EXPECT_TRUE(alice.wait_for("Operator: quiz time")) << alice.screen_text();
}

TEST(Operator, TheCommandLineWinsOverTheSettingsFileAndABadSettingIsNamedWithItsLine) {
  const Folder f("listen = \"127.0.0.1:1\"\nmax-callers = 8\n");
  // Opened to append, so the two settings above stay. The line is added afterwards because it
  // needs the folder's temporary path, known only once the folder exists.
  std::ofstream(f.dir + "/board.toml", std::ios::app)
      << "status-socket = \"" << f.tmp.path << "/elsewhere.sock\"\n";
  // Port 1 would be refused to a test: the command line's address wins.
  ServeProcess board({"serve", "--config", f.dir, "--listen", "127.0.0.1:0"});
  EXPECT_GT(board.port(), 1);
  // The board's commands find the socket where the file put it.
  EXPECT_NE(board.log().find("status at " + f.tmp.path + "/elsewhere.sock\n"), std::string::npos)
      << board.log();
  // The command is given only the folder, so it can reach this board only by reading status-socket
  // from the file. Nobody has logged on, so the heading stands alone.
  const ttest::Run who = f.board({"who"});
  EXPECT_EQ(exit_code(who.status), 0) << who.output;
  EXPECT_EQ(who.output, "Who is on line:\n");

  std::ofstream(f.dir + "/board.toml") << "listen = \"127.0.0.1:0\"\nmax-callers = many\n"
                                          "colour = \"yes\"\n";
  const ttest::Run refused = ttest::run_board({"serve", "--config", f.dir}, "");
  EXPECT_EQ(exit_code(refused.status), 1) << refused.output;
  EXPECT_NE(refused.output.find("board: serve: " + f.dir +
                                "/board.toml:2: max-callers takes a whole number from 1 to 10000: "
                                "'many'\n"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("board: serve: " + f.dir + "/board.toml:3: no setting 'colour'"),
            std::string::npos)
      << refused.output;
  // The refusal comes before anything is served, even though the listen line is good.
  EXPECT_EQ(refused.output.find("serving"), std::string::npos) << refused.output;

  // What the file's settings need of another flag is judged with the
  // command line's.
  std::ofstream(f.dir + "/board.toml") << "web-proxy = \"127.0.0.1\"\n";
  // The file has web-proxy, but neither it nor the command line gives web. The message names the
  // file and no line, as no single line is wrong by itself.
  const ttest::Run alone = ttest::run_board({"serve", "--config", f.dir}, "");
  EXPECT_EQ(exit_code(alone.status), 1) << alone.output;
  EXPECT_EQ(alone.output, "board: serve: " + f.dir +
                              "/board.toml: --web-tls-cert, --web-tls-key and --web-proxy serve "
                              "--web: give --web ADDR:PORT\n");
  // Accounts of its own: the first board's lock keeps a second off its own.
  ServeProcess with_web({"serve", "--config", f.dir, "--listen", "127.0.0.1:0", "--web",
                         "127.0.0.1:0", "--status-socket", f.tmp.path + "/web.sock", "--accounts",
                         f.tmp.path + "/web-accounts"});
  // The same file is accepted once the command line adds --web: the two sources are judged
  // together.
  EXPECT_GT(with_web.web_port(), 0) << with_web.log();
}

// The board's own texts are the operator's: the greeting fills in the
// module's lead character, and a reload that breaks the file keeps the old
// texts.
TEST(Operator, TheGreetingComesFromBoardMsgAndAReloadKeepsAGoodOne) {
  // With no board-name set, {BOARD} comes out as "QOVRAN Color Codes" in the greeting below.
  const Folder f("");
  f.add("alice", {"--keys", "COLOR"});
  std::string texts = ttest::read_file(example + "/BOARD.MSG");
  const std::string greeting = "message 1 <<END\n\n{BOARD}\n\nEND\n";
  // The search must succeed before with_greeting is used: with npos as the position, replace would
  // throw.
  ASSERT_NE(texts.find(greeting), std::string::npos);
  // Each call starts from a copy of the example's texts, so one greeting does not build on the one
  // before, and the other messages stay as they are.
  const auto with_greeting = [&](const std::string& text) {
    std::string changed = texts;
    return changed.replace(changed.find(greeting), greeting.size(),
                           "message 1 <<END\n" + text + "\nEND\n");
  };
  // Written before the board starts, so this greeting is the one read at the start and needs no
  // reload.
  std::ofstream(f.dir + "/BOARD.MSG") << with_greeting("Colors begin with {CLR_CHAR} on {BOARD}.");
  ServeProcess board(f.dir, f.dir + "/accounts.db");
  {
    TelnetScreen caller(board.port(), true);
    EXPECT_TRUE(caller.wait_for("Colors begin with ~ on QOVRAN Color Codes."))
        << caller.screen_text();
  }
  std::ofstream(f.dir + "/BOARD.MSG") << "message 1 <<END\nno end\n";
  // The signal returns before the reload is done, so the log line is awaited before the next
  // caller connects; otherwise that caller might see the greeting from before the attempt.
  board.signal(SIGHUP);
  ASSERT_TRUE(board.wait_for_log("reload of the texts failed, texts unchanged")) << board.log();
  EXPECT_TRUE(board.wait_for_log("BOARD.MSG:1: message 1 has no closing line")) << board.log();
  {
    TelnetScreen caller(board.port(), true);
    // A new caller still gets the first greeting, though the file on disk is broken: the texts are
    // served from what was last read well.
    EXPECT_TRUE(caller.wait_for("Colors begin with ~")) << caller.screen_text();
  }
  // The same process takes the mended file at the next signal, so a failed reload does not stop
  // later ones.
  std::ofstream(f.dir + "/BOARD.MSG") << with_greeting("Now {ON_LINE} on line.");
  board.signal(SIGHUP);
  ASSERT_TRUE(board.wait_for_log("texts reloaded")) << board.log();
  TelnetScreen caller(board.port(), true);
  // The caller reading the greeting has not logged on and is not counted, so the number is 0.
  EXPECT_TRUE(caller.wait_for("Now 0 on line.")) << caller.screen_text();
}

TEST(Operator, AKickEndsTheSessionWithTheReasonAndTheLogSaysWhoAndWhy) {
  const Folder f("");
  for (const char* name : {"alice", "bob"}) f.add(name, {"--keys", "COLOR"});
  // The commands below get only the folder, whose board.toml is empty, so the socket has to stand
  // at board.sock in it, where they look without a setting.
  ServeProcess board(f.dir, f.dir + "/accounts.db", {"--status-socket", f.dir + "/board.sock"});
  TelnetScreen alice(board.port(), true);
  log_on(alice, "alice");
  // Bob is the witness: he stays on line to see what the others are told of the kick.
  TelnetScreen bob(board.port(), true);
  log_on(bob, "bob");

  const ttest::Run kicked = f.board({"kick", "alice", "--reason", "spam"});
  EXPECT_EQ(exit_code(kicked.status), 0) << kicked.output;
  EXPECT_EQ(kicked.output, "board: kick: logged alice off\n");
  // The reason has to reach alice's screen before the connection closes, so both are checked, in
  // that order.
  EXPECT_TRUE(alice.wait_for("The operator logs you off: spam")) << alice.screen_text();
  EXPECT_TRUE(alice.wait_for("Connection closed by foreign host")) << alice.screen_text();
  // The others learn that the operator did it, in a line that carries no reason; the reason goes
  // to alice and to the log.
  EXPECT_TRUE(bob.wait_for("alice has left the teleconference (logged off by the operator)"))
      << bob.screen_text();
  // The text stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(board.wait_for_log("board: kicked name=alice peer=127.0.0.1:")) << board.log();
  EXPECT_TRUE(board.wait_for_log("reason=spam")) << board.log();
  EXPECT_TRUE(board.wait_for_log("board: logoff name=alice")) << board.log();

  // A console on the folder would be a teleconference of its own.
  const ttest::Run console = f.board({"console"});
  EXPECT_EQ(exit_code(console.status), 1) << console.output;
  // rfind from position 0 matches only at the very beginning, so this checks a prefix. The advice
  // to use board say may stand anywhere after it.
  EXPECT_EQ(console.output.rfind("board: console: a board is serving " + f.dir, 0), 0u)
      << console.output;
  EXPECT_NE(console.output.find("board say"), std::string::npos) << console.output;

  // Alice's session is gone by now, so the same command finds nobody and fails with status 1.
  const ttest::Run nobody = f.board({"kick", "alice"});
  EXPECT_EQ(exit_code(nobody.status), 1) << nobody.output;
  EXPECT_EQ(nobody.output, "board: kick: nobody is on line as alice\n");
}

// board user changes the account of a caller on line at once: new keys open
// the colors in the next line, and a removed account is logged off.
TEST(Operator, NewKeysApplyAtOnceAndARemovedAccountIsLoggedOff) {
  const Folder f("");
  // Alice starts without the COLOR key, so her first color code reaches bob as typed; bob has the
  // key from the start.
  f.add("alice");
  f.add("bob", {"--keys", "COLOR"});
  ServeProcess board(f.dir, f.dir + "/accounts.db", {"--status-socket", f.dir + "/board.sock"});
  TelnetScreen alice(board.port(), true);
  log_on(alice, "alice");
  TelnetScreen bob(board.port(), true);
  log_on(bob, "bob");

  alice.type("~1plain\r");
  // Awaited before the keys change, so this line is surely handled under the old keys.
  ASSERT_TRUE(bob.wait_for("alice: ~1plain")) << bob.screen_text();
  const ttest::Run keys = f.board({"user", "keys", "alice", "COLOR"});
  EXPECT_EQ(exit_code(keys.status), 0) << keys.output;
  // One command does two things, and its output reports both: the account stored in the folder,
  // then what the running board did about the caller on line.
  EXPECT_EQ(keys.output,
            "board: user keys: alice holding COLOR now; on the running board: keys applied\n");
  alice.type("~1red\r");
  // The ~1 is gone from the text, in the same session and with no new logon: the key counts from
  // the next line on.
  ASSERT_TRUE(bob.wait_for("alice: red")) << bob.screen_text();
  const auto [row, col] = bob.find("alice: red");
  // "alice: " is 7 characters long, so col + 7 is the r of red. Foreground 1 is red in the
  // terminal's palette, the color that ~1 asks for.
  EXPECT_EQ(bob.cell(row, col + 7).fg, 1) << bob.screen_text();

  const ttest::Run removed = f.board({"user", "remove", "bob"});
  EXPECT_EQ(exit_code(removed.status), 0) << removed.output;
  EXPECT_EQ(removed.output, "board: user remove: removed bob; on the running board: logged off\n");
  // Bob is told why before the connection closes, and alice sees a leaving line with its own
  // reason, different from that of a kick.
  EXPECT_TRUE(bob.wait_for("Your account has been removed. Goodbye.")) << bob.screen_text();
  EXPECT_TRUE(bob.wait_for("Connection closed by foreign host")) << bob.screen_text();
  EXPECT_TRUE(board.wait_for_log("board: account removed name=bob")) << board.log();
  EXPECT_TRUE(alice.wait_for("bob has left the teleconference (account removed)"))
      << alice.screen_text();
}

// What the status socket answers a request it cannot serve: an error line,
// the board unmoved.
struct RequestRow {
  const char* name;
  // A std::string and not a pointer, because the row for the longest request builds its 5000
  // characters.
  std::string request;
  // Compared as a prefix, since an answer such as the status goes on with values that change from
  // run to run.
  const char* answer;  // its beginning
};

// Lets GoogleTest print a failing row by its name instead of the bytes of the struct.
void PrintTo(const RequestRow& row, std::ostream* os) { *os << row.name; }

class StatusRequest : public ::testing::TestWithParam<RequestRow> {};

// Each row gets a folder and a board of its own, so no request can disturb the next. The status
// asked at the end shows that the board still answers after a request it refused.
TEST_P(StatusRequest, IsAnsweredOnItsOwnLine) {
  const Folder f("");
  ServeProcess board(f.dir, f.dir + "/accounts.db", {"--status-socket", f.dir + "/board.sock"});
  auto answer = board::ask_board(f.dir + "/board.sock", GetParam().request);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->rfind(GetParam().answer, 0), 0u) << *answer;
  EXPECT_EQ(answer->back(), '\n') << *answer;
  // Still serving, and still answering.
  auto status = board::ask_board(f.dir + "/board.sock", "status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->rfind("{\"uptime_s\":", 0), 0u) << *status;
}

// Tabs part a request's fields: "kick", tab, "alice" has one field where kick takes two, and with
// a second tab and "spam" it is complete. Nobody logs on in these rows, so who-json gives an empty
// list. An account that is not on line is answered with ok, not an error, while a kick of nobody
// is an error. The row names become test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusRequest,
    ::testing::Values(
        RequestRow{"Status", "status", "{\"uptime_s\":"}, RequestRow{"WhoAsJson", "who-json", "[]"},
        RequestRow{"Unknown", "reboot", "error: unknown request 'reboot'"},
        RequestRow{"SayNothing", "say\t", "error: say takes the text, and a room's name or none"},
        RequestRow{"KickWithoutItsReasonField", "kick\talice", "error: kick takes two fields"},
        RequestRow{"KickNobody", "kick\tnobody\tspam", "error: nobody is on line as nobody"},
        RequestRow{"AccountOfNobodyOnLine", "account\tzed", "ok: not on line"},
        RequestRow{"TooLong", std::string(5000, 'x'),
                   "error: the request is longer than 4096 bytes"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
