// Every caller of one board, from the first byte through logon and the
// teleconference to the goodbye, whatever way they came in. Socket-free:
// bytes and time are handed in; what is to go out waits in each caller's
// queue for the way in to write.
//
// The contract of a way in. A way in is a file in board/net/ (plus its flags
// in the command table and its start in serve.cpp) that turns its protocol
// into the same calls:
//   - a connection arrives:      open(Arrival{peer, protocol, link}), or a
//                                refusal to send before hanging up;
//   - it authenticated in its own protocol (SSH): log_on(id, account,
//                                terminal), or authenticate(id, name,
//                                password, answer) to have the board check a
//                                password off the loop, throttled as every
//                                logon is;
//   - bytes arrive:              receive(id, bytes, now), which hands them to
//                                the arrival's Protocol (telnet: commands
//                                taken out and answered) and on to the
//                                caller's Session;
//   - the connection is gone:    hang_up(id);
//   - its link's close is done:  forget(id) (nothing is left to refer to it).
// In return the service calls Link::flush before the loop sleeps for every
// caller whose queue grew or whose session ended: the way in writes what the
// queue holds (chunks shared with other callers among it, to be written as
// they are) and closes when told the session is finished. One rule keeps
// every byte moving: a link whose queue still holds bytes once the flush's
// writes are done stays ready until the queue is empty or the link says it
// is blocked (Link::blocked), and a blocked link is woken (wake) by its way
// in when the peer can take more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/accounts/accounts.h"
#include "board/accounts/book.h"
#include "board/accounts/password_check.h"
#include "board/accounts/secret.h"
#include "board/accounts/sign_up_limit.h"
#include "board/accounts/throttle.h"
#include "board/core/board.h"
#include "board/core/board_texts.h"
#include "board/core/error.h"
#include "board/core/log.h"
#include "board/net/commands.h"
#include "board/net/logon_budget.h"
#include "board/net/session.h"
#include "board/terminal/detect.h"
#include "board/terminal/terminal.h"

namespace board {

// What a way in puts between its wire and a caller's session.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual Framing framing() const = 0;
  // What the way in says first (its offers), queued before the greeting.
  virtual void start(Session& session) = 0;
  // Bytes from the wire: the protocol's commands are answered
  // (Session::send_wire) and the data handed to Session::receive.
  virtual void receive(std::string_view wire, Session& session) = 0;
  // Ok while the caller keeps to the protocol; once they broke it beyond
  // repair, the error says how.
  virtual Status intact() const = 0;
  // What the client has told of its terminal, once its answers are all in;
  // none while they are awaited (or when the way in tells through
  // Service::tell instead).
  virtual std::optional<ClientTells> told() const { return std::nullopt; }
  // What it has told so far, taken when the wait for the rest is over.
  virtual ClientTells told_so_far() const { return {}; }
};

// The way in's side of one connection.
class Link {
 public:
  // Called before the loop sleeps, for a caller whose queue grew or whose
  // session ended: write what can be written of out (a write under way
  // holds the chunks it points into). ending: the session is over, so close
  // once the queue is empty; dropped: close at once, nothing more is to go.
  virtual void flush(OutputQueue& out, bool ending, bool dropped) = 0;
  // The peer takes no more for now (the socket is full, the SSH window is
  // at zero, the WebSocket is not writable, the session is not yet open to
  // data) or a write is under way: the link calls Service::wake when it can
  // take more. A link that is not blocked and still holds bytes after a
  // flush is flushed again on the next turn.
  virtual bool blocked() const = 0;
  // Called now and then while the caller's queue is empty and no write is
  // under way: the link lets go of what it kept for a burst's writes. The
  // bytes given back.
  virtual size_t shrink() { return 0; }

 protected:
  ~Link() = default;
};

// The limits that keep the board up. Each is a flag of "board serve".
struct ServeLimits {
  size_t max_callers = 64;     // --max-callers: on line at once
  size_t max_logging_on = 64;  // --max-logging-on: connected, not yet on line
  size_t max_per_address = 4;  // --max-per-address: logging on from one address
  // --early-refusal START:RATE: past START logging on, an address's further
  // connections are refused with a chance of RATE percent, rising to every
  // one at --max-logging-on. No address is exempt: behind a local proxy the
  // operator names it (--trust-proxy, --web-proxy) so each caller counts.
  size_t early_start = 16;
  unsigned early_rate = 30;
  std::chrono::seconds idle_timeout{900};   // --idle-timeout
  std::chrono::seconds logon_timeout{120};  // --logon-timeout
  // --name-timeout: to type the first name, or over SSH to send the first
  // password, from the first byte of the connection.
  std::chrono::seconds name_timeout{10};
  int max_failures = 3;  // --max-failures
  // Output waiting for a caller: beyond max_buffered the caller is dropped at
  // once; beyond soft_buffered for soft_time, too. A room that merely talks
  // stays under both; a caller who does not read reaches one of them.
  size_t max_buffered = 1024 * 1024;  // --max-buffered
  size_t soft_buffered = 128 * 1024;
  std::chrono::seconds soft_time{30};
  size_t max_line = max_typed_line;  // --max-line
  // How long after connecting the client's answers about its terminal are
  // awaited, and how long the cursor's answers to the probe: a client that
  // says nothing (a raw socket) is asked with the menu then.
  std::chrono::milliseconds detect_timeout{2000};
  std::chrono::milliseconds probe_timeout{1500};
  // --sign-up: a caller who types "new" for a name may make an account, which
  // holds new_caller_keys (--new-caller-keys).
  bool sign_up = false;
  std::vector<std::string> new_caller_keys = {"COLOR"};
};

// A caller on line, as /who and the status socket list them.
struct CallerOnLine {
  std::string name, peer, way, terminal, room;
  std::chrono::seconds idle;
  std::chrono::seconds on_for{0};  // since the logon
  std::string node;                // the node it is on, with several
};

// Where a board of several nodes sends what this node's room is shown
// (cluster.h), so that it comes back to every node in one order. It takes
// what every caller in a room is shown, and show_room hands it back to every
// caller in that room; a private line or a kick for a caller on another
// node goes to that node alone (to_caller_elsewhere).
class Relay {
 public:
  enum class Kind : uint8_t { line, join, leave, announcement, private_line, kick };
  // Taken: it comes back through Service::show_room. Not taken (the other
  // nodes are out of reach): the service shows it to its own callers alone.
  virtual bool publish(Kind kind, int connection, std::string_view caller, std::string_view room,
                       std::string_view shown) = 0;
  // A source refused on some node: an address, or an IPv6 /64, as the
  // logon throttle counts it (LogonThrottle::source_of).
  virtual bool refused(std::string_view source) const = 0;
  // A source this node refuses, refused by every node for as long.
  virtual void refuse(std::string_view source, std::chrono::seconds how_long) = 0;
  // The account is on line on another node.
  virtual bool on_line_elsewhere(std::string_view name) const = 0;
  // Those on line on the other nodes, as they last told.
  virtual std::vector<CallerOnLine> elsewhere() const = 0;
  virtual const std::string& node() const = 0;
  // To the caller on line under that name on another node, through the
  // node that holds them: a private line (shown: as they are shown it; the
  // typist on connection is told if it cannot be delivered) or a kick
  // (shown: the reason). False when no other node lists them, or for a
  // kick, when the other nodes are out of reach.
  virtual bool to_caller_elsewhere(Kind kind, int connection, std::string_view name,
                                   std::string_view shown) = 0;
  // The room's last lines said on every node, up to lines of them, shown to
  // the caller on connection who just joined it (between the texts of a
  // room's last lines), once the broker has answered. False when the other
  // nodes are out of reach: the lines said here are shown then.
  virtual bool show_recent(int connection, std::string_view room, size_t lines) = 0;

 protected:
  ~Relay() = default;
};

// How long a goodbye may take to reach a caller before the line is cut.
inline constexpr std::chrono::seconds goodbye_time{5};

// How often a repeated event is told: once when it starts, then one line
// with the count for each window in which it went on.
inline constexpr std::chrono::seconds report_window{10};
// Connections opened and hung up (without logging on) are logged one by one
// up to this many lines a window; beyond, they are counted for one line.
inline constexpr size_t connection_lines_per_window = 50;

class Service {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the operator is told what happens: an event and its fields (name,
  // peer, reason, ...), as Log::event takes them. Never a password.
  using Report = std::function<void(std::string_view what, std::initializer_list<LogField> fields)>;
  // Hands a password check over to be done off this thread. It never answers
  // from within: the answer comes later, through checked().
  using SubmitCheck = std::function<void(PasswordCheck check)>;
  // Runs work off this thread (it may query the accounts store), then done
  // on this thread. Unset, both run at once, in turn.
  using Defer = std::function<void(std::function<void()> work, std::function<void()> done)>;

  // With a throttle, failed logons wait longer for the next prompt and an
  // address that fails too often is refused at the door.
  Service(Board& board, AccountBook& accounts, ServeLimits limits, Report report,
          SubmitCheck submit, LogonThrottle* throttle = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A board of several nodes: what the room is shown goes through the relay
  // and comes back by show_room (none: shown here at once). Set before
  // callers arrive, and unset before the relay goes.
  void set_relay(Relay* relay);
  // Shown to every caller on line here in room but the one on connection
  // except; the caller whose own line it is sees it written where its echo
  // was.
  void show_room(std::string_view room, std::string_view shown, int except = 0);
  // Shown to every caller on line here, whatever their room.
  void show_everyone(std::string_view shown);
  // Bytes for the caller on one connection alone, above the line being typed.
  void notify(int connection, std::string_view text);
  // The caller on line here under that account is told goodbye and leaves
  // (it is on line on another node).
  void close_account(std::string_view name, std::string_view goodbye);
  // The connection of the caller on line here under that account.
  std::optional<int> connection_of(std::string_view name);

  struct Arrival {
    std::string peer;                    // ADDR:PORT, or [ADDR]:PORT for IPv6
    std::unique_ptr<Protocol> protocol;  // none: the bytes are data, sent raw
    Link* link = nullptr;                // none: the owner polls pending() (tests)
    // The way in authenticates the caller itself: no prompt for a name.
    bool authenticates = false;
    std::string way = "telnet";  // how the caller came, as /who tells it
  };
  // A new connection: its number, or none when it is refused, and then
  // refusal holds what to tell the caller before hanging up.
  std::optional<int> open(Arrival arrival, Clock::time_point now, std::string& refusal);
  // A way in could not take a connection (the system refused it): told
  // like the service's own refusals, once and then counted.
  void refused(const std::string& peer, const std::string& why, Clock::time_point now);
  // A connection that is no caller yet (a plain HTTP request to the web way
  // in) holds a place in the logging-on budget as one logging on does, until
  // unhold: false when it is refused (counted with the refusals). One
  // address may have four times --max-per-address of them under way, since
  // a browser fetches a page's files side by side.
  bool hold(const std::string& peer, Clock::time_point now);
  void unhold(const std::string& peer);
  // Bytes the caller sent, as they came off the wire.
  void receive(int id, std::string_view bytes, Clock::time_point now);

  // A caller the way in authenticated: on to the terminal (the account's, or
  // the one given, or the menu) and the teleconference.
  void log_on(int id, const Account& account, std::optional<TerminalType> terminal);
  // Sign-ups from one address are limited by this (none: not limited).
  void limit_sign_ups(SignUpLimit* limit) { sign_up_limit_ = limit; }
  bool signs_up() const { return limits_.sign_up; }
  // A caller the way in let in to sign up (SSH's user "new"): the same
  // dialogue as at the name prompt, in the session.
  void sign_up(int id);
  // The board checks the password for the way in, off the loop, as for a
  // caller who typed it; answer tells whether it matched (the caller is then
  // logged on with terminal, as by log_on).
  void authenticate(int id, std::string_view name, std::string_view password,
                    std::optional<TerminalType> terminal, std::function<void(bool)> answer);

  // The same for an SSH public key the way in verified the caller holds (its
  // signature checked): a logon if the account holds that key, else a failed
  // logon, throttled and answered alike.
  void authenticate_key(int id, std::string_view name, std::string_view fingerprint,
                        std::optional<TerminalType> terminal, std::function<void(bool)> answer);
  // Whether the account of that name logs on with that key: the answer to a
  // client asking before it signs, looked up off the loop and given to
  // answer later (never once the caller is gone).
  void key_known(int id, std::string_view name, std::string_view fingerprint,
                 std::function<void(bool)> answer);

  // What the client told of its terminal, from a way in that learns it
  // outside the bytes (SSH's pty and environment requests): a caller whose
  // terminal is to be found waits for it.
  void tell(int id, ClientTells tells);
  // The caller's window changed (the client's word).
  void resize(int id, int width, int height);

  void set_defer(Defer defer) { defer_ = std::move(defer); }

  // The answer to a check handed over. One for a caller who is gone, or who
  // no longer waits for that check, is ignored.
  void checked(const PasswordResult& result, Clock::time_point now);
  // The caller hung up, or the connection failed; the number is forgotten.
  void hang_up(int id);
  // Ends logons and sessions whose time is up, and goodbyes that take too
  // long; tells repeated events. When next to be called, at the latest.
  Clock::time_point tick(Clock::time_point now);
  // Says goodbye to every caller (none: the board's text for it) and logs
  // each one off. An empty goodbye closes each line once what is queued for
  // it went out (the board's own notice, when it stopped on the module's
  // fatal error).
  void shutdown(Clock::time_point now, std::optional<std::string_view> goodbye = std::nullopt);

  // Calls each waiting link's flush (see Link).
  void flush();
  // The writes of the flush are done (Writers::run): a link that is not
  // blocked and still holds bytes waits for the next flush.
  void flushed();
  // The link's write ended: flush this caller again.
  void wake(int id);
  // Links wait for the next flush (one woke during this one).
  bool flush_waiting() const { return !ready_.empty(); }

  // What is to go out on a connection.
  OutputQueue* output(int id);
  // All of it as one string, and taking it as sent (tests).
  std::string pending(int id) const;
  void sent(int id, size_t n);
  // The connection is to be closed now (its goodbye sent, or dropped); then
  // it is forgotten.
  bool finished(int id) const;
  void forget(int id);

  // What the board has done since it started, for "board status".
  struct Counters {
    uint64_t logons = 0;
    uint64_t failed_logons = 0;
    uint64_t lines = 0;      // typed on line
    uint64_t bytes_out = 0;  // that went out to callers
    uint64_t dropped = 0;    // callers cut off by the board
  };
  Counters counters() const;
  // The callers on line, by user number.
  using OnLine = CallerOnLine;
  std::vector<OnLine> on_line(Clock::time_point now) const;
  // Those and the callers of the other nodes, with several.
  std::vector<OnLine> everyone(Clock::time_point now) const;
  // The table /who shows, CR LF a line.
  std::string who_table(Clock::time_point now) const;
  std::vector<int> connections() const;

  // The texts callers are told (BOARD.MSG), from now on.
  void set_texts(BoardTexts texts) { board_.set_texts(std::move(texts)); }
  const BoardTexts& texts() const { return board_.texts(); }
  // One of them, filled in.
  std::string text(BoardText which, const TextValues& values = {}) const;

  // The operator's actions on the running board (board say, kick, user).
  // An announcement to every caller on line, or to those in room (when not
  // empty); how many were told.
  size_t announce(std::string_view said, std::string_view room, Clock::time_point now);
  // The caller on line under that account is told the reason and logged
  // off: here, or on another node through the relay (sent there, done when
  // that node takes it).
  enum class Kicked : uint8_t { nobody, here, sent_to_their_node };
  Kicked kick(std::string_view name, std::string_view reason, Clock::time_point now);
  // The account was changed or removed: a caller on line under it is logged
  // off when it is gone and holds its new keys at once. The account is read
  // off the loop; done then gets what was done to them ("not on line" when
  // nobody is), or the error that kept the account from being read.
  void account_changed(std::string_view name, Clock::time_point now,
                       std::function<void(Result<std::string>)> done);

 private:
  // waiting: after a failed logon, for the next prompt (or the way in's
  // answer), the caller's input held.
  enum class Stage : uint8_t {
    name,
    password,
    checking,
    waiting,
    authenticating,
    sign_up_name,      // choosing a name
    sign_up_password,  // the password, the first time
    sign_up_again,     // and the second
    signing_up,        // its name looked up, or its account made, off the loop
    detecting,         // waiting for what the client tells of its terminal
    probing,           // waiting for the cursor's answers
    terminal,          // the menu
    on_line,
    closing
  };
  struct Caller {
    // What a fan-out reads and writes of each recipient, together at the
    // front (one cache line, which fan_out fetches ahead).
    int id = 0;
    Stage stage = Stage::name;
    bool ready = false;      // on the list of links to flush
    bool flushing = false;   // among those of the flush under way
    bool drop = false;       // cut at once, what is unsent discarded
    bool over_soft = false;  // over the soft buffer cap, since over_soft_since
    std::unique_ptr<Session> session;
    Link* link = nullptr;
    Clock::time_point over_soft_since;
    std::unique_ptr<Protocol> protocol;
    std::string peer;
    std::string source;          // what per-address limits count it under
    bool counted = false;        // among those logging on
    bool authenticates = false;  // by the way in: no prompts
    bool named = false;          // a name was typed once: the name prompt's timeout is over
    std::string name;            // as typed, then as the account spells it
    Account account;
    std::optional<Account> candidate;      // whose password is being checked, if any has it
    std::optional<TerminalType> terminal;  // the way in's, for an authenticated caller
    std::function<void(bool)> answer;      // the way in's, for an authenticated caller
    std::optional<ClientTells> tells;      // the way in's word, when it tells
    std::string way;                       // telnet, ssh, web
    std::string client_terminal;           // the first name the client told, if any
    std::string left_because;              // why the board cut the line
    std::string log_reason;                // why the caller left, for the log
    TerminalType menu_default;             // the menu's answer to an empty line
    Clock::time_point probe_until;
    uint64_t check = 0;  // the serial of the check waited for
    int failures = 0;
    Clock::time_point opened, last_input, cut_at, resume_at, logged_on;
    std::optional<int16_t> user;  // on the board
    bool sign_up_only = false;    // let in by the way in to sign up, and for nothing else
    std::string choosing;         // the name this caller signs up with, held from others
    Secret first_password;        // a sign-up's, until typed again
  };
  class CallerCommands;  // what the caller commands need of a caller on line

  // A repeated event told once, then counted per window.
  struct Repeated {
    std::string what;  // "connections: the board is full"
    size_t count = 0;
    Clock::time_point window_end{};
  };

  std::string text(BoardText which, TextValues values, const Caller& c) const;
  Caller* on_line_named(std::string_view name);
  void handle(int id, Session::Input input);
  // A password, or with key the fingerprint of a key the caller holds.
  void check_password(Caller& c, int id, std::string_view password,
                      std::optional<std::string_view> key = std::nullopt);
  // A check of the caller's on connection id, numbered (the answer names
  // it); handed over to be done off this thread, the caller held in stage
  // until it comes, and their input with them.
  PasswordCheck new_check(const Caller& c, int id);
  void hand_over(Caller& c, PasswordCheck check, Stage stage);
  // work off this thread (defer_), then done on it; both at once without.
  void off_loop(std::function<void()> work, std::function<void()> done);
  void finish_logon(Caller& c, int id, bool matches,
                    const LogonThrottle::Failure* throttled = nullptr);
  void choose_terminal(Caller& c, int id, std::string_view choice);
  void resume(Caller& c);
  // Recognises the terminal from what the client told, else probes, else
  // asks; waits while the client's answers may still come.
  void find_terminal(Caller& c, int id);
  void decide_terminal(Caller& c, int id, const ClientTells& tells);
  void end_probe(Caller& c, int id);
  void ask_terminal(Caller& c, TerminalType preferred);
  void enter(Caller& c, int id, TerminalType terminal);
  // reason: what the others are told when the caller was on line.
  void close(Caller& c, std::string_view goodbye, std::string_view reason = {});
  void drop(Caller& c, const std::string& why, std::string_view reason = "cut off");
  // A line of a caller on line: a command, or a line for the room.
  void on_line_typed(Caller& c, std::string line);
  // /terminal's choice kept for the caller's next logons, off the loop; the
  // caller is then shown answer's text, if still on line.
  void keep_terminal(Caller& c, std::optional<TerminalType> choice,
                     std::function<std::string(const Status&)> answer);
  // everyone() as /who lists them.
  std::vector<WhoEntry> who(Clock::time_point now) const;
  // Sign-up: "new" typed at the name prompt, and each answer of the dialogue.
  void start_sign_up(Caller& c);
  void sign_up_typed(Caller& c, int id, std::string& text);
  void sign_up_name_typed(Caller& c, int id, const std::string& typed);
  void sign_up_password_typed(Caller& c, std::string& typed);
  void sign_up_again_typed(Caller& c, int id, std::string& typed);
  std::string sign_up_password_rule(const Caller& c) const;
  void finish_sign_up(Caller& c, int id, const PasswordResult& result);
  // Back to the name prompt after a sign-up that made no account, saying why
  // first; the goodbye for a caller let in only to sign up.
  void end_sign_up(Caller& c, std::string_view why);
  bool name_being_chosen(std::string_view name) const;
  // The output limits, all in one place: a caller over the hard cap is
  // dropped at once, one over the soft cap when it stays over it for
  // soft_time; so is one whose input held during logon passes the hard cap.
  void check_buffer(Caller& c);
  // A caller whose queue is empty gives back the room a burst left in it
  // and its link; the bytes given back.
  size_t give_back(Caller& c);
  // What callers gave back goes back to the system, once it is worth it.
  void trim();
  // What tick does for one caller whose stage has a time limit; when it is
  // next to be looked at (none: not before the next tick).
  std::optional<Clock::time_point> time_up(Caller& c, int id);
  // The refusals and connections counted in windows that ended, told; when
  // the next window ends.
  Clock::time_point tell_repeated(Clock::time_point now);
  // On the list of links to flush before the loop sleeps.
  void mark(Caller& c);
  // by_user_: a caller takes a user number's seat, leaves it, or is found by it.
  void seat(int16_t user, Caller* c);
  void unseat(int16_t user);
  Caller* on_board(int16_t user) const;
  // The board's fan-out: through the relay when there is one and it takes
  // the line, else here.
  void fan_out(std::string_view shown, const std::vector<int16_t>& to);
  void fan_out_here(std::string_view shown, const std::vector<int16_t>& to);
  // Shown to the callers on line here in room (every room when none), but
  // the one on connection except.
  void show_here(std::optional<std::string_view> room, std::string_view shown, int except);
  bool account_in_use(std::string_view name) const;
  // No longer among those logging on (on line, leaving or gone).
  void count_out(Caller& c);
  void refuse(const std::string& peer, const std::string& why);
  bool sum_up(Repeated& r, Clock::time_point now);
  // Whether this connection's line is logged, or only counted.
  bool line_for_connection();
  // Whether a newcomer from peer may take a place: otherwise refusal holds
  // what it is told. A caller logging on gives way to it when the budget
  // says so.
  bool admit(const std::string& peer, const std::string& source, std::string& refusal);
  // Logs off every caller on the way out, and those that drops in turn.
  void settle();
  // A caller about to be forgotten comes off the lists of links to flush
  // and of the flush under way.
  void unready(Caller& c);
  // visit(caller) for at(0) to at(n - 1), those that are callers (not null).
  template <typename At, typename Visit>
  static void walk_ahead(size_t n, At at, Visit visit);

  Board& board_;
  AccountBook& accounts_;
  ServeLimits limits_;
  Report report_;
  SubmitCheck submit_;
  Defer defer_;
  LogonThrottle* throttle_;
  SignUpLimit* sign_up_limit_ = nullptr;
  std::map<int, Caller> callers_;
  // On the board, by user number (a fan-out looks each recipient up): null
  // where nobody is.
  std::vector<Caller*> by_user_;
  size_t on_board_ = 0;
  std::vector<Caller*> ready_;     // links to flush
  std::vector<Caller*> flushing_;  // those of the flush under way
  std::vector<int> leaving_;       // on the board, closing or dropped: to log off
  LogonBudget budget_;             // those logging on, and plain HTTP requests
  std::map<std::string, Repeated> repeated_;
  struct ConnectionLines {
    size_t told = 0;    // lines of the window
    size_t opened = 0;  // beyond them, counted
    size_t hung_up = 0;
    Clock::time_point window_end{};
  } lines_;
  Caller* typing_ = nullptr;  // whose line the board is handling
  Relay* relay_ = nullptr;
  // What the board shows meanwhile, and on whose behalf (for the relay).
  struct Showing {
    Relay::Kind kind;
    Caller* from = nullptr;
    std::optional<int16_t> user;  // its user number, once it has one
  };
  std::optional<Showing> showing_;
  Counters counters_;     // bytes_out of the callers gone only
  size_t untrimmed_ = 0;  // given back by callers since the last trim
  int next_id_ = 1;
  uint64_t last_check_ = 0;
  Clock::time_point now_{};  // of the call being served
};

}  // namespace board
