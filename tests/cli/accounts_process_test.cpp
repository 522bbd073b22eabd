// The accounts store under a serving board, as operators and callers meet
// it: "board user" changing it while the board serves and strangers guess,
// a second serving board kept off an SQLite file, a damaged file refused,
// and on a PostgreSQL server two boards sharing accounts and refusals, and
// the server stopped and started under a serving board.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/postgres.h"
#include "support/process.h"

namespace {

using ttest::exit_code;
using ttest::ServeProcess;
using ttest::SocketCaller;

// Runs the real board program as a separate process and judges it from outside: by what callers
// read on a socket, what it logs, how its commands exit and what they print, and what SQLite finds
// in the file. A test usually adds accounts with a command, starts a ServeProcess on the same
// accounts value and then logs on like a caller. A path given as "accounts" is kept in
// "accounts.db", so tests that open the file themselves add the ending. Tests on the shared
// PostgreSQL server may stop it, and their fixture starts it again.
const std::string& example = ttest::example_dir();

// Logs on over a plain socket; whether the welcome came.
bool logs_on(int port, const std::string& name, const std::string& password,
             const std::string& from = "127.0.0.1") {
  // The caller connects from the address given, so different loopback addresses make one machine
  // look like many callers. Each prompt is awaited before its answer goes out, and a missing one
  // gives false: a refused address and a wrong password look the same from here.
  SocketCaller caller(port, from);
  if (!caller.wait_for("Name: ")) return false;
  caller.send(name + "\r\n");
  if (!caller.wait_for("Password: ")) return false;
  caller.send(password + "\r\n");
  return caller.wait_for("Welcome, " + name + ".");
}

// Gives "ok" for a sound database, the problems found run together for a damaged one, and an empty
// string if the file could not be opened or checked. Compare with "ok", not with empty.
std::string integrity_of(const std::string& db) {
  sqlite3* raw = nullptr;
  std::string result;
  // Opened read-only, so checking a file that a board is serving cannot change it, nor create one
  // that is missing.
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        raw, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] == nullptr ? "" : values[0];
          // Any other value would make sqlite3_exec stop at the first row.
          return 0;
        },
        &result, nullptr);
  }
  // Outside the if, because a failed open usually leaves a handle that has to be closed as well.
  sqlite3_close(raw);
  return result;
}

TEST(AccountsServed, FortyAddsWhileTheBoardServesAndStrangersGuessLeaveItWhole) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "first", "first password", {"--terminal", "utf8"});
  ServeProcess board(example, accounts);
  // Shared with the guessing thread: adding tells it to stop, guesses brings back how many of its
  // logons were really answered.
  std::atomic<bool> adding{true};
  std::atomic<int> guesses{0};
  // Failed logons from eight addresses, each kept by the board as it fails.
  std::thread guessing([&] {
    for (int i = 0; adding && i < 200; ++i) {
      SocketCaller caller(board.port(), "127.0.0." + std::to_string(2 + i % 8));
      // An address with enough failures is refused before the name prompt. That try is passed over
      // and the next address gets its turn.
      if (!caller.wait_for("Name: ")) continue;
      caller.send("nobody\r\nnot the password\r\n");
      if (caller.wait_for("Logon failed.")) ++guesses;
    }
  });
  for (int i = 0; i < 40; ++i) {
    ttest::add_account(accounts, "caller" + std::to_string(i), "password of " + std::to_string(i),
                       {"--terminal", "utf8"});
  }
  // The flag is cleared before the join, or the thread would go through all its tries first. The
  // checks below need it finished, so that nobody is still guessing while they run.
  adding = false;
  guessing.join();
  // Without one answered guess nothing was written alongside the adds, and the rest of the test
  // would prove nothing.
  EXPECT_GT(guesses.load(), 0);
  EXPECT_EQ(integrity_of(accounts + ".db"), "ok");
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(
        logs_on(board.port(), "caller" + std::to_string(i), "password of " + std::to_string(i)))
        << i;
  }
  const ttest::Run list = ttest::run_board({"user", "list", "--accounts", accounts}, "");
  EXPECT_EQ(exit_code(list.status), 0) << list.output;
  // The leading newline ties the match to the start of a line, so a name is counted once, and the
  // account "first" is not counted.
  EXPECT_EQ(qtest::occurrences(list.output, "\ncaller"), 40u) << list.output;
  // The failures are kept in the same database as the accounts; no guessing address may turn up in
  // the list of accounts.
  EXPECT_EQ(list.output.find("127.0."), std::string::npos) << list.output;
  EXPECT_EQ(board.log().find("malformed"), std::string::npos) << board.log();
  EXPECT_EQ(integrity_of(accounts + ".db"), "ok");
}

TEST(AccountsServed, ASecondServingBoardIsRefusedWhateverItsStatusSocket) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "utf8"});
  ServeProcess board(example, accounts);
  // Another status socket and a port chosen by the system leave nothing else for the two boards to
  // collide on, so the refusal must come from the lock on the accounts.
  const ttest::Run second =
      ttest::run_board({"serve", "--config", example, "--accounts", accounts, "--listen",
                        "127.0.0.1:0", "--status-socket", dir.path + "/another.sock"},
                       "");
  EXPECT_EQ(exit_code(second.status), 1) << second.output;
  EXPECT_NE(second.output.find("another board is serving these accounts (it holds " + accounts +
                               ".db.lock)"),
            std::string::npos)
      << second.output;
  // The second board must give up before it listens, not after taking callers.
  EXPECT_EQ(second.output.find("serving telnet"), std::string::npos) << second.output;
  // "board user" goes on working beside it, through SQLite's own locking.
  ttest::add_account(accounts, "bob", "bob password", {"--terminal", "utf8"});
  EXPECT_TRUE(logs_on(board.port(), "bob", "bob password"));
}

TEST(AccountsServed, ADatabaseThatFailsItsCheckIsNotServed) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {});
  const std::string db = accounts + ".db";
  {
    // Pages enough to damage one in the middle.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // With a rollback journal the rows go into the main file itself, which is the one damaged
    // next, and not into a separate log. The 3000 sources are all different, "10.0.1" to
    // "10.0.3000", and make the file many pages long.
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA journal_mode = DELETE;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 3000) INSERT INTO failure_counts "
                           "SELECT 'address', '10.0.' || i, 1, i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  {
    // Two pages from the middle of the file on, their headers among it.
    const auto size = std::filesystem::file_size(db);
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    // Whole-number division finds a page boundary near the middle: 41 pages of 4096 bytes give 41
    // / 2 = 20, so writing starts at byte 81920. The start of the file stays intact, so it still
    // opens as a database.
    file.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
    const std::string junk(2 * 4096, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Makes sure the damage counts as damage to SQLite; otherwise a board that refused to serve
  // would prove nothing about its check.
  ASSERT_NE(integrity_of(db), "ok");
  const ttest::Run served = ttest::run_board(
      {"serve", "--config", example, "--accounts", accounts, "--listen", "127.0.0.1:0"}, "");
  EXPECT_EQ(exit_code(served.status), 1) << served.output;
  EXPECT_NE(served.output.find(db + ": fails its integrity check"), std::string::npos)
      << served.output;
  EXPECT_EQ(served.output.find("serving telnet"), std::string::npos) << served.output;
}

TEST(AccountsServed, AnAccountGuessedFromManyAddressesSlowsButItsOwnerLogsOn) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--terminal", "utf8"});
  ServeProcess board(example, accounts);
  for (int i = 0; i < 6; ++i) {
    SocketCaller guess(board.port(), "127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(guess.wait_for("Name: ")) << i;
    guess.send("alice\r\nnot her password\r\n");
    ASSERT_TRUE(guess.wait_for("Logon failed.")) << i;
  }
  ASSERT_TRUE(board.wait_for_log("account alice: 5 failed logons in 5 min from any address"))
      << board.log();
  // Her answer waits as a guess's does, then she is in.
  EXPECT_TRUE(logs_on(board.port(), "alice", "alice password", "127.0.0.30")) << board.log();
  // The sixth guess came after the count reached five and must not log the line again, nor may the
  // owner's own logon.
  EXPECT_EQ(qtest::occurrences(board.log(), "account alice: 5 failed logons"), 1u) << board.log();
}

// A text file of accounts, as "board user export" writes it, imported into
// a store that holds accounts only when asked to replace them.
TEST(AccountsServed, TheTextExportIsImportedIntoAnotherFile) {
  ttest::TempDir dir;
  const std::string from = dir.path + "/from";
  ttest::add_account(from, "alice", "alice password", {"--keys", "COLOR", "--terminal", "utf8"});
  const ttest::Run text = ttest::run_board({"user", "export", "--accounts", from}, "");
  ASSERT_EQ(exit_code(text.status), 0) << text.output;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the import reads it.
  std::ofstream(dir.path + "/accounts.txt") << text.output;
  const std::string to = dir.path + "/to";
  // An account that is not in the export: it makes the plain import refuse, and it has to be gone
  // after the one with --replace.
  ttest::add_account(to, "mallory", "mallory password", {});
  const ttest::Run refused = ttest::run_board(
      {"user", "import", "--from", dir.path + "/accounts.txt", "--accounts", to}, "");
  EXPECT_EQ(exit_code(refused.status), 1) << refused.output;
  EXPECT_NE(refused.output.find(to + ".db: holds 1 account already"), std::string::npos)
      << refused.output;
  const ttest::Run replaced = ttest::run_board(
      {"user", "import", "--from", dir.path + "/accounts.txt", "--accounts", to, "--replace"}, "");
  EXPECT_EQ(exit_code(replaced.status), 0) << replaced.output;
  const ttest::Run list = ttest::run_board({"user", "export", "--accounts", to}, "");
  // Exporting the target again must give the same text to the byte, so mallory is gone and alice's
  // hash, keys and terminal came through unchanged.
  EXPECT_EQ(list.output, text.output);
  const ServeProcess board(example, to);
  EXPECT_TRUE(logs_on(board.port(), "alice", "alice password"));
}

class ServedFromServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    server = ttest::PostgresServer::shared(skip);
    if (server == nullptr) GTEST_SKIP() << skip;
    uri = server->new_database();
  }
  void TearDown() override {
    // Starts the shared server again even when a test failed halfway, so set stopped right after
    // stopping it. A skipped SetUp leaves server null.
    if (server != nullptr && stopped) server->start();
  }
  // The status socket is named after the board, so two can run side by side in one directory.
  // Three failures are enough to refuse an address, which keeps the guessing short.
  std::unique_ptr<ServeProcess> serve(const std::string& name) {
    return std::make_unique<ServeProcess>(
        example, uri,
        std::vector<std::string>{"--status-socket", dir.path + "/" + name + ".sock",
                                 "--address-failures", "3"});
  }
  ttest::TempDir dir;
  ttest::PostgresServer* server = nullptr;
  bool stopped = false;
  std::string uri;
};

TEST_F(ServedFromServer, TwoBoardsShareTheAccountsAndARefusalMadeThroughOne) {
  ttest::add_account(uri, "alice", "alice password", {"--terminal", "utf8"});
  const auto a = serve("a");
  const auto b = serve("b");
  EXPECT_TRUE(logs_on(a->port(), "alice", "alice password"));
  EXPECT_TRUE(logs_on(b->port(), "alice", "alice password"));
  // Made while both serve, through either: seen by both at the next logon.
  ttest::add_account(uri, "bob", "bob password", {"--terminal", "utf8"});
  // The account was added by a separate command after both boards had started, so neither can be
  // answering from a list it read at the start.
  EXPECT_TRUE(logs_on(a->port(), "bob", "bob password"));
  EXPECT_TRUE(logs_on(b->port(), "bob", "bob password"));

  // Three failures from one address through board a refuse it there...
  for (int i = 0; i < 3; ++i) {
    SocketCaller guess(a->port(), "127.0.0.5");
    ASSERT_TRUE(guess.wait_for("Name: ")) << i;
    guess.send("alice\r\nwrong password\r\n");
    ASSERT_TRUE(guess.wait_for("Logon failed.")) << i;
  }
  ASSERT_TRUE(a->wait_for_log("address 127.0.0.5 refused")) << a->log();
  // ...and on board b once it has read the refusals again (polled).
  const auto deadline = std::chrono::steady_clock::now() + ttest::deadline;
  bool refused = false;
  // Board b does not learn of the refusal at once. The loop makes a new connection each time
  // because the refusal is shown at the start of one, and a caller already greeted would not see
  // it.
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    SocketCaller caller(b->port(), "127.0.0.5");
    // The first line: the refusal, or the greeting before the name prompt.
    ASSERT_TRUE(caller.wait_for("\r\n"));
    refused =
        caller.received().find("Too many failed logons from your address") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(refused) << b->log();
  // The refusal belongs to the address: alice, whose name was guessed, still gets in through the
  // same board from another one.
  EXPECT_TRUE(logs_on(b->port(), "alice", "alice password", "127.0.0.6"));
}

TEST_F(ServedFromServer, MigrateMakesTheSchemaOnceAndThenFindsItUpToDate) {
  // Builds the server's name as the board prints it: the scheme up to "://", then user, host and
  // port, then the last "/" with the database name. Anything else the URI holds in between is not
  // expected in the output.
  const std::string where = uri.substr(0, uri.find("://") + 3) +
                            "board@127.0.0.1:" + std::to_string(server->port()) +
                            uri.substr(uri.rfind('/'));
  const ttest::Run made = ttest::run_board({"user", "migrate", "--accounts", uri}, "");
  EXPECT_EQ(exit_code(made.status), 0) << made.output;
  // The whole output is compared, so a second line or a warning would fail the test. A new server
  // database is made directly in version 1.
  EXPECT_EQ(made.output, "board: user migrate: made the schema of " + where + " (version 1)\n");
  const ttest::Run again = ttest::run_board({"user", "migrate", "--accounts", uri}, "");
  EXPECT_EQ(exit_code(again.status), 0) << again.output;
  EXPECT_EQ(again.output, "board: user migrate: the schema of " + where + " is up to date\n");
}

TEST_F(ServedFromServer, AServerGoneAtTheStartIsNamedWithWhatLibpqSaidAndTheBoardExits) {
  // The database was made in SetUp while the server was up, so the value is good and the server's
  // absence is the one thing wrong.
  server->stop();
  stopped = true;
  const ttest::Run served =
      ttest::run_board({"serve", "--config", example, "--accounts", uri, "--listen", "127.0.0.1:0",
                        "--status-socket", dir.path + "/a.sock"},
                       "");
  EXPECT_EQ(exit_code(served.status), 1) << served.output;
  EXPECT_NE(served.output.find("board: serve: cannot reach the accounts database at "
                               "postgresql://board@127.0.0.1:" +
                               std::to_string(server->port()) + "/"),
            std::string::npos)
      << served.output;
  // libpq spreads this message over two lines. The board joins them with a space, so the reason
  // stays on one line of its output.
  EXPECT_NE(served.output.find("Connection refused Is the server running"), std::string::npos)
      << served.output;
  EXPECT_EQ(served.output.find("serving telnet"), std::string::npos) << served.output;
}

TEST_F(ServedFromServer, TheServerGoneLeavesCallersOnAndRefusesLogonsUntilItIsBack) {
  ttest::add_account(uri, "alice", "alice password", {"--terminal", "utf8"});
  ttest::add_account(uri, "bob", "bob password", {"--terminal", "utf8"});
  const auto board = serve("a");
  // alice logs on before the outage and keeps this connection through it, to show that callers
  // already in do not depend on the database.
  SocketCaller alice(board->port());
  ASSERT_TRUE(alice.wait_for("Name: "));
  alice.send("alice\r\nalice password\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice."));

  server->stop();
  stopped = true;
  for (int i = 0; i < 3; ++i) {
    SocketCaller bob(board->port());
    ASSERT_TRUE(bob.wait_for("Name: ")) << i;
    bob.send("bob\r\nbob password\r\n");
    // bob's password is right, so he must not be told "Logon failed."; the board says that it
    // cannot check. Then it closes the connection, and he has to call again.
    EXPECT_TRUE(bob.wait_for("The board cannot check accounts right now, try again shortly."))
        << i << ": " << bob.received();
    EXPECT_TRUE(bob.wait_closed()) << i;
  }
  // Her line coming back under her name shows that the board still handles callers' input after
  // three logons failed on the database.
  alice.send("still here\r\n");
  EXPECT_TRUE(alice.wait_for("alice: still here"));
  ASSERT_TRUE(board->wait_for_log("the accounts database is unreachable"));
  // Three logons met the stopped server, but the outage is logged once, not once per attempt.
  EXPECT_EQ(qtest::occurrences(board->log(), "the accounts database is unreachable"), 1u)
      << board->log();

  server->start();
  stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + ttest::deadline;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    // The board may need a while to reconnect. A try that fails returns false, and the loop calls
    // again on a new connection until the deadline.
    back = logs_on(board->port(), "bob", "bob password");
  }
  EXPECT_TRUE(back) << board->log();
  EXPECT_TRUE(board->wait_for_log(" is back after ")) << board->log();
  // Counted again after recovery: the tries made while the board was reconnecting must not have
  // logged a second outage.
  EXPECT_EQ(qtest::occurrences(board->log(), "the accounts database is unreachable"), 1u)
      << board->log();
}

TEST_F(ServedFromServer, EverythingMovesToTheServerAndBackIntoAFileExactly) {
  const std::string file = dir.path + "/accounts";
  ttest::add_account(file, "alice", "alice password", {"--keys", "COLOR", "--terminal", "utf8"});
  ttest::add_account(file, "bob", "bob password", {});
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((file + ".db").c_str(), &raw), SQLITE_OK);
    // Rows are written straight into the file so that every table has something to move. The
    // INSERTs name no columns and so depend on the schema's column order: change them together.
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO refused_sources VALUES ('192.0.2.7', 4000000000);"
                           "INSERT INTO failure_counts VALUES ('account', 'alice', 3, 1700000000);"
                           "INSERT INTO ssh_keys VALUES ('alice', 'ssh-ed25519', 'AAAAC3Nza',"
                           " 'SHA256:abc', 'alice@home');"
                           "INSERT INTO ssh_keys_only VALUES ('alice');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the import, so the command finds the rows committed and the file free.
    sqlite3_close(raw);
  }
  const ttest::Run in =
      ttest::run_board({"user", "import", "--from", file + ".db", "--accounts", uri}, "");
  ASSERT_EQ(exit_code(in.status), 0) << in.output;
  EXPECT_NE(
      in.output.find("copied 2 accounts, 1 SSH keys, 1 failure counts and 1 refused addresses"),
      std::string::npos)
      << in.output;
  // The same import again must be refused, since the server now holds the two accounts just
  // copied, and without --replace nothing is overwritten.
  const ttest::Run again =
      ttest::run_board({"user", "import", "--from", file + ".db", "--accounts", uri}, "");
  EXPECT_EQ(exit_code(again.status), 1) << again.output;
  EXPECT_NE(again.output.find("holds 2 accounts already"), std::string::npos) << again.output;

  const std::string copy = dir.path + "/copy.db";
  // With --to and a database file, export writes a whole store, keys, counts and refusals
  // included, where the plain export prints accounts as text.
  const ttest::Run out = ttest::run_board({"user", "export", "--accounts", uri, "--to", copy}, "");
  ASSERT_EQ(exit_code(out.status), 0) << out.output;
  // Accounts are read by rowid so that their order is compared as well as their contents. A table
  // added to the store needs its query here, or losing it on the way would go unnoticed.
  for (const char* sql : {"SELECT name, hash, keys, terminal FROM accounts ORDER BY rowid",
                          "SELECT * FROM refused_sources", "SELECT * FROM failure_counts",
                          "SELECT * FROM ssh_keys", "SELECT * FROM ssh_keys_only"}) {
    std::string rows[2];
    int n = 0;
    // The original's rows go into rows[0] and the copy's into rows[1]; n moves on once per file.
    for (const std::string& db : {file + ".db", copy}) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
      sqlite3_exec(
          raw, sql,
          [](void* to, int columns, char** values, char**) {
            // Joins a row's values with "|" and ends it with a newline, so that values moved to
            // another column or row make the texts differ.
            for (int c = 0; c < columns; ++c)
              *static_cast<std::string*>(to) += values[c] + std::string("|");
            *static_cast<std::string*>(to) += "\n";
            return 0;
          },
          &rows[n++], nullptr);
      sqlite3_close(raw);
    }
    // Two queries that both failed, or two empty tables, would compare equal; this makes sure
    // there was something to compare.
    EXPECT_FALSE(rows[0].empty()) << sql;
    EXPECT_EQ(rows[0], rows[1]) << sql;
  }
  // The copy is served in its turn: after the trip to the server and back, the stored hash must
  // still accept alice's password.
  const ServeProcess board(example, copy);
  EXPECT_TRUE(logs_on(board.port(), "alice", "alice password"));
}

}  // namespace
