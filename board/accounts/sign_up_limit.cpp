// The limit on accounts made from one source within a window, counted in the accounts store.
#include "board/accounts/sign_up_limit.h"

#include "board/accounts/throttle.h"

namespace board {

namespace {

constexpr std::string_view kind = "sign-up";

int64_t seconds_of(SignUpLimit::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

struct SignUpLimit::State {
  std::shared_ptr<AccountStore> store;
  SignUpSettings settings;
  Now now;
  std::mutex mutex;  // the counts: the loop reads them, a worker adds to them
  struct Count {
    int64_t made = 0;
    Clock::time_point since;
  };
  std::unordered_map<std::string, Count> sources;
};

SignUpLimit::SignUpLimit(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignUpLimit::SignUpLimit(SignUpLimit&&) noexcept = default;
SignUpLimit::~SignUpLimit() = default;

Result<SignUpLimit> SignUpLimit::open(std::shared_ptr<AccountStore> store, SignUpSettings settings,
                                      Now now) {
  if (settings.per_source < 1 || settings.window.count() < 1) {
    return Error{"at least one sign-up in a window of at least a second", {}, 0};
  }
  auto state = std::make_unique<State>();
  state->store = std::move(store);
  state->settings = settings;
  state->now = std::move(now);
  auto counts = state->store->counts(kind, seconds_of(state->now() - settings.window));
  if (!counts) return counts.error();
  for (const FailureCount& c : *counts) {
    state->sources[c.subject] = {c.failures, Clock::time_point(std::chrono::seconds(c.since))};
  }
  return SignUpLimit(std::move(state));
}

std::optional<std::chrono::seconds> SignUpLimit::refused(std::string_view address) {
  const std::string source = LogonThrottle::source_of(address);
  const Clock::time_point now = state_->now();
  std::lock_guard lock(state_->mutex);
  const auto it = state_->sources.find(source);
  if (it == state_->sources.end()) return std::nullopt;
  const Clock::time_point over = it->second.since + state_->settings.window;
  if (over <= now) {
    state_->sources.erase(it);  // memory bounded by what a window holds
    return std::nullopt;
  }
  if (it->second.made < state_->settings.per_source) return std::nullopt;
  // A clock set back does not lengthen the wait beyond a window.
  return std::chrono::ceil<std::chrono::seconds>(std::min(over, now + state_->settings.window) -
                                                 now);
}

Status SignUpLimit::made(std::string_view address) {
  const std::string source = LogonThrottle::source_of(address);
  const Clock::time_point now = state_->now();
  const auto window_start = now - state_->settings.window;
  auto counted =
      state_->store->count_failure(kind, source, seconds_of(now), seconds_of(window_start));
  std::lock_guard lock(state_->mutex);
  State::Count& c = state_->sources[source];
  if (c.made == 0 || c.since <= window_start || (counted && *counted == 1)) c = {0, now};
  // The store's count wins: another board on it may have made some too.
  c.made = counted ? *counted : c.made + 1;
  if (!counted) return counted.error();
  return {};
}

}  // namespace board
