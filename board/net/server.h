// The event loop of "board serve": one libuv loop on which every way in's
// listener and connections, the timer of the service, the signals and the
// password checks and every query of the accounts store (on libuv's thread
// pool, answered on the loop's thread) all run, and the writes of each turn, made side by side on
// the writers' threads while the loop waits for them. A way in (telnet.h, and the others beside it)
// adds its listener with add() and drives the server's Service.
#pragma once

#include <sys/socket.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/accounts/accounts.h"
#include "board/core/board.h"
#include "board/core/endpoint.h"
#include "board/core/error.h"
#include "board/net/service.h"
#include "board/net/writers.h"

namespace board {

// What a libuv error code means, in the system's own words (as strerror
// says it elsewhere in the board: "Address already in use").
std::string uv_error_text(int rc);

// A peer's address as ADDR:PORT, or [ADDR]:PORT for IPv6.
std::string address_text(const sockaddr_storage& a);

// Where flag says to listen: ADDR:PORT ([ADDR]:PORT for IPv6), numeric
// only; an error names the flag.
Result<Endpoint> parse_listen_address(const std::string& flag, const std::string& where);

// What a way in leaves running on the loop: its listener. stop() closes its
// handles; the server keeps it until their close callbacks have run.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void stop() = 0;
};

// Descriptors kept beyond one a caller on line and one a connection logging
// on: the listeners, the status socket and its answers, the accounts
// database, the loop's own, and lines closing after their goodbye.
inline constexpr size_t descriptor_reserve = 128;

// Makes sure the process may open what the limits allow at once, plus the
// reserve: the soft limit is raised as far as needed when the hard one
// allows it; otherwise an error says what to raise.
Status reserve_descriptors(const ServeLimits& limits);

// How long a listener stops accepting after the system ran out of
// descriptors, so that the loop does not spin on the same failure.
inline constexpr std::chrono::milliseconds accept_pause{250};

class Server {
 public:
  // The loop with its signals (SIGHUP reloads the module's options, SIGINT
  // and SIGTERM shut down), the service's timer and the flush before the loop
  // sleeps, made on write_threads threads beside the loop's; no listener
  // yet. An error if libuv could not make them.
  static Result<std::unique_ptr<Server>> start(Board& board, AccountBook& accounts,
                                               const ServeLimits& limits, Service::Report report,
                                               LogonThrottle* throttle, unsigned write_threads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uv_loop_t* loop() { return &loop_; }
  Service& service() { return *service_; }
  // Where a way in queues the socket writes of a flush: they are made once
  // every caller's flush of the turn is done.
  Writers& writers() { return writers_; }
  void report(std::string_view what, std::initializer_list<LogField> fields = {}) const {
    report_(what, fields);
  }
  // The loop's turn, counted before it polls: a way in bounds what one
  // connection may read in one turn.
  uint64_t turn() const { return turn_; }
  bool stopping() const { return stopping_; }

  void add(std::unique_ptr<Listener> listener);
  // The rest of what the board reads again on SIGHUP: step runs on the
  // thread pool beside the reading of the message files (it reads and
  // compiles, touching nothing of the loop's), and what it returns runs on
  // the loop's thread once the module's options are reloaded.
  using ReloadStep = std::function<std::function<void()>()>;
  void on_reload(ReloadStep step) { on_reload_ = std::move(step); }

  // The proxies in front of telnet and SSH (--trust-proxy): a connection
  // from one begins with a PROXY protocol header naming the caller, whom the
  // limits and the throttle then count.
  void trust_proxies(std::vector<std::string> addresses) { proxies_ = std::move(addresses); }
  bool from_proxy(const std::string& peer) const;

  // The board stopped on the module's fatal error and told every caller: at
  // the end of this turn, the way in's listeners stop and each line closes
  // once the notice went out, as at a shutdown but with no goodbye of its
  // own. Safe to call from within a call into the board.
  void stop_after_fatal() { fatal_ = true; }

  // Serves until SIGINT or SIGTERM, then says goodbye, stops the listeners
  // and runs until every connection has closed (a goodbye is cut after
  // goodbye_time) and every password check under way has ended.
  void run();

 private:
  Server(Board& board, Service::Report report, unsigned write_threads);
  static void on_signal(uv_signal_t* signal, int signum);
  static void on_timer(uv_timer_t* timer);
  static void on_prepare(uv_prepare_t* prepare);
  static void on_idle(uv_idle_t* idle);
  static void on_refresh(uv_timer_t* timer);
  void submit(PasswordCheck check);
  struct Check;  // one password check on the thread pool
  void answer(Check* check);
  void defer(std::function<void()> work, std::function<void()> done);
  void shut_down(std::string_view goodbye);
  void schedule(Service::Clock::time_point next);
  void close_own_handles();

  struct Reload;  // the message file sources read on the thread pool
  void start_reload();

  Board& board_;
  AccountBook* accounts_ = nullptr;
  LogonThrottle* throttle_ = nullptr;
  Service::Report report_;
  ReloadStep on_reload_;
  uv_loop_t loop_{};
  uv_signal_t hup_{}, int_{}, term_{};
  uv_timer_t timer_{};
  uv_prepare_t prepare_{};
  uv_idle_t idle_{};      // running while links wait for the next turn's flush
  uv_timer_t refresh_{};  // the refusals of every board on the store, read again
  bool refreshing_ = false;
  std::string refresh_error_;  // told once, until it changes
  Writers writers_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::string> proxies_;
  std::set<Check*> checks_;    // queued, under way or held back
  Reload* reload_ = nullptr;   // queued or under way
  bool reload_again_ = false;  // a SIGHUP came meanwhile
  uint64_t turn_ = 0;
  bool stopping_ = false;
  bool fatal_ = false;
  bool loop_ready_ = false;
  bool closed_ = false;  // the server's own handles
};

}  // namespace board
