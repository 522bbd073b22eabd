// The board's telnet side, without sockets: TelnetConnection is the protocol
// and the line editor of one connection, fed the bytes a caller sends;
// TelnetService is every telnet caller of one board, from the first byte
// through logon and the teleconference to the goodbye. The event loop that
// owns the sockets (serve.cpp) only moves bytes and time in and out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/accounts/accounts.h"
#include "board/accounts/password_worker.h"
#include "board/core/board.h"
#include "board/core/line_editor.h"
#include "board/terminal/terminal.h"

struct telnet_t;
union telnet_event_t;

namespace board {

class TelnetConnection {
 public:
  struct Input {
    enum class Kind : uint8_t { line, leave } kind = Kind::line;  // leave: Ctrl-D on an empty line
    std::string text;
  };
  // Called as each line ends, before the bytes after it are read: what it
  // does (a password's secrecy, a terminal's code page) holds for them.
  using InputHandler = std::function<void(Input input)>;

  // Offers to echo and to suppress go-ahead, which puts a client into
  // character mode: the board edits and echoes the line itself.
  explicit TelnetConnection(InputHandler on_input);
  ~TelnetConnection();
  TelnetConnection(const TelnetConnection&) = delete;
  TelnetConnection& operator=(const TelnetConnection&) = delete;

  // Bytes from the caller. Option negotiation is answered here and never
  // reaches a line; keys are edited and echoed; a line ends with CR LF,
  // CR NUL, CR or LF.
  void receive(std::string_view bytes);
  // Nothing the caller sends from now on is read or echoed: a goodbye is on
  // its way.
  void close_input() { input_closed_ = true; }
  // The caller broke the protocol beyond repair (or asked for compression,
  // which the board never offers): hang up.
  bool broken() const { return broken_; }

  // Bytes for the caller's screen, in the board's code page: made fit for
  // the terminal, IAC doubled.
  void send(std::string_view bytes);
  // The same, shown above the line being typed, which is drawn again below.
  void show(std::string_view bytes);

  // What is to go out on the connection, and how much of it went.
  const std::string& output() const { return output_; }
  void sent(size_t n) { output_.erase(0, n); }

  void set_terminal(TerminalType type);
  // A secret line (a password): keys are not echoed and the line is kept as
  // typed, blanks and all.
  void set_secret(bool secret) { secret_ = secret; }
  // The most characters a line may hold, at most the editor's 254.
  void set_line_limit(size_t limit);
  // What the caller types from now on is kept, neither edited nor echoed,
  // while the answer to the last line is worked out elsewhere.
  void hold_input() { holding_ = true; }
  // Takes what was kept, in order, as if it arrived now (a line in it may
  // hold the input again).
  void release_input();
  size_t held() const { return held_.size(); }

 private:
  static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
  void on_data(uint8_t byte);
  void key(uint8_t byte);
  void erase_line();
  void end_line();
  void echo(std::string_view bytes);

  telnet_t* telnet_ = nullptr;
  InputHandler on_input_;
  std::string output_;
  LineEditor editor_;
  OutputFilter filter_;
  InputDecoder decoder_;
  size_t line_limit_ = max_typed_line;
  bool secret_ = false;
  bool after_cr_ = false;  // a LF or NUL right after CR belongs to the line end
  enum class Escape : uint8_t { none, started, csi, ss3 } escape_ = Escape::none;
  size_t escape_length_ = 0;
  bool input_closed_ = false;
  bool broken_ = false;
  bool holding_ = false;
  std::string held_;  // may hold a password typed ahead: wiped when done with
};

// The limits that keep the board up. Each is a flag of "board serve".
struct ServeLimits {
  size_t max_callers = 64;                  // --max-callers
  std::chrono::seconds idle_timeout{900};   // --idle-timeout
  std::chrono::seconds logon_timeout{120};  // --logon-timeout
  int max_failures = 3;                     // --max-failures
  size_t max_buffered = 64 * 1024;          // --max-buffered
  size_t max_line = max_typed_line;         // --max-line
};

// How long a goodbye may take to reach a caller before the line is cut.
inline constexpr std::chrono::seconds goodbye_time{5};

class TelnetService {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the operator is told what happens (never a password).
  using Report = std::function<void(const std::string& event)>;
  // Hands a password check over to be done off this thread. It never answers
  // from within: the answer comes later, through checked().
  using SubmitCheck = std::function<void(PasswordCheck check)>;

  TelnetService(Board& board, AccountBook& accounts, ServeLimits limits, Report report,
                SubmitCheck submit);
  ~TelnetService();
  TelnetService(const TelnetService&) = delete;
  TelnetService& operator=(const TelnetService&) = delete;

  // A new connection from peer: its number, or none when the board is full,
  // and then refusal holds what to tell the caller before hanging up.
  std::optional<int> open(const std::string& peer, Clock::time_point now, std::string& refusal);
  // Bytes the caller sent.
  void receive(int id, std::string_view bytes, Clock::time_point now);
  // The answer to a check handed over. One for a caller who is gone, or who
  // no longer waits for that check, is ignored.
  void checked(const PasswordResult& result, Clock::time_point now);
  // The caller hung up, or the connection failed; the number is forgotten.
  void hang_up(int id);
  // Ends logons and sessions whose time is up, and goodbyes that take too long.
  void tick(Clock::time_point now);
  // Says goodbye to every caller and logs each one off.
  void shutdown(Clock::time_point now);

  // What is to go out on a connection, and how much of it went.
  std::string_view pending(int id) const;
  void sent(int id, size_t n);
  // The connection is to be closed now (its goodbye sent, or dropped); then
  // it is forgotten.
  bool finished(int id) const;
  void forget(int id);
  std::vector<int> connections() const;

 private:
  enum class Stage : uint8_t { name, password, checking, terminal, on_line, closing };
  struct Caller {
    std::unique_ptr<TelnetConnection> link;
    std::string peer;
    Stage stage = Stage::name;
    std::string name;  // as typed, then as the account spells it
    Account account;
    std::optional<Account> candidate;  // whose password is being checked, if any has it
    uint64_t check = 0;                // the serial of the check waited for
    int failures = 0;
    Clock::time_point opened, last_input, cut_at;
    std::optional<int16_t> user;  // on the board
    bool drop = false;            // cut at once, what is unsent discarded
  };

  void handle(int id, TelnetConnection::Input input);
  void check_password(Caller& c, int id, std::string_view password);
  void finish_logon(Caller& c, int id, bool matches);
  void choose_terminal(Caller& c, int id, std::string_view choice);
  void enter(Caller& c, int id, TerminalType terminal);
  void close(Caller& c, std::string_view goodbye);
  void check_buffer(Caller& c);
  bool account_in_use(std::string_view name) const;
  // Logs off every caller on the way out; again while that drops others.
  void settle();

  Board& board_;
  AccountBook& accounts_;
  ServeLimits limits_;
  Report report_;
  SubmitCheck submit_;
  std::map<int, Caller> callers_;
  int next_id_ = 1;
  uint64_t last_check_ = 0;
  Clock::time_point now_{};  // of the call being served
};

}  // namespace board
