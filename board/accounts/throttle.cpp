// Logon throttling: the delays after failed logons, and the sources and accounts refused for a
// while.
#include "board/accounts/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include "board/accounts/accounts.h"
#include "board/accounts/store.h"

namespace board {

namespace {

using Clock = LogonThrottle::Clock;

// A numeric address: 16 bytes, an IPv4 one in the last 4 with v4 set.
struct Ip {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// The host part of "host", "v4:port" or "[v6]:port".
std::string_view host_of(std::string_view address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    return address.substr(1, close == std::string_view::npos ? address.size() - 1 : close - 1);
  }
  const size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

std::optional<Ip> parse_ip(std::string_view host) {
  const std::string text(host);
  Ip ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.v4 = true;  // as IPv4-mapped IPv6, so that both spellings match alike
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &v6, 16);
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::equal(std::begin(mapped), std::end(mapped), ip.bytes.begin());
  return ip;
}

std::string text_of(const Ip& ip) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ip.v4) {
    inet_ntop(AF_INET, ip.bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, ip.bytes.data(), text, sizeof text);
  }
  return text;
}

bool in_prefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[static_cast<size_t>(i)] & mask) != (b[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

int64_t seconds_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point time_of(int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

std::string lowered(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low;
}

std::string span(std::chrono::seconds s) {
  if (s.count() % 60 == 0) return std::to_string(s.count() / 60) + " min";
  return std::to_string(s.count()) + " s";
}

}  // namespace

std::string LogonThrottle::source_of(std::string_view address) {
  const std::string_view host = host_of(address);
  auto ip = parse_ip(host);
  if (!ip) return std::string(host);
  if (ip->v4) return text_of(*ip);
  // One machine is given a whole /64: counted as one source.
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), 0);
  return text_of(*ip) + "/64";
}

struct LogonThrottle::State {
  std::shared_ptr<AccountStore> store;
  ThrottleSettings settings;
  std::vector<Network> exempt;
  Now now;
  std::mutex mutex;  // what follows: the loop reads it, the workers write it
  std::unordered_map<std::string, Clock::time_point> refused_until;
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
    auto ip = parse_ip(std::string_view(entry).substr(0, slash));
    Network net;
    if (ip) {
      net.bytes = ip->bytes;
      net.v4 = ip->v4;
      net.bits = net.v4 ? 32 : 128;
    }
    if (ip && slash != std::string::npos) {
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      const auto [end, ec] = std::from_chars(first, last, net.bits);
      if (first == last || end != last || ec != std::errc() || net.bits < 0 ||
          net.bits > (net.v4 ? 32 : 128)) {
        ip.reset();
      }
    }
    if (!ip) return Error{"not an address nor a network (ADDR/BITS): '" + entry + "'", {}, 0};
    if (net.v4) net.bits += 96;
    exempt.push_back(net);
  }
  auto state = std::make_unique<State>();
  state->store = std::move(store);
  state->settings = std::move(settings);
  state->exempt = std::move(exempt);
  state->now = std::move(now);
  LogonThrottle throttle(std::move(state));
  if (auto s = throttle.refresh(); !s) return s.error();
  return throttle;
}

bool LogonThrottle::exempt(std::string_view address) const {
  const auto ip = parse_ip(host_of(address));
  if (!ip) return false;
  return std::any_of(state_->exempt.begin(), state_->exempt.end(), [&](const Network& net) {
    return net.v4 == ip->v4 && in_prefix(net.bytes, ip->bytes, net.bits);
  });
}

// Under the state's lock.
std::optional<std::chrono::seconds> LogonThrottle::refused_at(std::string_view address,
                                                              Clock::time_point now) {
  if (exempt(address)) return std::nullopt;
  const auto it = state_->refused_until.find(source_of(address));
  if (it == state_->refused_until.end()) return std::nullopt;
  if (it->second <= now) {
    state_->refused_until.erase(it);
    return std::nullopt;
  }
  // A clock set back does not lengthen a refusal beyond its term.
  it->second = std::min(it->second, now + state_->settings.refusal);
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
  for (int i = 1; i < connection_failures && delay < settings.max_delay; ++i) delay *= 2;
  return std::min(delay, settings.max_delay);
}

std::chrono::seconds LogonThrottle::hold(std::string_view name) {
  const ThrottleSettings& settings = state_->settings;
  if (check_name(name)) return std::chrono::seconds(0);
  const Clock::time_point now = state_->now();
  auto failures =
      state_->store->failures("account", lowered(name), seconds_of(now - settings.account_window));
  if (!failures || *failures < settings.account_failures) return std::chrono::seconds(0);
  std::chrono::seconds delay = std::max(settings.first_delay, std::chrono::seconds(1));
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
  const bool slowed = static_cast<int>(times.size()) >= settings.board_failures;
  if (slowed) {
    failure.delay += settings.board_delay;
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
  if (exempt(address)) return failure;
  const Clock::time_point now = state_->now();
  {
    std::lock_guard lock(state_->mutex);
    board_failure(now, failure);
    if (refused_at(address, now)) {
      // Another connection of a source refused meanwhile: it goes too.
      failure.refused = true;
      return failure;
    }
  }
  AccountStore& store = *state_->store;
  if (!name.empty() && !check_name(name)) {
    auto count = store.count_failure("account", lowered(name), seconds_of(now),
                                     seconds_of(now - settings.account_window));
    if (!count) {
      failure.error = count.error();
    } else if (*count == settings.account_failures) {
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
  if (*count < settings.max_failures) return failure;
  const Clock::time_point until = now + settings.refusal;
  {
    std::lock_guard lock(state_->mutex);
    state_->refused_until[key] = until;
  }
  failure.refused = true;
  failure.events.push_back("address " + key + " refused for " + span(settings.refusal) + " after " +
                           std::to_string(settings.max_failures) + " failed logons in " +
                           span(settings.window));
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
    prune = now >= state_->pruned + std::chrono::minutes(1) || now < state_->pruned;
    if (prune) state_->pruned = now;
  }
  if (prune) {
    const auto longest = std::max(settings.window, settings.account_window);
    if (auto s = store.prune(seconds_of(now), seconds_of(now - longest)); !s) return s;
  }
  auto refusals = store.refusals(seconds_of(now));
  if (!refusals) return refusals.error();
  std::unordered_map<std::string, Clock::time_point> refused;
  for (const Refusal& r : *refusals) refused.emplace(r.source, time_of(r.until));
  std::lock_guard lock(state_->mutex);
  state_->refused_until = std::move(refused);
  return {};
}

}  // namespace board
