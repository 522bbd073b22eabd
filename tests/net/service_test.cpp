// Every telnet caller of one board, without sockets: logon, the
// teleconference, hang-ups, limits and shutdown. Time is handed in, never
// waited for; password checks are answered by the test, on its own thread.
#include "board/net/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/accounts/throttle.h"
#include "board/net/status.h"
#include "board/net/telnet.h"
#include "support/fixture.h"
#include "support/process.h"
#include "support/shared_board.h"

namespace {

using Clock = board::Service::Clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

using qtest::SharedBoard;

// Registered during static initialisation, before the tests run; googletest owns the environment,
// sets it up before the first test and tears it down after the last. The pointer just gives the
// registration somewhere to happen. One board and one set of accounts thus serve all the tests, so
// a test that changes either for longer than its own service lives has to put it back, as the dave
// and BoardTexts tests do.
const auto* const shared_board = ::testing::AddGlobalTestEnvironment(new SharedBoard);

// Drives one board::Service by hand. Bytes go in through type(), a logon's password check comes
// out through the callback into checks, answer_checks() runs it and gives the result back through
// checked(), and take() drains what the caller would have been sent. Nothing happens by itself: a
// timeout fires when a test moves now and calls tick(now). The fixture shares its name with the
// class it tests, hence the board:: in front of the latter.
class Service : public ::testing::Test {
 protected:
  // A test that needs other limits calls start() again, which throws this service away.
  // Connections made before that call are gone with it, so start() has to come before the first
  // connect() or log_on().
  void SetUp() override { start({}); }

  // The test's telnet callers negotiate nothing: unless a test waits for
  // them, the terminal menu comes without the wait for their answers.
  void start(board::ServeLimits limits, bool wait_for_terminal = false) {
    // The limits are a copy, so this changes nothing for the caller. It also overwrites a
    // detect_timeout the test set itself: a test of that wait must pass true as the second
    // argument, as the one with 5 s for the logon and 10 s for detection does.
    if (!wait_for_terminal) limits.detect_timeout = {};
    // Destroys the old service before the new one is built. Assignment alone would construct the
    // new one first, and for that moment two services would work on the one shared board.
    service.reset();
    service = std::make_unique<board::Service>(
        SharedBoard::board(), SharedBoard::accounts(), limits,
        [this](std::string_view what, std::initializer_list<board::LogField> fields) {
          events.push_back(board::Log::text(what, fields));
        },
        [this](board::PasswordCheck check) { checks.push_back(std::move(check)); }, throttle.get());
  }

  // The service with a logon throttle of its own, on the test's clock: its
  // failures kept in a database apart from the accounts.
  void start_throttled(board::ServeLimits limits) {
    // mkdtemp writes the folder's real name over the X characters in place, so the member itself
    // holds the path afterwards. TearDown removes the folder by that member, and takes an empty
    // one to mean that no throttle was started.
    throttle_dir = (std::filesystem::temp_directory_path() / "qovran-throttle-XXXXXX").string();
    if (mkdtemp(throttle_dir.data()) == nullptr) std::abort();
    auto store = board::AccountStore::open(throttle_dir + "/accounts");
    ASSERT_TRUE(store) << store.error().message();
    // The throttle has a clock type of its own, so the fixture's now is converted and moved on by
    // 438,000 hours (50 years of 365 days). Because the lambda reads now at each call, a single
    // now += 1s moves the service and its throttle together.
    auto opened = board::LogonThrottle::open(*store, {}, [this] {
      return board::LogonThrottle::Clock::time_point(
          std::chrono::duration_cast<board::LogonThrottle::Clock::duration>(
              now.time_since_epoch() + std::chrono::hours(24 * 365 * 50)));
    });
    ASSERT_TRUE(opened) << opened.error().message();
    // The throttle must be in place before start(), which hands throttle.get() to the new service.
    // In tests that don't come through here that pointer is null and the service runs without a
    // throttle.
    throttle = std::make_unique<board::LogonThrottle>(std::move(opened).value());
    start(limits);
  }

  // The order matters: the service holds a bare pointer to the throttle, and the throttle's
  // database lies in throttle_dir. So the service goes first, then the throttle, then the folders.
  // Left to the destructor, the members would go in reverse order of declaration, the throttle
  // before the service that points to it.
  void TearDown() override {
    service.reset();
    throttle.reset();
    if (!throttle_dir.empty()) std::filesystem::remove_all(throttle_dir);
    for (const std::string& dir : temp_dirs) std::filesystem::remove_all(dir);
  }

  // Answers the checks handed over, and those handed over meanwhile, in turn.
  void answer_checks() {
    while (!checks.empty()) {
      // Moved out and popped before it is answered, because checked() can hand over another check
      // while it runs: a logon typed ahead of a failed one is read then and lands in this same
      // deque.
      board::PasswordCheck check = std::move(checks.front());
      checks.pop_front();
      service->checked(board::run_check(check), now);
    }
  }

  // A telnet connection from peer, as the telnet way in opens it.
  std::optional<int> open(const std::string& peer, std::string& refusal,
                          board::Link* link = nullptr) {
    // What is left out of the braces keeps its default. Tests of a way in that authenticates its
    // callers itself don't use this helper: they call service->open with no protocol and true as
    // the fourth value.
    return service->open({peer, std::make_unique<board::TelnetProtocol>(), link}, now, refusal);
  }

  int connect(const std::string& peer = "127.0.0.1:4000", board::Link* link = nullptr) {
    std::string refusal;
    const auto id = open(peer, refusal, link);
    EXPECT_TRUE(id) << refusal;
    // A refusal has been recorded as a failure by now; -1 lets the helper return an int and the
    // test run on.
    return id.value_or(-1);
  }

  // Bytes from the caller; the checks they start are answered at once
  // unless the test holds them.
  void type(int id, std::string_view bytes) {
    // The bytes go in as one piece, as if read from the socket at once, so a single call may carry
    // a name, a password and further lines. With hold_checks set, the test decides when the check
    // is answered and can act in between.
    service->receive(id, bytes, now);
    if (!hold_checks) answer_checks();
  }

  // What the caller was sent since the last look.
  std::string take(int id) {
    // Copied first, then reported as sent in full, so the next take() starts from nothing. Taking
    // also matters to the ending of a line: a caller who was told goodbye counts as finished once
    // the goodbye has gone out, so tests take() before they expect finished().
    std::string out = service->pending(id);
    service->sent(id, out.size());
    return out;
  }

  // A caller through logon into the teleconference; choice answers the
  // terminal question of an account that asks.
  int log_on(const std::string& name, const std::string& choice = "1",
             board::Link* link = nullptr) {
    // The shared accounts follow one rule: the password is the name, a space and the word
    // password.
    return log_on_with(name, name + " password", choice, link);
  }
  // Types name and password at once and then follows whatever the account needs: one with a stored
  // terminal is welcomed straight away, one without gets the menu, which is answered with choice.
  // An empty choice is Enter alone and takes the menu's default, 2.
  int log_on_with(const std::string& name, const std::string& password,
                  const std::string& choice = "1", board::Link* link = nullptr) {
    const int id = connect("127.0.0.1:4000", link);
    type(id, name + "\r\n" + password + "\r\n");
    std::string seen = take(id);
    if (seen.find("Welcome") == std::string::npos && seen.find("Choice") == std::string::npos) {
      // Reached when start() was told to wait for the terminal. The test's clock is then 2 s
      // further on after the logon, which a test that counts seconds from before it has to allow
      // for.
      now += 2s;  // the client told nothing: the menu comes after the wait
      service->tick(now);
      seen += take(id);
    }
    if (seen.find("Choice [2]: ") != std::string::npos) {
      type(id, choice + "\r\n");
      seen += take(id);
    }
    // An expectation and not an assertion, since googletest's fatal assertions work only in
    // functions that return void. After a failed logon the id is still returned and the test goes
    // on.
    EXPECT_NE(seen.find("Welcome, " + name + "."), std::string::npos) << seen;
    logon_seen = seen;
    return id;
  }

  // A caller who signs up with name and password, through to the
  // teleconference (the new account asks its terminal: the first choice).
  int sign_up(const std::string& name, const std::string& password,
              const std::string& peer = "127.0.0.1:4000") {
    // All four answers are typed in one piece: the word new at the name prompt, the name, and the
    // password twice. The service reads them off prompt by prompt. It needs a service started with
    // sign_up on, as otherwise new is taken for an account's name.
    const int id = connect(peer);
    type(id, "new\r\n" + name + "\r\n" + password + "\r\n" + password + "\r\n");
    std::string seen = take(id);
    if (seen.find("Choice") != std::string::npos) {
      type(id, "1\r\n");
      seen += take(id);
    }
    EXPECT_NE(seen.find("Your account " + name + " is made."), std::string::npos) << seen;
    EXPECT_NE(seen.find("Welcome, " + name + "."), std::string::npos) << seen;
    return id;
  }

  // A folder of the test's own, removed at the end.
  std::string temp_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / "qovran-service-XXXXXX").string();
    // Without the folder, a test would go on to make files under a path that does not exist, so
    // the whole run stops here.
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    temp_dirs.push_back(dir);
    return dir;
  }

  // Reads the shared board and not the service, so it tells who is really in the teleconference: a
  // caller still at the password or the terminal menu is not among them. Tests compare the list in
  // the order the board gives it.
  std::vector<std::string> on_line() const {
    std::vector<std::string> names;
    for (const int16_t user : SharedBoard::board().callers()) {
      names.push_back(SharedBoard::board().name_of(user));
    }
    return names;
  }

  // The only time the service sees in nearly all of these tests. It starts from a fixed point, so
  // no test depends on how fast the machine is.
  Clock::time_point now = Clock::time_point() + 1h;
  std::unique_ptr<board::Service> service;
  std::vector<std::string> events;
  // Filled by the service's callback, emptied by answer_checks() or by a test that takes a check
  // out itself to answer it late, wrongly or not at all.
  std::deque<board::PasswordCheck> checks;
  // When true, type() leaves new checks in the deque. It must be set before the password is typed,
  // and set back if the test then uses log_on(), which counts on the answer.
  bool hold_checks = false;
  std::string throttle_dir;
  std::vector<std::string> temp_dirs;
  std::string logon_seen;  // what the last log_on was sent
  // Null unless start_throttled() made one. The service gets the bare pointer, so this must
  // outlive it.
  std::unique_ptr<board::LogonThrottle> throttle;
};

// An offer is three bytes: 255 (IAC), a verb (251 for WILL, 253 for DO) and the option's number.
// The five offers, 15 bytes, go out before the first visible character. WILL ECHO puts the echo in
// the server's hands, which is what lets it leave a password unechoed.
TEST_F(Service, GreetsWithTheModulesNameAndAsksForTheName) {
  const int id = connect();
  // WILL ECHO, WILL SGA, DO TERMINAL-TYPE, DO NEW-ENVIRON, DO NAWS.
  EXPECT_EQ(take(id),
            "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfd\x27\xff\xfd\x1f\r\nQOVRAN "
            "Test\r\n\r\nName: ");
}

TEST_F(Service, TwoCallersMeetAndAColoredLineReachesBothRendered) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  EXPECT_EQ(take(alice), "bob has joined the teleconference.\r\n");
  EXPECT_EQ(on_line(), (std::vector<std::string>{"alice", "bob"}));

  // ~1 turns into bold red and ~C219 into character 219, 0xDB, the full block in CP437. Alice
  // chose CP437 and gets that byte; bob's UTF-8 terminal gets U+2588. Alice's copy follows her own
  // echo: carriage return, NUL, then ESC [ K to clear the row. Her expected text needs the s
  // suffix, as a plain literal would end at the NUL.
  type(alice, "~1Hello ~C219\r\n");
  // The echo, written over by the line as the teleconference shows it.
  EXPECT_EQ(take(alice), "~1Hello ~C219\r\0\x1b[Kalice: \x1b[1;31mHello \xdb\x1b[0m\r\n"s);
  EXPECT_EQ(take(bob), "alice: \x1b[1;31mHello \u2588\x1b[0m\r\n");  // bob's terminal is UTF-8
}

TEST_F(Service, TheModulesAnswerGoesToTheCallerAlone) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  // The module answers this input itself, so it is not a line of the room: alice gets her echo and
  // the answer below it, and bob gets nothing.
  type(alice, "~?\r\n");
  EXPECT_EQ(take(alice), "~?\r\nhelp 267\r\n");
  EXPECT_EQ(take(bob), "");
}

// One row is one caller's terminal and the exact bytes it must receive for the same typed line.
// For bob and carol choice is not used, because their accounts already hold a terminal.
struct TerminalCase {
  const char* name;
  const char* account;
  const char* choice;  // at logon, for an account that asks
  const char* shown;   // alice's "~1Hi ~C219" on this caller's screen
};
// googletest finds this by argument-dependent lookup and prints the row's name with a failure;
// without it the row would be shown as raw bytes. The other tables in these tests have one for the
// same reason.
void PrintTo(const TerminalCase& row, std::ostream* out) { *out << row.name; }

class Terminal : public Service, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(Terminal, ShowsTheLineAsTheTerminalTakesIt) {
  const int alice = log_on("alice");
  const int other = log_on(GetParam().account, GetParam().choice);
  take(alice);
  type(alice, "~1Hi ~C219\r\n");
  // Charset and color vary apart from each other. Choice 3 gives "alice: Hi \xdb" with neither the
  // color nor the reset before the line end, while choice 1 has the same 0xDB between both escape
  // sequences.
  EXPECT_EQ(take(other), GetParam().shown);
}

// The last argument makes each test's name from the row's, so names must be unique within the
// table and hold letters, digits or underscores only. The empty choice for erin is Enter alone,
// which must act as choice 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Terminal,
    ::testing::Values(
        TerminalCase{"Utf8ByDefault", "erin", "", "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n"},
        TerminalCase{"Cp437Chosen", "erin", "1", "alice: \x1b[1;31mHi \xdb\x1b[0m\r\n"},
        TerminalCase{"Utf8Chosen", "erin", "2", "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n"},
        TerminalCase{"Cp437NoAnsiChosen", "erin", "3", "alice: Hi \xdb\r\n"},
        TerminalCase{"Utf8NoAnsiChosen", "erin", "4", "alice: Hi \u2588\r\n"},
        TerminalCase{"Utf8InTheAccount", "bob", "", "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n"},
        TerminalCase{"NoAnsiInTheAccount", "carol", "", "alice: Hi \xdb\r\n"}),
    [](const ::testing::TestParamInfo<TerminalCase>& p) { return std::string(p.param.name); });

TEST_F(Service, AnUnknownTerminalChoiceIsAskedAgain) {
  const int erin = connect();
  type(erin, "erin\r\nerin password\r\n");
  take(erin);
  // A wrong choice repeats the prompt with a hint and does not end the logon: the password,
  // already accepted, is not asked for again.
  type(erin, "9\r\n");
  EXPECT_EQ(take(erin), "9\r\nPlease type 1, 2, 3 or 4.\r\nChoice [2]: ");
  type(erin, "2\r\n");
  EXPECT_NE(take(erin).find("Welcome, erin."), std::string::npos);
}

// The two failures must be told alike to the byte, or the answer would show a stranger which names
// have accounts. The log may tell more: it holds the name that was tried and where from.
TEST_F(Service, AWrongNameAndAWrongPasswordGetTheSameAnswer) {
  const int first = connect();
  take(first);
  type(first, "alice\r\n");
  EXPECT_EQ(take(first), "alice\r\nPassword: ");
  type(first, "not alices password\r\n");
  const std::string wrong_password = take(first);

  const int second = connect();
  type(second, "nobody\r\n");
  take(second);
  type(second, "alice password\r\n");
  const std::string wrong_name = take(second);

  EXPECT_EQ(wrong_password, "\r\nLogon failed.\r\n\r\nName: ");  // the password is not echoed
  EXPECT_EQ(wrong_name, wrong_password);
  // The log names the name tried and the address, never the password.
  for (const std::string& event : events)
    EXPECT_EQ(event.find("password"), std::string::npos) << event;
  EXPECT_NE(std::find(events.begin(), events.end(), "logon failed name=nobody peer=127.0.0.1:4000"),
            events.end());
  EXPECT_TRUE(on_line().empty());
}

TEST_F(Service, RepeatedFailuresCutTheLine) {
  start({.max_failures = 2});
  const int id = connect();
  type(id, "alice\r\nwrong one\r\n");
  EXPECT_FALSE(service->finished(id));
  // The second failure reaches the limit of 2. The right name and password that follow in the same
  // piece must be thrown away; if they were read, alice would be on line after her goodbye.
  type(id, "alice\r\nwrong two\r\nalice\r\nalice password\r\n");
  const std::string seen = take(id);
  // What came after is neither read nor echoed.
  EXPECT_TRUE(seen.ends_with("Logon failed.\r\nToo many failed logons. Goodbye.\r\n")) << seen;
  EXPECT_TRUE(service->finished(id));
  EXPECT_TRUE(on_line().empty());
}

TEST_F(Service, TheSameAccountCannotBeOnLineTwice) {
  log_on("alice");
  const int again = connect();
  // Names are matched without regard to case, so ALICE is the alice who is on line. The password
  // is right: the caller is refused for being there already and gets a new name prompt, not a cut
  // line.
  type(again, "ALICE\r\nalice password\r\n");
  const std::string seen = take(again);
  EXPECT_TRUE(seen.ends_with("That account is on line already.\r\n\r\nName: ")) << seen;
  EXPECT_EQ(on_line(), std::vector<std::string>{"alice"});
}

// The account is taken from the moment its password is accepted, not from the moment its caller
// enters the room. Were it claimed only after the menu, two connections could both pass the
// password and then both come on line.
TEST_F(Service, TheSameAccountCannotLogOnTwiceWhileTheFirstChoosesATerminal) {
  const int first = connect();
  type(first, "alice\r\nalice password\r\n");
  ASSERT_NE(take(first).find("Choice [2]: "), std::string::npos);
  const int again = connect();
  type(again, "alice\r\nalice password\r\n");
  const std::string seen = take(again);
  EXPECT_TRUE(seen.ends_with("That account is on line already.\r\n\r\nName: ")) << seen;
  type(first, "1\r\n");
  EXPECT_NE(take(first).find("Welcome, alice."), std::string::npos);
  EXPECT_EQ(on_line(), std::vector<std::string>{"alice"});
}

TEST_F(Service, ACallerWhoHangsUpMidLineIsLostAloneAndTheOthersAreTold) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int carol = log_on("carol");
  take(alice);
  // Bob's unfinished line is 8 characters long. For each line that arrives the service goes back
  // to the margin, blanks 8 columns with spaces, goes back again, writes the news and then repeats
  // "still he" below it. He sees that twice, for alice's line and for her leaving.
  type(bob, "still he");  // bob's own half line stays his
  take(bob);
  type(alice, "first\r\n~1half a li");
  service->hang_up(alice);
  EXPECT_EQ(take(bob),
            "\r\0        \r\0alice: first\x1b[0m\r\nstill he"
            "\r\0        \r\0alice has left the teleconference.\r\nstill he"s);
  EXPECT_EQ(take(carol), "alice: first\r\nalice has left the teleconference.\r\n");
  EXPECT_EQ(on_line(), (std::vector<std::string>{"bob", "carol"}));
  // Completes the half line to "still here", which shows that the redraws touched bob's screen
  // alone and not what the service holds of his line.
  type(bob, "re\r\n");
  EXPECT_EQ(take(carol), "bob: still here\r\n");
}

// One caller is cut off in the middle of a password, the other after a right password at the
// terminal menu. Neither had joined the room, so bob must hear of no leaving.
TEST_F(Service, ACallerWhoHangsUpDuringLogonIsNoNewsToAnyone) {
  const int bob = log_on("bob");
  const int at_password = connect();
  type(at_password, "alice\r\nalice pass");
  const int at_terminal = connect();
  type(at_terminal, "erin\r\nerin password\r\n");
  service->hang_up(at_password);
  service->hang_up(at_terminal);
  EXPECT_EQ(take(bob), "");
  EXPECT_EQ(on_line(), std::vector<std::string>{"bob"});
}

TEST_F(Service, CtrlDOnAnEmptyLineLogsOff) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  type(alice, "\x04");
  EXPECT_EQ(take(alice), "Goodbye.\r\n");
  // Finished because take() let the goodbye out. Until then the connection stays open for it.
  EXPECT_TRUE(service->finished(alice));
  EXPECT_EQ(take(bob), "alice has left the teleconference.\r\n");
}

// The refusal happens at open(): no connection is made, and the text goes back through refusal for
// the way in to send. A hang-up frees the place at once, without a tick in between.
TEST_F(Service, AFullBoardTurnsTheNextCallerAway) {
  start({.max_callers = 2});
  const int first = log_on("alice");
  log_on("bob");
  std::string refusal;
  EXPECT_FALSE(open("127.0.0.1:4001", refusal));
  EXPECT_EQ(refusal, "The board is full: 2 callers are on line. Please call again later.\r\n");
  service->hang_up(first);
  EXPECT_TRUE(open("127.0.0.1:4002", refusal));
}

TEST_F(Service, AnIdleCallerIsLoggedOff) {
  start({.idle_timeout = 60s});
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  // At 59 s bob types a single key, which is enough to restart his idle time. At 61 s alice is
  // past the 60 s while bob stands at 2 s. The news then reaches him with his one-column line
  // blanked and drawn again.
  now += 59s;
  type(bob, "x");
  take(bob);
  service->tick(now);
  EXPECT_EQ(take(alice), "");
  now += 2s;
  service->tick(now);
  EXPECT_EQ(take(alice), "\r\nIdle too long. Goodbye.\r\n");
  EXPECT_TRUE(service->finished(alice));
  EXPECT_FALSE(service->finished(bob));
  EXPECT_EQ(take(bob), "\r\0 \r\0alice has left the teleconference (idle too long).\r\nx"s);
}

// Giving a name does not stretch the logon: 31 s after connecting the 30 s are over, although the
// caller is already at the password prompt.
TEST_F(Service, ALogonTakesBoundedTime) {
  start({.logon_timeout = 30s});
  const int id = connect();
  type(id, "alice\r\n");
  take(id);
  now += 31s;
  service->tick(now);
  EXPECT_EQ(take(id), "\r\nLogon time is up. Goodbye.\r\n");
  EXPECT_TRUE(service->finished(id));
}

TEST_F(Service, AGoodbyeThatCannotBeDeliveredIsCutShort) {
  const int alice = log_on("alice");
  type(alice, "\x04");
  EXPECT_FALSE(service->finished(alice));  // "Goodbye." still to go out
  // Nothing takes the goodbye here, as with a peer that has stopped reading. Once goodbye_time has
  // passed, the connection counts as finished with the bytes still waiting, so it can't stay open
  // for good.
  now += board::goodbye_time;
  service->tick(now);
  EXPECT_TRUE(service->finished(alice));
}

TEST_F(Service, ACallerWhoDoesNotReadIsDroppedAndTheOthersGoOn) {
  start({.max_buffered = 4096});
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int carol = log_on("carol");
  take(alice);
  take(carol);
  std::string alice_saw, carol_saw;
  // A line is about 60 bytes on bob's terminal, so some 70 of the 100 lines pass the 4096 bytes he
  // may leave unread. Alice and carol are emptied every round and stay well below. What waited for
  // bob is thrown away, which makes him finished without a goodbye.
  for (int i = 0; i < 100; ++i) {
    type(alice, "line " + std::to_string(i) + " " + std::string(40, 'x') + "\r\n");
    alice_saw += take(alice);
    carol_saw += take(carol);
  }
  EXPECT_TRUE(service->finished(bob));
  EXPECT_EQ(service->pending(bob), "");
  EXPECT_EQ(on_line(), (std::vector<std::string>{"alice", "carol"}));
  EXPECT_NE(carol_saw.find("bob has left the teleconference (cut off: not reading).\r\n"),
            std::string::npos);
  EXPECT_NE(carol_saw.find("alice: line 99 "), std::string::npos);
  EXPECT_NE(alice_saw.find("bob has left the teleconference (cut off: not reading).\r\n"),
            std::string::npos);
}

TEST_F(Service, TypingWithoutReadingCannotGrowTheServer) {
  // 254 keys are echoed and the other 4,746 each answered with a bell, so 5,000 bytes wait for a
  // caller who reads none. The cap counts the echo too, not just what others say, and so a caller
  // can pass it alone.
  start({.max_buffered = 4096});
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(bob);
  // The line is full after 254 characters; each key more rings the bell.
  type(alice, std::string(5000, 'z'));
  EXPECT_TRUE(service->finished(alice));
  EXPECT_EQ(take(bob), "alice has left the teleconference (cut off: not reading).\r\n");
}

TEST_F(Service, ALineIsBoundedByTheLimit) {
  start({.max_line = 10});
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  take(bob);
  // Twelve characters against a limit of ten: the last two are dropped and answered with a bell
  // each. The line itself goes through with the ten that fit, for the typist as for bob.
  type(alice, "0123456789AB\r\n");
  EXPECT_EQ(take(alice), "0123456789\a\a\r\0\x1b[Kalice: 0123456789\x1b[0m\r\n"s);
  EXPECT_EQ(take(bob), "alice: 0123456789\x1b[0m\r\n");
}

TEST_F(Service, ABrokenProtocolDropsTheCaller) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(bob);
  // A telnet subnegotiation (255 250 ... 255 240) for option 0x56, which is not among the five the
  // greeting offered. The caller is finished at once with no goodbye to wait for.
  type(alice, "\xff\xfa\x56\xff\xf0");
  EXPECT_TRUE(service->finished(alice));
  EXPECT_EQ(take(bob), "alice has left the teleconference (cut off: broken telnet protocol).\r\n");
}

TEST_F(Service, ShutdownSaysGoodbyeToEveryCallerAndLogsThemOff) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int logging_on = connect();
  type(logging_on, "carol\r\n");
  take(alice);
  take(bob);
  take(logging_on);
  // Shutdown covers callers at any stage: two in the room and one at the password prompt get the
  // same text. Neither of the two is told of the other's leaving, so the goodbye is the whole of
  // what they receive.
  service->shutdown(now);
  const std::string goodbye = "\r\nThe board is shutting down. Goodbye.\r\n";
  EXPECT_EQ(take(alice), goodbye);
  EXPECT_EQ(take(bob), goodbye);
  EXPECT_EQ(take(logging_on), goodbye);
  EXPECT_TRUE(on_line().empty());
  for (const int id : service->connections()) EXPECT_TRUE(service->finished(id)) << id;
}

// --- logging on under a flood ---

TEST_F(Service, CallersLoggingOnHaveACapOfTheirOwn) {
  // Two places for those still logging on, apart from the 64 for all callers. Alice is past that
  // stage, so bob's connection and the silent one fill both and the next is refused. Bob's account
  // has its terminal stored, so his password alone puts him on line and opens a place.
  start({.max_callers = 64, .max_logging_on = 2});
  const int alice = log_on("alice");  // on line: not counted
  const int first = connect("127.0.0.2:5000");
  connect("127.0.0.3:5000");
  std::string refusal;
  EXPECT_FALSE(open("127.0.0.4:5000", refusal));
  EXPECT_EQ(refusal, "Too many callers are logging on at once. Please call again in a minute.\r\n");
  type(first, "bob\r\nbob password\r\n");  // on line now, which frees a place
  EXPECT_NE(take(first).find("Welcome, bob."), std::string::npos);
  EXPECT_TRUE(open("127.0.0.4:5000", refusal));
  EXPECT_FALSE(service->finished(alice));
}

TEST_F(Service, OneAddressLogsOnAFewAtATimeAndOthersAreNotHeldUp) {
  // Four unfinished logons are the default share of one address, so the fifth is refused. The
  // count ignores the port, and an IPv4 address written in its IPv6 form is the same address.
  for (int port = 5000; port < 5004; ++port) connect("127.0.0.2:" + std::to_string(port));
  std::string refusal;
  EXPECT_FALSE(open("127.0.0.2:5004", refusal));
  EXPECT_EQ(refusal,
            "Too many connections from your address are logging on. Please finish one first.\r\n");
  EXPECT_FALSE(open("[::ffff:127.0.0.2]:5004", refusal)) << "the same address in IPv6 form";
  // Four IPv6 addresses that differ in their last group but agree in the first 64 bits. They count
  // as one source, so a fifth from the same /64 is refused, while one from the next /64 is let in.
  for (int port = 5000; port < 5004; ++port) {
    connect("[2001:db8:1:2::" + std::to_string(port) + "]:" + std::to_string(port));
  }
  EXPECT_FALSE(open("[2001:db8:1:2:ffff::1]:5004", refusal)) << "one machine's /64";
  EXPECT_TRUE(open("[2001:db8:1:3::1]:5004", refusal)) << "another /64";
  // Another address is let in; this machine's own counts as any other does
  // (a local proxy is named to the way in, which then counts its callers).
  const int other = connect("127.0.0.3:5000");
  for (int i = 0; i < 4; ++i) connect("127.0.0.1:" + std::to_string(6000 + i));
  EXPECT_FALSE(open("127.0.0.1:6004", refusal));
  type(other, "alice\r\nalice password\r\n1\r\n");
  EXPECT_NE(take(other).find("Welcome, alice."), std::string::npos);
}

// Sixteen addresses holding every place, reconnecting as each is freed:
// another address is let in at once, in the place of the oldest connection of
// an address that holds the most.
TEST_F(Service, AddressesHoldingEveryPlaceGiveWayToAnother) {
  // Sixteen addresses with four connections each make 64, so both the board's places for logons
  // and each address's share are full to the last one.
  start({.max_logging_on = 64, .max_per_address = 4, .early_start = 64});
  std::vector<int> flood;
  for (int a = 0; a < 16; ++a) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(connect("127.0.1." + std::to_string(a) + ":" + std::to_string(5000 + i)));
    }
  }
  for (const int id : flood) take(id);
  std::string refusal;
  EXPECT_FALSE(open("127.0.1.3:6000", refusal)) << "an address of the flood holds its share";
  // Alice's address holds nothing while the sixteen hold four each. With all of them level, the
  // oldest connection of all gives way, and that is flood.front(), from 127.0.1.0.
  const int alice = connect("127.0.0.2:4000");
  EXPECT_EQ(take(flood.front()),
            "\r\nToo many connections from your address are logging on. Goodbye.\r\n");
  EXPECT_TRUE(service->finished(flood.front()));
  EXPECT_EQ(take(flood[1]), "") << "one gives way, no more";
  // Drops the finished connection, as a server does once the socket is closed. That address now
  // holds three, yet a new fourth from it must not push out somebody else's, or the flood would
  // simply take turns.
  service->forget(flood.front());
  // The address that gave way may not take the place back from the others.
  EXPECT_FALSE(open("127.0.1.0:6000", refusal));
  EXPECT_EQ(refusal, "Too many callers are logging on at once. Please call again in a minute.\r\n");
  type(alice, "alice\r\nalice password\r\n1\r\n");
  EXPECT_NE(take(alice).find("Welcome, alice."), std::string::npos);
}

// Over SSH the first password must come as soon as a name must be typed:
// a connection that never authenticates does not hold its place longer.
TEST_F(Service, AnSshConnectionThatSendsNoPasswordIsCutAtTheNameTimeout) {
  // The two limits are far apart, so 11 s tells them apart. The silent connection has passed the
  // 10 s it had to send a first password; the other sent one, still being checked as hold_checks
  // is set, and now runs against the 120 s.
  start({.logon_timeout = 120s, .name_timeout = 10s});
  std::string refusal;
  const auto silent =
      service->open({"127.0.0.2:4000", nullptr, nullptr, true, "ssh"}, now, refusal);
  ASSERT_TRUE(silent) << refusal;
  const auto trying =
      service->open({"127.0.0.3:4000", nullptr, nullptr, true, "ssh"}, now, refusal);
  ASSERT_TRUE(trying) << refusal;
  hold_checks = true;
  service->authenticate(*trying, "alice", "not the password", std::nullopt, [](bool) {});
  now += 11s;
  service->tick(now);
  EXPECT_EQ(take(*silent), "\r\nLogon time is up. Goodbye.\r\n");
  EXPECT_EQ(take(*trying), "") << "it sent a password in time: the logon's own timeout runs";
}

TEST_F(Service, TheNamePromptHasAShortTimeoutOfItsOwn) {
  start({.logon_timeout = 120s, .name_timeout = 10s});
  const int silent = connect();
  const int named = connect();
  take(silent);
  // The named caller answers at 5 s. At 11 s both connections are older than name_timeout, but
  // just the one still at the name prompt is cut.
  now += 5s;
  type(named, "alice\r\n");
  take(named);
  now += 6s;
  service->tick(now);
  EXPECT_EQ(take(silent), "\r\nLogon time is up. Goodbye.\r\n");
  EXPECT_EQ(take(named), "");  // past the name: the logon's own timeout runs
  EXPECT_FALSE(service->finished(named));
}

TEST_F(Service, RepeatedRefusalsAreToldOnceAndThenCounted) {
  // The one caller who holds the single place must not time out while the test moves through
  // several report windows, hence the 600 s for both timeouts.
  start({.max_callers = 64, .max_logging_on = 1, .logon_timeout = 600s, .name_timeout = 600s});
  connect();
  std::string refusal;
  for (int i = 0; i < 1500; ++i) EXPECT_FALSE(open("127.0.0.2:" + std::to_string(i), refusal));
  const auto refused = [&] {
    std::vector<std::string> told;
    for (const std::string& e : events) {
      if (e.starts_with("refused")) told.push_back(e);
    }
    return told;
  };
  EXPECT_EQ(refused(),
            std::vector<std::string>{"refused peer=127.0.0.2:0 reason=\"too many logging on\""});
  // The first refusal was logged in full, the other 1,499 counted. The count is written when the
  // window closes. A window without refusals logs nothing, and after it the next refusal is told
  // in full again.
  now += board::report_window;
  service->tick(now);
  EXPECT_EQ(refused().back(), "refused 1,499 connections in the last 10 s: too many logging on");
  now += board::report_window;
  service->tick(now);  // a quiet window: nothing to tell
  EXPECT_EQ(refused().size(), 2u);
  now += board::report_window;
  service->tick(now);
  EXPECT_FALSE(open("127.0.0.2:9", refusal));
  EXPECT_EQ(refused().back(), "refused peer=127.0.0.2:9 reason=\"too many logging on\"");
}

// Whatever the timer's lateness, the lines told add up to every refusal:
// each one alone, or in a window's count.
TEST_F(Service, RefusalSummariesAddUpToTheRefusals) {
  // No exact split between single lines and counts is expected, only their sum. The eight bursts
  // hold 100, 137, 174 and so on up to 359 refusals, 1,836 together.
  start({.max_callers = 64, .max_logging_on = 1, .logon_timeout = 600s, .name_timeout = 600s});
  connect();
  std::string refusal;
  size_t refusals = 0;
  int port = 0;
  // Bursts a window apart or less, the timer sometimes late, sometimes not.
  const std::chrono::seconds gaps[] = {3s, 12s, 9s, 25s, 1s, 10s, 11s, 4s};
  for (size_t burst = 0; burst < std::size(gaps); ++burst) {
    for (size_t i = 0; i < 100 + burst * 37; ++i, ++refusals) {
      EXPECT_FALSE(open("127.0.0.2:" + std::to_string(port++), refusal));
    }
    now += gaps[burst];
    // No tick after bursts 1, 4 and 7, as when the timer comes late. The refusals of those windows
    // have to turn up in a later line.
    if (burst % 3 != 1) service->tick(now);
  }
  // Moves far enough that the last window has closed too, so its count is written before the sum
  // is made.
  now += 3 * board::report_window;
  service->tick(now);
  size_t told = 0;
  for (const std::string& e : events) {
    if (e.starts_with("refused peer=")) {
      ++told;
    } else if (e.starts_with("refused ")) {
      // A count line reads "refused 1,499 connections ...": the number starts after the 8
      // characters of "refused " and loses its comma before it is converted. A line with peer=
      // stands for one refusal.
      std::string digits;
      for (const char c : e.substr(8)) {
        if (c == ' ') break;
        if (c != ',') digits += c;
      }
      told += std::stoul(digits);
    }
  }
  EXPECT_EQ(told, refusals);
}

// A flood of connections that hang up at once is logged line by line up to
// a bound a window, then counted.
TEST_F(Service, ConnectionLinesAreSummedUpUnderAFlood) {
  for (int i = 0; i < 500; ++i) {
    // 250 addresses are used twice, and each connection hangs up before the next opens, so neither
    // the cap for an address nor the one for logons comes into play. What is tested is the log
    // alone.
    const int id = connect("127.0.2." + std::to_string(i % 250) + ":" + std::to_string(i));
    service->hang_up(id);
  }
  // The space at the end of "connection " matters: it keeps the summing line, which begins with
  // "connections", out of the count. The 500 openings and 500 hang-ups would make 1,000 lines, and
  // whatever was not told one by one has to appear in opened= and hung_up=.
  const auto holding = [&](std::string_view text) {
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& e) { return e.starts_with(text); });
  };
  EXPECT_EQ(holding("connection ") + holding("hung up "),
            static_cast<long>(board::connection_lines_per_window));
  now += board::report_window;
  service->tick(now);
  const long told_apart = holding("connection ") + holding("hung up ");
  ASSERT_EQ(holding("connections not logged one by one"), 1) << events.back();
  EXPECT_EQ(events.back(), "connections not logged one by one in the last 10 s opened=" +
                               std::to_string(500 - holding("connection ")) +
                               " hung_up=" + std::to_string(500 - holding("hung up ")));
  EXPECT_LT(told_apart, 100);
}

// --- failed logons, throttled ---

TEST_F(Service, EachFailedLogonWaitsLongerForTheNextPromptAndTypingAheadWaitsToo) {
  start_throttled({});
  const int id = connect("127.0.0.2:5000");
  take(id);
  // The failure holds the next prompt back for exactly 1 s: nothing at 999 ms, the prompt at
  // 1,000. The three letters typed after it are kept without an echo and taken as the start of the
  // next name.
  type(id, "alice\r\nnot the password\r\nnob");
  EXPECT_EQ(take(id), "alice\r\nPassword: \r\nLogon failed.\r\n");
  now += 999ms;
  service->tick(now);
  EXPECT_EQ(take(id), "");
  now += 1ms;
  service->tick(now);
  EXPECT_EQ(take(id), "\r\nName: nob");   // what was typed meanwhile, taken now
  type(id, "ody\r\nalice password\r\n");  // a wrong name waits as long as a wrong password
  EXPECT_EQ(take(id), "ody\r\nPassword: \r\nLogon failed.\r\n");
  // The second failure costs 2 s, so after one more second there is still no prompt. It was a
  // different name from the same address, which shows that changing the name does not start the
  // delays anew.
  now += 1s;
  service->tick(now);
  EXPECT_EQ(take(id), "");
  now += 1s;
  service->tick(now);
  EXPECT_EQ(take(id), "\r\nName: ");
}

TEST_F(Service, TheTenthFailureFromOneAddressGetsItRefusedWhileAnotherLogsOn) {
  // max_failures is raised to 100 so that the throttle and not the line's own limit ends this, and
  // the logon gets an hour because nine rounds of 20 s take 180 s. The 20 s let the next prompt
  // come after each failure.
  start_throttled({.logon_timeout = 3600s, .max_failures = 100});
  const int id = connect("127.0.0.2:5000");
  for (int i = 1; i < 10; ++i) {
    type(id, "alice\r\nguess " + std::to_string(i) + "\r\n");
    now += 20s;
    service->tick(now);
  }
  take(id);
  type(id, "alice\r\nguess 10\r\n");
  EXPECT_TRUE(take(id).ends_with("Logon failed.\r\nToo many failed logons. Goodbye.\r\n"));
  EXPECT_TRUE(service->finished(id));
  std::string refusal;
  EXPECT_FALSE(open("127.0.0.2:5001", refusal));
  EXPECT_EQ(refusal, "Too many failed logons from your address. Please call again later.\r\n");
  // Alice's account was the one being guessed at, and she can still log on from elsewhere: it is
  // the address that is shut out, not the account.
  const int other = connect("127.0.0.3:5000");
  type(other, "alice\r\nalice password\r\n1\r\n");
  EXPECT_NE(take(other).find("Welcome, alice."), std::string::npos);
  const auto told = std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("address 127.0.0.2 refused");
  });
  EXPECT_EQ(told, 1) << "told once, when it starts";
}

TEST_F(Service, AWayInIsAnsweredAFailedPasswordAfterTheSameDelay) {
  start_throttled({});
  std::string refusal;
  // No protocol and no link, and true for a way in that authenticates its callers: the service
  // sends no prompts and reports through the callback instead.
  const auto id = service->open({"127.0.0.2:7000", nullptr, nullptr, true}, now, refusal);
  ASSERT_TRUE(id);
  std::vector<bool> answers;
  service->authenticate(*id, "erin", "wrong", std::nullopt,
                        [&](bool ok) { answers.push_back(ok); });
  answer_checks();
  // The check is done but its result is held back for 1 s, as the prompt is on telnet. A way in
  // that got the answer at once could be used to guess faster. Nothing is written to the caller,
  // as telling the client is up to the way in.
  EXPECT_TRUE(answers.empty());
  now += 1s;
  service->tick(now);
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(take(*id), "");
}

// A way in that verified a key the caller holds: the account that holds it
// logs on; a key it does not hold is a failed logon, answered after the same
// delay as a wrong password and logged alike.
TEST_F(Service, AWayInLogsOnWithAKeyTheAccountHoldsAndNoOther) {
  start_throttled({});
  {
    auto store = board::AccountStore::open(SharedBoard::accounts_path());
    ASSERT_TRUE(store) << store.error().message();
    for (const char* name : {"erin", "frank"}) {
      // Held already when the test runs again in the same process.
      const board::Status added =
          (*store)->add_ssh_key(name, {"ssh-ed25519", "AAAAkey", "SHA256:the-key", ""});
      ASSERT_TRUE(added || added.error().message().ends_with("already")) << added.error().message();
    }
  }
  std::string refusal;
  const auto id = service->open({"127.0.0.2:7001", nullptr, nullptr, true}, now, refusal);
  ASSERT_TRUE(id);
  // Asks whether an account holds a key, which logs nobody on. The callback has run by the time
  // key_known returns here, so the reference to the local told is still good.
  const auto known = [&](const char* name, const char* fingerprint) {
    std::optional<bool> told;
    service->key_known(*id, name, fingerprint, [&](bool k) { told = k; });
    EXPECT_TRUE(told) << "answered (off the loop when the server defers)";
    return told.value_or(false);
  };
  // The name is matched without regard to case. A locked account and an unknown name both get a
  // plain no, the same as a key the account does not hold.
  EXPECT_TRUE(known("Erin", "SHA256:the-key"));
  EXPECT_FALSE(known("erin", "SHA256:another"));
  EXPECT_FALSE(known("frank", "SHA256:the-key")) << "locked";
  EXPECT_FALSE(known("nobody", "SHA256:the-key"));
  std::vector<bool> answers;
  const auto answer = [&](bool ok) { answers.push_back(ok); };
  service->authenticate_key(*id, "erin", "SHA256:another", std::nullopt, answer);
  answer_checks();
  EXPECT_TRUE(answers.empty());
  const auto logged = [&](const std::string& text) {
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("logon failed name=erin peer=127.0.0.2:7001"));
  now += 1s;
  service->tick(now);
  EXPECT_EQ(answers, std::vector<bool>{false});
  // The same connection tries again with the right key once the delay is over; the earlier failure
  // does not stand in its way. The answers stay in order, false then true.
  service->authenticate_key(*id, "erin", "SHA256:the-key", std::nullopt, answer);
  answer_checks();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_TRUE(logged("ssh key accepted name=erin peer=127.0.0.2:7001 key=SHA256:the-key"));
}

// --- output shared among callers ---

// The chunks waiting for a caller, their bytes and their identity.
std::vector<board::Chunk> chunks_of(board::Service& service, int id) {
  std::vector<std::string_view> views;
  std::vector<board::Chunk> pieces;
  service.output(id)->gather(views, pieces, 64);
  return pieces;
}

TEST_F(Service, ALineIsEncodedOnceForEachKindOfTerminal) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");         // UTF-8 in the account
  const int erin = log_on("erin", "2");  // UTF-8, chosen
  const int dave = log_on("dave");       // CP437 in the account
  for (const int id : {alice, bob, erin, dave}) take(id);
  type(alice, "~1Hi ~C219\r\n");
  const auto to_bob = chunks_of(*service, bob);
  const auto to_erin = chunks_of(*service, erin);
  const auto to_dave = chunks_of(*service, dave);
  ASSERT_EQ(to_bob.size(), 1u);
  ASSERT_EQ(to_erin.size(), 1u);
  ASSERT_EQ(to_dave.size(), 1u);
  // Compares the pointers and not the text: bob and erin must wait for the very same chunk. That
  // bob's terminal is stored and erin's chosen makes no difference, as both are UTF-8 with color.
  // Dave's CP437 needs an encoding of its own.
  EXPECT_EQ(to_bob[0], to_erin[0]) << "the same bytes, shared";
  EXPECT_EQ(*to_bob[0], "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n");
  EXPECT_EQ(*to_dave[0], "alice: \x1b[1;31mHi \xdb\x1b[0m\r\n");
}

TEST_F(Service, ALineSharedWithOthersIsShownAboveWhatACallerIsTyping) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int erin = log_on("erin", "2");
  take(alice);
  // Bob has six columns on his line, so he can't be sent the shared bytes alone: his copy blanks
  // those columns first and puts "typing" back afterwards. Erin's line is empty and she gets the
  // plain line.
  type(bob, "typing");
  take(bob);
  take(erin);
  type(alice, "hello\r\n");
  EXPECT_EQ(take(bob), "\r\0      \r\0alice: hello\x1b[0m\r\ntyping"s);
  EXPECT_EQ(take(erin), "alice: hello\x1b[0m\r\n");
}

TEST_F(Service, ACallerOverTheSoftCapIsDroppedOnlyWhenTheyStayOverIt) {
  // A hundred lines come to about 6,000 bytes: over the soft cap of 4,096, far below the hard one
  // of 1 MiB. So time decides and not size.
  start({.max_buffered = 1 << 20, .soft_buffered = 4096, .soft_time = 30s});
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int carol = log_on("carol");
  take(alice);
  for (int i = 0; i < 100; ++i) {
    type(alice, "line " + std::to_string(i) + " " + std::string(40, 'x') + "\r\n");
  }
  take(alice);
  now += 20s;
  service->tick(now);
  // At 20 s carol and bob are both still over the soft cap. Carol reads and is out of danger; at
  // 31 s bob has been over it longer than the 30 s allowed and is dropped.
  take(carol);  // carol catches up; bob does not read
  now += 11s;
  service->tick(now);
  EXPECT_TRUE(service->finished(bob));
  EXPECT_FALSE(service->finished(carol));
  EXPECT_EQ(on_line(), (std::vector<std::string>{"alice", "carol"}));
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "dropped name=bob peer=127.0.0.1:4000 reason=\"more than 4096 bytes not "
                      "taken for 30 s\""),
            events.end());
}

// --- a way in that authenticates its callers itself ---

TEST_F(Service, ACallerAuthenticatedByTheWayInIsNotAskedAndTypesPlainBytes) {
  const int alice = log_on("alice");
  take(alice);
  std::string refusal;
  const auto id = service->open({"127.0.0.1:7000", nullptr, nullptr, true}, now, refusal);
  ASSERT_TRUE(id);
  EXPECT_EQ(take(*id), "");  // no offers, no name prompt
  const auto account = SharedBoard::accounts().challenge("erin").account;
  ASSERT_TRUE(account);
  // Hands over an account the way in has already verified, with its terminal, so there is neither
  // a password nor a menu. Both are CP437 here, so 0xDB passes unchanged; 0xFF is doubled for
  // alice, because on telnet a single 255 would begin a command.
  service->log_on(*id, *account, board::TerminalType{board::Charset::cp437, true});
  EXPECT_NE(take(*id).find("Welcome, erin."), std::string::npos);
  type(*id, "\xdb \xff\r\n");  // byte 255 is a character here, not a telnet command
  EXPECT_EQ(take(*id), "\xdb \xff\r\0\x1b[Kerin: \xdb \xff\x1b[0m\r\n"s);
  EXPECT_EQ(take(alice),
            "erin has joined the teleconference.\r\n"
            "erin: \xdb \xff\xff\x1b[0m\r\n");  // doubled on alice's telnet
}

TEST_F(Service, TheBoardChecksAPasswordForTheWayIn) {
  std::string refusal;
  const auto id = service->open({"127.0.0.1:7000", nullptr, nullptr, true}, now, refusal);
  ASSERT_TRUE(id);
  std::vector<bool> answers;
  const auto answer = [&](bool ok) { answers.push_back(ok); };
  // A failed try leaves the connection open for another, as the second call shows. That second
  // call brings a terminal with it, and therefore erin, whose account stores none, is welcomed
  // without a menu.
  service->authenticate(*id, "erin", "not erins password", std::nullopt, answer);
  answer_checks();
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(take(*id), "");  // the way in tells its client
  service->authenticate(*id, "erin", "erin password",
                        board::TerminalType{board::Charset::utf8, false}, answer);
  answer_checks();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_NE(take(*id).find("Welcome, erin."), std::string::npos);
  EXPECT_EQ(on_line(), std::vector<std::string>{"erin"});
  for (const std::string& event : events) EXPECT_EQ(event.find("password"), std::string::npos);
}

// --- logons whose password checks are answered later ---

TEST_F(Service, WhatIsTypedDuringTheCheckIsTakenAfterItInOrder) {
  const int alice = log_on("alice");
  take(alice);
  // Set after alice has logged on, since log_on() needs her check answered. From here on the
  // service has to keep what bob types until the test lets the answer through.
  hold_checks = true;
  const int bob = connect();
  take(bob);
  // Bob's account fixes a UTF-8 terminal: what he typed ahead is read as UTF-8.
  type(bob, "bob\r\nbob password\r\n~1first \xe2\x96\x88\r\nsec");
  type(bob, "ond\r\nthi");
  EXPECT_EQ(take(bob), "bob\r\nPassword: \r\n");  // nothing of it read or echoed yet
  EXPECT_EQ(take(alice), "");
  EXPECT_TRUE(on_line() == std::vector<std::string>{"alice"});
  // The lines typed ahead start no check of their own. They are kept as raw bytes until the
  // account, and with it the terminal, is known: the three UTF-8 bytes of the block then reach
  // alice as the one byte 0xDB.
  ASSERT_EQ(checks.size(), 1u);
  answer_checks();
  const std::string seen = take(bob);
  EXPECT_NE(seen.find("Welcome, bob."), std::string::npos) << seen;
  EXPECT_TRUE(
      seen.ends_with("~1first \xe2\x96\x88\r\0\x1b[Kbob: \x1b[1;31mfirst "
                     "\xe2\x96\x88\x1b[0m\r\nsecond\r\0\x1b[Kbob: second\x1b[0m\r\nthi"s))
      << seen;
  EXPECT_EQ(take(alice),
            "bob has joined the teleconference.\r\n"
            "bob: \x1b[1;31mfirst \xdb\x1b[0m\r\n"
            "bob: second\x1b[0m\r\n");
  type(bob, "rd\r\n");
  EXPECT_EQ(take(alice), "bob: third\x1b[0m\r\n");
}

TEST_F(Service, ALogonTypedAheadOfAFailedOneIsCheckedInItsTurn) {
  hold_checks = true;
  const int erin = connect();
  take(erin);
  // Two logons and the answer to the menu in one piece. The first password is wrong, so the rest
  // has to be read again from the name prompt on, up to the second password, where it stops for
  // the next check.
  type(erin, "erin\r\nwrong password\r\nerin\r\nerin password\r\n2\r\n");
  ASSERT_EQ(checks.size(), 1u);
  const board::PasswordResult first = board::run_check(checks.front());
  checks.pop_front();
  EXPECT_FALSE(first.matches);
  service->checked(first, now);
  EXPECT_EQ(take(erin), "erin\r\nPassword: \r\nLogon failed.\r\n\r\nName: erin\r\nPassword: \r\n");
  ASSERT_EQ(checks.size(), 1u);  // the second, from what was held
  // A new check has a new serial, even on the same connection with the same name. That is how the
  // service tells a late answer to the first from the answer to the second.
  EXPECT_NE(checks.front().serial, first.serial);
  answer_checks();
  const std::string seen = take(erin);
  EXPECT_TRUE(seen.starts_with("Your terminal:\r\n")) << seen;
  EXPECT_NE(seen.find("Choice [2]: 2\r\n\r\nWelcome, erin."), std::string::npos) << seen;
  EXPECT_EQ(on_line(), std::vector<std::string>{"erin"});
}

TEST_F(Service, AHangUpDuringTheCheckLeavesNothingBehindAndTheLateAnswerIsIgnored) {
  const int bob = log_on("bob");
  take(bob);
  hold_checks = true;
  const int alice = connect();
  type(alice, "alice\r\nalice password\r\nhello\r\n");
  ASSERT_EQ(checks.size(), 1u);
  service->hang_up(alice);
  EXPECT_EQ(service->connections(), std::vector<int>{bob});
  // The check needs nothing of the service, so it can still run after the caller has gone, as it
  // would on another thread. Its result names a connection that no longer exists, and handing it
  // in must neither bring that back nor put alice on line.
  const board::PasswordResult late = board::run_check(checks.front());
  EXPECT_TRUE(late.matches);  // it would log her on
  service->checked(late, now);
  EXPECT_EQ(service->connections(), std::vector<int>{bob});
  EXPECT_EQ(on_line(), std::vector<std::string>{"bob"});
  EXPECT_EQ(take(bob), "");
  EXPECT_EQ(events.back(), "hung up peer=127.0.0.1:4000");
}

TEST_F(Service, AnAnswerToAnotherCheckIsIgnored) {
  start({.max_failures = 1});
  hold_checks = true;
  const int alice = connect();
  type(alice, "alice\r\nalice password\r\n");
  take(alice);
  ASSERT_EQ(checks.size(), 1u);
  // Kept aside because answer_checks() takes the check off the deque. Two answers must be ignored:
  // one with a serial that was not asked for, and the right serial a second time, after its check
  // is over.
  const uint64_t serial = checks.front().serial;
  service->checked({alice, serial + 1, false}, now);  // a single failure would cut the line
  EXPECT_FALSE(service->finished(alice));
  EXPECT_EQ(take(alice), "");
  answer_checks();
  EXPECT_TRUE(take(alice).ends_with("Choice [2]: "));
  service->checked({alice, serial, false}, now);  // the same check again, no longer waited for
  EXPECT_FALSE(service->finished(alice));
  EXPECT_EQ(take(alice), "");
}

TEST_F(Service, AnUnknownOrLockedNameCostsACheckOfTheDecoyAndFailsAlike) {
  hold_checks = true;
  std::vector<std::string> hashes;
  for (const std::string name : {"nobody", "frank"}) {
    const int id = connect();
    take(id);
    type(id, name + "\r\n!\r\n");
    ASSERT_EQ(checks.size(), 1u) << name;
    EXPECT_EQ(checks.front().name, name);
    // The hash that the check would be measured against. For a name without an account and for a
    // locked one it is the same stand-by hash, a real yescrypt one ($y$), so both cost the full
    // time of a password check and the time taken gives nothing away.
    hashes.push_back(SharedBoard::accounts().challenge(checks.front().name).hash);
    answer_checks();
    EXPECT_EQ(take(id), name + "\r\nPassword: \r\nLogon failed.\r\n\r\nName: ");
  }
  EXPECT_TRUE(hashes[0].starts_with("$y$")) << hashes[0];
  EXPECT_EQ(hashes[1], hashes[0]);
  EXPECT_TRUE(on_line().empty());
}

// One way a logon can end while its check is still out. The function takes now by reference, so an
// ending that moves the time moves the fixture's clock with it, and the late answer is then given
// at the later time.
struct EndingCase {
  const char* name;
  void (*end)(board::Service& service, Clock::time_point& now);
  const char* goodbye;
};
void PrintTo(const EndingCase& row, std::ostream* out) { *out << row.name; }

class EndingDuringTheCheck : public Service, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingDuringTheCheck, SaysGoodbyeAndTheLateAnswerIsIgnored) {
  start({.logon_timeout = 30s});
  hold_checks = true;
  const int alice = connect();
  type(alice, "alice\r\nalice password\r\n");
  take(alice);
  ASSERT_EQ(checks.size(), 1u);
  GetParam().end(*service, now);
  EXPECT_EQ(take(alice), GetParam().goodbye);
  // The password was right, so the answer would log alice on if it were still waited for. After
  // the goodbye it must change nothing: no text and no caller on line.
  answer_checks();
  EXPECT_EQ(take(alice), "");
  EXPECT_TRUE(on_line().empty());
  EXPECT_TRUE(service->finished(alice));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndingDuringTheCheck,
    ::testing::Values(EndingCase{"Shutdown",
                                 [](board::Service& s, Clock::time_point& at) { s.shutdown(at); },
                                 "\r\nThe board is shutting down. Goodbye.\r\n"},
                      EndingCase{"LogonTimeout",
                                 [](board::Service& s, Clock::time_point& at) {
                                   at += 31s;
                                   s.tick(at);
                                 },
                                 "\r\nLogon time is up. Goodbye.\r\n"}),
    [](const ::testing::TestParamInfo<EndingCase>& p) { return std::string(p.param.name); });

TEST_F(Service, TypingAheadDuringTheCheckCannotGrowTheServer) {
  start({.max_buffered = 4096});
  hold_checks = true;
  const int id = connect();
  type(id, "alice\r\nalice password\n");
  // Exactly as many bytes as may be held, which is still allowed. The single byte after them goes
  // past the limit and drops the caller, with the name in the log since it was already given.
  type(id, std::string(4096, 'z'));
  EXPECT_FALSE(service->finished(id));
  type(id, "z");
  EXPECT_TRUE(service->finished(id));
  EXPECT_EQ(
      events.back(),
      "dropped name=alice peer=127.0.0.1:4000 reason=\"more than 4096 bytes typed during logon\"");
  answer_checks();
  EXPECT_TRUE(on_line().empty());
}

// --- the terminal recognised from what the client tells ---

// A caller the way in authenticates (as SSH does): its password checked by
// the service, its terminal told by the way in.
int authenticated(board::Service& service, const std::string& name, Clock::time_point now,
                  bool& answered) {
  std::string refusal;
  const auto id = service.open({"127.0.0.1:4100", nullptr, nullptr, true}, now, refusal);
  EXPECT_TRUE(id) << refusal;
  service.authenticate(id.value_or(-1), name, name + " password", std::nullopt,
                       [&answered](bool matches) { answered = matches; });
  return id.value_or(-1);
}

TEST_F(Service, AClientThatNegotiatesNothingGetsTheMenuAfterTheTimeout) {
  start({}, true);
  const int erin = connect();
  type(erin, "erin\r\nerin password\r\n");
  EXPECT_EQ(take(erin).find("Choice"), std::string::npos);
  // The password is accepted but the terminal is unknown, so the service waits for the client's
  // answers: nothing after 1 s, the menu after 2 s. Enter alone then takes the default, UTF-8 with
  // color.
  now += 1s;
  service->tick(now);
  EXPECT_EQ(take(erin), "");
  now += 1s;
  service->tick(now);
  EXPECT_TRUE(
      take(erin).ends_with("Your terminal:\r\n"
                           "  1  CP437 with ANSI color\r\n"
                           "  2  UTF-8 with ANSI color\r\n"
                           "  3  CP437, no ANSI\r\n"
                           "  4  UTF-8, no ANSI\r\n"
                           "Choice [2]: "));
  type(erin, "\r\n");
  EXPECT_NE(take(erin).find("Welcome, erin."), std::string::npos);
  EXPECT_EQ(on_line(), std::vector<std::string>{"erin"});
}

// The logon's whole time wins over a stage's own: a client whose answers
// are still awaited gets the logon's goodbye, not the menu.
TEST_F(Service, TheLogonsTimeoutWinsOverTheWaitForTheClientsAnswers) {
  // The wait for answers is set longer than the whole logon so that the latter runs out first. At
  // 6 s the caller is told goodbye, and must not be shown a menu there is no time left to answer.
  start({.logon_timeout = 5s, .detect_timeout = 10s}, true);
  const int waits = connect();
  type(waits, "erin\r\nerin password\r\n");
  EXPECT_EQ(take(waits).find("Choice"), std::string::npos);
  now += 6s;
  service->tick(now);
  EXPECT_EQ(take(waits), "\r\nLogon time is up. Goodbye.\r\n");
  EXPECT_TRUE(on_line().empty());
}

// What the way in reports about a client, and how a line must look on it. The row holds a
// std::string for the text and a whole ClientTells, built by told().
struct TellCase {
  const char* name;
  board::ClientTells tells;
  std::string shown;  // alice's "~1Hi ~C219" on erin's screen
};
void PrintTo(const TellCase& row, std::ostream* out) { *out << row.name; }

class Told : public Service, public ::testing::WithParamInterface<TellCase> {};

TEST_P(Told, TheTerminalComesFromWhatTheClientTold) {
  start({}, true);
  const int alice = log_on("alice");
  bool answered = false;
  const int erin = authenticated(*service, "erin", now, answered);
  answer_checks();
  EXPECT_TRUE(answered);
  // Nothing is decided before the way in tells, however long it takes.
  now += 10s;
  service->tick(now);
  EXPECT_TRUE(on_line().size() == 1);
  // For a caller authenticated by the way in, the terminal waits for this call and not for a
  // timer: the 10 s above brought neither a menu nor a welcome. The rows hold terminals that can
  // be told from the name or the locale, so no question follows.
  service->tell(erin, GetParam().tells);
  const std::string seen = take(erin);
  EXPECT_EQ(seen.find("Choice"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Welcome, erin."), std::string::npos) << seen;
  take(alice);
  type(alice, "~1Hi ~C219\r\n");
  EXPECT_EQ(take(erin), GetParam().shown);
}

// Builds a client's answers as they stand when negotiation is over, which is what negotiated says.
// An empty lang means that the client told no locale.
board::ClientTells told(std::vector<std::string> names, std::string lang = "") {
  board::ClientTells t;
  t.names = std::move(names);
  t.lang = std::move(lang);
  t.negotiated = true;
  return t;
}

// The name can settle both halves, as xterm-256color does for UTF-8 and syncterm for CP437.
// Otherwise the locale gives the charset and the name still decides on color: dumb gets none,
// vt100 does.
INSTANTIATE_TEST_SUITE_P(
    Table, Told,
    ::testing::Values(
        TellCase{"Xterm", told({"xterm-256color"}), "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n"},
        TellCase{"SyncTerm", told({"syncterm"}), "alice: \x1b[1;31mHi \xdb\x1b[0m\r\n"},
        TellCase{"DumbWithAUtf8Locale", told({"dumb"}, "en_US.UTF-8"), "alice: Hi \u2588\r\n"},
        TellCase{"Vt100WithAUtf8Locale", told({"vt100"}, "C.UTF-8"),
                 "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n"}),
    [](const ::testing::TestParamInfo<TellCase>& p) { return std::string(p.param.name); });

TEST_F(Service, TheAccountsStoredTerminalWinsOverWhatTheClientTold) {
  bool answered = false;
  const int carol = authenticated(*service, "carol", now, answered);
  answer_checks();
  // carol's account keeps cp437-noansi: no menu, no wait for the way in.
  EXPECT_NE(take(carol).find("Welcome, carol."), std::string::npos);
  // Comes after the welcome and names a terminal with color, yet carol goes on getting CP437
  // without color, since her account's own setting has already decided.
  service->tell(carol, told({"xterm"}));
  const int alice = log_on("alice");
  take(carol);
  type(alice, "~1Hi ~C219\r\n");
  EXPECT_EQ(take(carol), "alice: Hi \xdb\r\n");
}

struct ProbeCase {
  const char* name;
  std::string answer;  // the cursor's reports, as the terminal sends them
  std::string then;    // what erin is sent after the answer
};
void PrintTo(const ProbeCase& row, std::ostream* out) { *out << row.name; }

class Probed : public Service, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probed, ATerminalThatSaysNoCharsetIsAsked) {
  start({}, true);
  bool answered = false;
  const int erin = authenticated(*service, "erin", now, answered);
  answer_checks();
  service->tell(erin, told({"vt100"}));
  // The probe asks for the cursor's position, writes an e-acute as its two UTF-8 bytes, and asks
  // again. Moving from column 1 to 2 means that the bytes were read as one character; from 1 to 3,
  // as two, so the terminal is not UTF-8. No movement at all tells nothing, and the menu has to
  // ask.
  EXPECT_EQ(take(erin), "\x1b[6n\xc3\xa9\x1b[6n");
  type(erin, GetParam().answer);
  const std::string seen = take(erin);
  // The answer begins by going back to the first reported place, row 3 column 1, and clearing that
  // row, so the probe's character is gone from the screen before the welcome or the menu.
  EXPECT_TRUE(seen.starts_with(GetParam().then)) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Probed,
    ::testing::Values(
        ProbeCase{"OneColumnIsUtf8", "\x1b[3;1R\x1b[3;2R", "\x1b[3;1H\x1b[K\r\nWelcome, erin."},
        ProbeCase{"TwoColumnsIsNotUtf8", "\x1b[3;1R\x1b[3;3R", "\x1b[3;1H\x1b[K\r\nWelcome, erin."},
        ProbeCase{"NoMoveGetsTheMenu", "\x1b[3;1R\x1b[3;1R", "\x1b[3;1H\x1b[KYour terminal:"}),
    [](const ::testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.name); });

TEST_F(Service, ATwoColumnTerminalGetsStandInsForC1Bytes) {
  start({}, true);
  bool answered = false;
  const int erin = authenticated(*service, "erin", now, answered);
  answer_checks();
  service->tell(erin, told({"vt100"}));
  // Columns 1 and 3: the two bytes were shown as two characters. The terminal thus takes single
  // bytes, but it may still treat 0x80 to 0x9F as control codes.
  type(erin, "\x1b[3;1R\x1b[3;3R");
  const int alice = log_on("alice");
  take(erin);
  // 0x9B is CSI to a terminal that reads C1 controls; 0x82 is e-acute in CP437.
  type(alice,
       "a\x9b"
       "1m\x82\r\n");
  // Both bytes fall in that range. 0x9B, the cent sign in CP437, becomes c and 0x82 becomes e, so
  // no byte arrives that could start a control sequence. The typed text is split into two literals
  // because the 1 would otherwise be read as part of the hex escape.
  EXPECT_EQ(take(erin), "alice: ac1me\x1b[0m\r\n");
}

TEST_F(Service, AProbeNobodyAnswersEndsInTheMenu) {
  start({}, true);
  bool answered = false;
  const int erin = authenticated(*service, "erin", now, answered);
  answer_checks();
  service->tell(erin, told({"vt100"}));
  take(erin);
  // The probe has a time limit as well: a terminal that doesn't answer gets the menu after 2 s,
  // and the logon goes on from there.
  now += 2s;
  service->tick(now);
  EXPECT_TRUE(take(erin).ends_with("Choice [2]: "));
  type(erin, "4\r\n");
  EXPECT_NE(take(erin).find("Welcome, erin."), std::string::npos);
}

// --- the caller's own line, rendered over its echo ---

struct OwnLineCase {
  const char* name;
  const char* account;  // its terminal
  int width;            // the window the client told; 0: none
  std::string typed;
  std::string seen;  // all the caller is sent for the line
};
void PrintTo(const OwnLineCase& row, std::ostream* out) { *out << row.name; }

class OwnLine : public Service, public ::testing::WithParamInterface<OwnLineCase> {};

TEST_P(OwnLine, TheCallerAloneSeesTheLineAsTheOthersWould) {
  const OwnLineCase& row = GetParam();
  const int id = log_on(row.account);
  take(id);
  // With a width of 0 the service is told no window, and it handles the echo as a single row
  // whatever its length.
  if (row.width > 0) service->resize(id, row.width, 24);
  type(id, row.typed + "\r\n");
  EXPECT_EQ(take(id), row.seen);
}

// 45 columns in a window 20 wide take three rows (20, 20 and 5), so the cursor has to go up two
// before the screen is cleared from there down. 40 columns fill two rows exactly, and the cursor
// still waits at the end of the second, so it goes up just one; going up two would wipe the line
// before.
const std::string x45(45, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, OwnLine,
    ::testing::Values(
        OwnLineCase{"ColorsOnUtf8", "bob", 0, "~1Hi ~B4there",
                    "~1Hi ~B4there\r\0\x1b[K"s + "bob: \x1b[1;31mHi \x1b[44mthere\x1b[0m\r\n"},
        OwnLineCase{"NoAnsiBlanksTheEchoWithSpaces", "carol", 0, "~1Hi",
                    "~1Hi\r\0    \r\0"s + "carol: Hi\r\n"},
        OwnLineCase{"AWrappedEchoIsErasedFromItsFirstRow", "bob", 20, x45,
                    x45 + "\x1b[2A\r\0\x1b[J"s + "bob: " + x45 + "\x1b[0m\r\n"},
        OwnLineCase{"AnEchoFillingItsRowsHasNotWrappedYet", "bob", 20, std::string(40, 'y'),
                    std::string(40, 'y') + "\x1b[1A\r\0\x1b[J"s + "bob: " + std::string(40, 'y') +
                        "\x1b[0m\r\n"},
        OwnLineCase{"AWrappedEchoWithoutAnsiStaysAndTheLineComesBelow", "carol", 20, x45,
                    x45 + "\r\ncarol: " + x45 + "\r\n"},
        OwnLineCase{"ALineTheModuleTakesIsAnsweredBelowItsEcho", "bob", 0, "~?",
                    "~?\r\nhelp 267\r\n"},
        OwnLineCase{"AnEmptyLineIsJustALineEnd", "bob", 0, "", "\r\n"}),
    [](const ::testing::TestParamInfo<OwnLineCase>& p) { return std::string(p.param.name); });

// Alice chooses UTF-8 here, the same kind as bob's. After her echo is cleared she must be sent the
// same bytes as he is, so what she sees of her line is what the room sees.
TEST_F(Service, TheOthersSeeTheSameBytesAsTheCallerOfTheirKind) {
  const int bob = log_on("bob");  // UTF-8
  const int alice = log_on("alice", "2");
  take(bob);
  take(alice);
  type(alice, "~1Hi ~C219\r\n");
  const std::string line = "alice: \x1b[1;31mHi \u2588\x1b[0m\r\n";
  EXPECT_EQ(take(bob), line);
  EXPECT_EQ(take(alice), "~1Hi ~C219\r\0\x1b[K"s + line);
}

// --- who is on line, and the board's commands ---

TEST_F(Service, WhoListsEveryoneWithTheirWayTheirTerminalAndTheirIdleTime) {
  const int alice = log_on("alice", "2");
  bool answered = false;
  const int bob = authenticated(*service, "bob", now, answered);
  std::string refusal;
  answer_checks();
  ASSERT_TRUE(answered);
  // Alice's own command ends her idle time, so she shows 0:00 while bob shows the 75 s as 1:15.
  // Bob's connection was opened without naming a way, which leaves the default, telnet. The
  // columns are padded to the longest entry.
  now += 75s;
  type(alice, "/who\r\n");
  const std::string seen = take(alice);
  EXPECT_NE(seen.find("Who is on line:\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("  alice  main  telnet  utf8  idle 0:00\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("  bob    main  telnet  utf8  idle 1:15\r\n"), std::string::npos) << seen;
  // The command is the board's: nobody else sees it.
  EXPECT_EQ(take(bob).find("who"), std::string::npos);
}

TEST_F(Service, TheOthersAreToldWhyTheBoardCutALine) {
  start({.idle_timeout = 60s});
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  // Bob's line at 30 s keeps him on: at 61 s he has been idle for 31 s and alice for the full 61,
  // so she alone is cut, and the room is told the reason.
  now += 30s;
  type(bob, "still here\r\n");
  take(alice);
  take(bob);
  now += 31s;
  service->tick(now);
  EXPECT_EQ(take(alice), "\r\nIdle too long. Goodbye.\r\n");
  EXPECT_EQ(take(bob), "alice has left the teleconference (idle too long).\r\n");
  // Leaving of one's own accord has no reason.
  const int carol = log_on("carol");
  take(bob);
  type(carol, "\x04");
  EXPECT_EQ(take(bob), "carol has left the teleconference.\r\n");
}

TEST_F(Service, TerminalChangesTheCallersTerminalWhileOnLine) {
  const int alice = log_on("alice");
  const int erin = log_on("erin", "1");
  take(erin);
  type(erin, "/terminal\r\n");
  EXPECT_NE(take(erin).find("Your terminal is cp437.\r\n"), std::string::npos);
  // Takes effect from the next line on: erin stays on line and the following text reaches her in
  // UTF-8 without color. A kind that does not exist is answered with the list and changes nothing.
  type(erin, "/terminal utf8-noansi\r\n");
  EXPECT_NE(take(erin).find("Your terminal is utf8-noansi now.\r\n"), std::string::npos);
  type(alice, "~1Hi ~C219\r\n");
  EXPECT_EQ(take(erin), "alice: Hi \u2588\r\n");
  type(erin, "/terminal vt52\r\n");
  EXPECT_NE(take(erin).find("KIND is cp437, utf8"), std::string::npos);
}

TEST_F(Service, TerminalKeepKeepsItForTheNextLogon) {
  int dave = log_on("dave");  // dave's account keeps cp437
  type(dave, "/terminal utf8 keep\r\n");
  EXPECT_NE(take(dave).find("Your terminal is utf8 now, and for your next logons.\r\n"),
            std::string::npos);
  type(dave, "\x04");
  // Removes the old connection after the log-off, as the server does when it closes the socket.
  // The second logon is a new one, and the UTF-8 it shows can have come from the account alone.
  service->forget(dave);
  dave = log_on("dave");
  const int alice = log_on("alice");
  take(dave);
  type(alice, "~C219\r\n");
  EXPECT_EQ(take(dave), "alice: \u2588\x1b[0m\r\n");
  // Back as it was, for the other tests' sake.
  type(dave, "/terminal cp437 keep\r\n");
  EXPECT_NE(take(dave).find("and for your next logons"), std::string::npos);
}

// --- a board of several nodes: the service's side of the relay ---

// A relay that keeps what it is handed; linked decides whether it takes it.
class FakeRelay final : public board::Relay {
 public:
  // Copies of what the service handed over: the arguments are views that need not outlive the
  // call. One type serves both lists; the entries of for_callers have no room.
  struct Published {
    Kind kind;
    int connection;
    std::string caller, room, shown;
  };
  bool publish(Kind kind, int connection, std::string_view caller, std::string_view room,
               std::string_view shown) override {
    // False tells the service that the line will not come back from the relay. It then has to show
    // the line to its own room itself, which the tests bring about by clearing linked.
    if (!linked) return false;
    published.push_back(
        {kind, connection, std::string(caller), std::string(room), std::string(shown)});
    return true;
  }
  bool refused(std::string_view address) const override { return address == refused_address; }
  void refuse(std::string_view address, std::chrono::seconds) override {
    refusals.emplace_back(address);
  }
  bool on_line_elsewhere(std::string_view name) const override {
    // An exact comparison, so the service has to pass the name as elsewhere() lists it: /msg CAROL
    // must arrive here as carol.
    return std::any_of(others.begin(), others.end(),
                       [name](const board::CallerOnLine& o) { return o.name == name; });
  }
  std::vector<board::CallerOnLine> elsewhere() const override { return others; }
  const std::string& node() const override { return node_name; }
  bool to_caller_elsewhere(Kind kind, int connection, std::string_view name,
                           std::string_view shown) override {
    if (!linked || !on_line_elsewhere(name)) return false;
    for_callers.push_back({kind, connection, std::string(name), "", std::string(shown)});
    return true;
  }
  bool show_recent(int, std::string_view, size_t) override { return false; }

  bool linked = true;
  std::string node_name = "north";
  std::string refused_address;
  std::vector<std::string> refusals;
  std::vector<board::CallerOnLine> others;
  std::vector<Published> published;
  std::vector<Published> for_callers;  // caller: whom it is for
};

TEST_F(Service, ARelayedLineIsShownOnlyWhenItComesBackTheTypistsToo) {
  FakeRelay relay;
  service->set_relay(&relay);
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  // With a relay, news of the room is handed over and not shown: alice's joining is entry 0 and
  // bob's entry 1. A local caller sees it when the node gives it back through show_room().
  ASSERT_EQ(relay.published.size(), 2u);
  EXPECT_EQ(relay.published[1].kind, board::Relay::Kind::join);
  EXPECT_EQ(relay.published[1].connection, bob);
  EXPECT_EQ(take(alice), "");  // bob's joining is on its way
  EXPECT_EQ(relay.published[1].room, "main");
  // The last argument leaves one connection out. Bob is not told of his own joining, just as
  // without a relay.
  service->show_room("main", relay.published[1].shown, bob);
  EXPECT_EQ(take(alice), "bob has joined the teleconference.\r\n");
  EXPECT_EQ(take(bob), "");

  type(alice, "~1Hello\r\n");
  ASSERT_EQ(relay.published.size(), 3u);
  const FakeRelay::Published& line = relay.published[2];
  EXPECT_EQ(line.kind, board::Relay::Kind::line);
  EXPECT_EQ(line.caller, "alice");
  EXPECT_EQ(line.shown, "alice: \x1b[1;31mHello\x1b[0m\r\n");
  // The echo goes at once; the line comes with everyone else's.
  EXPECT_EQ(take(alice), "~1Hello\r\0\x1b[K"s);
  EXPECT_EQ(take(bob), "");
  service->show_room("main", line.shown);
  EXPECT_EQ(take(alice), "alice: \x1b[1;31mHello\x1b[0m\r\n");
  EXPECT_EQ(take(bob), "alice: \x1b[1;31mHello\x1b[0m\r\n");

  // Out of reach, the relay takes nothing and the node's room goes on alone.
  relay.linked = false;
  type(bob, "alone\r\n");
  EXPECT_EQ(take(alice), "bob: alone\x1b[0m\r\n");
  EXPECT_EQ(take(bob), "alone\r\0\x1b[Kbob: alone\x1b[0m\r\n"s);
  relay.linked = true;
  type(bob, "\x04");
  ASSERT_EQ(relay.published.size(), 4u);
  EXPECT_EQ(relay.published[3].kind, board::Relay::Kind::leave);
  EXPECT_EQ(relay.published[3].shown, "bob has left the teleconference.\r\n");
  // The relay is a local variable and is gone before TearDown destroys the service, so the service
  // must let go of it here.
  service->set_relay(nullptr);
}

TEST_F(Service, TheRelaysCallersAndRefusalsCountHereToo) {
  FakeRelay relay;
  relay.refused_address = "127.0.0.9";
  relay.others = {{"carol", "", "ssh", "utf8", "lounge", 65s, 300s, "south"}};
  service->set_relay(&relay);
  std::string refusal;
  EXPECT_FALSE(open("127.0.0.9:5000", refusal));
  EXPECT_EQ(refusal, "Too many failed logons from your address. Please call again later.\r\n");
  // carol is on line on another node.
  const int carol = connect();
  // The password is right, and still carol is refused, because the relay lists her on another
  // node. Without that check one account could be on line once per node.
  type(carol, "carol\r\ncarol password\r\n");
  EXPECT_NE(take(carol).find("That account is on line already."), std::string::npos);
  const int alice = log_on("alice");
  // With a relay the list covers all nodes and ends with the node's name. Carol's 65 s of idle
  // time come from the other node and are shown as 1:05, like a local caller's.
  type(alice, "/who\r\n");
  const std::string who = take(alice);
  EXPECT_NE(who.find("  alice  main    telnet  cp437  idle 0:00  on north\r\n"), std::string::npos)
      << who;
  EXPECT_NE(who.find("  carol  lounge  ssh     utf8   idle 1:05  on south\r\n"), std::string::npos)
      << who;
  // The node asks to log off an account another node holds.
  service->close_account("alice", "\r\nOn line elsewhere. Goodbye.\r\n");
  EXPECT_NE(take(alice).find("On line elsewhere. Goodbye."), std::string::npos);
  EXPECT_TRUE(service->finished(alice));
  service->set_relay(nullptr);
}

TEST_F(Service, PrivateLinesKicksAndRoomsReachTheCallersOfOtherNodes) {
  FakeRelay relay;
  relay.others = {{"carol", "", "ssh", "utf8", "lounge", 5s, 60s, "south"},
                  {"dave", "", "telnet", "cp437", "main", 5s, 60s, "south"},
                  {"erin", "", "web", "utf8", "Attic", 5s, 60s, "east"}};
  service->set_relay(&relay);
  const int alice = log_on("alice");
  take(alice);
  // Translated on the typist's node, sent to the node that holds carol, and
  // echoed to the typist as a private line here is.
  type(alice, "/msg CAROL ~1psst\r\n");
  ASSERT_EQ(relay.for_callers.size(), 1u);
  EXPECT_EQ(relay.for_callers[0].kind, board::Relay::Kind::private_line);
  EXPECT_EQ(relay.for_callers[0].caller, "carol");
  // The typist's connection goes along so that the node can tell her if the line does not arrive.
  // The kick below has no typist and sends 0.
  EXPECT_EQ(relay.for_callers[0].connection, alice);  // told, should it not arrive
  EXPECT_EQ(relay.for_callers[0].shown, "(private) alice: \x1b[1;31mpsst\x1b[0m\r\n");
  EXPECT_NE(take(alice).find("(private to carol) alice: \x1b[1;31mpsst\x1b[0m\r\n"),
            std::string::npos);
  EXPECT_EQ(relay.published.size(), 1u);  // alice's joining alone: no line went to a room
  // Nobody by that name on any node; and one the relay does not take, the
  // typist is told of.
  type(alice, "/msg zed hello\r\n");
  EXPECT_NE(take(alice).find("zed is not on line."), std::string::npos);
  // Out of reach, the relay refuses a line for carol. It must not vanish without a word: alice is
  // told which line may be lost, and nothing is added to for_callers.
  relay.linked = false;
  type(alice, "/msg carol lost\r\n");
  EXPECT_NE(take(alice).find("may not have reached the other nodes (they were out of reach): "
                             "(private) alice: lost"),
            std::string::npos);
  relay.linked = true;
  EXPECT_EQ(relay.for_callers.size(), 1u);
  // The operator's kick of a caller of another node goes to that node.
  EXPECT_EQ(service->kick("dave", "enough", board::Service::Clock::now()),
            board::Service::Kicked::sent_to_their_node);
  ASSERT_EQ(relay.for_callers.size(), 2u);
  EXPECT_EQ(relay.for_callers[1].kind, board::Relay::Kind::kick);
  EXPECT_EQ(relay.for_callers[1].caller, "dave");
  EXPECT_EQ(relay.for_callers[1].connection, 0);  // nobody's to be told
  EXPECT_EQ(relay.for_callers[1].shown, "enough");
  EXPECT_EQ(service->kick("zed", "", board::Service::Clock::now()), board::Service::Kicked::nobody);
  // Joining a room names who is in it on every node; /rooms counts every
  // node's callers, each room once whatever its case.
  type(alice, "/join attic\r\n");
  const std::string joined = take(alice);
  EXPECT_NE(joined.find("You are in attic now, with erin."), std::string::npos) << joined;
  type(alice, "/rooms\r\n");
  const std::string rooms = take(alice);
  EXPECT_NE(rooms.find("  main    1 caller\r\n  attic   2 callers\r\n  lounge  1 caller\r\n"),
            std::string::npos)
      << rooms;
  // A private line from another node is shown to its one caller here.
  ASSERT_TRUE(service->connection_of("ALICE"));
  // Finds a caller by name in any case, but on this node alone: carol is on line elsewhere and has
  // no connection here.
  EXPECT_EQ(*service->connection_of("ALICE"), alice);
  EXPECT_FALSE(service->connection_of("carol"));
  service->set_relay(nullptr);
}

// --- sign-up ---

TEST_F(Service, ACallerSignsUpWithNewAndLogsOnAgainWithTheChosenPassword) {
  start({.sign_up = true});
  const int id = connect();
  EXPECT_TRUE(take(id).ends_with("New here? Type new as your name to sign up.\r\nName: "));
  type(id, "new\r\n");
  EXPECT_EQ(take(id),
            "new\r\n\r\nSign-up. Choose a name of 2 to 20 letters, digits, _ or -, a letter first "
            "(an empty line goes back).\r\nNew name: ");
  type(id, "Newcomer\r\n");
  // The password's rule before its first prompt; neither password is echoed.
  EXPECT_EQ(take(id),
            "Newcomer\r\nChoose a password of 8 to 254 characters (no control characters).\r\n"
            "Password: ");
  type(id, "a secret phrase\r\n");
  EXPECT_EQ(take(id), "\r\nThe same password again: ");
  // The last answer is for the terminal menu, typed ahead while the account is being made. Neither
  // typing of the password may show up in anything sent back.
  type(id, "a secret phrase\r\n1\r\n");
  const std::string seen = take(id);
  EXPECT_NE(seen.find("Your account Newcomer is made."), std::string::npos) << seen;
  EXPECT_NE(seen.find("Welcome, Newcomer."), std::string::npos) << seen;
  EXPECT_EQ(seen.find("a secret phrase"), std::string::npos) << seen;
  EXPECT_NE(std::find(events.begin(), events.end(), "sign-up name=Newcomer peer=127.0.0.1:4000"),
            events.end());
  // The account holds the keys for new callers: its colors are rendered.
  const int bob = log_on("bob");
  take(id);
  type(id, "~1red\r\n");
  EXPECT_EQ(take(bob), "Newcomer: \x1b[1;31mred\x1b[0m\r\n");
  // Logs off and drops the connection so that the name is free, then comes back in as an ordinary
  // caller. This proves that the stored password is the one typed. The account stays in the shared
  // store, so other tests sign up under other names.
  type(id, "\x04");
  service->forget(id);
  // And it logs on again like any other.
  log_on_with("Newcomer", "a secret phrase");
}

struct NameCase {
  const char* name;
  const char* typed;
  const char* answer;
};
void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }

const char* const rule =
    "A name has 2 to 20 characters, each a letter, a digit, _ or -, a letter first.\r\n";

class SignUpName : public Service, public ::testing::WithParamInterface<NameCase> {};

// A refused name leads back to the same question and not to the start. The answer repeats the name
// as it was typed, ALICE and not alice, though the two are matched as one.
TEST_P(SignUpName, IsRefusedWithItsReasonAndAskedAgain) {
  start({.sign_up = true});
  const int id = connect();
  type(id, "new\r\n");
  take(id);
  type(id, std::string(GetParam().typed) + "\r\n");
  EXPECT_EQ(take(id), std::string(GetParam().typed) + "\r\n" + GetParam().answer + "New name: ");
}

// The lengths stand just outside the limits of 2 and 20. The word new fits the rule but is taken:
// at the name prompt it starts a sign-up, so an account of that name could not log on there.
INSTANTIATE_TEST_SUITE_P(
    Service, SignUpName,
    ::testing::Values(NameCase{"OneCharacter", "a", rule},
                      NameCase{"TwentyOneCharacters", "abcdefghijklmnopqrstu", rule},
                      NameCase{"ADigitFirst", "9lives", rule}, NameCase{"ADot", "al.ice", rule},
                      NameCase{"ABlank", "al ice", rule},
                      NameCase{"AnAccountsNameInOtherCase", "ALICE",
                               "The name ALICE is taken.\r\n"},
                      NameCase{"Reserved", "SysOp", "The name SysOp is taken.\r\n"},
                      NameCase{"ThePromptsOwnWord", "new", "The name new is taken.\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Service, ASignUpPasswordMustKeepTheRuleAndBeTypedTheSameTwice) {
  start({.sign_up = true});
  const int id = connect();
  type(id, "new\r\nPatient\r\n");
  take(id);
  type(id, "short\r\n");
  EXPECT_EQ(take(id), "\r\na password has 8 to 254 characters.\r\nPassword: ");
  type(id, "long enough\r\nnot the same\r\n");
  EXPECT_EQ(take(id),
            "\r\nThe same password again: \r\nThe two passwords differ.\r\nChoose a password of 8 "
            "to 254 characters (no control characters).\r\nPassword: ");
  // Two different passwords are settled by comparing them, and the caller chooses again. No work
  // is handed over for a password that will not be used.
  EXPECT_TRUE(checks.empty());
  // An empty name goes back to the name prompt: nothing was made.
  const int other = connect();
  type(other, "new\r\n\r\n");
  EXPECT_TRUE(take(other).ends_with("New name: \r\n\r\nName: "));
}

TEST_F(Service, ASignUpTypedAKeyAtATimeIsTakenAsOneTypedAtOnce) {
  start({.sign_up = true});
  const int slow = connect();
  take(slow);
  // Enter is a carriage return alone here, and each key is a piece of its own, so every prompt is
  // met with half-typed answers. The result must be the same as for the other sign-ups, whose
  // answers arrive in large pieces.
  for (const char key : "new\rSlowpoke\rslow but sure\rslow but sure\r1\r"s) {
    if (key != '\0') type(slow, std::string(1, key));
  }
  const std::string seen = take(slow);
  EXPECT_NE(seen.find("Your account Slowpoke is made."), std::string::npos) << seen;
  EXPECT_NE(seen.find("Welcome, Slowpoke."), std::string::npos) << seen;
  EXPECT_EQ(seen.find("slow but sure"), std::string::npos) << seen;
}

TEST_F(Service, ANameBeingChosenCannotBeTakenByAnotherAtTheSameMoment) {
  start({.sign_up = true});
  const int first = connect();
  // The name is held from the moment it is accepted, before a password exists, and in any case:
  // twin is refused while Twin is being signed up. Otherwise both could pass the name and meet at
  // the making of the account.
  type(first, "new\r\nTwin\r\n");
  take(first);
  const int second = connect("127.0.0.1:4001");
  type(second, "new\r\ntwin\r\n");
  EXPECT_TRUE(take(second).ends_with("The name twin is taken.\r\nNew name: "));
  // The first gives up: the name is free again.
  service->hang_up(first);
  type(second, "twin\r\n");
  EXPECT_TRUE(take(second).ends_with("Password: "));
}

TEST_F(Service, WithoutSignUpNewIsANameLikeAnyOther) {
  const int id = connect();
  take(id);
  type(id, "new\r\n");
  // Straight to the password prompt: with sign_up off the word has no meaning of its own and fails
  // like any unknown name.
  EXPECT_EQ(take(id), "new\r\nPassword: ");
}

TEST_F(Service, SignUpsFromOneAddressPastTheLimitAreRefusedAndLogged) {
  const std::string dir = temp_dir();
  // A clock for the limit alone, read through the reference in the lambda. Moving it on by an hour
  // leaves the fixture's now untouched, so the caller waiting at the name prompt is not timed out
  // meanwhile.
  board::SignUpLimit::Clock::time_point wall = board::SignUpLimit::Clock::now();
  auto store = board::AccountStore::open(dir + "/accounts");
  ASSERT_TRUE(store) << store.error().message();
  auto opened = board::SignUpLimit::open(*store, {.per_source = 1}, [&wall] { return wall; });
  ASSERT_TRUE(opened) << opened.error().message();
  board::SignUpLimit limit = std::move(opened).value();
  start({.sign_up = true});
  service->limit_sign_ups(&limit);
  // Uses up the single account this address may make. The next try is stopped as soon as new is
  // typed, before a name is chosen, and goes back to the name prompt without being cut.
  sign_up("Early", "early password", "127.0.0.9:5000");
  const int again = connect("127.0.0.9:5001");
  take(again);
  type(again, "new\r\n");
  EXPECT_EQ(take(again),
            "new\r\nToo many accounts were made from your address lately. Please call again "
            "later.\r\n\r\nName: ");
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "sign-up refused peer=127.0.0.9:5001 reason=\"too many from one address\""),
            events.end())
      << events.back();
  // Another address signs up meanwhile; the first, once the hour is over.
  sign_up("Other", "other password", "127.0.0.10:5000");
  wall += std::chrono::hours(1);
  type(again, "new\r\n");
  EXPECT_TRUE(take(again).ends_with("New name: "));
}

TEST_F(Service, AWayInLetsTheUserNewSignUpInTheSession) {
  start({.sign_up = true});
  std::string refusal;
  const auto id = service->open({"127.0.0.1:4100", nullptr, nullptr, true, "ssh"}, now, refusal);
  ASSERT_TRUE(id);
  EXPECT_EQ(take(*id), "");
  // Starts the sign-up at its first question, with no name prompt before it. The terminal is told
  // afterwards, during the questions, and is used at the end, where it saves the caller the menu.
  service->sign_up(*id);
  EXPECT_TRUE(take(*id).ends_with("New name: "));
  service->tell(*id, told({"xterm"}, "C.UTF-8"));  // as SSH tells it, at the shell
  type(*id, "ByKey\r\nbykey password\r\nbykey password\r\n");
  const std::string seen = take(*id);
  EXPECT_NE(seen.find("Welcome, ByKey."), std::string::npos) << seen;
  // Let in to sign up and for nothing else: no name prompt follows a sign-up
  // given up, where a password would be typed past the way in's checks.
  const auto other = service->open({"127.0.0.1:4101", nullptr, nullptr, true, "ssh"}, now, refusal);
  ASSERT_TRUE(other);
  service->sign_up(*other);
  type(*other, "\r\n");
  const std::string gone = take(*other);
  EXPECT_TRUE(gone.ends_with("New name: \r\nGoodbye.\r\n")) << gone;
  EXPECT_TRUE(service->finished(*other));
}

// The name timeout bounds a connection that has given no name: one the way
// in logged on with a key, or let in as "new" to sign up, has given one, and
// only the logon's own timeout runs for it.
TEST_F(Service, ACallerPastTheNameOverSshIsNotCutAtTheNameTimeout) {
  start({.logon_timeout = 120s, .name_timeout = 10s, .sign_up = true});
  {
    auto store = board::AccountStore::open(SharedBoard::accounts_path());
    ASSERT_TRUE(store) << store.error().message();
    const board::Status added =
        (*store)->add_ssh_key("erin", {"ssh-ed25519", "AAAAkey", "SHA256:the-key", ""});
    ASSERT_TRUE(added || added.error().message().ends_with("already")) << added.error().message();
  }
  std::string refusal;
  const auto by_key =
      service->open({"127.0.0.2:4000", nullptr, nullptr, true, "ssh"}, now, refusal);
  ASSERT_TRUE(by_key) << refusal;
  bool matched = false;
  service->authenticate_key(*by_key, "erin", "SHA256:the-key", std::nullopt,
                            [&matched](bool m) { matched = m; });
  answer_checks();
  ASSERT_TRUE(matched);
  service->tell(*by_key, told({"xterm"}, "C.UTF-8"));
  // On line within the first moment by a key, with no password typed, while the second connection
  // stays at the question for a new name. Both have given a name as far as the timeouts go.
  EXPECT_NE(take(*by_key).find("Welcome, erin."), std::string::npos);
  const auto signing =
      service->open({"127.0.0.3:4000", nullptr, nullptr, true, "ssh"}, now, refusal);
  ASSERT_TRUE(signing) << refusal;
  service->sign_up(*signing);
  service->tell(*signing, told({"xterm"}, "C.UTF-8"));
  EXPECT_TRUE(take(*signing).ends_with("New name: "));
  // At 11 s the name timeout of 10 s is past for both connections. Neither may be cut: one is on
  // line, and the other has until 120 s for the rest of its sign-up.
  now += 11s;
  service->tick(now);
  EXPECT_EQ(take(*by_key), "");
  EXPECT_FALSE(service->finished(*by_key));
  EXPECT_EQ(take(*signing), "");
  type(*signing, "Tardy\r\ntardy password\r\ntardy password\r\n");
  EXPECT_NE(take(*signing).find("Welcome, Tardy."), std::string::npos);
  // 121 s in all, past the logon's timeout as well. It no longer applies to by_key, who has long
  // finished logging on.
  now += 110s;
  service->tick(now);
  EXPECT_FALSE(service->finished(*by_key)) << "on line: the logon's timeout is over too";
}

// What the board tells callers at the door and on the way out is the
// operator's BOARD.MSG, wherever the service says it: a source another node
// refused, a logon the accounts could not check, the board stopping.
TEST_F(Service, RefusalsAndGoodbyesAreTheTextsOfBoardMsg) {
  const auto texts = board::BoardTexts::compile(
      "message 10 <<END\nWe close.\nEND\n"
      "message 11 <<END\nNot from there.\nEND\n"
      "message 66 <<END\nNo accounts now.\nEND\n",
      "DIR/BOARD.MSG");
  ASSERT_TRUE(texts) << texts.error().message();
  // The board is every test's: its texts are put back however this ends.
  struct PutBack {
    board::BoardTexts texts;
    // Runs also when an ASSERT leaves the test early, so the tests after this one find the board's
    // own texts again. The copy was taken before set_texts() replaced them.
    ~PutBack() { SharedBoard::board().set_texts(std::move(texts)); }
  } put_back{service->texts()};
  service->set_texts(*texts);
  FakeRelay relay;
  relay.refused_address = "127.0.0.9";
  service->set_relay(&relay);
  std::string refusal;
  EXPECT_FALSE(open("127.0.0.9:5000", refusal));
  EXPECT_EQ(refusal, "Not from there.\r\n");
  service->set_relay(nullptr);
  hold_checks = true;
  const int unchecked = connect();
  type(unchecked, "alice\r\nalice password\r\n");
  ASSERT_EQ(checks.size(), 1u);
  board::PasswordResult unavailable(checks.front().connection, checks.front().serial, false);
  // Marks a check that could not be carried out, which is not the same as a wrong password: the
  // caller gets message 66 and no new name prompt. The waiting check is cleared so that nothing
  // answers it a second time.
  unavailable.unavailable = true;
  checks.clear();
  service->checked(unavailable, now);
  EXPECT_TRUE(take(unchecked).ends_with("No accounts now.\r\n"));
  hold_checks = false;
  const int alice = log_on("alice");
  take(alice);
  service->shutdown(now);
  // The operator's text is sent as it stands, with its line end turned into CR LF and without the
  // empty line that the built-in goodbye begins with.
  EXPECT_EQ(take(alice), "We close.\r\n");
}

// --- the caller commands ---

struct CommandCase {
  const char* name;
  const char* typed;
  const char* answer;  // what the answer holds
};
void PrintTo(const CommandCase& row, std::ostream* out) { *out << row.name; }

class Command : public Service, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Command, IsAnsweredToTheCallerAloneAndNobodyElseSeesIt) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  type(alice, std::string(GetParam().typed) + "\r\n");
  const std::string seen = take(alice);
  EXPECT_NE(seen.find(GetParam().answer), std::string::npos) << seen;
  // Bob came after alice, so nothing was waiting for him before the command. Anything here would
  // be a command that leaked into the room.
  EXPECT_EQ(take(bob), "");
}

// Commands are recognised in any case, as are the names and rooms after them. The answers use the
// stored form: /join MAIN is told about main. Two callers are logged on, hence the count in the
// row for /rooms.
INSTANTIATE_TEST_SUITE_P(
    Service, Command,
    ::testing::Values(
        CommandCase{"Help", "/help", "Commands:\r\n  /help           this list\r\n"},
        CommandCase{"HelpInCapitals", "/HELP",
                    "  /msg NAME text  a private line to NAME alone\r\n"},
        CommandCase{"Unknown", "/bogus", "/bogus\r\nunknown command, /help lists them\r\n"},
        CommandCase{"ASlashAlone", "/", "unknown command, /help lists them\r\n"},
        CommandCase{"UnknownWithWords", "/nick al", "unknown command, /help lists them\r\n"},
        CommandCase{"Rooms", "/rooms", "Rooms:\r\n  main  2 callers\r\n"},
        CommandCase{"MsgAlone", "/msg bob", "Type /msg NAME text.\r\n"},
        CommandCase{"MsgToNobody", "/msg nobody hi", "nobody is not on line.\r\n"},
        CommandCase{"MsgToOneself", "/msg ALICE hi", "That is you.\r\n"},
        CommandCase{"MeAlone", "/me", "Type /me text.\r\n"},
        CommandCase{"JoinAlone", "/join", "Type /join ROOM.\r\n"},
        CommandCase{"JoinABadName", "/join a.b",
                    "A room's name has 2 to 20 characters, each a letter, a digit, _ or -, a "
                    "letter first.\r\n"},
        CommandCase{"JoinTheRoomOneIsIn", "/join MAIN", "You are in main already.\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Service, ALineThatBeginsWithTwoSlashesIsSaidWithOne) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  // A slash at the start is for commands, so a second one is the way to say a line that begins
  // with a slash. One of the two is taken off before the room sees it.
  type(alice, "//shrug\r\n");
  EXPECT_EQ(take(bob), "alice: /shrug\x1b[0m\r\n");
}

TEST_F(Service, APrivateLineReachesItsOneCallerRenderedAndIsEchoedToItsSender) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int carol = log_on("carol");
  take(alice);
  take(bob);
  // The text goes through the module like any line, so ~1 is rendered, and BOB becomes the
  // account's bob in what alice sees. Carol, in the same room, gets nothing.
  type(alice, "/msg BOB ~1hi\r\n");
  EXPECT_EQ(take(bob), "(private) alice: \x1b[1;31mhi\x1b[0m\r\n");
  EXPECT_EQ(take(carol), "");
  // Written over what alice typed, as her terminal takes it.
  EXPECT_EQ(take(alice), "/msg BOB ~1hi\r\0\x1b[K(private to bob) alice: \x1b[1;31mhi\x1b[0m\r\n"s);
  // The module's answer stays with its caller: nothing reaches bob.
  type(alice, "/msg bob ~?\r\n");
  EXPECT_NE(take(alice).find("help 267"), std::string::npos);
  EXPECT_EQ(take(bob), "");
}

TEST_F(Service, AnActionIsShownToTheRoomThroughTheModule) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  take(alice);
  // The marker in the middle of the action is translated as in a spoken line, and alice's own copy
  // is written over her echo in the same way.
  type(alice, "/me waves ~1hello\r\n");
  EXPECT_EQ(take(bob), "* alice waves \x1b[1;31mhello\x1b[0m\r\n");
  EXPECT_EQ(take(alice), "/me waves ~1hello\r\0\x1b[K* alice waves \x1b[1;31mhello\x1b[0m\r\n"s);
}

TEST_F(Service, QuitLogsOff) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  type(bob, "/quit\r\n");
  EXPECT_TRUE(take(bob).ends_with("Goodbye.\r\n"));
  EXPECT_TRUE(service->finished(bob));
  EXPECT_EQ(take(alice),
            "bob has joined the teleconference.\r\nbob has left the teleconference.\r\n");
}

TEST_F(Service, HelpAndWhoFitTheCallersWindow) {
  const int alice = log_on("alice");
  log_on("bob");
  service->resize(alice, 30, 20);
  take(alice);
  // Cuts the answer at its line ends and measures every line. In a window 30 wide a line may have
  // 29 columns at most, which keeps the last column free. The answer begins with the echoed
  // command, so at is past 0 and at - 1 does not wrap around.
  for (const char* command : {"/help\r\n", "/who\r\n"}) {
    type(alice, command);
    const std::string seen = take(alice);
    size_t lines = 0;
    for (size_t at = seen.find("\r\n"); at != std::string::npos; at = seen.find("\r\n", at + 2)) {
      const size_t start = seen.rfind("\r\n", at - 1);
      const size_t begin = start == std::string::npos ? 0 : start + 2;
      EXPECT_LE(at - begin, 29u) << seen.substr(begin, at - begin);
      ++lines;
    }
    EXPECT_GE(lines, 3u) << seen;
  }
  // Every description is there, wrapped below its command.
  type(alice, "/help\r\n");
  EXPECT_NE(take(alice).find("    a private line to NAME\r\n    alone\r\n"), std::string::npos);
}

// --- rooms ---

TEST_F(Service, ARoomsLineReachesItsCallersOnlyAndJoinsAndLeavesAreToldWhereTheyHappen) {
  const int alice = log_on("alice");
  const int bob = log_on("bob");
  const int carol = log_on("carol");
  take(alice);
  take(bob);
  // A move is told in two ways: the room left hears "has gone to", the room entered "has joined".
  // The first caller in a room has nobody to be told, and learns that from the answer.
  type(bob, "/join games\r\n");
  EXPECT_EQ(take(bob), "/join games\r\nYou are in games now; nobody else is here yet.\r\n");
  EXPECT_EQ(take(alice), "bob has gone to games.\r\n");
  EXPECT_EQ(take(carol), "bob has gone to games.\r\n");
  type(alice, "in main\r\n");
  take(alice);
  EXPECT_EQ(take(bob), "");
  EXPECT_EQ(take(carol), "alice: in main\r\n");  // carol's terminal has no ANSI
  // GAMES is the room games that bob made, under the name he gave it. The answer names who is
  // there already.
  type(carol, "/join GAMES\r\n");
  EXPECT_EQ(take(carol), "/join GAMES\r\nYou are in games now, with bob.\r\n");
  EXPECT_EQ(take(bob), "carol has joined games.\r\n");
  EXPECT_EQ(take(alice), "carol has gone to games.\r\n");
  type(bob, "in games\r\n");
  EXPECT_EQ(take(carol), "bob: in games\r\n");
  EXPECT_EQ(take(alice), "");
  type(alice, "/rooms\r\n");
  EXPECT_EQ(take(alice), "/rooms\r\nRooms:\r\n  main   1 caller\r\n  games  2 callers\r\n");
  type(alice, "/who\r\n");
  const std::string who = take(alice);
  EXPECT_NE(who.find("  bob    games  telnet"), std::string::npos) << who;
  EXPECT_NE(who.find("  alice  main   telnet"), std::string::npos) << who;
  // A caller who leaves is news to their room alone.
  type(bob, "\x04");
  EXPECT_EQ(take(carol), "bob has left the teleconference.\r\n");
  EXPECT_EQ(take(alice), "");
}

// The board's recent lines for one test: the shared board keeps none.
struct Recent {
  explicit Recent(size_t lines) { SharedBoard::board().set_recent_lines(lines); }
  ~Recent() { SharedBoard::board().set_recent_lines(0); }
};

TEST_F(Service, ACallerJoiningARoomSeesItsLastLinesAsItSawThemEncodedForTheirTerminal) {
  const Recent recent(20);
  const int alice = log_on("alice");
  const int dave = log_on("dave");
  for (int n = 1; n <= 30; ++n) type(alice, "~1line " + std::to_string(n) + "\r\n");
  type(alice, "/msg dave not for the room\r\n");
  type(alice, "/me is done\r\n");
  take(alice);
  log_on("bob");  // UTF-8
  // Copied before carol logs on, because log_on() writes over logon_seen.
  const std::string bob_saw = logon_seen;
  const int carol = log_on("carol");  // no ANSI
  (void)dave;
  const size_t start = bob_saw.find("-- The last lines in main --\r\n");
  const size_t end = bob_saw.find("-- End of the last lines --\r\n");
  ASSERT_NE(start, std::string::npos) << bob_saw;
  ASSERT_NE(end, std::string::npos) << bob_saw;
  std::string expected;
  for (int n = 12; n <= 30; ++n)
    expected += "alice: \x1b[1;31mline " + std::to_string(n) + "\x1b[0m\r\n";
  expected += "* alice is done\x1b[0m\r\n";
  // 30 is the length of the heading "-- The last lines in main --" with its CR LF, so the
  // comparison covers exactly what stands between heading and end. Carol's copy of the same lines
  // has no color codes: they are encoded for the terminal of the one who joins.
  EXPECT_EQ(bob_saw.substr(start + 30, end - start - 30), expected);
  EXPECT_EQ(bob_saw.find("not for the room"), std::string::npos);
  const std::string carol_saw = logon_seen;
  EXPECT_NE(carol_saw.find("-- The last lines in main --\r\nalice: line 12\r\nalice: line 13\r\n"),
            std::string::npos)
      << carol_saw;
  // The room moves on: a room made afresh has nothing to show.
  type(carol, "/join quiet\r\n");
  EXPECT_EQ(take(carol), "/join quiet\r\nYou are in quiet now; nobody else is here yet.\r\n");
}

TEST_F(Service, NoLastLinesAreShownWhenTheBoardKeepsNone) {
  const Recent recent(0);
  const int alice = log_on("alice");
  type(alice, "something said\r\n");
  log_on("bob");
  EXPECT_NE(logon_seen.find("Welcome, bob."), std::string::npos);
  EXPECT_EQ(logon_seen.find("-- The last lines"), std::string::npos) << logon_seen;
}

// --- the caller's own line on a terminal's screen ---

// The line a caller typed, as a terminal shows it once the board wrote the
// teleconference's line over its echo: the line before it (another
// caller's) stays, the new one is there once, and the echo is gone unless
// the window changed in a way that leaves its rows in doubt.
struct RedrawCase {
  const char* name;
  int width;           // the window while the line is typed
  int columns;         // typed
  int resized;         // the window's width when Enter comes; 0: unchanged
  bool echo_may_stay;  // the line comes below it
};
void PrintTo(const RedrawCase& row, std::ostream* out) { *out << row.name; }

class OwnLineRedraw : public Service, public ::testing::WithParamInterface<RedrawCase> {};

TEST_P(OwnLineRedraw, LeavesTheLineBeforeAndDrawsTheNewOneOnce) {
  const RedrawCase& row = GetParam();
  const int id = log_on("bob");
  service->resize(id, row.width, 24);
  take(id);
  // A small terminal that carries out what the service sends. Checking the picture and not the
  // bytes shows whether the erasing went too far up, taking the earlier line, or not far enough,
  // leaving part of the echo.
  ttest::Screen screen(24, row.width);
  const std::string before = "erin: before";
  screen.feed(before + "\r\n");
  const std::string typed(static_cast<size_t>(row.columns), 'x');
  type(id, typed);
  screen.feed(take(id));
  if (row.resized > 0) {
    // The service and the screen both learn the new width before Enter, as with a real window. The
    // echo was drawn at the old width, so how many rows it takes up now may not be known.
    service->resize(id, row.resized, 24);
    screen.resize(24, row.resized);
  }
  type(id, "\r\n");
  screen.feed(take(id));
  EXPECT_EQ(screen.count(before), 1u) << screen.screen_text();
  EXPECT_EQ(screen.count("bob: " + typed), 1u) << screen.screen_text();
  if (!row.echo_may_stay) {
    // The typed text is itself part of the new line, "bob: " and all, so a count of 1 means that
    // the echo is gone and 2 that it is still there.
    EXPECT_EQ(screen.count(typed), 1u) << screen.screen_text();
  }
}

// 25 columns in a window of 20 take two rows, which a terminal may or may not join when it grows
// to 30; likewise 25 on one row of 30 may be split at 20. In those two rows the echo may stay. 15
// or 12 columns fit on one row before and after, so it must go.
INSTANTIATE_TEST_SUITE_P(
    Table, OwnLineRedraw,
    ::testing::Values(RedrawCase{"OneShortOfTheWidth", 20, 19, 0, false},
                      RedrawCase{"ExactlyTheWidth", 20, 20, 0, false},
                      RedrawCase{"OnePastTheWidth", 20, 21, 0, false},
                      RedrawCase{"TwiceTheWidth", 20, 40, 0, false},
                      RedrawCase{"OnePastTwiceTheWidth", 20, 41, 0, false},
                      RedrawCase{"ExactlyTheWidthOfAWideWindow", 80, 80, 0, false},
                      RedrawCase{"WiderAfterAnEchoThatFitsBoth", 20, 15, 30, false},
                      RedrawCase{"WiderAfterAWrappedEcho", 20, 25, 30, true},
                      RedrawCase{"NarrowerAfterAnEchoOnOneRow", 30, 25, 20, true},
                      RedrawCase{"NarrowerAfterAnEchoThatFitsBoth", 30, 12, 20, false}),
    [](const ::testing::TestParamInfo<RedrawCase>& p) { return std::string(p.param.name); });

// --- links kept moving ---

// A link that takes one piece of the queue a flush, or none while its peer
// blocks it, as a socket that fills does.
struct PieceLink final : board::Link {
  void flush(board::OutputQueue& out, bool, bool) override {
    ++flushes;
    if (peer_blocks) return;
    std::vector<std::string_view> views;
    std::vector<board::Chunk> held;
    // Takes a single piece, so that a queue of many lines needs as many flushes. The views point
    // into the pieces kept in held, which must live until the bytes are copied. written() then
    // tells the queue how much it may drop.
    out.gather(views, held, 1);
    size_t n = 0;
    for (const std::string_view v : views) {
      got += v;
      n += v.size();
    }
    out.written(n);
  }
  // Tells the service that another flush would be useless for now. A link that still has bytes and
  // is not blocked is to be flushed again on the next turn.
  bool blocked() const override { return peer_blocks; }
  bool peer_blocks = false;
  int flushes = 0;
  std::string got;
};

// What the server's loop does each turn, until no link waits (at most turns).
int run_turns(board::Service& service, int turns) {
  int n = 0;
  for (; n < turns && service.flush_waiting(); ++n) {
    service.flush();
    service.flushed();
  }
  return n;
}

TEST_F(Service, ALinkThatHoldsBytesAfterAFlushIsFlushedAgainUntilItsQueueIsEmpty) {
  const int alice = log_on("alice");
  PieceLink link;
  const int bob = log_on("bob", "1", &link);
  for (int i = 0; i < 70; ++i) type(alice, "line " + std::to_string(i) + "\r\n");
  // One piece a turn: every line goes out without anyone typing again.
  EXPECT_LT(run_turns(*service, 1000), 1000);
  EXPECT_TRUE(service->output(bob)->empty());
  EXPECT_FALSE(service->flush_waiting());
  size_t at = 0;
  for (int i = 0; i < 70; ++i) {
    at = link.got.find("alice: line " + std::to_string(i) + "\x1b[0m", at);
    ASSERT_NE(at, std::string::npos) << i << "\n" << link.got;
  }
}

TEST_F(Service, ABlockedLinkWaitsForItsWayInToWakeIt) {
  const int alice = log_on("alice");
  PieceLink link;
  const int bob = log_on("bob", "1", &link);
  run_turns(*service, 1000);
  link.peer_blocks = true;
  type(alice, "while the window is shut\r\n");
  run_turns(*service, 10);
  // Blocked, it is not flushed turn after turn.
  EXPECT_FALSE(service->flush_waiting());
  const int flushes = link.flushes;
  EXPECT_FALSE(service->output(bob)->empty());
  link.peer_blocks = false;
  // Unblocking the link is not noticed by the service itself. The way in has to call wake(), which
  // puts the caller back among those to flush.
  service->wake(bob);
  run_turns(*service, 100);
  EXPECT_GT(link.flushes, flushes);
  EXPECT_TRUE(service->output(bob)->empty());
  EXPECT_NE(link.got.find("alice: while the window is shut"), std::string::npos) << link.got;
}

// A link that counts how often it is asked to give back its room.
struct ShrinkLink final : board::Link {
  void flush(board::OutputQueue&, bool, bool) override {}
  bool blocked() const override { return true; }
  size_t shrink() override {
    ++shrinks;
    return 0;
  }
  int shrinks = 0;
};

TEST_F(Service, ACallerGivesBackItsRoomOnlyOnceItsQueueIsEmpty) {
  const int alice = log_on("alice");
  ShrinkLink link;
  const int bob = log_on("bob", "1", &link);
  take(bob);
  for (int i = 0; i < 300; ++i) type(alice, "pasted line " + std::to_string(i) + "\r\n");
  // Bob has not read the paste: his queue and his link keep their room.
  now += 1s;
  service->tick(now);
  // A tick came by, but with the 300 lines unread the room is still needed. The next tick, after
  // take() has emptied the queue, asks the link exactly once.
  EXPECT_EQ(link.shrinks, 0);
  EXPECT_NE(take(bob).find("alice: pasted line 299"), std::string::npos);
  now += 1s;
  service->tick(now);
  EXPECT_EQ(link.shrinks, 1);
  EXPECT_EQ(service->output(bob)->shrink(), 0U);  // the queue gave its room back in the tick
  // What comes next reaches him as before.
  type(alice, "after the paste\r\n");
  EXPECT_NE(take(bob).find("alice: after the paste"), std::string::npos);
}

}  // namespace

// --- what "board status" answers ---

TEST_F(Service, TheStatusCountsLogonsFailuresLinesBytesAndListsTheCallers) {
  // The logon takes no time on the test's clock, so the 5 s added below are both the board's
  // uptime and alice's idle time.
  const auto started = now;
  const int alice = log_on("alice");
  const int guess = connect("127.0.0.5:7000");
  type(guess, "alice\r\nnot her password\r\n");
  take(guess);
  type(alice, "~1Hi\r\n");
  const size_t sent = take(alice).size();
  now += 5s;
  const std::string status = board::status_json(*service, started, now);
  const board::Service::Counters c = service->counters();
  EXPECT_EQ(c.logons, 1u);
  EXPECT_EQ(c.failed_logons, 1u);
  EXPECT_EQ(c.lines, 1u);
  // At least what the last take() returned: the greeting, the logon and the failed caller's text
  // count too. The exact number depends on the texts, so it is put into the expected status from
  // the counter. The failed caller is counted but not listed, not being on line.
  EXPECT_GE(c.bytes_out, sent);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(status, "{\"uptime_s\":5,\"logons\":1,\"failed_logons\":1,\"lines\":1,\"bytes_out\":" +
                        std::to_string(c.bytes_out) +
                        ",\"dropped\":0,\"callers\":[{\"name\":\"alice\",\"way\":\"telnet\","
                        "\"terminal\":\"cp437\",\"peer\":\"127.0.0.1:4000\",\"room\":\"main\","
                        "\"idle_s\":5}]}");
  // A caller's bytes stay counted after they leave.
  type(alice, "\x04");
  take(alice);
  service->hang_up(alice);
  // The total must not be a sum over the connections that are still there, or it would fall when
  // one leaves.
  EXPECT_GE(service->counters().bytes_out, c.bytes_out);
}
