// A browser caller as a person is one: board serve with telnet and the web
// on, the page opened in headless Chromium, the logon typed into its
// terminal, and the teleconference read off the page's terminal (xterm.js's
// own buffer and cell attributes) and off a telnet caller's screen. Where
// there is no Chromium those cases say they are skipped, and the page is
// still fetched from the board as a process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "board/net/web.h"
#include "support/browser.h"
#include "support/fixture.h"
#include "support/process.h"
#include "support/web_caller.h"

namespace {

const std::string& example = ttest::example_dir();

using ttest::Browser;
using ttest::Json;
using ttest::ServeProcess;
using ttest::TelnetScreen;

using ttest::page_shows;
const char* const screen_text = ttest::page_screen_text;

// Where text first stands on the page's terminal, and how its first cell is
// drawn: {row, col, fg (palette index, -1 for the default), bold}, or null.
std::string find_cell(const std::string& text) {
  return "(() => { const b = window.board.term.buffer.active; const want = " +
         ttest::json_quote(text) +
         ";"
         " for (let y = 0; y < b.length; y++) { const line = b.getLine(y);"
         "   const col = line.translateToString(false).indexOf(want);"
         "   if (col < 0) continue;"
         "   const cell = line.getCell(col);"
         "   return { row: y, col: col, fg: cell.isFgPalette() ? cell.getFgColor() : -1,"
         "            bold: !!cell.isBold() }; }"
         " return null; })()";
}

TEST(WebBrowser, ACallerInChromiumAndATelnetCallerSeeEachOthersColors) {
  const std::string chromium = ttest::find_chromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "no Chromium here (Debian's chromium, or QOVRAN_CHROMIUM=PATH): "
                    "the page is not tried in a browser";
  }
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts.db";
  ttest::add_account(accounts, "alice", "alice password",
                     {"--keys", "COLOR", "--terminal", "utf8"});
  // No terminal kept: the page's is found from what it tells, not asked.
  ttest::add_account(accounts, "webby", "webby password", {"--keys", "COLOR"});
  ServeProcess board(example, accounts, {"--web", "127.0.0.1:0"});
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();

  TelnetScreen alice(board.port(), true);
  ASSERT_TRUE(alice.wait_for("Name: ")) << alice.screen_text();
  alice.type("alice\r");
  ASSERT_TRUE(alice.wait_for("Password: "));
  alice.type("alice password\r");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text();

  Browser page(chromium, "http://127.0.0.1:" + std::to_string(web) + "/", 1000, 700);
  ASSERT_TRUE(page.wait_for("document.getElementById('status').dataset.state === 'connected'"))
      << page.evaluate("document.getElementById('status').textContent").string;
  ASSERT_TRUE(page_shows(page, "Name: ")) << page.evaluate(screen_text).string;
  // The terminal fills the window.
  const Json size = page.evaluate("({cols: window.board.term.cols, rows: window.board.term.rows})");
  EXPECT_GT(size["cols"].number, 80);
  EXPECT_GT(size["rows"].number, 20);

  page.type("webby\r");
  ASSERT_TRUE(page_shows(page, "Password: ")) << page.evaluate(screen_text).string;
  page.type("webby password\r");
  ASSERT_TRUE(page_shows(page, "Welcome, webby.")) << page.evaluate(screen_text).string;
  const std::string logged_on = page.evaluate(screen_text).string;
  EXPECT_EQ(logged_on.find("webby password"), std::string::npos) << logged_on;  // not echoed
  EXPECT_EQ(logged_on.find("Choice"), std::string::npos) << logged_on;          // not asked
  ASSERT_TRUE(alice.wait_for("webby has joined")) << alice.screen_text();

  // The browser's line reaches the telnet caller in bright red, and the page
  // shows it to its own caller as the others see it.
  page.type("~1Hi from the web\r");
  ASSERT_TRUE(alice.wait_for("Hi from the web")) << alice.screen_text();
  const auto [row, col] = alice.find("Hi from the web");
  EXPECT_TRUE(alice.cell(row, col).bold);
  EXPECT_EQ(alice.cell(row, col).fg, 1);
  ASSERT_TRUE(page_shows(page, "webby: Hi from the web")) << page.evaluate(screen_text).string;
  const Json own = page.evaluate(find_cell("Hi from the web"));
  ASSERT_EQ(own.kind, Json::Kind::object);
  EXPECT_EQ(own["fg"].number, 1);
  EXPECT_TRUE(own["bold"].boolean);

  // And the telnet caller's line reaches the page in color: bold red cells
  // in xterm.js's own buffer.
  alice.type("~1Hello browser\r");
  ASSERT_TRUE(page_shows(page, "Hello browser")) << page.evaluate(screen_text).string;
  const Json cell = page.evaluate(find_cell("Hello browser"));
  ASSERT_EQ(cell.kind, Json::Kind::object) << page.evaluate(screen_text).string;
  EXPECT_EQ(cell["fg"].number, 1);
  EXPECT_TRUE(cell["bold"].boolean);
  // Characters beyond ASCII arrive as UTF-8 and show as themselves.
  alice.type("caf\xc3\xa9\r");
  ASSERT_TRUE(page_shows(page, "caf\xc3\xa9")) << page.evaluate(screen_text).string;

  // Who is on line: the browser's caller came by the web, with a UTF-8
  // terminal that said it is an xterm.
  alice.type("/who\r");
  ASSERT_TRUE(alice.wait_for("Who is on line:")) << alice.screen_text();
  ASSERT_TRUE(alice.wait_for("webby  main  web     utf8 (xterm-256color)")) << alice.screen_text();

  // A screenshot for a person to look at.
  page.screenshot(std::string(QOVRAN_BINARY_DIR) + "/web-browser-test.png");

  // The board's goodbye closes the page's session with its reason.
  page.type("\x04");
  ASSERT_TRUE(page.wait_for("document.getElementById('status').dataset.state === 'closed'"));
  EXPECT_EQ(page.evaluate("document.getElementById('status').textContent").string,
            "Closed: Goodbye.")
      << board.log();
  ASSERT_TRUE(alice.wait_for("webby has left")) << alice.screen_text();
}

TEST(WebBrowser, OverTlsThePageAndItsSessionAreHttpsAndWss) {
  const std::string chromium = ttest::find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium here: the page is not tried in a browser";
  ttest::TempDir dir;
  if (!ttest::make_web_certificate(dir.path))
    GTEST_SKIP() << "no openssl here to make a certificate";
  const std::string accounts = dir.path + "/accounts.db";
  ttest::add_account(accounts, "webby", "webby password",
                     {"--keys", "COLOR", "--terminal", "utf8"});
  ServeProcess board(example, accounts,
                     {"--web", "127.0.0.1:0", "--web-tls-cert", dir.path + "/cert.pem",
                      "--web-tls-key", dir.path + "/key.pem"});
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();
  EXPECT_NE(board.log().find("serving the web on https://127.0.0.1:"), std::string::npos);

  // The certificate is the test's own, which no authority signed.
  Browser page(chromium, "https://127.0.0.1:" + std::to_string(web) + "/", 800, 600,
               {"--ignore-certificate-errors"});
  ASSERT_TRUE(page.wait_for("document.getElementById('status').dataset.state === 'connected'"))
      << page.evaluate("document.getElementById('status').textContent").string;
  EXPECT_EQ(page.evaluate("window.board.socket.url").string,
            "wss://127.0.0.1:" + std::to_string(web) + "/session");
  ASSERT_TRUE(page_shows(page, "Name: "));
  page.type("webby\r");
  ASSERT_TRUE(page_shows(page, "Password: "));
  page.type("webby password\r");
  ASSERT_TRUE(page_shows(page, "Welcome, webby.")) << page.evaluate(screen_text).string;
}

// The board shutting down says goodbye; the page says it calls again, and
// does once the board is back (it calls again and again meanwhile), showing
// the name prompt of a new logon.
TEST(WebBrowser, ThePageCallsAgainAfterTheBoardRestarts) {
  const std::string chromium = ttest::find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium here: the page is not tried in a browser";
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts.db";
  ttest::add_account(accounts, "webby", "webby password",
                     {"--keys", "COLOR", "--terminal", "utf8"});
  const std::string web = "127.0.0.1:" + std::to_string(qtest::free_port());
  auto board =
      std::make_unique<ServeProcess>(example, accounts, std::vector<std::string>{"--web", web});
  ASSERT_GT(board->web_port(), 0) << board->log();
  Browser page(chromium, "http://" + web + "/", 800, 600);
  ASSERT_TRUE(page_shows(page, "Name: "));
  page.type("webby\r");
  ASSERT_TRUE(page_shows(page, "Password: "));
  page.type("webby password\r");
  ASSERT_TRUE(page_shows(page, "Welcome, webby."));

  board->signal(SIGTERM);
  ASSERT_TRUE(page.wait_for("document.getElementById('status').dataset.state === 'waiting'"))
      << page.evaluate("document.getElementById('status').textContent").string;
  EXPECT_EQ(page.evaluate("document.getElementById('status').textContent")
                .string.rfind("Lost: The board is shutting down. Goodbye. Calling again in ", 0),
            0u)
      << page.evaluate("document.getElementById('status').textContent").string;
  EXPECT_FALSE(page.evaluate("document.getElementById('again').hidden").boolean);
  EXPECT_EQ(page.evaluate("document.getElementById('again').textContent").string, "Try now");
  EXPECT_TRUE(page_shows(page, "The board is shutting down. Goodbye."));
  const int status = board->wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << board->log();
  board.reset();

  // While the board is away, each call fails and the page waits again.
  ASSERT_TRUE(page.wait_for(
      "document.getElementById('status').textContent.includes('could not be reached')"))
      << page.evaluate("document.getElementById('status').textContent").string;
  board = std::make_unique<ServeProcess>(example, accounts, std::vector<std::string>{"--web", web});
  ASSERT_GT(board->web_port(), 0) << board->log();
  ASSERT_TRUE(page.wait_for("document.getElementById('status').dataset.state === 'connected'"))
      << page.evaluate("document.getElementById('status').textContent").string;
  EXPECT_TRUE(page.evaluate("document.getElementById('again').hidden").boolean);
  // The new session's prompt, below what the old one showed.
  ASSERT_TRUE(
      page.wait_for(std::string(screen_text) + ".split('(called again)').pop().includes('Name: ')"))
      << page.evaluate(screen_text).string;
  page.type("webby\r");
  ASSERT_TRUE(page_shows(page, "Password: "));
  page.type("webby password\r");
  ASSERT_TRUE(page.wait_for(std::string(screen_text) +
                            ".split('(called again)').pop().includes('Welcome, webby.')"))
      << page.evaluate(screen_text).string;
}

// The page's title is the board's name; on a narrow window the key bar is
// there, and its Ctrl-D logs off, after which the page does not call again
// by itself but offers to.
TEST(WebBrowser, TheTitleIsTheBoardsNameAndTheKeyBarTypesCtrlD) {
  const std::string chromium = ttest::find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium here: the page is not tried in a browser";
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts.db";
  ttest::add_account(accounts, "webby", "webby password",
                     {"--keys", "COLOR", "--terminal", "utf8"});
  ServeProcess board(example, accounts,
                     {"--web", "127.0.0.1:0", "--board-name", "The <Night> Owl"});
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();
  {
    Browser wide(chromium, "http://127.0.0.1:" + std::to_string(web) + "/", 1000, 700);
    ASSERT_TRUE(page_shows(wide, "Name: "));
    EXPECT_EQ(wide.evaluate("document.title").string, "The <Night> Owl");
    EXPECT_EQ(wide.evaluate("getComputedStyle(document.getElementById('keys')).display").string,
              "none");
  }
  Browser page(chromium, "http://127.0.0.1:" + std::to_string(web) + "/", 400, 700);
  ASSERT_TRUE(page_shows(page, "Name: "));
  EXPECT_EQ(page.evaluate("getComputedStyle(document.getElementById('keys')).display").string,
            "flex");
  EXPECT_EQ(page.evaluate("[...document.querySelectorAll('#keys button')].map(b => "
                          "b.textContent).join(' ')")
                .string,
            "Ctrl-D Ctrl-C Esc Tab \xe2\x86\x90 \xe2\x86\x91 \xe2\x86\x93 \xe2\x86\x92");
  page.type("webby\r");
  ASSERT_TRUE(page_shows(page, "Password: "));
  page.type("webby password\r");
  ASSERT_TRUE(page_shows(page, "Welcome, webby."));
  // Left from the key bar edits inside the line as the arrow key does.
  page.type("ac");
  page.evaluate("document.querySelectorAll('#keys button')[4].click()");
  page.type("b\r");
  ASSERT_TRUE(page_shows(page, "webby: abc")) << page.evaluate(screen_text).string;
  page.evaluate("document.querySelectorAll('#keys button')[0].click()");
  ASSERT_TRUE(page.wait_for("document.getElementById('status').dataset.state === 'closed'"))
      << page.evaluate("document.getElementById('status').textContent").string;
  EXPECT_EQ(page.evaluate("document.getElementById('status').textContent").string,
            "Closed: Goodbye.");
  EXPECT_EQ(page.evaluate("document.getElementById('again').textContent").string, "Call again");
  EXPECT_TRUE(board.wait_for_log("logoff name=webby")) << board.log();
}

// A paste larger than the largest message the board takes (web_max_message)
// goes to it in messages it takes, as one stream: the other callers hear
// every line, in order, and the page stays on line.
TEST(WebBrowser, APasteLargerThanAMessageReachesTheRoomWhole) {
  const std::string chromium = ttest::find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium here: the page is not tried in a browser";
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts.db";
  ttest::add_account(accounts, "alice", "alice password",
                     {"--keys", "COLOR", "--terminal", "utf8"});
  ttest::add_account(accounts, "paster", "paster password",
                     {"--keys", "COLOR", "--terminal", "utf8"});
  ServeProcess board(example, accounts, {"--web", "127.0.0.1:0"});
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();
  TelnetScreen alice(board.port(), true);
  ASSERT_TRUE(alice.wait_for("Name: ")) << alice.screen_text();
  alice.type("alice\r");
  ASSERT_TRUE(alice.wait_for("Password: "));
  alice.type("alice password\r");
  ASSERT_TRUE(alice.wait_for("Welcome, alice.")) << alice.screen_text();

  Browser page(chromium, "http://127.0.0.1:" + std::to_string(web) + "/", 1000, 700);
  ASSERT_TRUE(page_shows(page, "Name: ")) << page.evaluate(screen_text).string;
  page.type("paster\r");
  ASSERT_TRUE(page_shows(page, "Password: "));
  page.type("paster password\r");
  ASSERT_TRUE(page_shows(page, "Welcome, paster."));
  ASSERT_TRUE(alice.wait_for("paster has joined")) << alice.screen_text();

  // 500 lines of 18 bytes with a character beyond ASCII in each: 9,000
  // bytes, more than two messages' worth, the first message's end falling
  // between the two bytes of an "\xc3\xa9".
  constexpr int lines = 500;
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "p" + std::to_string(1000 + i) + " caf\xc3\xa9 -----\n";
  }
  ASSERT_GT(text.size(), 2 * board::web_max_message);
  ASSERT_EQ(text.substr(board::web_max_message - 1, 2), "\xc3\xa9");
  const size_t from = alice.transcript().size();
  page.evaluate("window.board.term.paste(" + ttest::json_quote(text) + ")");
  ASSERT_TRUE(alice.wait_for_shown("paster: p" + std::to_string(1000 + lines - 1), from))
      << alice.transcript().substr(from) << board.log()
      << page.evaluate("document.getElementById('status').textContent").string;
  const std::string heard = alice.transcript().substr(from);
  size_t at = 0;
  for (int i = 0; i < lines; ++i) {
    at = heard.find("paster: p" + std::to_string(1000 + i) + " caf\xc3\xa9 -", at);
    ASSERT_NE(at, std::string::npos) << "line " << i << " is missing or out of order";
  }
  EXPECT_EQ(page.evaluate("document.getElementById('status').dataset.state").string, "connected");
  EXPECT_EQ(board.log().find("Message too large"), std::string::npos) << board.log();
}

TEST(WebServe, ServesThePageFromBesideTheBoardAndStopsCleanly) {
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts.db";
  ttest::add_account(accounts, "webby", "webby password", {"--keys", "COLOR"});
  ServeProcess board(example, accounts, {"--web", "127.0.0.1:0"});
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();
  // The page and xterm.js, as the build put them beside the board.
  for (const char* path : {"/", "/xterm/xterm.js", "/xterm/addon-fit.js", "/board.js"}) {
    ttest::SocketCaller browser(web);
    browser.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(web) + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(browser.wait_closed()) << path;
    EXPECT_EQ(browser.received().rfind("HTTP/1.1 200", 0), 0u) << path;
  }
  board.signal(SIGTERM);
  const int status = board.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << board.log();
  EXPECT_NE(board.log().find("board: stopped"), std::string::npos) << board.log();
}

// The web shows sign-up and the commands as telnet does: a newcomer in
// Chromium makes an account, asks for /help, and sends a telnet caller a
// private line in color that a third caller never sees.
TEST(WebBrowser, ANewcomerSignsUpOnThePageAndSendsAPrivateLine) {
  const std::string chromium = ttest::find_chromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "no Chromium here (Debian's chromium, or QOVRAN_CHROMIUM=PATH): "
                    "the page is not tried in a browser";
  }
  ttest::TempDir dir;
  const std::string accounts = dir.path + "/accounts.db";
  for (const char* name : {"alice", "bob"}) {
    ttest::add_account(accounts, name, std::string(name) + " password",
                       {"--keys", "COLOR", "--terminal", "utf8"});
  }
  ServeProcess board(example, accounts, {"--web", "127.0.0.1:0", "--sign-up"});
  const int web = board.web_port();
  ASSERT_GT(web, 0) << board.log();
  std::vector<std::unique_ptr<TelnetScreen>> telnet;
  for (const char* name : {"alice", "bob"}) {
    telnet.push_back(std::make_unique<TelnetScreen>(board.port(), true));
    TelnetScreen& caller = *telnet.back();
    ASSERT_TRUE(caller.wait_for("Name: ")) << caller.screen_text();
    caller.type(std::string(name) + "\r");
    ASSERT_TRUE(caller.wait_for("Password: "));
    caller.type(std::string(name) + " password\r");
    ASSERT_TRUE(caller.wait_for("Welcome, " + std::string(name) + ".")) << caller.screen_text();
  }
  TelnetScreen& alice = *telnet[0];
  TelnetScreen& bob = *telnet[1];

  Browser page(chromium, "http://127.0.0.1:" + std::to_string(web) + "/", 1000, 700);
  ASSERT_TRUE(page_shows(page, "Type new as your name to sign up."))
      << page.evaluate(screen_text).string;
  page.type("new\r");
  ASSERT_TRUE(page_shows(page, "New name: ")) << page.evaluate(screen_text).string;
  page.type("Surfer\r");
  ASSERT_TRUE(page_shows(page, "Choose a password")) << page.evaluate(screen_text).string;
  page.type("surfer secret\r");
  ASSERT_TRUE(page_shows(page, "The same password again: ")) << page.evaluate(screen_text).string;
  page.type("surfer secret\r");
  ASSERT_TRUE(page_shows(page, "Welcome, Surfer.")) << page.evaluate(screen_text).string;
  EXPECT_EQ(page.evaluate(screen_text).string.find("surfer secret"), std::string::npos);
  ASSERT_TRUE(alice.wait_for("Surfer has joined the teleconference.")) << alice.screen_text();

  page.type("/help\r");
  ASSERT_TRUE(page_shows(page, "/msg NAME text")) << page.evaluate(screen_text).string;
  page.type("/msg alice ~1psst\r");
  ASSERT_TRUE(alice.wait_for("(private) Surfer: psst")) << alice.screen_text();
  const auto [row, col] = alice.find("psst");
  EXPECT_EQ(alice.cell(row, col).fg, 1) << alice.screen_text();
  ASSERT_TRUE(page_shows(page, "(private to alice) Surfer: psst"))
      << page.evaluate(screen_text).string;
  page.type("for the room\r");
  ASSERT_TRUE(bob.wait_for("Surfer: for the room")) << bob.screen_text();
  EXPECT_FALSE(bob.contains("psst")) << bob.screen_text();
  EXPECT_FALSE(bob.contains("/msg NAME")) << bob.screen_text();
  board.signal(SIGTERM);
  EXPECT_EQ(ttest::exit_code(board.wait_exit()), 0) << board.log();
}

}  // namespace
