// The terminal recognised by board serve from what real clients tell: Debian's
// telnet inside tmux, and a raw socket that tells nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

const std::string& example = ttest::example_dir();

// A tmux server of its own (its socket in a temporary folder) running one
// command in a window of 100 by 40.
class Tmux {
 public:
  Tmux(const std::string& socket, const std::string& command) : socket_(socket) {
    run("new-session -d -x 100 -y 40 '" + command + "'");
  }
  ~Tmux() { run("kill-server"); }
  void keys(const std::string& keys) const { run("send-keys '" + keys + "' Enter"); }
  // The window's rows, trailing blanks trimmed (as tmux prints them).
  std::string screen() const { return run("capture-pane -p"); }
  // Waits (boundedly) until the window shows text.
  bool wait_for(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + ttest::deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string run(const std::string& args) const {
    const std::string command = "tmux -S '" + socket_ + "' -f /dev/null " + args + " 2>&1";
    return ttest::shell_output(command);
  }
  std::string socket_;
};

TEST(Recognised, TelnetInTmuxWithAUtf8XtermGetsUtf8WithoutTheMenu) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--keys", "COLOR,CHARCODES"});
  ttest::ServeProcess board(example, accounts);
  Tmux tmux(dir.path + "/tmux",
            "env TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 telnet "
            "127.0.0.1 " +
                std::to_string(board.port()));
  ASSERT_TRUE(tmux.wait_for("Name:")) << tmux.screen();
  tmux.keys("alice");
  ASSERT_TRUE(tmux.wait_for("Password:")) << tmux.screen();
  tmux.keys("alice password");
  ASSERT_TRUE(tmux.wait_for("Welcome, alice.")) << tmux.screen() << board.log();
  EXPECT_EQ(tmux.screen().find("Your terminal:"), std::string::npos) << tmux.screen();
  EXPECT_TRUE(board.wait_for_log("terminal=XTERM-256COLOR")) << board.log();
  EXPECT_TRUE(board.wait_for_log("board: logon name=alice peer=127.0.0.1:")) << board.log();
  EXPECT_TRUE(board.wait_for_log("terminal=utf8")) << board.log();
  // A box character (CP437 219) reaches the window as its UTF-8 glyph.
  tmux.keys("~C219");
  EXPECT_TRUE(tmux.wait_for("alice: \u2588")) << tmux.screen();
}

TEST(Recognised, ARawSocketThatNegotiatesNothingGetsTheMenuAfterTheWaitAndLogsOn) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--keys", "COLOR"});
  ttest::ServeProcess board(example, accounts);
  ttest::SocketCaller raw(board.port());
  ASSERT_TRUE(raw.wait_for("Name: "));
  raw.send("alice\r\n");
  ASSERT_TRUE(raw.wait_for("Password: "));
  raw.send("alice password\r\n");
  // Nothing was told: no probe goes to a socket that may show its bytes.
  ASSERT_TRUE(raw.wait_for("Choice [2]: ")) << raw.received() << board.log();
  EXPECT_EQ(raw.received().find("\x1b[6n"), std::string::npos);
  raw.send("\r\n");
  ASSERT_TRUE(raw.wait_for("Welcome, alice.")) << raw.received();
  EXPECT_TRUE(board.wait_for_log("terminal=utf8")) << board.log();
}

TEST(Recognised, ATerminalThatNamesNoCharsetIsProbed) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts";
  ttest::add_account(accounts, "alice", "alice password", {"--keys", "COLOR,CHARCODES"});
  ttest::ServeProcess board(example, accounts);
  // libvterm answers the cursor's position as a terminal does; a UTF-8
  // screen moves one column for the probe's character, a CP437 one two.
  for (const bool utf8 : {true, false}) {
    ttest::TelnetScreen caller(board.port(), utf8, "vt100");
    ASSERT_TRUE(caller.wait_for("Name: ")) << caller.screen_text();
    caller.type("alice\r");
    ASSERT_TRUE(caller.wait_for("Password: ")) << caller.screen_text();
    caller.type("alice password\r");
    ASSERT_TRUE(caller.wait_for("Welcome, alice.")) << caller.screen_text();
    EXPECT_FALSE(caller.contains("Your terminal:")) << caller.screen_text();
    // The probe's character was erased.
    EXPECT_FALSE(caller.contains("\u00e9")) << caller.screen_text();
    EXPECT_FALSE(caller.contains("\u251c")) << caller.screen_text();
    EXPECT_TRUE(board.wait_for_log(utf8 ? "terminal=utf8" : "terminal=cp437")) << board.log();
    caller.type("\x04");
    ASSERT_TRUE(caller.wait_for("Goodbye.")) << caller.screen_text();
  }
}

TEST(Recognised, TheConsoleTakesItsTerminalFromTheLocaleAndShowsTheLineOverItsEcho) {
  ttest::TempDir dir;
  const std::string board = std::string(QOVRAN_BINARY_DIR) + "/board";
  Tmux tmux(dir.path + "/tmux", "env LANG=C.UTF-8 " + board + " console --config " + example +
                                    " --keys COLOR,CHARCODES");
  ASSERT_TRUE(tmux.wait_for("Type ~? for help.")) << tmux.screen();
  tmux.keys("~1Hi ~C219");
  ASSERT_TRUE(tmux.wait_for("Sysop: Hi \u2588")) << tmux.screen();
  // The echo of what was typed is gone: the line shows once.
  EXPECT_EQ(tmux.screen().find("~1Hi"), std::string::npos) << tmux.screen();
  tmux.keys("/who");
  EXPECT_TRUE(tmux.wait_for("Sysop  main  console  utf8")) << tmux.screen();
}

}  // namespace
