// board serve --ssh driven by OpenSSH's own client (with sshpass typing the
// password, or offering a key), on loopback, its screen kept by libvterm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/postgres.h"
#include "support/process.h"
#include "support/ssh_caller.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::exit_code;
using ttest::read_file;

using ttest::ServeProcess;
using ttest::TelnetScreen;

// A configuration folder of its own, so that the host key made in it goes
// with the test.
struct Board {
  ttest::TempDir dir;
  std::string config = dir.path + "/config";
  std::string accounts = dir.path + "/accounts";

  Board() {
    std::filesystem::create_directory(config);
    for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
      std::filesystem::copy_file(example + "/" + file, config + "/" + file);
    }
    for (const char* name : {"alice", "bob"}) {
      ttest::add_account(accounts, name, std::string(name) + " password",
                         {"--keys", "COLOR,CHARCODES"});
    }
  }
};

using ttest::openssh;

const std::vector<std::string> utf8_xterm = {"TERM=xterm-256color", "LANG=C.UTF-8"};

// The fingerprint of the key the server at port shows its clients, as
// ssh-keygen prints it.
std::string served_fingerprint(int port) {
  const std::string command = "ssh-keyscan -T 20 -t ed25519 -p " + std::to_string(port) +
                              " 127.0.0.1 2>/dev/null | ssh-keygen -l -E sha256 -f - 2>&1";
  return ttest::fingerprint_in(ttest::shell_output(command));
}

// Checks the cells from (row, col) on: their glyphs, boldness and colors.
void expect_cells(const TelnetScreen& screen, int row, int col, const std::string& glyphs,
                  bool bold, int fg, int bg = -1) {
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const int at = col + static_cast<int>(i);
    const TelnetScreen::Cell c = screen.cell(row, at);
    EXPECT_EQ(c.glyph, glyphs.substr(i, 1)) << "column " << at << "\n" << screen.screen_text();
    EXPECT_EQ(c.bold, bold) << "column " << at;
    EXPECT_EQ(c.fg, fg) << "column " << at;
    EXPECT_EQ(c.bg, bg) << "column " << at;
  }
}

TEST(SshServe, LogsOnWithAPasswordAndTheTerminalIsRecognised) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  // The key was made in the configuration folder, readable by its owner only,
  // and the fingerprint printed is the one clients are shown.
  const std::string key = b.config + "/ssh_host_ed25519_key";
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string printed = "SSH host key " + key + " (made now): ";
  ASSERT_NE(board.log().find(printed), std::string::npos) << board.log();
  const std::string fingerprint = served_fingerprint(port);
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  EXPECT_NE(board.log().find(printed + fingerprint + "\n"), std::string::npos) << board.log();

  TelnetScreen alice(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text() << board.log();
  // No password prompt inside the session, and no menu: the pty said xterm.
  EXPECT_FALSE(alice.contains("Password:"));
  EXPECT_FALSE(alice.contains("Your terminal:"));
  ASSERT_TRUE(board.wait_for_log("board: logon name=alice peer=127.0.0.1:")) << board.log();
  EXPECT_TRUE(board.wait_for_log("way=ssh terminal=utf8")) << board.log();

  // Ctrl-D on an empty line logs off and ends the client cleanly.
  alice.type("\x04");
  ASSERT_TRUE(alice.wait_for("Goodbye.")) << alice.screen_text();
  EXPECT_EQ(exit_code(alice.wait_exit()), 0);
}

// Accounts on a PostgreSQL server: made with "board user", then used by a
// serving board over telnet and SSH alike.
TEST(SshServe, AnAccountOnADatabaseServerLogsOnOverTelnetAndSsh) {
  std::string skip;
  ttest::PostgresServer* server = ttest::PostgresServer::shared(skip);
  if (server == nullptr) GTEST_SKIP() << skip;
  const std::string uri = server->new_database();
  Board b;
  ttest::add_account(uri, "alice", "alice password", {"--keys", "COLOR"});
  ServeProcess board(b.config, uri,
                     {"--ssh", "127.0.0.1:0", "--status-socket", b.dir.path + "/board.sock"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  TelnetScreen over_ssh(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
  ASSERT_TRUE(over_ssh.wait_for("Welcome, alice.")) << over_ssh.screen_text() << board.log();
  over_ssh.type("\x04");
  ASSERT_TRUE(over_ssh.wait_for("Goodbye.")) << over_ssh.screen_text();
  EXPECT_EQ(exit_code(over_ssh.wait_exit()), 0);
  TelnetScreen over_telnet(board.port(), true, "xterm");
  ASSERT_TRUE(over_telnet.wait_for("Name: ")) << over_telnet.screen_text();
  over_telnet.type("alice\r");
  ASSERT_TRUE(over_telnet.wait_for("Password: ")) << over_telnet.screen_text();
  over_telnet.type("alice password\r");
  EXPECT_TRUE(over_telnet.wait_for("Welcome, alice.")) << over_telnet.screen_text() << board.log();
}

TEST(SshServe, AWrongPasswordAndAnUnknownNameAreRefusedAlike) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  std::vector<std::string> screens;
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "not her password"}, {"nobody", "alice password"}}) {
    TelnetScreen caller(openssh(port, user, password, {"-tt"}), utf8_xterm, true);
    // sshpass: 5 when the password was asked for again, that is, refused.
    EXPECT_EQ(exit_code(caller.wait_exit()), 5) << user << "\n" << caller.screen_text();
    EXPECT_FALSE(caller.contains("Welcome")) << caller.screen_text();
    screens.push_back(caller.screen_text());
  }
  EXPECT_EQ(screens[0], screens[1]);
  // The name tried and the address are logged; the password never.
  ASSERT_TRUE(board.wait_for_log("logon failed name=alice peer=127.0.0.1:")) << board.log();
  ASSERT_TRUE(board.wait_for_log("logon failed name=nobody peer=127.0.0.1:")) << board.log();
  EXPECT_EQ(board.log().find("board: logon name="), std::string::npos) << board.log();
  EXPECT_EQ(board.log().find("password"), std::string::npos) << board.log();
}

TEST(SshServe, AnSshCallerAndATelnetCallerSeeEachOthersColors) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  TelnetScreen alice(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text() << board.log();

  TelnetScreen bob(board.port(), true, "xterm-256color");
  ASSERT_TRUE(bob.wait_for("Name: ")) << bob.screen_text();
  bob.type("bob\r");
  ASSERT_TRUE(bob.wait_for("Password: ")) << bob.screen_text();
  bob.type("bob password\r");
  ASSERT_TRUE(bob.wait_for("Welcome, bob.")) << bob.screen_text();
  ASSERT_TRUE(alice.wait_for("bob has joined the teleconference.")) << alice.screen_text();

  alice.type("~1Hello ~C219 ~02world\r");
  ASSERT_TRUE(bob.wait_for("alice: Hello █ world")) << bob.screen_text();
  const auto [row, col] = bob.find("alice: Hello");
  expect_cells(bob, row, col, "alice: ", false, -1);
  expect_cells(bob, row, col + 7, "Hello ", true, 1);  // bright red
  EXPECT_EQ(bob.cell(row, col + 13).glyph, "█");
  expect_cells(bob, row, col + 15, "world", false, 2);  // green

  bob.type("~3Hi ~B4there\r");
  ASSERT_TRUE(alice.wait_for("bob: Hi there")) << alice.screen_text();
  const auto [arow, acol] = alice.find("bob: Hi");
  expect_cells(alice, arow, acol, "bob: ", false, -1);
  expect_cells(alice, arow, acol + 5, "Hi ", true, 3);
  EXPECT_EQ(alice.cell(arow, acol + 8).bg, 4) << alice.screen_text();

  // Who is on line: both, each with the way they came and their terminal.
  bob.type("/who\r");
  ASSERT_TRUE(bob.wait_for("Who is on line:")) << bob.screen_text();
  ASSERT_TRUE(bob.wait_for("bob    main  telnet  utf8 (XTERM-256COLOR)")) << bob.screen_text();
  EXPECT_TRUE(bob.contains("alice  main  ssh     utf8 (xterm-256color)")) << bob.screen_text();
  EXPECT_FALSE(alice.contains("/who")) << alice.screen_text();

  board.signal(SIGTERM);
  EXPECT_TRUE(alice.wait_for("The board is shutting down. Goodbye.")) << alice.screen_text();
  EXPECT_EQ(exit_code(alice.wait_exit()), 0) << alice.screen_text();
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> options;  // to ssh, before the destination
  std::vector<std::string> command;  // after it
  const char* client_says;           // on the client's screen
  int exit_status;                   // the client's
};
void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

class OnlyTheBoardRuns : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(OnlyTheBoardRuns, AndEverythingElseIsRefused) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  std::vector<std::string> command = openssh(port, "alice", "alice password", GetParam().options);
  command.insert(command.end(), GetParam().command.begin(), GetParam().command.end());
  TelnetScreen caller(command, utf8_xterm, true);
  ASSERT_TRUE(caller.wait_for(GetParam().client_says)) << caller.screen_text() << board.log();
  EXPECT_EQ(exit_code(caller.wait_exit()), GetParam().exit_status) << caller.screen_text();
  // A command or a subsystem is told why, and the refusal is logged.
  if (std::string(GetParam().client_says).find("interactive") != std::string::npos) {
    EXPECT_TRUE(board.wait_for_log("board: ssh request refused peer=127.0.0.1:")) << board.log();
  }
  EXPECT_FALSE(caller.contains("Welcome")) << caller.screen_text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnlyTheBoardRuns,
    ::testing::Values(
        RefusedCase{"ACommand",
                    {},
                    {"cat", "/etc/passwd"},
                    "board: only interactive sessions are served here",
                    1},
        RefusedCase{
            "Sftp", {"-s"}, {"sftp"}, "board: only interactive sessions are served here", 1},
        RefusedCase{"AForwardedPort",
                    {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"},
                    {},
                    "remote port forwarding failed",
                    255},
        RefusedCase{"AConnectionThroughTheServer",
                    {"-W", "127.0.0.1:9"},
                    {},
                    "stdio forwarding failed",
                    255}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

TEST(SshServe, AHostKeyOthersMayReadStopsTheStart) {
  Board b;
  {
    ServeProcess first(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
    ASSERT_GT(first.ssh_port(), 0) << first.log();
  }
  const std::string key = b.config + "/ssh_host_ed25519_key";
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  const ttest::Run run = ttest::run_board({"serve", "--config", b.config, "--accounts", b.accounts,
                                           "--listen", "127.0.0.1:0", "--ssh", "127.0.0.1:0"},
                                          "");
  EXPECT_EQ(exit_code(run.status), 1) << run.output;
  EXPECT_NE(run.output.find(key), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("chmod 600"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("serving"), std::string::npos) << run.output;
}

// A caller alone sees their own line as the others would: the echo of what
// was typed gives way to the rendered line, bright red, then on blue.
class Alone : public ::testing::TestWithParam<bool> {};

TEST_P(Alone, ACallerSeesTheirOwnLineRenderedCellByCell) {
  const bool over_ssh = GetParam();
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  std::unique_ptr<TelnetScreen> alice;
  if (over_ssh) {
    alice = std::make_unique<TelnetScreen>(openssh(port, "alice", "alice password", {"-tt"}),
                                           utf8_xterm, true);
  } else {
    alice = std::make_unique<TelnetScreen>(board.port(), true, "xterm-256color");
    ASSERT_TRUE(alice->wait_for("Name: ")) << alice->screen_text();
    alice->type("alice\r");
    ASSERT_TRUE(alice->wait_for("Password: ")) << alice->screen_text();
    alice->type("alice password\r");
  }
  ASSERT_TRUE(alice->wait_for("Welcome, alice.")) << alice->screen_text();
  alice->type("~1Hi ~B4there\r");
  ASSERT_TRUE(alice->wait_for("alice: Hi there")) << alice->screen_text();
  EXPECT_FALSE(alice->contains("~1Hi")) << alice->screen_text();
  const auto [row, col] = alice->find("alice: Hi there");
  expect_cells(*alice, row, col, "alice: ", false, -1);
  expect_cells(*alice, row, col + 7, "Hi ", true, 1);        // ESC[1;31m: bright red
  expect_cells(*alice, row, col + 10, "there", true, 1, 4);  // ESC[44m: on blue
  expect_cells(*alice, row, col + 15, "  ", false, -1);      // the reset at the end
}

INSTANTIATE_TEST_SUITE_P(Ways, Alone, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Ssh" : "Telnet");
                         });

TEST(SshServe, AConnectionThatNeverAuthenticatesIsCutAtTheLogonTimeout) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0", "--logon-timeout", "1"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  // One that sends nothing after the server's version, and one stopped in
  // the middle of the key exchange.
  ttest::SocketCaller silent(port);
  ttest::SocketCaller halfway(port);
  ASSERT_TRUE(silent.wait_for("SSH-2.0-"));
  halfway.send("SSH-2.0-OpenSSH_9.2\r\n");
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(halfway.wait_closed());
  // The board goes on serving.
  ttest::SocketCaller next(port);
  EXPECT_TRUE(next.wait_for("SSH-2.0-"));
}

// libssh closes its socket when a write to a reset connection fails; the
// board's poll must never outlive that socket.
TEST(SshServe, CallersWhoTypeAMegabyteAndResetLeaveTheBoardServing) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  const std::string megabyte(1024 * 1024, 'x');
  for (int round = 0; round < 20; ++round) {
    ttest::SshCaller alice(port);
    ASSERT_TRUE(alice.log_on("alice", "alice password")) << alice.error() << board.log();
    ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received();
    alice.type(megabyte);  // the board may cut it off for not reading: either way
    alice.reset();
    ASSERT_TRUE(board.wait_for_log("logoff name=alice")) << "round " << round << board.log();
  }
  ttest::SshCaller bob(port, "127.0.0.2");
  ASSERT_TRUE(bob.log_on("bob", "bob password")) << bob.error() << board.log();
  EXPECT_TRUE(bob.wait_for("Welcome, bob.")) << bob.received();
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

// Behind a proxy the operator names, each connection's PROXY header names
// the caller, whom the log and the per-address limit count: more callers
// than one address may have logging on come through the one proxy.
TEST(SshServe, ATrustedProxysHeaderNamesTheCallerOverSshAndTelnet) {
  Board b;
  ServeProcess board(
      b.config, b.accounts,
      {"--ssh", "127.0.0.1:0", "--trust-proxy", "127.0.0.5", "--max-per-address", "2"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  std::vector<std::unique_ptr<ttest::SocketCaller>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<ttest::SocketCaller>(board.port(), "127.0.0.5"));
    waiting.back()->send("PROXY TCP4 192.0.2." + std::to_string(10 + i) +
                         " 127.0.0.1 4000 2323\r\n");
    ASSERT_TRUE(waiting.back()->wait_for("Name: ")) << waiting.back()->received();
  }
  ttest::SocketCaller alice(board.port(), "127.0.0.5");
  alice.send("PROXY TCP6 2001:db8::7 ::1 5555 2323\r\nalice\r\nalice password\r\n");
  ASSERT_TRUE(alice.wait_for("Choice [2]: ")) << alice.received() << board.log();
  alice.send("1\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received() << board.log();
  EXPECT_TRUE(board.wait_for_log("logon name=alice peer=[2001:db8::7]:5555 way=telnet"))
      << board.log();

  std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  v2 += std::string("\xc6\x33\x64\x09\x7f\x00\x00\x01\x11\x5c\x08\xae", 12);
  ttest::SshCaller bob(port, "127.0.0.5", v2);
  ASSERT_TRUE(bob.log_on("bob", "bob password")) << bob.error() << board.log();
  ASSERT_TRUE(bob.wait_for("Welcome, bob.")) << bob.received();
  EXPECT_TRUE(board.wait_for_log("logon name=bob peer=198.51.100.9:4444 way=ssh")) << board.log();

  // Anyone else's header is the caller's own bytes, and the proxy's
  // connections without one are refused.
  ttest::SocketCaller other(board.port(), "127.0.0.6");
  other.send("PROXY TCP4 192.0.2.99 127.0.0.1 1 2\r\n");
  EXPECT_TRUE(other.wait_for("Name: "));
  ttest::SocketCaller bare(board.port(), "127.0.0.5");
  bare.send("alice\r\n");
  EXPECT_TRUE(bare.wait_closed());
  EXPECT_TRUE(board.wait_for_log("no PROXY header from a proxy named by --trust-proxy"))
      << board.log();
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

TEST(SshServe, ASecondLogonToAnAccountOnLineIsToldWhyItEnds) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  TelnetScreen first(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
  ASSERT_TRUE(first.wait_for("Welcome, alice.")) << first.screen_text();
  TelnetScreen second(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
  EXPECT_TRUE(second.wait_for("That account is on line already.")) << second.screen_text();
  EXPECT_NE(second.wait_exit(), -1);
  EXPECT_FALSE(second.contains("Welcome")) << second.screen_text();
}

TEST(SshServe, FailuresOverSshCountAgainstTheAddressAsTelnetOnesDo) {
  Board b;
  ServeProcess board(b.config, b.accounts,
                     {"--ssh", "127.0.0.1:0", "--logon-delay", "0", "--address-failures", "2"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  // 127.0.0.2 stands for another machine, so that the refusal leaves the
  // test's own address free.
  const std::vector<std::string> from = {"-b", "127.0.0.2", "-tt"};
  for (int i = 0; i < 2; ++i) {
    TelnetScreen guess(openssh(port, "alice", "guess " + std::to_string(i), from), utf8_xterm,
                       true);
    EXPECT_EQ(exit_code(guess.wait_exit()), 5) << guess.screen_text();
  }
  // Now even the right password from there is refused at the door ...
  TelnetScreen refused(openssh(port, "alice", "alice password", from), utf8_xterm, true);
  EXPECT_EQ(exit_code(refused.wait_exit()), 255) << refused.screen_text();
  EXPECT_FALSE(refused.contains("Welcome")) << refused.screen_text();
  EXPECT_TRUE(board.wait_for_log("refused peer=127.0.0.2:")) << board.log();
  // ... over telnet too, while another address logs on.
  ttest::SocketCaller telnet(board.port(), "127.0.0.2");
  EXPECT_TRUE(telnet.wait_closed()) << telnet.received();
  TelnetScreen alice(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
  EXPECT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text();
}

TEST(SshServe, TheWindowsWidthIsTakenAndAWrappedEchoIsErasedWhole) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  // A window 30 columns wide: the pty request says so.
  TelnetScreen alice(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true, 30);
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text();
  const std::string line(45, 'x');
  alice.type(line);
  ASSERT_TRUE(alice.wait_for(std::string(15, 'x'))) << alice.screen_text();
  alice.type("\r");
  ASSERT_TRUE(alice.wait_for("alice: xxxxxxxxxxxxxxxxxxxxxxx")) << alice.screen_text();
  // Only the line as shown remains: 45 x's in all, none of the echo's.
  const std::string screen = alice.screen_text();
  EXPECT_EQ(std::count(screen.begin(), screen.end(), 'x'), 45) << screen;
}

}  // namespace

// Editing inside the line as readline does, over a real client on each way
// in: "abc", Left, Left puts the cursor on the "b", so "X" makes "aXbc"; Up
// brings it back to be edited again. The keys go as one paste, as a fast
// typist's would arrive.
class Editing : public ::testing::TestWithParam<bool> {};

TEST_P(Editing, CursorKeysEditInsideTheLineAndUpRecallsIt) {
  const bool over_ssh = GetParam();
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  std::unique_ptr<TelnetScreen> alice;
  if (over_ssh) {
    alice = std::make_unique<TelnetScreen>(openssh(port, "alice", "alice password", {"-tt"}),
                                           utf8_xterm, true);
  } else {
    alice = std::make_unique<TelnetScreen>(board.port(), true, "xterm-256color");
    ASSERT_TRUE(alice->wait_for("Name: ")) << alice->screen_text();
    alice->type("alice\r");
    ASSERT_TRUE(alice->wait_for("Password: ")) << alice->screen_text();
    alice->type("alice password\r");
  }
  ASSERT_TRUE(alice->wait_for("Welcome, alice.")) << alice->screen_text();
  alice->type("abc\x1b[D\x1b[DX\r");
  ASSERT_TRUE(alice->wait_for("alice: aXbc")) << alice->screen_text();
  // Up, Home, a character at the start, Ctrl-E, Backspace and one more at
  // the end.
  alice->type("\x1b[A\x1b[HZ\x05\x7f!\r");
  ASSERT_TRUE(alice->wait_for("alice: ZaXb!")) << alice->screen_text();
  EXPECT_FALSE(alice->contains("abcX")) << alice->screen_text();
  EXPECT_FALSE(alice->contains("[D")) << alice->screen_text();
}

INSTANTIATE_TEST_SUITE_P(Ways, Editing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Ssh" : "Telnet");
                         });

// --- logging on with an SSH key ---

// A key pair made by OpenSSH's ssh-keygen in dir, without a passphrase: the
// private key's path (the public one beside it, with .pub).
std::string make_key(const std::string& dir, const std::string& type, int bits = 0) {
  const std::string path = dir + "/id_" + type + (bits > 0 ? std::to_string(bits) : "");
  const std::string command = "ssh-keygen -q -N '' -C 'test key' -t " + type +
                              (bits > 0 ? " -b " + std::to_string(bits) : "") + " -f " + path +
                              " 2>&1";
  const std::string out = ttest::shell_output(command);
  EXPECT_TRUE(std::filesystem::exists(path + ".pub")) << command << "\n" << out;
  return path;
}

std::string keygen_fingerprint(const std::string& key) {
  return ttest::fingerprint_in(ttest::shell_output("ssh-keygen -l -E sha256 -f " + key + ".pub"));
}

// OpenSSH's client offering that key and nothing else: no agent, no password.
std::vector<std::string> ssh_with_key(int port, const std::string& user, const std::string& key) {
  return {"ssh",
          "-p",
          std::to_string(port),
          "-i",
          key,
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "IdentityAgent=none",
          "-o",
          "BatchMode=yes",
          "-o",
          "PreferredAuthentications=publickey",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "GlobalKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-o",
          "ConnectTimeout=20",
          "-tt",
          user + "@127.0.0.1"};
}

ttest::Run user_command(const Board& b, std::vector<std::string> args,
                        const std::string& input = "") {
  args.insert(args.begin(), "user");
  args.insert(args.end(), {"--accounts", b.accounts});
  return ttest::run_board(args, input);
}

TEST(SshKeys, EachKindTakenLogsOnWithItsKeyAndNoPassword) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  for (const auto& [type, bits] :
       std::vector<std::pair<std::string, int>>{{"ed25519", 0}, {"ecdsa", 256}, {"rsa", 2048}}) {
    const std::string key = make_key(b.dir.path, type, bits);
    const std::string fingerprint = keygen_fingerprint(key);
    // The key added from standard input for one kind, from its file for the others.
    const ttest::Run added =
        type == "ecdsa" ? user_command(b, {"key", "add", "alice", "-"}, read_file(key + ".pub"))
                        : user_command(b, {"key", "add", "alice", key + ".pub"});
    ASSERT_EQ(exit_code(added.status), 0) << added.output;
    EXPECT_NE(added.output.find(fingerprint), std::string::npos) << added.output;

    TelnetScreen alice(ssh_with_key(port, "alice", key), utf8_xterm, true);
    ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << type << "\n" << alice.screen_text();
    ASSERT_TRUE(board.wait_for_log("ssh key accepted name=alice peer=127.0.0.1:")) << board.log();
    EXPECT_NE(board.log().find("key=" + fingerprint), std::string::npos) << board.log();
    alice.type("\x04");
    ASSERT_TRUE(alice.wait_for("Goodbye.")) << alice.screen_text();
    EXPECT_EQ(exit_code(alice.wait_exit()), 0);
  }
  const ttest::Run listed = user_command(b, {"key", "list", "alice"});
  EXPECT_EQ(exit_code(listed.status), 0) << listed.output;
  for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"}) {
    EXPECT_NE(listed.output.find(type), std::string::npos) << listed.output;
  }
}

TEST(SshKeys, WeakKeysAreNotTakenAndAKeyNotHeldIsRefused) {
  Board b;
  struct Weak {
    std::string type;
    int bits;
    std::string why;
  };
  for (const Weak& weak :
       std::vector<Weak>{{"rsa", 1024, "an RSA key of 1024 bits is too weak"},
                         {"dsa", 0, "an SSH key of type ssh-dss is not taken"}}) {
    const std::string key = make_key(b.dir.path, weak.type, weak.bits);
    const ttest::Run added = user_command(b, {"key", "add", "alice", key + ".pub"});
    EXPECT_EQ(exit_code(added.status), 2) << added.output;
    EXPECT_NE(added.output.find(weak.why), std::string::npos) << added.output;
  }
  const std::string own = make_key(b.dir.path, "ecdsa", 256);
  const ttest::Run private_key = user_command(b, {"key", "add", "alice", own});
  EXPECT_EQ(exit_code(private_key.status), 2) << private_key.output;
  EXPECT_NE(private_key.output.find(own + ":1: a private key: give its public half"),
            std::string::npos)
      << private_key.output;
  EXPECT_EQ(private_key.output.find(read_file(own).substr(40, 20)), std::string::npos)
      << "nothing of the private key is shown";
  const ttest::Run garbage = user_command(b, {"key", "add", "alice", "-"}, "ssh-ed25519 AAAAnot\n");
  EXPECT_EQ(exit_code(garbage.status), 2) << garbage.output;
  EXPECT_NE(garbage.output.find("standard input:1: not a valid ssh-ed25519 key"), std::string::npos)
      << garbage.output;

  // Bob holds a key; Alice's own key is not his, nor is any key hers.
  const std::string bobs = make_key(b.dir.path, "ed25519");
  ASSERT_EQ(exit_code(user_command(b, {"key", "add", "bob", bobs + ".pub"}).status), 0);
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  TelnetScreen intruder(ssh_with_key(port, "alice", bobs), utf8_xterm, true);
  EXPECT_EQ(exit_code(intruder.wait_exit()), 255) << intruder.screen_text();
  EXPECT_TRUE(intruder.contains("Permission denied")) << intruder.screen_text();
  EXPECT_FALSE(intruder.contains("Welcome")) << intruder.screen_text();
  EXPECT_EQ(board.log().find("board: logon name="), std::string::npos) << board.log();
}

TEST(SshKeys, AnAccountSetToRefuseItsPasswordTakesOnlyItsKeys) {
  Board b;
  // Not for an account without a key, which SSH would then shut out.
  const ttest::Run early = user_command(b, {"set", "alice", "--ssh-password", "no"});
  EXPECT_NE(exit_code(early.status), 0) << early.output;
  EXPECT_NE(early.output.find("has no SSH key"), std::string::npos) << early.output;

  const std::string key = make_key(b.dir.path, "ed25519");
  ASSERT_EQ(exit_code(user_command(b, {"key", "add", "alice", key + ".pub"}).status), 0);
  const ttest::Run set = user_command(b, {"set", "alice", "--ssh-password", "no"});
  ASSERT_EQ(exit_code(set.status), 0) << set.output;
  const ttest::Run listed = user_command(b, {"key", "list", "alice"});
  EXPECT_NE(listed.output.find("SSH refuses this account's password"), std::string::npos)
      << listed.output;

  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  {
    // The right password, refused as a wrong one is.
    TelnetScreen refused(openssh(port, "alice", "alice password", {"-tt"}), utf8_xterm, true);
    EXPECT_EQ(exit_code(refused.wait_exit()), 5) << refused.screen_text();
    ASSERT_TRUE(board.wait_for_log("logon failed name=alice peer=127.0.0.1:")) << board.log();
  }
  {
    TelnetScreen alice(ssh_with_key(port, "alice", key), utf8_xterm, true);
    ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text();
    alice.type("\x04");
    EXPECT_EQ(exit_code(alice.wait_exit()), 0);
  }
  // Telnet still takes the password.
  TelnetScreen over_telnet(board.port(), true, "xterm-256color");
  ASSERT_TRUE(over_telnet.wait_for("Name: ")) << over_telnet.screen_text();
  over_telnet.type("alice\r");
  ASSERT_TRUE(over_telnet.wait_for("Password: ")) << over_telnet.screen_text();
  over_telnet.type("alice password\r");
  ASSERT_TRUE(over_telnet.wait_for("Welcome, alice.")) << over_telnet.screen_text();
  over_telnet.type("\x04");
  over_telnet.wait_exit();

  // A key taken away no longer logs on.
  const ttest::Run removed = user_command(b, {"key", "remove", "alice", keygen_fingerprint(key)});
  ASSERT_EQ(exit_code(removed.status), 0) << removed.output;
  TelnetScreen after(ssh_with_key(port, "alice", key), utf8_xterm, true);
  EXPECT_EQ(exit_code(after.wait_exit()), 255) << after.screen_text();
  EXPECT_FALSE(after.contains("Welcome")) << after.screen_text();
}

// A client that offers key after key the account does not hold is cut after
// ten, as many as an agent holds, and logged.
TEST(SshKeys, AConnectionOfferingManyUnknownKeysIsCut) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  std::vector<std::string> command = ssh_with_key(port, "alice", make_key(b.dir.path, "ed25519"));
  for (int i = 0; i < 11; ++i) {
    const std::string more = b.dir.path + "/more" + std::to_string(i);
    ttest::shell_output("mkdir -p " + more);
    command.insert(command.begin() + 1, {"-i", make_key(more, "ed25519")});
  }
  TelnetScreen caller(command, utf8_xterm, true);
  EXPECT_EQ(exit_code(caller.wait_exit()), 255) << caller.screen_text();
  EXPECT_FALSE(caller.contains("Welcome")) << caller.screen_text();
  EXPECT_TRUE(board.wait_for_log("ssh failed peer=127.0.0.1:")) << board.log();
  EXPECT_NE(board.log().find("too many keys offered"), std::string::npos) << board.log();
}

namespace {

// OpenSSH's client as the user new, in batch mode: it asks for no password,
// so it would fail were one wanted.
std::vector<std::string> ssh_new(int port) {
  return {"ssh",          "-tt",
          "-p",           std::to_string(port),
          "-o",           "BatchMode=yes",
          "-o",           "StrictHostKeyChecking=no",
          "-o",           "UserKnownHostsFile=/dev/null",
          "-o",           "GlobalKnownHostsFile=/dev/null",
          "-o",           "LogLevel=ERROR",
          "-o",           "ConnectTimeout=20",
          "-o",           "SendEnv=LANG LC_*",
          "new@127.0.0.1"};
}

TEST(SshServe, TheUserNewSignsUpInTheSessionWithNoPasswordAskedBySsh) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0", "--sign-up"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  {
    TelnetScreen caller(ssh_new(port), utf8_xterm, true);
    ASSERT_TRUE(caller.wait_for("New name: ")) << caller.screen_text() << board.log();
    caller.type("Shelly\r");
    ASSERT_TRUE(caller.wait_for("Password: ")) << caller.screen_text();
    caller.type("shelly secret\r");
    ASSERT_TRUE(caller.wait_for("The same password again: ")) << caller.screen_text();
    caller.type("shelly secret\r");
    ASSERT_TRUE(caller.wait_for("Welcome, Shelly.")) << caller.screen_text();
    EXPECT_FALSE(caller.contains("Your terminal:")) << caller.screen_text();  // the pty told
    caller.type("\x04");
    EXPECT_EQ(exit_code(caller.wait_exit()), 0) << caller.screen_text();
  }
  ASSERT_TRUE(board.wait_for_log("sign-up name=Shelly peer=127.0.0.1:")) << board.log();
  // The account logs on with its password like any other.
  TelnetScreen again(openssh(port, "Shelly", "shelly secret", {"-tt"}), utf8_xterm, true);
  ASSERT_TRUE(again.wait_for("Welcome, Shelly.")) << again.screen_text() << board.log();
}

TEST(SshServe, WithoutSignUpTheUserNewIsRefusedLikeAnyUnknownName) {
  Board b;
  ServeProcess board(b.config, b.accounts, {"--ssh", "127.0.0.1:0"});
  const int port = board.ssh_port();
  ASSERT_GT(port, 0) << board.log();
  TelnetScreen caller(ssh_new(port), utf8_xterm, true);
  EXPECT_EQ(exit_code(caller.wait_exit()), 255) << caller.screen_text();
  EXPECT_FALSE(caller.contains("New name")) << caller.screen_text();
}

}  // namespace
