// Nodes of one board (board serve --cluster) on a Redis broker of the test's
// own, with callers on plain sockets: every caller on every node sees the
// same lines in the same order; a node killed leaves /who and its room is
// told once; refusals reach every node; and with the broker stopped or
// killed, callers are told, and every line, room's or private, is shown
// everywhere once or reported to its typist.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/redis.h"

namespace {

const std::string& example = ttest::example_dir();
using ttest::RedisServer;
using ttest::ServeProcess;
using ttest::SocketCaller;

std::string password_of(const std::string& name) { return name + " password"; }

// One accounts database for every node (a copy each, as a shared store would
// hold them), with these accounts in it.
std::string accounts_for(const ttest::TempDir& dir, const std::vector<std::string>& names) {
  const std::string first = dir.path + "/accounts.db";
  for (const std::string& name : names) {
    ttest::add_account(first, name, password_of(name), {"--keys", "COLOR", "--terminal", "utf8"});
  }
  return first;
}

struct Node {
  Node(const std::string& accounts, const std::string& name, const RedisServer& broker,
       const std::vector<std::string>& more = {}, const std::string& config = example)
      : Node(accounts, name, broker.url(), more, config) {}
  // Linked through broker_url (a gate to the broker).
  Node(const std::string& accounts, const std::string& name, const std::string& broker_url,
       const std::vector<std::string>& more = {}, const std::string& config = example)
      : board(config, copy(accounts, name), with(more, {"--cluster", broker_url, "--node", name})) {
  }
  static std::string copy(const std::string& accounts, const std::string& name) {
    const std::string mine = accounts.substr(0, accounts.size() - 3) + "-" + name + ".db";
    std::filesystem::copy_file(accounts, mine, std::filesystem::copy_options::overwrite_existing);
    return mine;
  }
  static std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  ServeProcess board;
};

std::unique_ptr<SocketCaller> log_on(const Node& node, const std::string& name) {
  auto c = std::make_unique<SocketCaller>(node.board.port());
  EXPECT_TRUE(c->wait_for("Name: ")) << c->received();
  c->send(name + "\r\n" + password_of(name) + "\r\n");
  EXPECT_TRUE(c->wait_for("Welcome, " + name + ".")) << c->received();
  return c;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The teleconference lines "NAME: said" a caller was shown, in order (its
// own echo, which has no name before it, left out).
std::vector<std::string> lines_shown(const std::string& received) {
  static const std::regex line("(c[0-9]: line [0-9] of c[0-9])");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(received.begin(), received.end(), line);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Asks command (whose answer begins with title) until its answer holds (or
// lacks) text; whether it came to that. The answer to /terminal after it
// marks where the list ends.
bool ask_until(SocketCaller& c, const std::string& command, const std::string& title,
               const std::string& text, bool present) {
  const auto end = std::chrono::steady_clock::now() + ttest::deadline;
  while (std::chrono::steady_clock::now() < end) {
    c.send(command + "\r\n/terminal\r\n");
    if (!c.wait_for("Your terminal is")) return false;
    const std::string& all = c.received();
    const size_t last = all.rfind("Your terminal is");
    const size_t begin = all.rfind(title, last);
    if (begin == std::string::npos) return false;
    if ((all.substr(begin, last - begin).find(text) != std::string::npos) == present) return true;
    poll(nullptr, 0, 100);  // the next beat brings the other nodes' news
  }
  return false;
}

bool who_until(SocketCaller& c, const std::string& text, bool present) {
  return ask_until(c, "/who", "Who is on line:", text, present);
}

TEST(Cluster, EveryCallerOnEveryNodeSeesTheSameLinesInTheSameOrder) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4", "c5"};
  const std::string accounts = accounts_for(dir, names);
  std::vector<std::unique_ptr<Node>> nodes;
  for (const std::string node : {"one", "two", "three"}) {
    nodes.push_back(std::make_unique<Node>(accounts, node, broker));
  }
  std::vector<std::unique_ptr<SocketCaller>> callers;
  for (size_t i = 0; i < names.size(); ++i) callers.push_back(log_on(*nodes[i % 3], names[i]));
  // Everyone is seen from everywhere before anyone talks.
  ASSERT_TRUE(who_until(*callers[0], "c5 ", true)) << callers[0]->received();
  ASSERT_TRUE(who_until(*callers[5], "c0 ", true)) << callers[5]->received();
  for (int k = 1; k <= 3; ++k) {
    for (size_t i = 0; i < names.size(); ++i) {
      callers[i]->send("line " + std::to_string(k) + " of " + names[i] + "\r\n");
    }
  }
  std::vector<std::vector<std::string>> seen;
  for (auto& c : callers) {
    while (lines_shown(c->received()).size() < 18 && c->wait_for(" of c")) {
    }
    seen.push_back(lines_shown(c->received()));
  }
  ASSERT_EQ(seen[0].size(), 18u) << callers[0]->received();
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[0]) << names[i];
  // Each node stops as one board does, its callers told goodbye.
  for (auto& node : nodes) {
    node->board.signal(SIGTERM);
    EXPECT_EQ(ttest::exit_code(node->board.wait_exit()), 0) << node->board.log();
  }
  EXPECT_TRUE(callers[0]->wait_for("The board is shutting down. Goodbye."));
  // The room's Stream holds each line with who sent it.
  const std::string stream = broker.command("XRANGE board:room:main - + COUNT 1000");
  EXPECT_EQ(count(stream, "line 2 of c4"), 1u) << stream;
  for (const std::string field : {"node", "epoch", "seq", "caller", "kind", "room", "shown"}) {
    EXPECT_NE(stream.find(field), std::string::npos) << field;
  }
}

TEST(Cluster, ARoomSpansTheNodesAndItsLinesStayInIt) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob", "carol"});
  Node one(accounts, "one", broker);
  Node two(accounts, "two", broker);
  auto alice = log_on(one, "alice");
  auto carol = log_on(one, "carol");
  auto bob = log_on(two, "bob");
  ASSERT_TRUE(who_until(*alice, "bob", true)) << alice->received();
  alice->send("/join lounge\r\n");
  ASSERT_TRUE(alice->wait_for("You are in lounge now"));
  // Those left in main, on both nodes, see her go.
  EXPECT_TRUE(carol->wait_for("alice has gone to lounge.")) << carol->received();
  EXPECT_TRUE(bob->wait_for("alice has gone to lounge.")) << bob->received();
  bob->send("/join lounge\r\n");
  EXPECT_TRUE(alice->wait_for("bob has joined lounge.")) << alice->received();
  ASSERT_TRUE(who_until(*carol, "bob    lounge", true)) << carol->received();
  alice->send("only for the lounge\r\n");
  EXPECT_TRUE(bob->wait_for("alice: only for the lounge")) << bob->received();
  EXPECT_TRUE(alice->wait_for("alice: only for the lounge")) << alice->received();
  carol->send("main goes on\r\n");
  EXPECT_TRUE(carol->wait_for("carol: main goes on"));
  // A private line reaches its one caller and goes round no node.
  alice->send("/msg carol psst\r\n");
  EXPECT_TRUE(carol->wait_for("(private) alice: psst")) << carol->received();
  bob->send("still here\r\n");
  // Node one has shown bob's line to its lounge by now, and carol is not in it.
  EXPECT_TRUE(alice->wait_for("bob: still here"));
  EXPECT_EQ(count(carol->received(), "only for the lounge"), 0u) << carol->received();
  EXPECT_EQ(count(carol->received(), "bob: still here"), 0u) << carol->received();
  EXPECT_EQ(count(bob->received(), "main goes on"), 0u) << bob->received();
  EXPECT_EQ(count(bob->received(), "psst"), 0u) << bob->received();
  const std::string streams = broker.command("XRANGE board:room:main - + COUNT 1000") +
                              broker.command("XRANGE board:room:lounge - + COUNT 1000");
  EXPECT_EQ(count(streams, "psst"), 0u) << streams;
  EXPECT_EQ(count(broker.command("XRANGE board:room:lounge - + COUNT 1000"), "only for the lounge"),
            1u);
}

TEST(Cluster, OneAccountIsOnLineOnceAcrossTheNodes) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob"});
  Node one(accounts, "one", broker);
  Node two(accounts, "two", broker);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  ASSERT_TRUE(who_until(*bob, "alice", true)) << bob->received();
  SocketCaller again(two.board.port());
  ASSERT_TRUE(again.wait_for("Name: "));
  again.send("alice\r\n" + password_of("alice") + "\r\n");
  EXPECT_TRUE(again.wait_for("That account is on line already.")) << again.received();
  EXPECT_EQ(count(again.received(), "Welcome, alice."), 0u) << again.received();
  // Once she has left, the account is free on every node.
  alice->send("\x04");
  ASSERT_TRUE(alice->wait_closed());
  ASSERT_TRUE(who_until(*bob, "alice", false)) << bob->received();
  ASSERT_TRUE(again.wait_for("Name: "));
  again.send("alice\r\n" + password_of("alice") + "\r\n");
  EXPECT_TRUE(again.wait_for("Welcome, alice.")) << again.received();
}

TEST(Cluster, ANodeKilledLeavesWhoEverywhereAndItsRoomIsToldOnce) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob", "carol"});
  Node one(accounts, "one", broker);
  Node two(accounts, "two", broker);
  auto three = std::make_unique<Node>(accounts, "three", broker);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  auto carol = log_on(*three, "carol");
  ASSERT_TRUE(who_until(*alice, "carol", true)) << alice->received();
  ASSERT_TRUE(who_until(*bob, "carol", true)) << bob->received();
  three->board.signal(SIGKILL);
  const std::string news = "*** The node three was lost, and with it carol.";
  EXPECT_TRUE(alice->wait_for(news)) << alice->received();
  EXPECT_TRUE(bob->wait_for(news)) << bob->received();
  EXPECT_TRUE(who_until(*alice, "carol", false)) << alice->received();
  EXPECT_TRUE(who_until(*bob, "carol", false)) << bob->received();
  // Told once, on both: a line after it shows nothing more came.
  bob->send("after the loss\r\n");
  EXPECT_TRUE(alice->wait_for("bob: after the loss"));
  EXPECT_TRUE(bob->wait_for("bob: after the loss"));
  EXPECT_EQ(count(alice->received(), news), 1u) << alice->received();
  EXPECT_EQ(count(bob->received(), news), 1u) << bob->received();
  // Her account is free again.
  auto back = log_on(one, "carol");
  EXPECT_TRUE(bob->wait_for("carol has joined the teleconference.")) << bob->received();
}

TEST(Cluster, PrivateLinesKicksAndRoomsReachTheCallersOfOtherNodes) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob", "carol"});
  // Node one's texts are its own folder's.
  const std::string config = dir.path + "/one";
  std::filesystem::create_directory(config);
  for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
    std::filesystem::copy_file(example + "/" + file, config + "/" + file);
  }
  std::ofstream(config + "/BOARD.MSG") << "message 71 <<END\n{NODE} went down with {NAMES}.\nEND\n";
  Node one(accounts, "one", broker, {"--status-socket", dir.path + "/one.sock"}, config);
  auto two = std::make_unique<Node>(accounts, "two", broker);
  auto alice = log_on(one, "alice");
  auto bob = log_on(*two, "bob");
  auto carol = log_on(*two, "carol");
  ASSERT_TRUE(who_until(*alice, "carol", true)) << alice->received();

  // /rooms counts the callers of every node.
  bob->send("/join lounge\r\n");
  ASSERT_TRUE(bob->wait_for("You are in lounge now"));
  EXPECT_TRUE(
      ask_until(*alice, "/rooms", "Rooms:", "  main    2 callers\r\n  lounge  1 caller\r\n", true))
      << alice->received();

  // A private line goes to the node that holds its caller, and nowhere else.
  alice->send("/msg BOB psst\r\n");
  EXPECT_TRUE(bob->wait_for("(private) alice: psst")) << bob->received();
  EXPECT_TRUE(alice->wait_for("(private to bob) alice: psst")) << alice->received();
  alice->send("/msg dave hello\r\n");
  EXPECT_TRUE(alice->wait_for("dave is not on line.")) << alice->received();
  carol->send("marker\r\n");
  ASSERT_TRUE(alice->wait_for("carol: marker"));
  EXPECT_EQ(count(carol->received(), "psst"), 0u) << carol->received();
  EXPECT_EQ(count(broker.command("XRANGE board:to:two - + COUNT 100"), "psst"), 1u);
  EXPECT_EQ(count(broker.command("XRANGE board:room:main - + COUNT 1000") +
                      broker.command("XRANGE board:room:lounge - + COUNT 1000"),
                  "psst"),
            0u);

  // The operator's kick on node one reaches carol on node two.
  const ttest::Run kicked = ttest::run_board(
      {"kick", "carol", "--reason", "spam", "--socket", dir.path + "/one.sock"}, "");
  EXPECT_EQ(ttest::exit_code(kicked.status), 0) << kicked.output;
  EXPECT_EQ(kicked.output,
            "board: kick: carol is on another node, which was asked to log them off\n");
  EXPECT_TRUE(carol->wait_for("The operator logs you off: spam")) << carol->received();
  EXPECT_TRUE(carol->wait_closed());
  const std::string left = "carol has left the teleconference (logged off by the operator).";
  EXPECT_TRUE(alice->wait_for(left)) << alice->received();
  EXPECT_TRUE(two->board.wait_for_log("board: kicked name=carol")) << two->board.log();
  ASSERT_TRUE(who_until(*alice, "carol", false)) << alice->received();
  const ttest::Run nobody =
      ttest::run_board({"kick", "carol", "--socket", dir.path + "/one.sock"}, "");
  EXPECT_EQ(ttest::exit_code(nobody.status), 1) << nobody.output;

  // The room hears of a node lost in node one's words.
  bob->send("/join main\r\n");
  ASSERT_TRUE(alice->wait_for("bob has joined main."));
  // Node two has told the broker where bob is.
  ASSERT_TRUE(who_until(*alice, "bob    main", true)) << alice->received();
  two->board.signal(SIGKILL);
  EXPECT_TRUE(alice->wait_for("two went down with bob.")) << alice->received();
}

TEST(Cluster, TheLastLinesShownOnJoiningAreThoseSaidOnEveryNode) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob", "carol"});
  const std::vector<std::string> history = {"--history", "3"};
  Node one(accounts, "one", broker, history);
  Node two(accounts, "two", broker, history);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  ASSERT_TRUE(who_until(*alice, "bob", true)) << alice->received();
  // A room node one has never read: its lines are all node two's.
  bob->send("/join lounge\r\n");
  ASSERT_TRUE(bob->wait_for("You are in lounge now"));
  for (const std::string line : {"l1", "l2", "l3", "l4"}) bob->send("lounge " + line + "\r\n");
  ASSERT_TRUE(bob->wait_for("bob: lounge l4"));
  alice->send("/join lounge\r\n");
  const std::string lounge =
      "-- The last lines in lounge --\r\nbob: lounge l2\x1b[0m\r\nbob: lounge "
      "l3\x1b[0m\r\nbob: lounge l4\x1b[0m\r\n-- End of the last lines --";
  EXPECT_TRUE(alice->wait_for(lounge)) << alice->received();
  bob->send("lounge l5\r\n");
  EXPECT_TRUE(alice->wait_for("bob: lounge l5")) << alice->received();
  EXPECT_EQ(count(alice->received(), "lounge l4"), 1u) << alice->received();
  EXPECT_EQ(count(alice->received(), "lounge l1"), 0u) << alice->received();
  // The main room's, as they were said on both nodes, for a caller logging on.
  alice->send("/join main\r\n");
  bob->send("/join main\r\n");
  ASSERT_TRUE(alice->wait_for("bob has joined main."));
  alice->send("main a\r\n");
  ASSERT_TRUE(bob->wait_for("alice: main a"));
  bob->send("main b\r\n");
  ASSERT_TRUE(alice->wait_for("bob: main b"));
  auto carol = log_on(one, "carol");
  EXPECT_TRUE(
      carol->wait_for("alice: main a\x1b[0m\r\nbob: main b\x1b[0m\r\n-- End of the last lines --"))
      << carol->received();
}

TEST(Cluster, ALineInTheStreamTwiceIsShownOnceAsItComesAndAmongTheLastLines) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob"});
  const std::vector<std::string> history = {"--history", "3"};
  Node one(accounts, "one", broker, history);
  Node two(accounts, "two", broker, history);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  ASSERT_TRUE(who_until(*alice, "bob", true)) << alice->received();
  bob->send("/join lounge\r\n");
  ASSERT_TRUE(bob->wait_for("You are in lounge now"));
  bob->send("first\r\n");
  ASSERT_TRUE(bob->wait_for("bob: first"));
  // A line of a node that sent it again after the broker's answer was lost.
  for (int copy = 0; copy < 2; ++copy) {
    ttest::shell_output("printf 'ghost: said twice\\r\\n' | redis-cli -p " +
                        std::to_string(broker.port()) +
                        " -x XADD board:room:lounge '*' node ghost epoch 1 seq 7 caller ghost kind "
                        "line room lounge shown");
  }
  bob->send("last\r\n");
  ASSERT_TRUE(bob->wait_for("bob: last"));
  EXPECT_EQ(count(bob->received(), "ghost: said twice"), 1u) << bob->received();
  alice->send("/join lounge\r\n");
  EXPECT_TRUE(
      alice->wait_for("-- The last lines in lounge --\r\nbob: first\x1b[0m\r\nghost: said "
                      "twice\r\nbob: last\x1b[0m\r\n-- End of the last lines --"))
      << alice->received();
  EXPECT_EQ(count(alice->received(), "ghost: said twice"), 1u) << alice->received();
}

TEST(Cluster, AnAddressRefusedOnOneNodeIsRefusedOnEvery) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob"});
  const std::vector<std::string> strict = {"--address-failures", "2", "--logon-delay", "0"};
  Node one(accounts, "one", broker, strict);
  Node two(accounts, "two", broker, strict);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  const std::string from = "127.0.0.7";
  {
    SocketCaller guesser(one.board.port(), from);
    ASSERT_TRUE(guesser.wait_for("Name: "));
    guesser.send("alice\r\nwrong one\r\n");
    ASSERT_TRUE(guesser.wait_for("Logon failed."));
    ASSERT_TRUE(guesser.wait_for("Name: "));
    guesser.send("alice\r\nwrong two\r\n");
    EXPECT_TRUE(guesser.wait_closed()) << guesser.received();
  }
  // Node one told the refusal before this line, which node two reads after it.
  alice->send("marker\r\n");
  ASSERT_TRUE(bob->wait_for("alice: marker"));
  SocketCaller elsewhere(two.board.port(), from);
  EXPECT_TRUE(elsewhere.wait_for("Too many failed logons from your address."))
      << elsewhere.received();
  EXPECT_TRUE(elsewhere.wait_closed());
  // Another address is let in as before.
  SocketCaller other(two.board.port(), "127.0.0.8");
  EXPECT_TRUE(other.wait_for("Name: ")) << other.received();
}

// How the broker goes away and comes back.
struct Outage {
  const char* name;
  void (*leave)(RedisServer&);
  void (*come_back)(RedisServer&);
  // Its answers sent before it went still arrive (a killed broker's socket
  // may be reset, and what was on its way with it).
  bool answers_arrive;
};

void PrintTo(const Outage& outage, std::ostream* os) { *os << outage.name; }

class BrokerOutage : public testing::TestWithParam<Outage> {};

TEST_P(BrokerOutage, CallersAreToldAndEveryLineIsShownEverywhereOnceOrReportedToItsTypist) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob", "carol"});
  ttest::BrokerGate gate(broker);
  Node one(accounts, "one", gate.url());
  Node two(accounts, "two", broker);
  Node three(accounts, "three", broker);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  auto carol = log_on(three, "carol");
  ASSERT_TRUE(who_until(*alice, "bob", true)) << alice->received();
  ASSERT_TRUE(who_until(*alice, "carol", true)) << alice->received();
  alice->send("before\r\n");
  ASSERT_TRUE(alice->wait_for("alice: before"));
  ASSERT_TRUE(bob->wait_for("alice: before"));
  ASSERT_TRUE(carol->wait_for("alice: before"));
  // Taken by the broker (its answer comes) and shown on the other nodes,
  // but not read back on its own before the broker goes: shown here once
  // the loss is noticed, and never reported as lost.
  gate.hold_reads("taken");
  alice->send("taken\r\n");
  ASSERT_TRUE(bob->wait_for("alice: taken")) << bob->received();
  ASSERT_TRUE(carol->wait_for("alice: taken")) << carol->received();

  GetParam().leave(broker);
  // On its way when the broker went: shown here once the loss is noticed.
  alice->send("in flight\r\n");
  EXPECT_TRUE(alice->wait_for("alice: taken")) << alice->received();
  gate.hold_reads("");
  const std::string out = "*** The other nodes are out of reach";
  EXPECT_TRUE(alice->wait_for(out)) << alice->received();
  EXPECT_TRUE(bob->wait_for(out)) << bob->received();
  EXPECT_TRUE(carol->wait_for(out)) << carol->received();
  // Given up after a while, and told to its typist; each node's own room
  // goes on meanwhile.
  alice->send("too old\r\n");
  EXPECT_TRUE(alice->wait_for("alice: too old"));
  EXPECT_TRUE(alice->wait_for(
      "*** This line may not have reached the other nodes (they were out of reach): "
      "alice: too old"))
      << alice->received();
  alice->send("just in time\r\n");
  EXPECT_TRUE(alice->wait_for("alice: just in time"));

  GetParam().come_back(broker);
  const std::string back = "*** The other nodes are back in reach.";
  EXPECT_TRUE(alice->wait_for(back)) << alice->received();
  EXPECT_TRUE(bob->wait_for(back)) << bob->received();
  EXPECT_TRUE(carol->wait_for(back)) << carol->received();
  // Every node is linked again: each hears the others.
  EXPECT_TRUE(bob->wait_for("alice: just in time")) << bob->received();
  EXPECT_TRUE(carol->wait_for("alice: just in time")) << carol->received();
  bob->send("after\r\n");
  EXPECT_TRUE(alice->wait_for("bob: after")) << alice->received();
  EXPECT_TRUE(bob->wait_for("bob: after")) << bob->received();
  EXPECT_TRUE(carol->wait_for("bob: after")) << carol->received();
  carol->send("and me\r\n");
  EXPECT_TRUE(alice->wait_for("carol: and me")) << alice->received();
  EXPECT_TRUE(bob->wait_for("carol: and me")) << bob->received();
  for (const std::string line : {"alice: before", "alice: taken", "alice: just in time"}) {
    EXPECT_EQ(count(bob->received(), line), 1u) << line << "\n" << bob->received();
    EXPECT_EQ(count(carol->received(), line), 1u) << line << "\n" << carol->received();
  }
  for (const std::string line : {"alice: before", "alice: just in time"}) {
    EXPECT_EQ(count(alice->received(), line), 1u) << line << "\n" << alice->received();
  }
  // The broker's answer to it is its delivery; lost with a reset, it was
  // never known and the line is reported.
  const size_t taken = count(alice->received(), "alice: taken");
  if (GetParam().answers_arrive) {
    EXPECT_EQ(taken, 1u) << alice->received();
  } else {
    EXPECT_TRUE(taken == 1 || taken == 2) << alice->received();
  }
  // Shown once, and once in the report; the broker may or may not have
  // taken the line in flight, and shows it to bob once if it did.
  EXPECT_EQ(count(alice->received(), "alice: too old"), 2u) << alice->received();
  EXPECT_EQ(count(alice->received(), "alice: in flight"), 2u) << alice->received();
  EXPECT_EQ(count(alice->received(),
                  "reached the other nodes (they were out of reach): alice: in "
                  "flight"),
            1u);
  EXPECT_LE(count(bob->received(), "alice: in flight"), 1u) << bob->received();
  EXPECT_EQ(count(bob->received(), "alice: too old"), 0u) << bob->received();
  EXPECT_EQ(count(carol->received(), "alice: too old"), 0u) << carol->received();
  EXPECT_EQ(count(alice->received(), out), 1u);
  EXPECT_EQ(count(alice->received(), back), 1u);
  // Both nodes were away from the broker alike: neither is taken for lost.
  EXPECT_EQ(count(alice->received() + bob->received() + carol->received(), " was lost"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, BrokerOutage,
    testing::Values(Outage{"stopped", [](RedisServer& r) { r.signal(SIGSTOP); },
                           [](RedisServer& r) { r.signal(SIGCONT); }, true},
                    Outage{"killed", [](RedisServer& r) { r.kill(); },
                           [](RedisServer& r) { r.start(); }, false}),
    [](const testing::TestParamInfo<Outage>& outage) { return std::string(outage.param.name); });

TEST(Cluster, APrivateLineToAnotherNodeWhileTheBrokerIsStoppedArrivesOnceOrIsReported) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob"});
  Node one(accounts, "one", broker);
  Node two(accounts, "two", broker);
  auto alice = log_on(one, "alice");
  auto bob = log_on(two, "bob");
  ASSERT_TRUE(who_until(*alice, "bob", true)) << alice->received();
  const std::string out = "*** The other nodes are out of reach";
  const std::string back = "*** The other nodes are back in reach.";
  const std::string reported = "may not have reached the other nodes";
  // Sent as the broker stopped, and typed while it is out of reach: both
  // kept, sent again once it is back, and shown to bob once each.
  broker.signal(SIGSTOP);
  alice->send("/msg bob in flight\r\n");
  EXPECT_TRUE(alice->wait_for("(private to bob) alice: in flight")) << alice->received();
  ASSERT_TRUE(alice->wait_for(out)) << alice->received();
  alice->send("/msg bob while out\r\n");
  EXPECT_TRUE(alice->wait_for("(private to bob) alice: while out")) << alice->received();
  broker.signal(SIGCONT);
  ASSERT_TRUE(alice->wait_for(back)) << alice->received();
  // After the others in bob's node's Stream: once it is shown, they were.
  alice->send("/msg bob back\r\n");
  ASSERT_TRUE(bob->wait_for("(private) alice: back")) << bob->received();
  for (const std::string line : {"in flight", "while out", "back"}) {
    EXPECT_EQ(count(bob->received(), "(private) alice: " + line), 1u) << bob->received();
  }
  EXPECT_EQ(count(alice->received(), reported), 0u) << alice->received();
  // The stopped broker took the first from the connection given up on as
  // well as sent again: bob's node dropped the second.
  EXPECT_EQ(count(broker.command("XRANGE board:to:two - + COUNT 100"), "in flight"), 2u);

  // Out of reach for longer than a line waits: told to its typist, and
  // never shown to bob.
  broker.signal(SIGSTOP);
  ASSERT_TRUE(alice->wait_for(out)) << alice->received();
  alice->send("/msg bob too old\r\n");
  EXPECT_TRUE(alice->wait_for("(private to bob) alice: too old")) << alice->received();
  EXPECT_TRUE(
      alice->wait_for("*** This line may not have reached the other nodes (they were out "
                      "of reach): (private) alice: too old"))
      << alice->received();
  broker.signal(SIGCONT);
  ASSERT_TRUE(alice->wait_for(back)) << alice->received();
  alice->send("/msg bob last\r\n");
  ASSERT_TRUE(bob->wait_for("(private) alice: last")) << bob->received();
  EXPECT_EQ(count(bob->received(), "too old"), 0u) << bob->received();
  EXPECT_EQ(count(alice->received(), reported), 1u) << alice->received();
}

TEST(Cluster, ANodeStartedWithoutItsBrokerServesItsOwnCallersAndLinksWhenItComes) {
  RedisServer broker;
  broker.kill();
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice", "bob"});
  Node one(accounts, "one", broker);
  EXPECT_NE(one.board.log().find("broker out of reach"), std::string::npos) << one.board.log();
  auto alice = log_on(one, "alice");
  alice->send("alone\r\n");
  EXPECT_TRUE(alice->wait_for("alice: alone"));
  broker.start();
  EXPECT_TRUE(one.board.wait_for_log("linked to the broker")) << one.board.log();
  Node two(accounts, "two", broker);
  auto bob = log_on(two, "bob");
  ASSERT_TRUE(who_until(*alice, "bob", true)) << alice->received();
  bob->send("hello\r\n");
  EXPECT_TRUE(alice->wait_for("bob: hello")) << alice->received();
}

TEST(Cluster, ANodeWhoseNameIsTakenDoesNotStart) {
  RedisServer broker;
  ttest::TempDir dir;
  const std::string accounts = accounts_for(dir, {"alice"});
  Node one(accounts, "one", broker);
  const ttest::Run second =
      ttest::run_board({"serve", "--config", example, "--accounts", Node::copy(accounts, "again"),
                        "--listen", "127.0.0.1:0", "--status-socket", dir.path + "/again.sock",
                        "--cluster", broker.url(), "--node", "one"},
                       "");
  EXPECT_EQ(ttest::exit_code(second.status), 1) << second.output;
  EXPECT_NE(second.output.find("the node name one is held by a node on line"), std::string::npos)
      << second.output;
}

}  // namespace
