// For tests that run the board as its operator does: board commands as
// processes, board serve on a free loopback port, callers over sockets, and
// Debian's telnet client on a pseudo-terminal whose screen libvterm keeps.
// Every wait polls for its condition up to a generous deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace ttest {

inline constexpr std::chrono::seconds deadline{30};

// The shipped example configuration, in the source tree.
const std::string& example_dir();

// A process's exit code from its wait status; -1 when it did not exit.
int exit_code(int status);

std::string read_file(const std::string& path);

// What a shell command writes to its standard output.
std::string shell_output(const std::string& command);

// The SHA256:... fingerprint in what ssh-keygen -l printed, or all of it when
// it holds none.
std::string fingerprint_in(const std::string& keygen_output);

struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// The board command with its arguments and standard input; its exit status
// and all it wrote to standard output and error.
struct Run {
  int status = -1;
  std::string output;
};
Run run_board(const std::vector<std::string>& args, const std::string& input);

// "board user add NAME --keys KEYS [more]" with the password on standard input.
void add_account(const std::string& accounts, const std::string& name, const std::string& password,
                 const std::vector<std::string>& more);

// board serve on 127.0.0.1 and a port the system picks.
class ServeProcess {
 public:
  ServeProcess(const std::string& config_dir, const std::string& accounts,
               const std::vector<std::string>& more = {});
  // board with exactly these arguments ("serve", ...), telling where it
  // serves telnet on 127.0.0.1.
  explicit ServeProcess(const std::vector<std::string>& args);
  ~ServeProcess();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The SSH port of a board started with --ssh 127.0.0.1:0; 0 if none.
  int ssh_port();
  // The port of --web 127.0.0.1:0 (HTTP or HTTPS), as the board printed it; 0
  // when it did not.
  int web_port();
  // Waits until the board's standard error holds text (after what earlier
  // waits found); false at the deadline.
  bool wait_for_log(const std::string& text);
  const std::string& log() const { return log_; }
  void signal(int signo) const;
  // Waits for the process to end; its status, or -1 at the deadline.
  int wait_exit();

 private:
  void read_log(int wait_ms);
  pid_t pid_ = -1;
  int err_ = -1;
  int port_ = 0;
  std::string log_;
  size_t log_seen_ = 0;
};

// OpenSSH's client as a caller runs it (sshpass typing the password),
// trusting the board's key on first sight, bounded in time: more options go
// before the destination.
std::vector<std::string> openssh(int port, const std::string& user, const std::string& password,
                                 const std::vector<std::string>& more = {});

// A caller on a plain socket that takes the board's bytes as they come,
// calling from 127.0.0.1 or another loopback address (127.0.0.2 and up stand
// for other machines); receive_buffer > 0 makes the socket's receive buffer
// about that small, as a slow line's is.
class SocketCaller {
 public:
  explicit SocketCaller(int port, const std::string& from = "127.0.0.1", int receive_buffer = 0);
  ~SocketCaller();
  void send(const std::string& bytes) const;
  // Waits until what arrived (after what earlier waits found) holds text.
  bool wait_for(const std::string& text);
  // Waits until the board closes the connection.
  bool wait_closed();
  // The bytes sent that the board's side has not yet taken into its socket.
  size_t unsent() const;
  const std::string& received() const { return received_; }

 private:
  bool read_some(int wait_ms);
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
  size_t seen_ = 0;
};

// Waits for the end of a paste to caller (after what earlier waits found):
// megabytes through a sanitizer build take longer than one ordinary wait.
bool wait_for_paste(SocketCaller& caller, const std::string& text);

// A terminal's screen as libvterm keeps it, fed the bytes a client shows
// (UTF-8); what the terminal answers (the cursor's position when asked) goes
// to answer.
class Screen {
 public:
  struct Cell {
    std::string glyph;  // UTF-8
    bool bold = false;
    int fg = -1;  // palette index, -1 for the default color
    int bg = -1;
  };
  Screen(int rows, int cols, std::function<void(std::string_view)> answer = {});
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  void feed(std::string_view bytes);
  // The window resized, as a terminal's is when its user drags it.
  void resize(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Cell cell(int row, int col) const;
  std::string row_text(int row) const;
  // The row and column where text begins, or {-1, -1}.
  std::pair<int, int> find(const std::string& text) const;
  std::string screen_text() const;
  // How often text stands on the screen read as one run of its rows, so
  // that a line wrapped over rows counts.
  size_t count(const std::string& text) const;

 private:
  int rows_, cols_;
  std::function<void(std::string_view)> answer_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

// Debian's telnet (or another client: OpenSSH's ssh) on a pseudo-terminal;
// its screen as a terminal emulator shows it, and the emulator's answers
// (the cursor's position when asked) go back as a terminal's do. A CP437
// terminal's bytes are mapped to their glyphs first, since libvterm reads
// UTF-8.
class TelnetScreen {
 public:
  static constexpr int rows = 50;
  static constexpr int cols = 100;

  // telnet 127.0.0.1 PORT, with TERM=term.
  TelnetScreen(int port, bool utf8, const std::string& term = "vt100");
  // Any command, with these variables set (NAME=VALUE) in its environment,
  // in a window width columns wide (at most cols).
  TelnetScreen(const std::vector<std::string>& command, const std::vector<std::string>& environment,
               bool utf8, int width = cols);
  ~TelnetScreen();
  void type(const std::string& keys) const;
  // Waits until some row of the screen holds text.
  bool wait_for(const std::string& text);
  // The row and column where text begins, or {-1, -1}.
  std::pair<int, int> find(const std::string& text) const;
  std::string row_text(int row) const { return screen_.row_text(row); }
  bool contains(const std::string& text) const { return find(text).first >= 0; }
  using Cell = Screen::Cell;
  Cell cell(int row, int col) const { return screen_.cell(row, col); }
  std::string screen_text() const { return screen_.screen_text(); }
  const Screen& screen() const { return screen_; }
  // Every byte the client showed, as the screen was fed it.
  const std::string& transcript() const { return transcript_; }
  // Waits until the transcript holds text, after from.
  bool wait_for_shown(const std::string& text, size_t from = 0);
  // Waits until the screen is as done says; false at the deadline.
  bool wait_until(const std::function<bool(const Screen&)>& done);
  // The telnet client is gone, as if its caller had closed the window.
  void kill_client();
  // Waits for the client to end; its exit status, or -1 at the deadline.
  int wait_exit();

 private:
  void spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
             int width);
  bool pump(int wait_ms);
  bool pump_until(const std::function<bool()>& done);
  pid_t pid_ = -1;
  int master_ = -1;
  bool utf8_;
  Screen screen_;
  std::string transcript_;
};

}  // namespace ttest
