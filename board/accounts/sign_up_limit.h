// How many accounts callers may make from one source (an IPv4 address, or an
// IPv6 /64) within a window: past that, sign-up from it is refused until the
// oldest of them is out of the window. Counted in the accounts database, as
// failed logons are, so that a restart does not lift the limit; for use on
// one thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "board/accounts/database.h"
#include "board/core/error.h"

namespace board {

struct SignUpSettings {
  int per_source = 3;  // sign-ups from one source within window
  std::chrono::seconds window{60 * 60};
};

class SignUpLimit {
 public:
  using Clock = std::chrono::system_clock;  // wall time: the counts outlast a restart
  using Now = std::function<Clock::time_point()>;

  // The limit on the database of an accounts path, with what it kept. Open
  // the accounts first (AccountBook::open): they make the database.
  static Result<SignUpLimit> open(const std::string& accounts_path, SignUpSettings settings,
                                  Now now = &Clock::now);

  // How long until address may sign up again; none when it may now.
  std::optional<std::chrono::seconds> refused(std::string_view address);
  // An account was made from address. An error: counted, but not saved.
  Status made(std::string_view address);

 private:
  SignUpLimit(Database db, SignUpSettings settings, Now now)
      : db_(std::move(db)), settings_(settings), now_(std::move(now)) {}
  // The source's sign-ups within the window, older ones let go.
  std::deque<Clock::time_point>& within(const std::string& source, Clock::time_point now);

  Database db_;
  SignUpSettings settings_;
  Now now_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> sources_;
};

}  // namespace board
