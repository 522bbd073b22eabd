// Logon throttling: the delays after failed logons, and the sources and accounts refused for a
// while.
#include "board/accounts/throttle.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "board/accounts/accounts.h"
#include "board/accounts/store.h"
#include "board/core/ascii.h"

namespace board {

namespace {

using Clock = LogonThrottle::Clock;

// The address of "host", "v4:port" or "[v6]:port", or none for a peer that
// has no numeric address.
std::optional<Endpoint> endpoint_of(std::string_view address) {
  Result<Endpoint> e = Endpoint::parse(address);
  if (!e) e = Endpoint::parse_address(address);
  if (!e) return std::nullopt;
  return *e;
}

// The store keeps whole seconds, so the fraction is cut off here. A refusal read back by refresh()
// can therefore end up to a second sooner than the one failed() put in memory.
int64_t seconds_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point time_of(int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

// Whole minutes are told as minutes: 600 s gives "10 min", 90 s gives "90 s", and 0 s gives "0
// min".
std::string span(std::chrono::seconds s) {
  if (s.count() % 60 == 0) return std::to_string(s.count() / 60) + " min";
  return std::to_string(s.count()) + " s";
}

}  // namespace

std::string LogonThrottle::source_of(std::string_view address) {
  const auto e = endpoint_of(address);
  // A peer without a numeric address is counted under its text unchanged, so it can still be
  // refused; exempt() does not match it.
  return e ? e->source() : std::string(address);
}

// Held through a pointer so that the throttle can move although a mutex cannot. The members above
// the mutex are set in open() and not changed afterwards, so they are read without the lock.
struct LogonThrottle::State {
  std::shared_ptr<AccountStore> store;
  ThrottleSettings settings;
  std::vector<Network> exempt;
  Now now;
  std::mutex mutex;  // what follows: the loop reads it, the workers write it
  std::unordered_map<std::string, Clock::time_point> refused_until;
  // Kept in memory alone: the board's rate starts from nothing after a restart and is not shared
  // through the store.
  std::deque<Clock::time_point> board_failures;  // within the board's window, oldest first
  bool board_slowed = false;
  Clock::time_point board_told{};
  Clock::time_point pruned{};
};

LogonThrottle::LogonThrottle(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogonThrottle::LogonThrottle(LogonThrottle&&) noexcept = default;
LogonThrottle& LogonThrottle::operator=(LogonThrottle&&) noexcept = default;
LogonThrottle::~LogonThrottle() = default;

Result<LogonThrottle> LogonThrottle::open(std::shared_ptr<AccountStore> store,
                                          ThrottleSettings settings, Now now) {
  if (settings.max_failures < 1 || settings.account_failures < 1 || settings.board_failures < 1) {
    return Error{"the failures before a refusal or a slowdown are at least 1", {}, 0};
  }
  // A window of zero would put its start at now, and count_failure() would then begin again at 1
  // with each failure, so no limit above 1 would be reached.
  if (settings.window.count() < 1 || settings.refusal.count() < 1 ||
      settings.account_window.count() < 1 || settings.board_window.count() < 1) {
    return Error{"the windows of failures and the refusal last at least a second", {}, 0};
  }
  if (settings.first_delay.count() < 0 || settings.max_delay < settings.first_delay ||
      settings.account_max_delay < settings.first_delay || settings.board_delay.count() < 0) {
    return Error{"the delay after a failed logon is from 0 up to its cap", {}, 0};
  }
  std::vector<Network> exempt;
  for (const std::string& entry : settings.exempt) {
    const size_t slash = entry.find('/');
    // Without a slash the length is npos, and substr takes the whole entry.
    Result<Endpoint> address = Endpoint::parse_address(std::string_view(entry).substr(0, slash));
    bool good = address.ok();
    Network net{good ? *address : Endpoint(), 0};
    if (good) {
      const int most = address->is_v4() ? 32 : 128;
      // An entry without a prefix covers just that one address.
      net.bits = most;
      if (slash != std::string::npos) {
        const char* first = entry.data() + slash + 1;
        const char* last = entry.data() + entry.size();
        const auto [end, ec] = std::from_chars(first, last, net.bits);
        good =
            first != last && end == last && ec == std::errc() && net.bits >= 0 && net.bits <= most;
      }
      // Prefixes are counted over the address in its IPv6 form, where an IPv4 address takes the
      // last 32 bits: /8 becomes 104, and a single IPv4 address 128.
      if (address->is_v4()) net.bits += 96;
    }
    if (!good) return Error{"not an address nor a network (ADDR/BITS): '" + entry + "'", {}, 0};
    exempt.push_back(net);
  }
  auto state = std::make_unique<State>();
  state->store = std::move(store);
  state->settings = std::move(settings);
  state->exempt = std::move(exempt);
  state->now = std::move(now);
  LogonThrottle throttle(std::move(state));
  // Refusals made before a restart are in force before the first refused() call; a store that
  // cannot be read fails the opening.
  if (auto s = throttle.refresh(); !s) return s.error();
  return throttle;
}

bool LogonThrottle::exempt(std::string_view address) const {
  const auto e = endpoint_of(address);
  if (!e) return false;
  return std::any_of(state_->exempt.begin(), state_->exempt.end(), [&](const Network& net) {
    // Both must be of the same family, so an entry such as ::/0 does not exempt IPv4 peers.
    return net.address.is_v4() == e->is_v4() && e->within(net.address, net.bits);
  });
}

// Under the state's lock.
std::optional<std::chrono::seconds> LogonThrottle::refused_at(std::string_view address,
                                                              Clock::time_point now) {
  // Asked before the map, because a board sharing the store may have refused an address that is
  // exempt here.
  if (exempt(address)) return std::nullopt;
  const auto it = state_->refused_until.find(source_of(address));
  if (it == state_->refused_until.end()) return std::nullopt;
  if (it->second <= now) {
    state_->refused_until.erase(it);
    return std::nullopt;
  }
  // A clock set back does not lengthen a refusal beyond its term.
  it->second = std::min(it->second, now + state_->settings.refusal);
  // Rounded up, so 0.2 s left is told as 1 s and a source still refused never gets a zero.
  return std::chrono::ceil<std::chrono::seconds>(it->second - now);
}

std::optional<std::chrono::seconds> LogonThrottle::refused(std::string_view address) {
  std::lock_guard lock(state_->mutex);
  return refused_at(address, state_->now());
}

std::chrono::seconds LogonThrottle::delay_after(int connection_failures) const {
  const ThrottleSettings& settings = state_->settings;
  if (connection_failures <= 0) return std::chrono::seconds(0);
  std::chrono::seconds delay = settings.first_delay;
  // With the defaults, failures 1 to 5 give 1, 2, 4, 8 and 16 s, and later ones stay at 16.
  // Doubling may overshoot a cap that is no such multiple, hence the min below.
  for (int i = 1; i < connection_failures && delay < settings.max_delay; ++i) delay *= 2;
  return std::min(delay, settings.max_delay);
}

std::chrono::seconds LogonThrottle::hold(std::string_view name) {
  const ThrottleSettings& settings = state_->settings;
  // A name that fails the check is not counted by failed() either, so there is nothing to look up.
  if (!check_name(name)) return std::chrono::seconds(0);
  const Clock::time_point now = state_->now();
  auto failures = state_->store->failures("account", lower_ascii(name),
                                          seconds_of(now - settings.account_window));
  // A store error also means no wait; the logon goes on without it.
  if (!failures || *failures < settings.account_failures) return std::chrono::seconds(0);
  // At least a second even when first_delay is 0, since doubling zero would stay zero.
  std::chrono::seconds delay = std::max(settings.first_delay, std::chrono::seconds(1));
  // With the defaults, 5 failures give 1 s, 6 give 2 s, 7 give 4 s, and 8 or more give 8 s.
  for (int64_t i = settings.account_failures; i < *failures && delay < settings.account_max_delay;
       ++i) {
    delay *= 2;
  }
  return std::min(delay, settings.account_max_delay);
}

// Under the state's lock: the board's own rate of failures.
void LogonThrottle::board_failure(Clock::time_point now, Failure& failure) {
  const ThrottleSettings& settings = state_->settings;
  auto& times = state_->board_failures;
  times.push_back(now);
  while (!times.empty() && times.front() <= now - settings.board_window) times.pop_front();
  // The failure just added counts too: with a limit of 100, the hundredth within the window
  // already waits longer.
  const bool slowed = static_cast<int>(times.size()) >= settings.board_failures;
  if (slowed) {
    failure.delay += settings.board_delay;
    // Told when the slowdown begins, then at most once per window while it lasts.
    if (!state_->board_slowed || now >= state_->board_told + settings.board_window) {
      failure.events.push_back(std::to_string(times.size()) + " failed logons on the board in " +
                               span(settings.board_window) + ": each failure waits " +
                               span(settings.board_delay) + " more");
      state_->board_told = now;
    }
  }
  state_->board_slowed = slowed;
}

LogonThrottle::Failure LogonThrottle::failed(std::string_view address, int connection_failures,
                                             std::string_view name) {
  const ThrottleSettings& settings = state_->settings;
  Failure failure;
  failure.delay = delay_after(connection_failures);
  // An exempt address still gets the connection's growing delay, but is counted nowhere, neither
  // for the board nor for the account.
  if (exempt(address)) return failure;
  const Clock::time_point now = state_->now();
  {
    // The lock is released before the store is called, so refused() on the event loop does not
    // wait for the database.
    std::lock_guard lock(state_->mutex);
    board_failure(now, failure);
    if (refused_at(address, now)) {
      // Another connection of a source refused meanwhile: it goes too.
      failure.refused = true;
      return failure;
    }
  }
  AccountStore& store = *state_->store;
  if (!name.empty() && check_name(name)) {
    auto count = store.count_failure("account", lower_ascii(name), seconds_of(now),
                                     seconds_of(now - settings.account_window));
    if (!count) {
      // The address is still counted below; an account count that failed does not end the call.
      failure.error = count.error();
    } else if (*count == settings.account_failures) {
      // Equality, not at least, gives one event per window: the count passes this value once.
      failure.events.push_back("account " + std::string(name) + ": " + std::to_string(*count) +
                               " failed logons in " + span(settings.account_window) +
                               " from any address; each further attempt at it waits before "
                               "its answer (up to " +
                               span(settings.account_max_delay) + ")");
    }
  }
  const std::string key = source_of(address);
  auto count =
      store.count_failure("address", key, seconds_of(now), seconds_of(now - settings.window));
  if (!count) {
    failure.error = count.error();
    return failure;
  }
  if (*count == 1) {
    failure.events.push_back("failed logon from " + key +
                             ": each further one on a connection waits longer for the next "
                             "prompt (" +
                             span(settings.first_delay) + ", doubling up to " +
                             span(settings.max_delay) + ")");
  }
  // At least, not equal: failures already under way on other connections can take the count past
  // the limit.
  if (*count < settings.max_failures) return failure;
  const Clock::time_point until = now + settings.refusal;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the store is written, so the refusal holds here at once even if that write fails.
    state_->refused_until[key] = until;
  }
  failure.refused = true;
  failure.events.push_back("address " + key + " refused for " + span(settings.refusal) + " after " +
                           std::to_string(settings.max_failures) + " failed logons in " +
                           span(settings.window));
  // This also forgets the address's count, so after the refusal its failures start again from 1.
  if (auto s = store.refuse(key, seconds_of(until)); !s) failure.error = s.error();
  return failure;
}

Status LogonThrottle::refresh() {
  const ThrottleSettings& settings = state_->settings;
  const Clock::time_point now = state_->now();
  AccountStore& store = *state_->store;
  bool prune = false;
  {
    std::lock_guard lock(state_->mutex);
    // At most once a minute. The second test covers a clock set back, which would otherwise hold
    // off pruning until it caught up.
    prune = now >= state_->pruned + std::chrono::minutes(1) || now < state_->pruned;
    // Marked before the work, under the lock, so that two workers do not both prune.
    if (prune) state_->pruned = now;
  }
  if (prune) {
    // One horizon serves both kinds of count, so it must be the longer window; the shorter would
    // drop counts still in use.
    const auto longest = std::max(settings.window, settings.account_window);
    if (auto s = store.prune(seconds_of(now), seconds_of(now - longest)); !s) return s;
  }
  auto refusals = store.refusals(seconds_of(now));
  if (!refusals) return refusals.error();
  std::unordered_map<std::string, Clock::time_point> refused;
  for (const Refusal& r : *refusals) refused.emplace(r.source, time_of(r.until));
  std::lock_guard lock(state_->mutex);
  // The map is built without the lock and replaced whole: other boards' refusals appear and those
  // no longer in the store go. On an error above, the old map stays.
  state_->refused_until = std::move(refused);
  return {};
}

}  // namespace board
