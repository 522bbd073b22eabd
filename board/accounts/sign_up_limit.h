// How many accounts callers may make from one source (an IPv4 address, or an
// IPv6 /64) within a window: past that, sign-up from it is refused until the
// window that began with the first of them is over. Counted in the accounts
// store, as failed logons are (kind "sign-up"), so that a restart does not
// lift the limit and boards sharing a store count together. made() runs on
// a worker thread (it writes to the store); refused() on the event loop, from
// what this process knows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "board/accounts/store.h"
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

  // The limit on a store, with what it kept.
  static Result<SignUpLimit> open(std::shared_ptr<AccountStore> store, SignUpSettings settings,
                                  Now now = &Clock::now);
  SignUpLimit(SignUpLimit&&) noexcept;
  ~SignUpLimit();

  // How long until address may sign up again; none when it may now.
  std::optional<std::chrono::seconds> refused(std::string_view address);
  // An account was made from address. An error: counted here, but not kept.
  Status made(std::string_view address);

 private:
  struct State;
  explicit SignUpLimit(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace board
