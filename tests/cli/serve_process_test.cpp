// board serve and board user as the operator runs them, with callers on
// Debian's telnet client and on plain sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::exit_code;
using ttest::read_file;

using ttest::ServeProcess;
using ttest::SocketCaller;
using ttest::TelnetScreen;

// Name and password as a caller types them, and the terminal's choice when
// the board has to ask (choice empty: the board recognises the terminal).
void log_on(TelnetScreen& screen, const std::string& name, const std::string& choice) {
  ASSERT_TRUE(screen.wait_for("Name: ")) << screen.screen_text();
  screen.type(name + "\r");
  ASSERT_TRUE(screen.wait_for("Password: ")) << screen.screen_text();
  screen.type(name + " password\r");
  if (!choice.empty()) {
    ASSERT_TRUE(screen.wait_for("Choice [")) << screen.screen_text();
    screen.type(choice + "\r");
  }
  ASSERT_TRUE(screen.wait_for("Welcome, " + name + ".")) << screen.screen_text();
  EXPECT_EQ(screen.contains("Your terminal:"), !choice.empty()) << screen.screen_text();
}

void log_on(SocketCaller& caller, const std::string& name) {
  ASSERT_TRUE(caller.wait_for("Name: "));
  caller.send(name + "\r\n");
  ASSERT_TRUE(caller.wait_for("Password: "));
  caller.send(name + " password\r\n");
  ASSERT_TRUE(caller.wait_for("Welcome, " + name + ".")) << caller.received();
}

// Checks that text stands on the screen at (row, col) with the given
// boldness and palette color (-1: the default), cell by cell.
void expect_cells(const TelnetScreen& screen, int row, int col, const std::string& glyphs,
                  bool bold, int fg) {
  int at = col;
  for (size_t i = 0; i < glyphs.size(); ++at) {
    size_t n = 1;
    while (i + n < glyphs.size() && (static_cast<unsigned char>(glyphs[i + n]) & 0xC0) == 0x80) ++n;
    const TelnetScreen::Cell c = screen.cell(row, at);
    EXPECT_EQ(c.glyph, glyphs.substr(i, n)) << "column " << at << "\n" << screen.screen_text();
    EXPECT_EQ(c.bold, bold) << "column " << at;
    EXPECT_EQ(c.fg, fg) << "column " << at;
    i += n;
  }
}

TEST(Serve, TwoTelnetCallersSeeEachOthersColorsAndCharacters) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--keys", "COLOR,CHARCODES"});
  ttest::add_account(accounts, "bob", "bob password", {"--keys", "COLOR,CHARCODES"});
  ServeProcess board(example, accounts);

  TelnetScreen alice(board.port(), false, "ansi-bbs");  // a CP437 terminal, by its name
  log_on(alice, "alice", "");
  TelnetScreen bob(board.port(), true, "dumb");  // no charset told: asked
  log_on(bob, "bob", "2");                       // UTF-8 with ANSI
  ASSERT_TRUE(alice.wait_for("bob has joined the teleconference."));

  alice.type("~1Hello ~C219~C176 ~02world\r");
  ASSERT_TRUE(bob.wait_for("alice: Hello █░ world")) << bob.screen_text();
  const auto [row, col] = bob.find("alice: Hello");
  expect_cells(bob, row, col, "alice: ", false, -1);
  expect_cells(bob, row, col + 7, "Hello █░ ", true, 1);  // ESC[1;31m: bright red
  expect_cells(bob, row, col + 16, "world", false, 2);    // ESC[0;32m: green
  expect_cells(bob, row, col + 21, "  ", false, -1);      // the teleconference's reset

  bob.type("~3Hi ~C219\r");
  ASSERT_TRUE(alice.wait_for("bob: Hi █")) << alice.screen_text();
  const auto [arow, acol] = alice.find("bob: Hi");
  expect_cells(alice, arow, acol, "bob: ", false, -1);
  expect_cells(alice, arow, acol + 5, "Hi █", true, 3);

  // Alice's window closes while she is typing a line.
  alice.type("half a line");
  ASSERT_TRUE(alice.wait_for("half a line"));
  alice.kill_client();
  ASSERT_TRUE(bob.wait_for("alice has left the teleconference.")) << bob.screen_text();
  EXPECT_FALSE(bob.contains("half a line"));

  board.signal(SIGTERM);
  EXPECT_TRUE(bob.wait_for("The board is shutting down. Goodbye.")) << bob.screen_text();
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

TEST(Serve, ReloadTakesTheNewOptionsWhileCallersStayConnected) {
  ttest::TempDir dir;
  const std::string config = dir.path + "/config";
  std::filesystem::create_directory(config);
  for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
    std::filesystem::copy_file(example + "/" + file, config + "/" + file);
  }
  const std::string accounts = dir.path + "/accounts";
  for (const char* name : {"alice", "bob"}) {
    ttest::add_account(accounts, name, std::string(name) + " password",
                       {"--keys", "COLOR", "--terminal", "cp437"});
  }
  ServeProcess board(config, accounts);
  SocketCaller alice(board.port()), bob(board.port());
  log_on(alice, "alice");
  log_on(bob, "bob");
  alice.send("~1red\r\n");
  ASSERT_TRUE(bob.wait_for("alice: \x1b[1;31mred\x1b[0m\r\n")) << bob.received();

  // The operator changes the lead character and reloads.
  std::string source = read_file(config + "/QOVRAN.MSG");
  const std::string lead = "option 10 char '~'";
  ASSERT_NE(source.find(lead), std::string::npos);
  source.replace(source.find(lead), lead.size(), "option 10 char '^'");
  std::ofstream(config + "/QOVRAN.MSG", std::ios::binary) << source;
  board.signal(SIGHUP);
  ASSERT_TRUE(board.wait_for_log("board: reloaded")) << board.log();
  alice.send("^2green ~1plain\r\n");
  ASSERT_TRUE(bob.wait_for("alice: \x1b[1;32mgreen ~1plain\x1b[0m\r\n")) << bob.received();

  // A file that no longer compiles is refused; the options stay as they were.
  std::ofstream(config + "/QOVRAN.MSG", std::ios::app) << "option 2 nonsense\n";
  board.signal(SIGHUP);
  ASSERT_TRUE(board.wait_for_log("board: reload failed, options unchanged error=")) << board.log();
  bob.send("^3yellow\r\n");
  ASSERT_TRUE(alice.wait_for("bob: \x1b[1;33myellow\x1b[0m\r\n")) << alice.received();

  // So is a file that compiles but lacks a message the module formats.
  std::string without = source;
  without.erase(without.find("message 272 <<END"));
  std::ofstream(config + "/QOVRAN.MSG", std::ios::binary | std::ios::trunc) << without;
  board.signal(SIGHUP);
  ASSERT_TRUE(board.wait_for_log("board: reload failed, options unchanged error=")) << board.log();
  EXPECT_TRUE(board.wait_for_log("message 272 is missing")) << board.log();
  bob.send("^4blue\r\n");
  ASSERT_TRUE(alice.wait_for("bob: \x1b[1;34mblue\x1b[0m\r\n")) << alice.received();

  board.signal(SIGINT);
  EXPECT_TRUE(alice.wait_for("The board is shutting down. Goodbye.\r\n"));
  EXPECT_TRUE(alice.wait_closed());
  EXPECT_TRUE(bob.wait_closed());
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

TEST(Serve, ShutdownSaysGoodbyeToEveryCallerAndStops) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "utf8"});
  ServeProcess board(example, accounts);
  SocketCaller alice(board.port()), logging_on(board.port());
  log_on(alice, "alice");
  ASSERT_TRUE(logging_on.wait_for("Name: "));
  logging_on.send("alice\r\n");
  ASSERT_TRUE(logging_on.wait_for("Password: "));

  board.signal(SIGTERM);
  for (SocketCaller* caller : {&alice, &logging_on}) {
    EXPECT_TRUE(caller->wait_for("\r\nThe board is shutting down. Goodbye.\r\n"));
    EXPECT_TRUE(caller->wait_closed());
  }
  EXPECT_EQ(exit_code(board.wait_exit()), 0);
  EXPECT_TRUE(board.wait_for_log("board: logoff name=alice peer=127.0.0.1:"));
  EXPECT_TRUE(board.wait_for_log(" reason=\"board stopping\"\n")) << board.log();
  EXPECT_TRUE(board.wait_for_log("board: stopped"));
}

TEST(Serve, AWrongPasswordOverTheWireIsTheSameAnswerAsAWrongName) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {});
  ServeProcess board(example, accounts, {"--max-failures", "2"});
  SocketCaller caller(board.port());
  ASSERT_TRUE(caller.wait_for("Name: "));
  caller.send("alice\r\nalice passworx\r\n");
  ASSERT_TRUE(caller.wait_for("Password: \r\nLogon failed.\r\n\r\nName: ")) << caller.received();
  caller.send("alicia\r\nalice password\r\n");
  ASSERT_TRUE(
      caller.wait_for("Password: \r\nLogon failed.\r\nToo many failed logons. Goodbye.\r\n"))
      << caller.received();
  EXPECT_TRUE(caller.wait_closed());
  EXPECT_EQ(caller.received().find("passwor"), std::string::npos);  // never echoed
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0);
  EXPECT_EQ(board.log().find("passwor"), std::string::npos);
  // The name tried is logged, with the address.
  EXPECT_NE(board.log().find("board: logon failed name=alicia peer=127.0.0.1:"), std::string::npos)
      << board.log();
}

TEST(Serve, ShutdownWithPasswordChecksUnderWayStopsCleanly) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {});
  ServeProcess board(example, accounts);
  std::vector<std::unique_ptr<SocketCaller>> callers;
  // Each from an address of its own (127.0.0.10 and up), as callers from
  // sixteen machines: loopback is not exempt from the per-address limit.
  for (int i = 0; i < 16; ++i) {
    callers.push_back(
        std::make_unique<SocketCaller>(board.port(), "127.0.0." + std::to_string(10 + i)));
    ASSERT_TRUE(callers.back()->wait_for("Name: "));
  }
  // Enough checks queued that some are still waiting when the signal comes.
  for (auto& caller : callers) caller->send("alice\r\nnot the password\r\n");
  board.signal(SIGTERM);
  for (auto& caller : callers) {
    EXPECT_TRUE(caller->wait_for("\r\nThe board is shutting down. Goodbye.\r\n"))
        << caller->received();
    EXPECT_TRUE(caller->wait_closed());
  }
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
  EXPECT_TRUE(board.wait_for_log("board: stopped"));
  EXPECT_EQ(board.log().find("password"), std::string::npos);
}

TEST(Serve, ACallerGoneDuringTheCheckLeavesTheAccountFreeAndAnAccountAddedLogsOn) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "cp437"});
  ServeProcess board(example, accounts);
  {
    SocketCaller gone(board.port());
    ASSERT_TRUE(gone.wait_for("Name: "));
    gone.send("alice\r\nalice password\r\n");
  }
  ASSERT_TRUE(board.wait_for_log(" hung up")) << board.log();
  SocketCaller alice(board.port());
  log_on(alice, "alice");

  // Read again at the next logon: no restart needed.
  ttest::add_account(accounts, "bob", "bob password", {"--terminal", "utf8"});
  SocketCaller bob(board.port());
  log_on(bob, "bob");
  EXPECT_TRUE(alice.wait_for("bob has joined the teleconference.\r\n")) << alice.received();
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

TEST(User, ManagesTheAccountsFileWithoutEverWritingAPassword) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  const auto user = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "user");
    args.insert(args.end(), {"--accounts", accounts});
    return ttest::run_board(args, input);
  };
  EXPECT_EQ(exit_code(user({"add", "alice", "--keys", "COLOR,BLINK"}, "first secret\n").status), 0);
  EXPECT_EQ(exit_code(user({"add", "bob", "--terminal", "utf8-noansi"}, "bobs secret\n").status),
            0);
  const ttest::Run again = user({"add", "ALICE"}, "another secret\n");
  EXPECT_EQ(exit_code(again.status), 1);
  EXPECT_EQ(again.output, "board: user add: an account named 'ALICE' exists\n");
  const ttest::Run short_one = user({"add", "carol"}, "short\n");
  EXPECT_EQ(exit_code(short_one.status), 2);
  EXPECT_EQ(short_one.output, "board: user add: a password has 8 to 254 characters\n");

  EXPECT_EQ(exit_code(user({"keys", "alice", "COLOR,CHARCODES"}).status), 0);
  EXPECT_EQ(exit_code(user({"terminal", "alice", "utf8"}).status), 0);
  EXPECT_EQ(exit_code(user({"keys", "bob", "-"}).status), 0);
  EXPECT_EQ(exit_code(user({"password", "bob"}, "bobs new secret\n").status), 0);
  EXPECT_EQ(user({"list"}).output,
            "alice                utf8           COLOR,CHARCODES\n"
            "bob                  utf8-noansi    -\n");
  const ttest::Run nobody = user({"remove", "carol"});
  EXPECT_EQ(exit_code(nobody.status), 1);
  EXPECT_EQ(nobody.output, "board: user remove: no account 'carol' in " + accounts + ".db\n");
  EXPECT_EQ(exit_code(user({"remove", "Bob"}).status), 0);
  EXPECT_EQ(user({"list"}).output, "alice                utf8           COLOR,CHARCODES\n");

  const std::string file = read_file(accounts + ".db");
  EXPECT_NE(file.find("alice"), std::string::npos);
  EXPECT_EQ(file.find("secret"), std::string::npos);
  const ttest::Run exported = user({"export"});
  EXPECT_EQ(exit_code(exported.status), 0);
  EXPECT_NE(exported.output.find("\nalice:$y$"), std::string::npos) << exported.output;
  EXPECT_NE(exported.output.find(":COLOR,CHARCODES:utf8\n"), std::string::npos) << exported.output;
  EXPECT_EQ(exported.output.find("secret"), std::string::npos);
}

TEST(User, ImportsAnEarlierAccountsFileOnceAndLeavesIt) {
  ttest::TempDir dir;
  const std::string text = dir.path + "/accounts";
  const std::string earlier = read_file(example + "/accounts");  // sysop, locked
  std::ofstream(text) << earlier;
  const auto user = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "user");
    args.insert(args.end(), {"--config", dir.path});
    return ttest::run_board(args, input);
  };
  EXPECT_EQ(user({"list"}).output,
            "sysop                ask            COLOR,BLINK,CHARCODES,MASTER\n");
  const ttest::Run added = user({"add", "alice"}, "alice password\n");
  EXPECT_EQ(exit_code(added.status), 0);
  EXPECT_EQ(added.output, "board: user add: imported 1 account from " + text + " into " + text +
                              ".db (the file is kept as it was)\n"
                              "board: user add: added alice holding no keys\n");
  EXPECT_EQ(user({"list"}).output,
            "sysop                ask            COLOR,BLINK,CHARCODES,MASTER\n"
            "alice                ask            -\n");
  EXPECT_EQ(read_file(text), earlier);
}

TEST(Serve, AMalformedAccountsFileIsRefusedWithFileAndLine) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  std::ofstream(accounts) << "# accounts\nalice:plaintext:COLOR:ask\n";
  const ttest::Run run = ttest::run_board(
      {"serve", "--config", example, "--accounts", accounts, "--listen", "127.0.0.1:0"}, "");
  EXPECT_EQ(exit_code(run.status), 1);
  EXPECT_EQ(run.output.rfind("board: serve: " + accounts + ":2: not a yescrypt hash", 0), 0u)
      << run.output;
}

// A FIFO in the message file's place would hold whoever opens it until a
// writer comes: it is refused at once by check, at the start and at a reload,
// and the board serves on meanwhile.
TEST(Serve, AMessageFileThatIsAFifoIsRefusedWithoutWaitingOnIt) {
  ttest::TempDir dir;
  const std::string config = dir.path + "/config";
  std::filesystem::create_directory(config);
  for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
    std::filesystem::copy_file(example + "/" + file, config + "/" + file);
  }
  const std::string source = config + "/QOVRAN.MSG";
  const std::string accounts = dir.path + "/accounts";
  for (const char* name : {"alice", "bob"}) {
    ttest::add_account(accounts, name, std::string(name) + " password",
                       {"--keys", "COLOR", "--terminal", "cp437"});
  }
  const std::string fifo = config + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = source + ": is a FIFO, not the message file source";

  ServeProcess board(config, accounts);
  SocketCaller alice(board.port()), bob(board.port(), "127.0.0.2");
  log_on(alice, "alice");
  log_on(bob, "bob");
  std::filesystem::rename(fifo, source);  // the regular file is gone, a FIFO in its place
  board.signal(SIGHUP);
  ASSERT_TRUE(board.wait_for_log("board: reload failed, options unchanged error=")) << board.log();
  EXPECT_TRUE(board.wait_for_log(refused)) << board.log();
  alice.send("~1still red\r\n");
  ASSERT_TRUE(bob.wait_for("alice: \x1b[1;31mstill red\x1b[0m\r\n")) << bob.received();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--config", config, "--accounts", accounts},
        // Accounts of its own: those the first board serves are locked by it.
        std::vector<std::string>{"serve", "--config", config, "--accounts",
                                 dir.path + "/second-accounts", "--listen", "127.0.0.1:0",
                                 "--status-socket", dir.path + "/second.sock"}}) {
    const ttest::Run run = ttest::run_board(args, "");
    EXPECT_EQ(exit_code(run.status), 1) << run.output;
    EXPECT_NE(run.output.find(refused), std::string::npos) << args[0] << ": " << run.output;
  }
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

// A certificate and a key that are no pair, or not a certificate or a key:
// told plainly, and the board stops as any failed start does.
TEST(Serve, ATlsPairThatDoesNotServeStopsTheStartCleanly) {
  ttest::TempDir dir;
  for (const char* n : {"1", "2"}) {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=board -keyout " +
        dir.path + "/key" + n + ".pem -out " + dir.path + "/cert" + n + ".pem 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  std::ofstream(dir.path + "/junk.pem") << "junk\n";
  chmod((dir.path + "/junk.pem").c_str(), 0600);
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {});
  struct Case {
    const char *cert, *key, *says;
  };
  for (const Case c : {Case{"cert1", "key2", "key2.pem is not the key of the certificate"},
                       Case{"junk", "key1", "junk.pem: not a PEM certificate"},
                       Case{"cert1", "junk", "junk.pem: not a PEM private key"}}) {
    const ttest::Run run = ttest::run_board(
        {"serve", "--config", example, "--accounts", accounts, "--listen", "127.0.0.1:0",
         "--status-socket", dir.path + "/board.sock", "--web", "127.0.0.1:0", "--web-tls-cert",
         dir.path + "/" + c.cert + ".pem", "--web-tls-key", dir.path + "/" + c.key + ".pem"},
        "");
    EXPECT_EQ(exit_code(run.status), 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

// The line of output that names path, with path itself written KEY; empty
// when there is none.
std::string line_naming(const std::string& output, const std::string& path) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(path) == std::string::npos) continue;
    for (size_t from = 0; (from = line.find(path, from)) != std::string::npos;) {
      line.replace(from, path.size(), "KEY");
    }
    return line;
  }
  return "";
}

// Any bit for the group or others refuses a private key, the SSH host key
// and the web's TLS key alike, and in the same words.
TEST(Serve, AKeyOthersCanReachIsRefusedAlikeForSshAndTheWeb) {
  ttest::TempDir dir;
  const std::string config = dir.path + "/board";
  std::filesystem::create_directory(config);
  for (const char* f : {"QOVRAN.MDF", "QOVRAN.MSG", "BOARD.MSG"}) {
    std::filesystem::copy_file(example + "/" + f, config + "/" + f);
  }
  const std::string host_key = config + "/ssh_host_ed25519_key";
  std::ofstream(host_key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string tls_key = dir.path + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=board -keyout " +
      tls_key + " -out " + dir.path + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {});
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0610}}) {
    ASSERT_EQ(chmod(host_key.c_str(), mode), 0);
    ASSERT_EQ(chmod(tls_key.c_str(), mode), 0);
    const ttest::Run ssh = ttest::run_board(
        {"serve", "--config", config, "--accounts", accounts, "--listen", "127.0.0.1:0",
         "--status-socket", dir.path + "/ssh.sock", "--ssh", "127.0.0.1:0"},
        "");
    const ttest::Run web = ttest::run_board(
        {"serve", "--config", example, "--accounts", accounts, "--listen", "127.0.0.1:0",
         "--status-socket", dir.path + "/web.sock", "--web", "127.0.0.1:0", "--web-tls-cert",
         dir.path + "/cert.pem", "--web-tls-key", tls_key},
        "");
    EXPECT_EQ(exit_code(ssh.status), 1) << ssh.output;
    EXPECT_EQ(exit_code(web.status), 1) << web.output;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    const std::string refused = line_naming(ssh.output, host_key);
    EXPECT_NE(refused.find(std::string("permissions ") + shown), std::string::npos) << ssh.output;
    EXPECT_EQ(line_naming(web.output, tls_key), refused) << web.output;
  }
}

// A settings file that is there but cannot be read stops serve with its
// name, and a FIFO in its place is not waited on.
TEST(Serve, ASettingsFileThatCannotBeReadIsNamed) {
  struct Case {
    const char* kind;
    const char* says;
  };
  for (const Case c : {Case{"folder", "board.toml: is a directory, not the settings"},
                       Case{"fifo", "board.toml: is a FIFO, not the settings"}}) {
    ttest::TempDir dir;
    for (const char* f : {"QOVRAN.MDF", "QOVRAN.MSG", "BOARD.MSG", "accounts"}) {
      std::filesystem::copy_file(example + "/" + f, dir.path + "/" + f);
    }
    const std::string settings = dir.path + "/board.toml";
    ASSERT_EQ(std::string(c.kind) == "fifo" ? mkfifo(settings.c_str(), 0600)
                                            : mkdir(settings.c_str(), 0700),
              0);
    const ttest::Run run = ttest::run_board({"serve", "--config", dir.path}, "");
    EXPECT_EQ(exit_code(run.status), 1) << c.kind << ": " << run.output;
    EXPECT_NE(run.output.find("board: serve: " + dir.path + "/" + c.says), std::string::npos)
        << c.kind << ": " << run.output;
  }
}

TEST(Serve, RefusesALimitOutOfRangeAndDocumentsEachLimit) {
  const ttest::Run bad = ttest::run_board({"serve", "--max-line", "300"}, "");
  EXPECT_EQ(exit_code(bad.status), 2);
  EXPECT_EQ(bad.output, "board: serve: --max-line takes a whole number from 1 to 254: '300'\n");
  const ttest::Run help = ttest::run_board({"serve", "--help"}, "");
  EXPECT_EQ(exit_code(help.status), 0);
  for (const char* flag : {"--listen", "--accounts", "--max-callers", "--idle-timeout",
                           "--logon-timeout", "--max-failures", "--max-buffered", "--max-line"}) {
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  }
}

}  // namespace

// --- the operator's view of a running board ---

TEST(Serve, StatusAnswersWhileTheBoardServesAndLogLinesAreJsonWhenAsked) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  const std::string socket = dir.path + "/status.sock";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "utf8"});
  ServeProcess board(example, accounts, {"--status-socket", socket, "--log-format", "json"});
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SocketCaller alice(board.port());
  log_on(alice, "alice");
  alice.send("~1Hi\r\n");
  ASSERT_TRUE(board.wait_for_log("\"event\":\"logon\",\"name\":\"alice\",\"peer\":\"127.0.0.1:"))
      << board.log();
  const ttest::Run status = ttest::run_board({"status", "--socket", socket}, "");
  EXPECT_EQ(exit_code(status.status), 0) << status.output;
  EXPECT_EQ(status.output.rfind("{\"uptime_s\":", 0), 0u) << status.output;
  EXPECT_NE(status.output.find("\"logons\":1,\"failed_logons\":0,"), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("\"callers\":[{\"name\":\"alice\",\"way\":\"telnet\","
                               "\"terminal\":\"utf8\",\"peer\":\"127.0.0.1:"),
            std::string::npos)
      << status.output;
  // A second board on the same socket (with accounts of its own: on the
  // same ones, their lock refuses it first) is refused; the first goes on.
  const ttest::Run second =
      ttest::run_board({"serve", "--config", example, "--accounts", accounts + "-second",
                        "--listen", "127.0.0.1:0", "--status-socket", socket},
                       "");
  EXPECT_EQ(exit_code(second.status), 1) << second.output;
  EXPECT_NE(second.output.find("board: serve: " + socket +
                               ": a board serving this folder answers there already"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.find("serving telnet"), std::string::npos) << second.output;

  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0);
  // Every line of the log is one JSON object with its time.
  std::istringstream lines(board.log());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("{\"time\":\"20", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_NE(access(socket.c_str(), F_OK), 0) << "the socket goes with the board";
  const ttest::Run after = ttest::run_board({"status", "--socket", socket}, "");
  EXPECT_EQ(exit_code(after.status), 1);
  EXPECT_NE(after.output.find("board: status: " + socket + ": no board answers"), std::string::npos)
      << after.output;
}
