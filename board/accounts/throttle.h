// Logon throttling, as long-running boards do it. Each failed logon on a
// connection waits longer before the next prompt (1 s, 2 s, 4 s... up to a
// cap); a source (an IPv4 address, or an IPv6 /64, which one machine holds
// whole) that fails too often within a window is refused for a while; an
// account guessed at too often within minutes, from any address, makes each
// further attempt at it wait before its answer (a good password still works
// after the wait: no lockout a stranger could use to keep a known caller
// out); and while the whole board sees many failures, each waits a little
// more. A wrong name and a wrong password count alike.
//
// The counts and refusals live in the accounts store, so that a restart does
// not lift a refusal and boards sharing a store count together and refuse
// together. failed(), hold() and refresh() run on the board's worker threads
// (they query the store); refused() runs on the event loop and reads only
// what this process knows: its own refusals and those refresh() read.
//
// The net layer's part: at accept, refused(peer); for each password check,
// hold(name) before the answer and, after a failure, failed(peer, n, name)
// with the connection's count so far, then a timer of the delay before the
// next prompt (or the goodbye when refused); every few seconds refresh();
// event and error, when set, go to the operator's log once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/accounts/store.h"
#include "board/core/endpoint.h"
#include "board/core/error.h"

namespace board {

struct ThrottleSettings {
  std::chrono::seconds first_delay{1};  // after a connection's first failed logon
  std::chrono::seconds max_delay{16};   // the delay doubles with each failure up to this
  int max_failures = 10;                // failures from one source within window...
  std::chrono::seconds window{10 * 60};
  std::chrono::seconds refusal{15 * 60};  // ...refuse it this long
  // Past account_failures on one account within account_window, each further
  // attempt at it waits before its answer: first_delay, doubling up to
  // account_max_delay.
  int account_failures = 5;
  std::chrono::seconds account_window{5 * 60};
  std::chrono::seconds account_max_delay{8};
  // Past board_failures on the whole board within board_window, every
  // failure waits board_delay more before the next prompt.
  int board_failures = 100;
  std::chrono::seconds board_window{60};
  std::chrono::seconds board_delay{2};
  // Addresses or networks ("127.0.0.0/8", "2001:db8::/32") never counted nor
  // refused, such as the operator's own; none by default.
  std::vector<std::string> exempt;
};

class LogonThrottle {
 public:
  using Clock = std::chrono::system_clock;  // wall time: refusals outlast a restart
  using Now = std::function<Clock::time_point()>;

  // The throttle on a store, with the refusals it holds.
  static Result<LogonThrottle> open(std::shared_ptr<AccountStore> store, ThrottleSettings settings,
                                    Now now = &Clock::now);
  LogonThrottle(LogonThrottle&&) noexcept;
  LogonThrottle& operator=(LogonThrottle&&) noexcept;
  ~LogonThrottle();

  // How long a connection from address is still refused; none if it is not.
  // Addresses are numeric, with or without a port ("127.0.0.2:4711",
  // "[::1]:4711").
  std::optional<std::chrono::seconds> refused(std::string_view address);

  struct Failure {
    std::chrono::seconds delay{0};  // before the connection's next prompt
    bool refused = false;           // the source is refused: say goodbye instead
    // To log: set when the source's throttling starts, when its refusal
    // does, when an account's slowdown starts and when the board's does.
    std::vector<std::string> events;
    std::optional<Error> error;  // counted here, but not kept: the store failed
  };
  // A failed logon from address for name, the connection's failures so far
  // included.
  Failure failed(std::string_view address, int connection_failures, std::string_view name = {});

  // How long an attempt at name waits before its answer, right or wrong.
  std::chrono::seconds hold(std::string_view name);

  // Reads again what every board on the store refuses, and now and then
  // forgets what is past; an error when the store cannot be read.
  Status refresh();

  // The delay after a connection's nth failed logon.
  std::chrono::seconds delay_after(int connection_failures) const;

  // What failures are counted under: the address without its port, an IPv6
  // address as its /64 ("2001:db8:1:2::/64"), an IPv4-mapped one as IPv4.
  static std::string source_of(std::string_view address);

 private:
  struct Network {
    Endpoint address;
    int bits = 0;  // of the prefix, over the address as IPv6
  };
  struct State;

  explicit LogonThrottle(std::unique_ptr<State> state);
  bool exempt(std::string_view address) const;
  std::optional<std::chrono::seconds> refused_at(std::string_view address, Clock::time_point now);
  void board_failure(Clock::time_point now, Failure& failure);

  std::unique_ptr<State> state_;
};

}  // namespace board
