/*
 * Drives the board program and its clients as child processes and watches what they write.
 * run_board() runs one command to its end, while ServeProcess keeps a server going and learns its
 * ports from the log. SocketCaller talks to a port over a bare socket, and TelnetScreen runs a
 * real client on a pty and feeds its output to Screen, a libvterm terminal whose cells tests can
 * inspect. Waiting is done by short reads repeated until a condition holds, the stream ends or a
 * deadline passes.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/terminal/terminal.h"

namespace ttest {

namespace {

using Clock = std::chrono::steady_clock;

std::string board_path() { return std::string(QOVRAN_BINARY_DIR) + "/board"; }

// Called in a forked child. argv points into path and copy, which stay alive until execv replaces
// the process. If execv fails, _exit leaves without running the exit handlers or flushing the
// stdio buffers inherited from the parent.
[[noreturn]] void exec_board(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = board_path();
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  _exit(127);
}

// Reads what fd has within wait_ms into out; false at end of input.
bool read_into(int fd, std::string& out, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or an interrupted poll counts as "nothing yet", not as the end, so callers keep
  // their own deadline.
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // Zero bytes is end of input. Other errors count as the end too, such as the EIO a pty's master
  // gives once the client's side is closed.
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Returns the raw wait status, to be read with exit_code(). A child still running at the deadline
// is killed and reaped, and the result is -1.
int wait_for_exit(pid_t pid) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    pollfd none{-1, 0, 0};
    // Polling no descriptors is just a 20 ms sleep between looks.
    poll(&none, 0, 20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The first byte tells the length and each later one carries six bits: U+2588 becomes E2 96 88.
std::string utf8_of(uint32_t code) {
  std::string s;
  if (code < 0x80) {
    s.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (code >> 6)));
    s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (code >> 12)));
    s.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (code >> 18)));
    s.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return s;
}

}  // namespace

TempDir::TempDir() {
  path = (std::filesystem::temp_directory_path() / "qovran-serve-XXXXXX").string();
  if (mkdtemp(path.data()) == nullptr) std::abort();
}

TempDir::~TempDir() { std::filesystem::remove_all(path); }

const std::string& example_dir() {
  static const std::string dir = std::string(QOVRAN_SOURCE_DIR) + "/example";
  return dir;
}

// A child ended by a signal gives -1, as does the -1 that stands for a child killed at the
// deadline.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only standard output is caught, and the command's exit status is dropped. An empty result may
// also mean that popen failed.
std::string shell_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string fingerprint_in(const std::string& keygen_output) {
  // "256 SHA256:... comment (ED25519)"
  const size_t start = keygen_output.find("SHA256:");
  if (start == std::string::npos) return keygen_output;
  // From "256 SHA256:abc me (ED25519)" it takes the 10 characters from 4 up to the space at 14:
  // "SHA256:abc". Text without a fingerprint came back whole above, so a failed comparison shows
  // it.
  return keygen_output.substr(start, keygen_output.find(' ', start) - start);
}

// Standard output and standard error share one pipe, so run.output holds both in the order
// written. The input is written whole before any output is read, so it should be short enough for
// the pipe to hold.
Run run_board(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // Were the child to keep this write end, its own standard input would never end.
    close(in[1]);
    close(out[0]);
    exec_board(args);
  }
  close(in[0]);
  // The read loop sees the end of output only when no write end is left open, the parent's
  // included.
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::abort();
  // Ends the child's standard input, for a command that reads until the end.
  close(in[1]);
  Run run;
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end && read_into(out[0], run.output, 100)) {
  }
  close(out[0]);
  run.status = wait_for_exit(pid);
  return run;
}

void add_account(const std::string& accounts, const std::string& name, const std::string& password,
                 const std::vector<std::string>& more) {
  std::vector<std::string> args = {"user", "add", name, "--accounts", accounts};
  args.insert(args.end(), more.begin(), more.end());
  // The password goes in on standard input as one line, not among the arguments.
  const Run run = run_board(args, password + "\n");
  if (run.status != 0) throw std::runtime_error("board user add failed: " + run.output);
}

namespace {

std::vector<std::string> serve_args(const std::string& config_dir, const std::string& accounts,
                                    const std::vector<std::string>& more) {
  // Port 0 lets the kernel choose, so several boards can run at once; the constructor reads the
  // chosen port from the log.
  std::vector<std::string> args = {"serve",  "--config", config_dir,   "--accounts",
                                   accounts, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), more.begin(), more.end());
  // Beside the accounts, so that boards serving one folder at once (the
  // example) each answer on a socket of their own.
  if (std::find(more.begin(), more.end(), "--status-socket") == more.end()) {
    args.insert(args.end(), {"--status-socket", accounts + ".status"});
  }
  return args;
}

}  // namespace

ServeProcess::ServeProcess(const std::string& config_dir, const std::string& accounts,
                           const std::vector<std::string>& more)
    : ServeProcess(serve_args(config_dir, accounts, more)) {}

// Returns only once the telnet port has been announced. Output and errors both go to the pipe that
// read_log() reads, and standard input is /dev/null.
ServeProcess::ServeProcess(const std::vector<std::string>& args) {
  int err[2];
  if (pipe(err) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(err[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    exec_board(args);
  }
  // With the parent's write end closed, a board that dies at start-up ends the log, and the wait
  // below fails at once instead of at the deadline.
  close(err[1]);
  err_ = err[0];
  const std::string serving = "serving telnet on 127.0.0.1:";
  if (!wait_for_log(serving)) throw std::runtime_error("board serve did not start: " + log_);
  // atoi stops at the first character that is not a digit, so the rest of the log after the port
  // does no harm.
  port_ = std::atoi(log_.c_str() + log_.find(serving) + serving.size());
}

int ServeProcess::ssh_port() {
  const std::string serving = "serving SSH on 127.0.0.1:";
  // The whole log is searched first because wait_for_log() looks only past its last match, and an
  // earlier wait may have gone beyond this line. 0 means that no such line came.
  if (log_.find(serving) == std::string::npos && !wait_for_log(serving)) return 0;
  return std::atoi(log_.c_str() + log_.find(serving) + serving.size());
}

ServeProcess::~ServeProcess() {
  // waitpid gives 0 while the board still runs, and only then is it killed. One that has already
  // exited is reaped by this same call.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (err_ >= 0) close(err_);
}

// At the end of the log err_ becomes -1, which the waiting loops take as "no more will come".
void ServeProcess::read_log(int wait_ms) {
  if (err_ >= 0 && !read_into(err_, log_, wait_ms)) {
    close(err_);
    err_ = -1;
  }
}

// Each match moves log_seen_ past itself, so waiting twice for the same text needs it to appear
// twice. The search comes before the deadline check, so text brought by the last read still
// counts. A failed wait leaves log_seen_ alone.
bool ServeProcess::wait_for_log(const std::string& text) {
  const auto end = Clock::now() + deadline;
  while (true) {
    const size_t at = log_.find(text, log_seen_);
    if (at != std::string::npos) {
      log_seen_ = at + text.size();
      return true;
    }
    if (Clock::now() >= end || err_ < 0) return false;
    read_log(50);
  }
}

int ServeProcess::web_port() {
  const std::string serving = "serving the web on ";
  if (log_.find(serving) == std::string::npos && !wait_for_log(serving + "http")) return 0;
  const std::string at = "127.0.0.1:";
  const size_t found = log_.find(at, log_.find(serving));
  return found == std::string::npos ? 0 : std::atoi(log_.c_str() + found + at.size());
}

void ServeProcess::signal(int signo) const { kill(pid_, signo); }

// Reads the log to its end first, so that the board cannot block on a full pipe while closing down
// and its last lines are kept. The status is raw, as from wait_for_exit().
int ServeProcess::wait_exit() {
  const auto end = Clock::now() + deadline;
  while (err_ >= 0 && Clock::now() < end) read_log(50);
  const int status = wait_for_exit(pid_);
  // The process id may be used again once reaped, so the destructor must no longer act on it.
  pid_ = -1;
  return status;
}

// An argument list for execvp, not a shell line, so nothing needs quoting. Host keys are neither
// checked against nor kept in the user's files. ssh keeps the first value it meets for most
// options, so an -o in more adds to these but seldom replaces one.
std::vector<std::string> openssh(int port, const std::string& user, const std::string& password,
                                 const std::vector<std::string>& more) {
  std::vector<std::string> command = {"sshpass", "-p",
                                      password,  "ssh",
                                      "-p",      std::to_string(port),
                                      "-o",      "StrictHostKeyChecking=no",
                                      "-o",      "UserKnownHostsFile=/dev/null",
                                      "-o",      "GlobalKnownHostsFile=/dev/null",
                                      "-o",      "LogLevel=ERROR",
                                      "-o",      "ConnectTimeout=20",
                                      "-o",      "PreferredAuthentications=password",
                                      "-o",      "SendEnv=LANG LC_*"};
  command.insert(command.end(), more.begin(), more.end());
  command.push_back(user + "@127.0.0.1");
  return command;
}

SocketCaller::SocketCaller(int port, const std::string& from, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer is set before connecting because the window scale is settled in the handshake.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // Binding to from with port 0 fixes only the source address, so callers can appear to come from
  // different loopback addresses, such as 127.0.0.2.
  if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd_);
    throw std::runtime_error("cannot call from " + from);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    throw std::runtime_error("cannot connect to the board");
  }
}

SocketCaller::~SocketCaller() { close(fd_); }

void SocketCaller::send(const std::string& bytes) const {
  // MSG_NOSIGNAL turns a closed connection into an error, and so into the exception, where SIGPIPE
  // would end the whole test process.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send to the board");
  }
}

// For TCP, SIOCOUTQ counts the bytes the other end has not acknowledged, so 0 means that the
// board's kernel has them all, not that the board has read them.
size_t SocketCaller::unsent() const {
  int queued = 0;
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0) throw std::runtime_error("cannot ask the socket");
  return static_cast<size_t>(queued);
}

bool SocketCaller::read_some(int wait_ms) {
  // Once closed, the socket is not read again, and every later call returns false at once.
  if (!closed_ && !read_into(fd_, received_, wait_ms)) closed_ = true;
  return !closed_;
}

// Like wait_for_log(), it moves past each match. read_some() adds no bytes when it reports the
// close, so nothing is left unsearched.
bool SocketCaller::wait_for(const std::string& text) {
  const auto end = Clock::now() + deadline;
  while (true) {
    const size_t at = received_.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    if (Clock::now() >= end || !read_some(50)) return false;
  }
}

// Whatever arrives before the close is still added to received_.
bool SocketCaller::wait_closed() {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (!read_some(50)) return true;
  }
  return false;
}

bool wait_for_paste(SocketCaller& caller, const std::string& text) {
  // Allows up to four deadlines in a row for output that takes long; a closed connection fails
  // each round at once.
  for (int wait = 0; wait < 4; ++wait) {
    if (caller.wait_for(text)) return true;
  }
  return false;
}

// libvterm is handed this for its callback, so the object must stay where it was built. The
// callback carries the terminal's replies, such as a cursor position report, to answer when one
// was given.
Screen::Screen(int rows, int cols, std::function<void(std::string_view)> answer)
    : rows_(rows), cols_(cols), answer_(std::move(answer)) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(
      vt_,
      [](const char* bytes, size_t n, void* self) {
        const auto& to = static_cast<Screen*>(self)->answer_;
        if (to) to(std::string_view(bytes, n));
      },
      this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void Screen::resize(int rows, int cols) {
  // The size is kept here as well because the loops over cells take their bounds from it.
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

Screen::Cell Screen::cell(int row, int col) const {
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
  Cell out;
  // An untouched cell holds 0 and reads as a space, so rows keep their full width. Only the cell's
  // first character is taken, without combining marks.
  out.glyph = c.chars[0] == 0 ? std::string(" ") : utf8_of(c.chars[0]);
  out.bold = c.attrs.bold != 0;
  // Only indexed colours are copied; a default or RGB colour leaves the value Cell starts with.
  if (!VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_INDEXED(&c.fg)) out.fg = c.fg.indexed.idx;
  if (!VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && VTERM_COLOR_IS_INDEXED(&c.bg)) out.bg = c.bg.indexed.idx;
  return out;
}

std::string Screen::row_text(int row) const {
  std::string text;
  for (int col = 0; col < cols_; ++col) text += cell(row, col).glyph;
  return text;
}

// Compares glyph by glyph from each column, since a glyph may take several bytes and a byte offset
// would not be a column: "ok" after one box-drawing character is at column 1, though at byte 3. A
// match must lie within one row; {-1, -1} means none.
std::pair<int, int> Screen::find(const std::string& text) const {
  for (int row = 0; row < rows_; ++row) {
    std::vector<std::string> glyphs;
    for (int col = 0; col < cols_; ++col) glyphs.push_back(cell(row, col).glyph);
    for (int col = 0; col < cols_; ++col) {
      std::string from;
      for (int c = col; c < cols_ && from.size() < text.size(); ++c)
        from += glyphs[static_cast<size_t>(c)];
      if (from.compare(0, text.size(), text) == 0) return {row, col};
    }
  }
  return {-1, -1};
}

std::string Screen::screen_text() const {
  std::string text;
  for (int row = 0; row < rows_; ++row) text += row_text(row) + "\n";
  return text;
}

size_t Screen::count(const std::string& text) const {
  std::string run;
  // Rows are joined without a break, so text wrapped at the right edge is counted, which find()
  // would not see.
  for (int row = 0; row < rows_; ++row) run += row_text(row);
  size_t n = 0;
  for (size_t at = run.find(text); at != std::string::npos; at = run.find(text, at + 1)) ++n;
  return n;
}

TelnetScreen::TelnetScreen(int port, bool utf8, const std::string& term)
    : TelnetScreen({"telnet", "127.0.0.1", std::to_string(port)}, {"TERM=" + term}, utf8, cols) {}

TelnetScreen::TelnetScreen(const std::vector<std::string>& command,
                           const std::vector<std::string>& environment, bool utf8, int width)
    : utf8_(utf8), screen_(rows, width, [this](std::string_view answer) {
        // A reply that cannot be written is dropped, since an exception here would have to pass
        // through libvterm's C code.
        if (write(master_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
          return;
        }
      }) {
  spawn(command, environment, width);
}

void TelnetScreen::spawn(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment, int width) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = static_cast<unsigned short>(width);
  // The window size is given with the pty, so the client finds it right from its first look.
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // putenv keeps the pointer it is given, hence the copies; exec replaces the child's memory, so
    // they need no freeing.
    for (const std::string& v : environment) putenv(strdup(v.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

// Keeps pumping while it waits, so the client cannot stall on a full pty. At the deadline it
// returns -1 and leaves the client running, for the destructor to kill.
int TelnetScreen::wait_exit() {
  const auto end = Clock::now() + deadline;
  while (pid_ > 0 && Clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    pump(50);
  }
  return -1;
}

TelnetScreen::~TelnetScreen() {
  kill_client();
  close(master_);
}

void TelnetScreen::kill_client() {
  // pid_ is -1 once the client was reaped here or in wait_exit(), which makes a second call
  // harmless.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void TelnetScreen::type(const std::string& keys) const {
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("cannot type into telnet");
  }
}

bool TelnetScreen::pump(int wait_ms) {
  std::string bytes;
  if (!read_into(master_, bytes, wait_ms)) return false;
  if (!utf8_) {
    std::string glyphs;
    // The terminal takes UTF-8, so a CP437 client's output is translated first. One byte is one
    // character there, so it does not matter where a read cuts the stream.
    for (const char c : bytes) glyphs += board::cp437_to_utf8(static_cast<uint8_t>(c));
    bytes.swap(glyphs);
  }
  screen_.feed(bytes);
  // The transcript keeps the translated bytes, escape sequences included.
  transcript_ += bytes;
  return true;
}

// done() is asked once more after the stream ends or time runs out, before giving up.
bool TelnetScreen::pump_until(const std::function<bool()>& done) {
  const auto end = Clock::now() + deadline;
  bool open = true;
  while (true) {
    if (done()) return true;
    if (Clock::now() >= end || !open) return false;
    open = pump(50);
  }
}

bool TelnetScreen::wait_for(const std::string& text) {
  return pump_until([&] { return contains(text); });
}

// Searches the transcript, not the screen, so text since overwritten or scrolled away still
// counts, but text split by an escape sequence is not found. from skips what came before a known
// point.
bool TelnetScreen::wait_for_shown(const std::string& text, size_t from) {
  return pump_until([&] { return transcript_.find(text, from) != std::string::npos; });
}

bool TelnetScreen::wait_until(const std::function<bool(const Screen&)>& done) {
  return pump_until([&] { return done(screen_); });
}

std::pair<int, int> TelnetScreen::find(const std::string& text) const { return screen_.find(text); }

}  // namespace ttest
