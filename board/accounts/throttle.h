// Logon throttling, as long-running boards do it. Each failed logon on a
// connection waits longer before the next prompt (1 s, 2 s, 4 s... up to a
// cap); and a source (an IPv4 address, or an IPv6 /64, which one machine
// holds whole) that fails too often within a window is refused for a while.
// There is no lockout per account: a stranger could use one to keep a known
// caller out. A wrong name and a wrong password count alike.
//
// The counts live in the accounts database, so that a restart does not lift
// a refusal. The event loop calls this between a check's answer and the next
// prompt; the statements it runs are single-row writes to a WAL database.
//
// The net layer's part: at accept, refused(peer) (a refused source is told so
// and hung up before any work); after each failed logon, failed(peer, n) with
// the connection's count so far, then a timer of the delay before the next
// prompt (or the goodbye when refused); event and error, when set, go to the
// operator's log once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/accounts/database.h"
#include "board/core/error.h"

namespace board {

struct ThrottleSettings {
  std::chrono::seconds first_delay{1};  // after a connection's first failed logon
  std::chrono::seconds max_delay{16};   // the delay doubles with each failure up to this
  int max_failures = 10;                // failures from one source within window...
  std::chrono::seconds window{10 * 60};
  std::chrono::seconds refusal{15 * 60};  // ...refuse it this long
  // Addresses or networks ("127.0.0.0/8", "2001:db8::/32") never counted nor
  // refused, such as the operator's own; none by default.
  std::vector<std::string> exempt;
};

class LogonThrottle {
 public:
  using Clock = std::chrono::system_clock;  // wall time: refusals outlast a restart
  using Now = std::function<Clock::time_point()>;

  // The throttle on the database of an accounts path, with what it kept; for
  // use on one thread. Open the accounts first (AccountBook::open): they make
  // the database and tell of an import.
  static Result<LogonThrottle> open(const std::string& accounts_path, ThrottleSettings settings,
                                    Now now = &Clock::now);

  // How long a connection from address is still refused; none if it is not.
  // Addresses are numeric, with or without a port ("127.0.0.2:4711",
  // "[::1]:4711").
  std::optional<std::chrono::seconds> refused(std::string_view address);

  struct Failure {
    std::chrono::seconds delay{0};  // before the connection's next prompt
    bool refused = false;           // the source is refused: say goodbye instead
    // To log: set when the source's throttling starts, and when its refusal does.
    std::optional<std::string> event;
    std::optional<Error> error;  // counted, but not saved: the database failed
  };
  // A failed logon from address, the connection's failures so far included.
  Failure failed(std::string_view address, int connection_failures);

  // The delay after a connection's nth failed logon.
  std::chrono::seconds delay_after(int connection_failures) const;

  // What failures are counted under: the address without its port, an IPv6
  // address as its /64 ("2001:db8:1:2::/64"), an IPv4-mapped one as IPv4.
  static std::string source_of(std::string_view address);

 private:
  struct Network {
    std::array<uint8_t, 16> bytes{};
    int bits = 0;  // of the prefix
    bool v4 = false;
  };
  struct Source {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    std::optional<Clock::time_point> refused_until;
  };

  LogonThrottle(Database db, ThrottleSettings settings, std::vector<Network> exempt, Now now);
  Status load(Clock::time_point now);
  bool exempt(std::string_view address) const;
  Status save_failure(const std::string& source, Clock::time_point at);
  Status save_refusal(const std::string& source, Clock::time_point until);
  void prune(Clock::time_point now);

  Database db_;
  ThrottleSettings settings_;
  std::vector<Network> exempt_;
  Now now_;
  std::unordered_map<std::string, Source> sources_;
  unsigned since_prune_ = 0;
};

}  // namespace board
