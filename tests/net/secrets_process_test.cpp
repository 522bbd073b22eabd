// The memory of a serving board after good and failed logons over telnet,
// SSH and the web holds no three characters in a row of any password typed:
// every buffer that held one was wiped once done with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/ssh_caller.h"

namespace {

using ttest::exit_code;
using ttest::ServeProcess;
using ttest::SocketCaller;

// Every writable mapping of the process (its heap, its stacks, the
// libraries' data, anonymous memory): where a copy of what it read lives;
// and the ranges of all its mappings, which a pointer points into. A
// mapping of a gigabyte or more is a sanitizer's shadow or reserve, left out.
struct Memory {
  std::string bytes;  // the writable mappings one after another, each page-aligned
  std::vector<std::pair<uint64_t, uint64_t>> mapped;
};

Memory memory_of(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  Memory m;
  std::string line;
  while (mem >= 0 && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const size_t dash = range.find('-');
    const uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    m.mapped.emplace_back(from, to);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || to - from >= (uint64_t{1} << 30)) continue;
    // Page by page where a read fails (a guard page inside), so that the
    // offsets stay those of the mapping.
    std::string bytes(to - from, '\0');
    for (uint64_t at = 0; at < bytes.size();) {
      const ssize_t n =
          pread(mem, bytes.data() + at, bytes.size() - at, static_cast<off_t>(from + at));
      at += n > 0 ? static_cast<uint64_t>(n) : 4096;
    }
    m.bytes += bytes;
  }
  if (mem >= 0) close(mem);
  return m;
}

// The three-character runs of the passwords that memory holds, leaving out
// those inside a word that points into the process's mappings: a pointer's
// bytes are no text, whatever letters they happen to make.
// known: runs to leave out, which the board held before anyone typed.
std::vector<size_t> runs_held(const Memory& memory, const std::vector<std::string>& passwords,
                              const std::set<std::string>& known = {}) {
  auto runs = std::make_unique<std::bitset<1 << 24>>();
  const auto key = [](const char* p) {
    return (static_cast<size_t>(static_cast<uint8_t>(p[0])) << 16) |
           (static_cast<size_t>(static_cast<uint8_t>(p[1])) << 8) | static_cast<uint8_t>(p[2]);
  };
  for (const std::string& p : passwords) {
    for (size_t i = 0; i + 3 <= p.size(); ++i) {
      if (known.count(p.substr(i, 3)) == 0) runs->set(key(p.data() + i));
    }
  }
  const std::string& bytes = memory.bytes;
  const auto pointer_at = [&](size_t word) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + word, sizeof value);
    return std::any_of(memory.mapped.begin(), memory.mapped.end(),
                       [value](const auto& r) { return value >= r.first && value < r.second; });
  };
  std::vector<size_t> held;  // where each starts
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (!runs->test(key(bytes.data() + i))) continue;
    const size_t first = i & ~size_t{7}, last = (i + 2) & ~size_t{7};
    if (pointer_at(first) || (last != first && last + 8 <= bytes.size() && pointer_at(last))) {
      continue;
    }
    held.push_back(i);
  }
  return held;
}

// Whether the run at lies in libssh's packet buffer, which it keeps (and
// frees) without wiping and which its API gives no way to reach: after a
// password request's head (the user, "ssh-connection", "password", a flag),
// or before what is left of the client's first packet (its list of key
// exchange methods), which later and shorter packets wrote over in part.
bool in_libssh_packet(const std::string& bytes, size_t at) {
  const std::string method("\x00\x00\x00\x08password\x00", 13);
  const size_t found = bytes.rfind(method, at);
  if (found != std::string::npos && found + method.size() + 4 + 256 >= at) {
    const size_t service = bytes.rfind("ssh-connection", found);
    if (service != std::string::npos && service + 14 == found) return true;
  }
  const size_t kex = bytes.find("ecdh-sha2-nistp256", at);
  return kex != std::string::npos && kex <= at + 256;
}

// Passwords of letters seldom side by side in anything else: each run of
// three is one a board's memory holds only if it was typed.
const std::string telnet_good = "QzJxQzJxQzJxQzJx", telnet_bad = "JqXvJqXvJqXvJqXv";
const std::string ssh_good = "ZxQjZxQjZxQjZxQj", ssh_bad = "VqZjVqZjVqZjVqZj";
const std::string web_good = "XvQqXvQqXvQqXvQq", web_bad = "JzVxJzVxJzVxJzVx";

// A WebSocket session on a plain socket: the upgrade, then what is typed in
// masked binary frames as a browser sends them.
struct WebCaller {
  SocketCaller socket;
  WebCaller(int port, const std::string& from) : socket(port, from) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    socket.send("GET /session HTTP/1.1\r\nHost: " + host +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Protocol: board\r\nOrigin: http://" +
                host + "\r\n\r\n");
  }
  // One frame, as a browser sends a paste (a password manager's, say).
  void type(const std::string& keys) {
    const char mask[4] = {'\x5a', '\x13', '\x77', '\x21'};
    std::string frame = {'\x82', static_cast<char>(0x80 | keys.size())};
    frame.append(mask, 4);
    for (size_t i = 0; i < keys.size(); ++i) {
      frame.push_back(static_cast<char>(keys[i] ^ mask[i % 4]));
    }
    socket.send(frame);
  }
};

TEST(Secrets, NoPasswordOutlivesItsLogonInTheBoardsMemory) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  const std::string config = dir.path + "/config";
  std::filesystem::create_directory(config);
  for (const char* file : {"QOVRAN.MDF", "QOVRAN.MSG"}) {
    std::filesystem::copy_file(ttest::example_dir() + "/" + file, config + "/" + file);
  }
  ttest::add_account(accounts, "alice", telnet_good, {"--terminal", "cp437"});
  ttest::add_account(accounts, "bob", ssh_good, {"--terminal", "utf8"});
  ttest::add_account(accounts, "carol", web_good, {"--terminal", "utf8"});
  ServeProcess board(config, accounts,
                     {"--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0", "--logon-delay", "0"});
  const int ssh = board.ssh_port(), web = board.web_port();
  ASSERT_GT(ssh, 0) << board.log();
  ASSERT_GT(web, 0) << board.log();
  const std::vector<std::string> passwords = {telnet_good, telnet_bad, ssh_good,
                                              ssh_bad,     web_good,   web_bad};
  // A run in memory before anyone typed (in the page's files the board holds,
  // say) proves nothing when found after: those are left out, and each
  // password keeps at least two runs the board did not hold.
  const Memory before = memory_of(board.pid());
  std::set<std::string> known;
  for (const size_t at : runs_held(before, passwords)) known.insert(before.bytes.substr(at, 3));
  for (const std::string& p : passwords) {
    std::set<std::string> fresh;
    for (size_t i = 0; i + 3 <= p.size(); ++i) {
      if (known.count(p.substr(i, 3)) == 0) fresh.insert(p.substr(i, 3));
    }
    ASSERT_GE(fresh.size(), 2u) << p << " is too common in the board's memory to be told apart";
  }

  SocketCaller alice(board.port(), "127.0.0.2"), guesser(board.port(), "127.0.0.3");
  ASSERT_TRUE(alice.wait_for("Name: "));
  alice.send("alice\r\n" + telnet_good + "\r\n");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.received();
  ASSERT_TRUE(guesser.wait_for("Name: "));
  guesser.send("alice\r\n" + telnet_bad + "\r\n");
  ASSERT_TRUE(guesser.wait_for("Logon failed.")) << guesser.received();
  ASSERT_TRUE(board.wait_for_log("logon failed name=alice")) << board.log();

  {
    ttest::SshCaller bob(ssh, "127.0.0.4"), ssh_guesser(ssh, "127.0.0.5");
    ASSERT_TRUE(bob.log_on("bob", ssh_good)) << bob.error();
    ASSERT_TRUE(bob.wait_for("Welcome, bob.")) << bob.received();
    EXPECT_FALSE(ssh_guesser.log_on("bob", ssh_bad));
  }
  ASSERT_TRUE(board.wait_for_log("logon failed name=bob")) << board.log();
  ASSERT_TRUE(board.wait_for_log("logoff name=bob")) << board.log();

  WebCaller carol(web, "127.0.0.6"), web_guesser(web, "127.0.0.7");
  ASSERT_TRUE(carol.socket.wait_for("Name: ")) << carol.socket.received();
  carol.type("carol\r");
  ASSERT_TRUE(carol.socket.wait_for("Password: "));
  carol.type(web_good + "\r");
  ASSERT_TRUE(carol.socket.wait_for("Welcome, carol.")) << carol.socket.received();
  ASSERT_TRUE(web_guesser.socket.wait_for("Name: "));
  web_guesser.type("carol\r");
  ASSERT_TRUE(web_guesser.socket.wait_for("Password: "));
  web_guesser.type(web_bad + "\r");
  ASSERT_TRUE(web_guesser.socket.wait_for("Logon failed.")) << web_guesser.socket.received();

  ASSERT_TRUE(board.wait_for_log("logon failed name=carol")) << board.log();
  const Memory after = memory_of(board.pid());
  const auto shown = [&after](const std::vector<size_t>& runs) {
    std::string text;
    for (const size_t at : runs) text += " " + after.bytes.substr(at, 3);
    return text;
  };
  const std::vector<size_t> held =
      runs_held(after, {telnet_good, telnet_bad, web_good, web_bad}, known);
  EXPECT_TRUE(held.empty()) << held.size() << " runs of a password in memory:" << shown(held);
  // An SSH password may be left where libssh decrypted its request, and
  // nowhere else.
  std::vector<size_t> elsewhere;
  for (const size_t at : runs_held(after, {ssh_good, ssh_bad}, known)) {
    if (!in_libssh_packet(after.bytes, at)) elsewhere.push_back(at);
  }
  EXPECT_TRUE(elsewhere.empty()) << "an SSH password outside libssh's packet buffer:"
                                 << shown(elsewhere);
  board.signal(SIGTERM);
  EXPECT_EQ(exit_code(board.wait_exit()), 0) << board.log();
}

}  // namespace
