/*
 * Starts a headless Chromium, sends it DevTools commands as JSON over one pipe and reads its
 * answers from another. Commands pass through one call that numbers them, ends them with a zero
 * byte and reads on until the answer with the same number arrives, so they run one at a time. The
 * constructor has to open and attach to a page first, because the session id it stores addresses
 * all later work in that page. Incoming text becomes a Json tree through a small recursive parser,
 * and json_quote makes the outgoing literals. Failures in the browser or the page surface as
 * std::runtime_error.
 */
#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace ttest {

namespace {

using Clock = std::chrono::steady_clock;

// A recursive descent parser: value looks at the next byte and picks the reader for it. A false
// result ends the whole parse, so readers need not restore the position, and what was read so far
// may remain in the output.
class Parser {
 public:
  explicit Parser(const std::string& text) : t_(text) {}

  // Blanks may follow the value but nothing else: "1 x" fails although 1 was read.
  bool whole(Json& out) {
    if (!value(out, 0)) return false;
    blanks();
    return at_ == t_.size();
  }

 private:
  void blanks() {
    while (at_ < t_.size() &&
           (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\r' || t_[at_] == '\t')) {
      ++at_;
    }
  }
  bool literal(const char* word) {
    const std::string w(word);
    // compare clips its length at the end of the text, so a word cut short merely differs. The
    // position stays put on a mismatch, which lets value try the next word.
    if (t_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  // Appends a code point as one to four bytes, six bits in each trailing byte. For 0x20AC the
  // three-byte branch gives E2 82 AC.
  static void utf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  bool hex4(uint32_t& code) {
    // Checked once for all four digits, so the loop can index without looking at the end again.
    if (at_ + 4 > t_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  // Reads from the opening quote to the closing one and appends to out, which must therefore
  // arrive empty. Text that ends before the closing quote is an error.
  bool string(std::string& out) {
    if (at_ >= t_.size() || t_[at_] != '"') return false;
    ++at_;
    while (at_ < t_.size()) {
      const char c = t_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= t_.size()) return false;
      const char e = t_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          // Code points above 0xFFFF come as two escapes, each half carrying ten bits. For D83D
          // and DE00 this is 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
          if (code >= 0xD800 && code < 0xDC00 && t_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(code, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Needs a fresh out: null and false rely on the defaults already there. The depth limit bounds
  // the recursion, the outermost value being depth 0.
  bool value(Json& out, int depth) {
    if (depth > 64) return false;
    blanks();
    if (at_ >= t_.size()) return false;
    const char c = t_[at_];
    if (c == '{') {
      out.kind = Json::Kind::object;
      ++at_;
      blanks();
      // The empty object is settled before the loop, because the loop demands a name after the
      // brace and after each comma; so a trailing comma fails.
      if (at_ < t_.size() && t_[at_] == '}') return ++at_, true;
      while (true) {
        blanks();
        std::string name;
        if (!string(name)) return false;
        blanks();
        if (at_ >= t_.size() || t_[at_++] != ':') return false;
        if (!value(out.object[name], depth + 1)) return false;
        blanks();
        if (at_ >= t_.size()) return false;
        if (t_[at_] == ',') {
          ++at_;
          continue;
        }
        return t_[at_++] == '}';
      }
    }
    if (c == '[') {
      out.kind = Json::Kind::array;
      ++at_;
      blanks();
      if (at_ < t_.size() && t_[at_] == ']') return ++at_, true;
      while (true) {
        // The element is parsed in place. Nested values grow its own array and not this one, so
        // the reference from back() stays valid.
        out.array.emplace_back();
        if (!value(out.array.back(), depth + 1)) return false;
        blanks();
        if (at_ >= t_.size()) return false;
        if (t_[at_] == ',') {
          ++at_;
          continue;
        }
        return t_[at_++] == ']';
      }
    }
    if (c == '"') {
      out.kind = Json::Kind::string;
      return string(out.string);
    }
    if (literal("true")) {
      out.kind = Json::Kind::boolean;
      out.boolean = true;
      return true;
    }
    if (literal("false")) {
      out.kind = Json::Kind::boolean;
      return true;
    }
    if (literal("null")) return true;
    // Whatever is left must be a number. strtod reports where it stopped, and stopping at the
    // start means it found none.
    char* end = nullptr;
    out.number = std::strtod(t_.c_str() + at_, &end);
    if (end == t_.c_str() + at_) return false;
    out.kind = Json::Kind::number;
    at_ = static_cast<size_t>(end - t_.c_str());
    return true;
  }

  // A reference, so the text must outlive the parser.
  const std::string& t_;
  // The next unread byte, at most t_.size().
  size_t at_ = 0;
};

// Collects six bits per character and emits a byte once eight are there. "TWFu" gives M after the
// W with four bits left, a after the F with two left, and n after the u.
std::string base64_decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Padding and line breaks are passed over; fewer than eight bits left at the end are dropped,
    // so "TQ==" gives just M.
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace

// A missing name, or a value that is no object, gives one shared null, so lookups can be chained
// without checking each step.
const Json& Json::operator[](const std::string& name) const {
  static const Json none;
  const auto it = object.find(name);
  return it == object.end() ? none : it->second;
}

bool Json::parse(const std::string& text, Json& out) {
  // Clears what an earlier parse left, since the parser fills only what it meets.
  out = Json();
  return Parser(text).whole(out);
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass for a
    // control character below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string find_chromium() {
  if (const char* given = std::getenv("QOVRAN_CHROMIUM"); given != nullptr && *given != '\0') {
    // A path that is set but cannot be executed gives an empty result; it does not fall back to
    // the names below.
    return access(given, X_OK) == 0 ? given : "";
  }
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

Browser::Browser(const std::string& chromium, const std::string& url, int width, int height,
                 const std::vector<std::string>& extra) {
  profile_ = (std::filesystem::temp_directory_path() / "qovran-chromium-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so profile_ then holds the real folder name for the
  // flag and for the removal at the end.
  if (mkdtemp(profile_.data()) == nullptr) throw std::runtime_error("no profile folder");
  int to[2], from[2];
  // Close-on-exec keeps the pipes' original descriptors out of Chromium. If it held a write end of
  // its own command pipe, it would never see that pipe close.
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    // The protocol's pipe is fd 3 (commands in) and fd 4 (answers out).
    dup2(to[0], 3);
    dup2(from[1], 4);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    const std::string profile = "--user-data-dir=" + profile_;
    const std::string size =
        "--window-size=" + std::to_string(width) + "," + std::to_string(height);
    // Root (as in CI) needs --no-sandbox. Nothing but the page is fetched:
    // no first-run, sync, component or safe-browsing traffic.
    std::vector<std::string> args = {chromium,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--no-proxy-server",
                                     "--remote-debugging-pipe",
                                     profile,
                                     size};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("about:blank");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(chromium.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the output buffers copied from the parent.
    _exit(127);
  }
  // The child's ends are closed here; with from[1] still open, read would never report the end
  // when Chromium dies.
  close(to[0]);
  close(from[1]);
  to_browser_ = to[1];
  from_browser_ = from[0];

  // No session exists yet, so both calls go to the browser itself. With flatten set, later
  // commands reach the page just by carrying its session id.
  const Json created = call("Target.createTarget", "{\"url\":" + json_quote(url) + "}", false);
  const std::string target = created["targetId"].string;
  if (target.empty()) throw std::runtime_error("Chromium opened no page");
  const Json attached = call("Target.attachToTarget",
                             "{\"targetId\":" + json_quote(target) + ",\"flatten\":true}", false);
  session_ = attached["sessionId"].string;
  if (session_.empty()) throw std::runtime_error("cannot attach to the page");
}

Browser::~Browser() {
  if (to_browser_ >= 0) close(to_browser_);  // Chromium ends when its pipe closes
  if (pid_ > 0) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Looks every 20 ms for up to five seconds, then kills. The blocking waitpid after the kill
    // collects the process so that no zombie stays.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      poll(nullptr, 0, 20);
    }
  }
  if (from_browser_ >= 0) close(from_browser_);
  // Removed only once the process has been waited for, as a running Chromium still writes there.
  // The error code form keeps the destructor from throwing.
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

// Takes the next message up to its zero byte. One read may bring half a message or several, so the
// rest stays in in_ for the next call. wait_ms applies to each wait for bytes, not to the whole
// message.
bool Browser::read_message(Json& out, int wait_ms) {
  while (true) {
    // The buffer comes before the poll: a message already read would otherwise wait for bytes that
    // may never come.
    const size_t end = in_.find('\0');
    if (end != std::string::npos) {
      const std::string message = in_.substr(0, end);
      in_.erase(0, end + 1);
      if (!Json::parse(message, out)) throw std::runtime_error("malformed DevTools message");
      return true;
    }
    pollfd p{from_browser_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(from_browser_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("Chromium went away");
    in_.append(buffer, static_cast<size_t>(n));
  }
}

// params must already be JSON text, as it is pasted in unquoted. Messages read while waiting that
// are not the answer are dropped.
Json Browser::call(const std::string& method, const std::string& params, bool in_page) {
  const int id = next_id_++;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_quote(method) +
                        ",\"params\":" + params;
  if (in_page) message += ",\"sessionId\":" + json_quote(session_);
  message += "}";
  message.push_back('\0');
  size_t done = 0;
  // A pipe may take only part of a long message, so the rest is written in further rounds.
  while (done < message.size()) {
    const ssize_t n = write(to_browser_, message.data() + done, message.size() - done);
    if (n <= 0 && errno != EINTR) throw std::runtime_error("cannot write to Chromium");
    if (n > 0) done += static_cast<size_t>(n);
  }
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    Json answer;
    // Short waits let the loop look at the deadline even when Chromium is silent.
    if (!read_message(answer, 100)) continue;
    if (answer["id"].kind != Json::Kind::number || static_cast<int>(answer["id"].number) != id) {
      continue;  // an event, or another call's answer
    }
    if (answer["error"].kind != Json::Kind::null) {
      throw std::runtime_error(method + ": " + answer["error"]["message"].string);
    }
    return answer["result"];
  }
  throw std::runtime_error(method + ": no answer from Chromium");
}

Json Browser::evaluate(const std::string& expression) {
  const Json result = call("Runtime.evaluate",
                           "{\"expression\":" + json_quote(expression) +
                               ",\"returnByValue\":true,\"awaitPromise\":true}",
                           true);
  // A thrown Error describes itself in exception.description; where that is empty, the general
  // text is used. A result without a value, such as undefined, comes back as null.
  if (result["exceptionDetails"].kind != Json::Kind::null) {
    const Json& details = result["exceptionDetails"];
    const std::string what = details["exception"]["description"].string;
    throw std::runtime_error("in the page: " + (what.empty() ? details["text"].string : what));
  }
  return result["result"]["value"];
}

bool Browser::wait_for(const std::string& condition) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    // Until the page has loaded, what the condition reads may not be there.
    const Json v =
        evaluate("(() => { try { return !!(" + condition + "); } catch (e) { return false; } })()");
    if (v.kind == Json::Kind::boolean && v.boolean) return true;
    poll(nullptr, 0, 50);
  }
  return false;
}

void Browser::screenshot(const std::string& path) {
  const Json shot = call("Page.captureScreenshot", "{\"format\":\"png\"}", true);
  std::ofstream(path, std::ios::binary) << base64_decode(shot["data"].string);
}

// Splits at each carriage return: "ls\rx" inserts "ls", presses Enter and inserts "x". Two returns
// in a row press Enter twice, with no empty insert between.
void Browser::type(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t cr = text.find('\r', at);
    const std::string run = text.substr(at, cr == std::string::npos ? std::string::npos : cr - at);
    if (!run.empty()) call("Input.insertText", "{\"text\":" + json_quote(run) + "}", true);
    if (cr == std::string::npos) break;
    for (const char* kind : {"keyDown", "keyUp"}) {
      call("Input.dispatchKeyEvent",
           std::string("{\"type\":\"") + kind +
               "\",\"key\":\"Enter\",\"code\":\"Enter\",\"windowsVirtualKeyCode\":13" +
               (std::string(kind) == "keyDown" ? ",\"text\":\"\\r\"" : "") + "}",
           true);
    }
    at = cr + 1;
  }
}

// Covers the whole buffer, scrollback included, with trailing blanks trimmed from each row. Rows
// are joined by newlines, so text wrapped across two rows does not match as one piece.
const char* const page_screen_text =
    "(() => { const b = window.board.term.buffer.active; const rows = [];"
    " for (let y = 0; y < b.length; y++) rows.push(b.getLine(y).translateToString(true));"
    " return rows.join('\\n'); })()";

bool page_shows(Browser& page, const std::string& text) {
  // The leading checks are false until the terminal exists, so the rows are not read too early.
  // json_quote's result serves here as a JavaScript string literal.
  return page.wait_for("window.board && window.board.term.buffer.active && " +
                       std::string(page_screen_text) + ".includes(" + json_quote(text) + ")");
}

}  // namespace ttest
