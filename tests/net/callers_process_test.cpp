// board serve with Debian's telnet as its callers: sign-up at the name
// prompt and its limit per address, the caller commands answered to their
// caller alone, a private line, rooms, and the last lines a joiner is shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Runs the real server as a process and talks to it with real telnet clients, reading what appears
// on their emulated screens. A step types only after waiting for the prompt or line before it. To
// show that something was not sent to a caller, a test first waits for a later line to reach that
// caller's screen and then looks for the unwanted text. Log and exit code of the server are
// checked in the same way, from outside.
const std::string& example = ttest::example_dir();
using ttest::exit_code;
using ttest::ServeProcess;
using ttest::TelnetScreen;

// Debian's telnet from a loopback address of its own (127.0.0.2 and up
// stand for other machines), on a UTF-8 xterm.
std::unique_ptr<TelnetScreen> telnet_from(int port, const std::string& from) {
  // The -b option binds telnet's own end to the given address, which is the one the server sees as
  // the caller's. This lets one machine act as several.
  return std::make_unique<TelnetScreen>(
      std::vector<std::string>{"telnet", "-b", from, "127.0.0.1", std::to_string(port)},
      std::vector<std::string>{"TERM=xterm-256color"}, true);
}

// typed: the name as the caller types it, in any case.
void log_on(TelnetScreen& caller, const std::string& name, const std::string& password,
            const std::string& typed = "") {
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
  // will usually fail at its next wait.
  ASSERT_TRUE(caller.wait_for("Name: ")) << caller.screen_text();
  caller.type((typed.empty() ? name : typed) + "\r");
  ASSERT_TRUE(caller.wait_for("Password: ")) << caller.screen_text();
  caller.type(password + "\r");
  // The greeting uses the name as the account spells it, so "visitor" typed for the account
  // Visitor is still welcomed as "Visitor".
  ASSERT_TRUE(caller.wait_for("Welcome, " + name + ".")) << caller.screen_text();
}

// The dialogue of "new", typed a prompt at a time as a caller does.
void sign_up(TelnetScreen& caller, const std::string& name, const std::string& password) {
  ASSERT_TRUE(caller.wait_for("Type new as your name to sign up.")) << caller.screen_text();
  ASSERT_TRUE(caller.wait_for("Name: ")) << caller.screen_text();
  caller.type("new\r");
  ASSERT_TRUE(caller.wait_for("New name: ")) << caller.screen_text();
  caller.type(name + "\r");
  ASSERT_TRUE(caller.wait_for("Choose a password of 8 to 254 characters")) << caller.screen_text();
  ASSERT_TRUE(caller.wait_for("Password: ")) << caller.screen_text();
  caller.type(password + "\r");
  ASSERT_TRUE(caller.wait_for("The same password again: ")) << caller.screen_text();
  caller.type(password + "\r");
  ASSERT_TRUE(caller.wait_for("Your account " + name + " is made.")) << caller.screen_text();
  ASSERT_TRUE(caller.wait_for("Welcome, " + name + ".")) << caller.screen_text();
  // Checked once both password prompts are past: what was typed there must not have been echoed to
  // the screen.
  EXPECT_FALSE(caller.contains(password)) << caller.screen_text();
}

// Goes from sign-up to a second session with the same account. The visitor leaves by Ctrl-D, then
// logs on again with the name in lower case and sends a colored line, which alice must see in
// color.
TEST(Callers, ATelnetCallerSignsUpWithNewAndLogsOnAgainWithTheChosenPassword) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--keys", "COLOR"});
  ServeProcess board(example, accounts, {"--sign-up"});
  {
    TelnetScreen visitor(board.port(), true, "xterm-256color");
    sign_up(visitor, "Visitor", "visitor secret");
    // The log entry names the account and the address; the port after the colon varies, so the
    // wait stops there.
    ASSERT_TRUE(board.wait_for_log("sign-up name=Visitor peer=127.0.0.1:")) << board.log();
    // Ctrl-D ends the session from the server's side, and telnet then exits by itself with code 0.
    visitor.type("\x04");
    EXPECT_EQ(exit_code(visitor.wait_exit()), 0) << visitor.screen_text();
  }
  TelnetScreen again(board.port(), true, "xterm-256color");
  log_on(again, "Visitor", "visitor secret", "visitor");
  TelnetScreen alice(board.port(), true, "xterm-256color");
  log_on(alice, "alice", "alice password");
  // The new account holds the color key alone.
  again.type("~1in red\r");
  ASSERT_TRUE(alice.wait_for("Visitor: in red")) << alice.screen_text();
  const auto [row, col] = alice.find("in red");
  // Color 1 is red, so "~1" was translated for an account that was given no keys by hand.
  EXPECT_EQ(alice.cell(row, col).fg, 1) << alice.screen_text();
  EXPECT_EQ(board.log().find("visitor secret"), std::string::npos) << board.log();
  // SIGTERM is the orderly way down: the server must finish with code 0 and not die of the signal.
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

TEST(Callers, ASignUpFromOneAddressPastTheLimitIsRefused) {
  ttest::TempDir dir;
  // One sign-up per address, so the second attempt from the same address is already over the
  // limit.
  ServeProcess board(example, dir.path + "/accounts", {"--sign-up", "--sign-ups-per-address", "1"});
  {
    auto first = telnet_from(board.port(), "127.0.0.2");
    // The first caller is gone at the end of this block; the limit counts accounts made and not
    // callers still connected.
    sign_up(*first, "First", "first secret");
  }
  auto second = telnet_from(board.port(), "127.0.0.2");
  ASSERT_TRUE(second->wait_for("Name: ")) << second->screen_text();
  second->type("new\r");
  ASSERT_TRUE(second->wait_for("Too many accounts were made from your address lately."))
      << second->screen_text();
  // The refusal comes before a new name is asked for, so the caller is not led through the
  // dialogue in vain.
  EXPECT_FALSE(second->contains("New name: ")) << second->screen_text();
  ASSERT_TRUE(board.wait_for_log("sign-up refused peer=127.0.0.2:")) << board.log();
  // Another address is not held up.
  auto other = telnet_from(board.port(), "127.0.0.3");
  sign_up(*other, "Other", "other secret");
}

TEST(Callers, CommandsPrivateLinesRoomsAndTheLastLinesReachWhoTheyAreFor) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  for (const char* name : {"alice", "bob", "carol", "dave"}) {
    ttest::add_account(accounts, name, std::string(name) + " password", {"--keys", "COLOR"});
  }
  ServeProcess board(example, accounts);
  TelnetScreen alice(board.port(), true, "xterm-256color");
  log_on(alice, "alice", "alice password");
  TelnetScreen bob(board.port(), true, "xterm-256color");
  log_on(bob, "bob", "bob password");
  TelnetScreen carol(board.port(), true, "xterm-256color");
  log_on(carol, "carol", "carol password");
  // carol is the last to log on, so once bob sees her arrive all three are in the room and later
  // lines should reach each of them.
  ASSERT_TRUE(bob.wait_for("carol has joined the teleconference.")) << bob.screen_text();

  // /help and /bogus: answered to alice, seen by nobody else.
  alice.type("/help\r");
  ASSERT_TRUE(alice.wait_for("/msg NAME text  a private line to NAME alone"))
      << alice.screen_text();
  alice.type("/bogus\r");
  ASSERT_TRUE(alice.wait_for("unknown command, /help lists them")) << alice.screen_text();
  // A marker: when the others have this line, anything sent to them for the earlier commands would
  // be on their screens too, which gives the checks for unseen text their meaning.
  alice.type("after the commands\r");
  for (TelnetScreen* other : {&bob, &carol}) {
    ASSERT_TRUE(other->wait_for("alice: after the commands")) << other->screen_text();
    for (const char* unseen : {"Commands:", "/msg NAME", "/bogus", "unknown command"}) {
      EXPECT_FALSE(other->contains(unseen)) << unseen << "\n" << other->screen_text();
    }
  }

  // A private line: to bob alone, in red.
  alice.type("/msg bob ~1hi\r");
  ASSERT_TRUE(bob.wait_for("(private) alice: hi")) << bob.screen_text();
  const auto [row, col] = bob.find("(private) alice: hi");
  // "(private) alice: " is 17 characters long, so this cell is the h of "hi". The color starts
  // with the message, and the label before it keeps the default, shown as -1.
  EXPECT_EQ(bob.cell(row, col + 17).fg, 1) << bob.screen_text();
  EXPECT_EQ(bob.cell(row, col).fg, -1) << bob.screen_text();
  ASSERT_TRUE(alice.wait_for("(private to bob) alice: hi")) << alice.screen_text();
  // The marker for carol, who must have received neither form of the private line by the time this
  // one arrives.
  alice.type("after the private line\r");
  ASSERT_TRUE(carol.wait_for("alice: after the private line")) << carol.screen_text();
  EXPECT_FALSE(carol.contains("(private")) << carol.screen_text();
  EXPECT_FALSE(carol.contains("alice: hi")) << carol.screen_text();

  // Rooms: after /join games, main's lines no longer reach bob.
  bob.type("/join games\r");
  ASSERT_TRUE(bob.wait_for("You are in games now; nobody else is here yet.")) << bob.screen_text();
  ASSERT_TRUE(alice.wait_for("bob has gone to games.")) << alice.screen_text();
  alice.type("only for main\r");
  ASSERT_TRUE(carol.wait_for("alice: only for main")) << carol.screen_text();
  // Does two jobs: it shows that a private line crosses rooms, and as a later line on bob's screen
  // it proves that "only for main" was not merely late.
  alice.type("/msg bob after main's line\r");
  ASSERT_TRUE(bob.wait_for("(private) alice: after main's line")) << bob.screen_text();
  EXPECT_FALSE(bob.contains("only for main")) << bob.screen_text();

  // Thirty lines pasted into main at once; dave, joining, is shown the last 20.
  std::string paste;
  for (int n = 1; n <= 30; ++n)
    paste += "line " + std::string(n < 10 ? "0" : "") + std::to_string(n) + "\r";
  alice.type(paste);
  ASSERT_TRUE(carol.wait_for("alice: line 30")) << carol.screen_text();
  TelnetScreen dave(board.port(), true, "xterm-256color");
  log_on(dave, "dave", "dave password");
  ASSERT_TRUE(dave.wait_for("-- End of the last lines --")) << dave.screen_text();
  const int start = dave.find("-- The last lines in main --").first;
  const int first = dave.find("alice: line 11").first;
  const int last = dave.find("alice: line 30").first;
  const int end = dave.find("-- End of the last lines --").first;
  EXPECT_TRUE(start >= 0 && first == start + 1 && last == first + 19 && end == last + 1)
      << dave.screen_text();
  EXPECT_FALSE(dave.contains("line 10")) << dave.screen_text();
  EXPECT_FALSE(dave.contains("(private)")) << dave.screen_text();
  EXPECT_FALSE(bob.contains("line 30")) << bob.screen_text();

  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

}  // namespace
