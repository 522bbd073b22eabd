#include "board/accounts/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "board/accounts/accounts.h"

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

Result<LogonThrottle> LogonThrottle::open(const std::string& accounts_path,
                                          ThrottleSettings settings, Now now) {
  if (settings.max_failures < 1)
    return Error{"the failures before a refusal are at least 1", {}, 0};
  if (settings.window.count() < 1 || settings.refusal.count() < 1) {
    return Error{"the window of failures and the refusal last at least a second", {}, 0};
  }
  if (settings.first_delay.count() < 0 || settings.max_delay < settings.first_delay) {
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
  std::string notice;  // an import is the accounts' to tell of
  auto db = open_accounts_database(accounts_path, notice);
  if (!db) return db.error();
  // A failure lost to a power cut costs little; a sync on every one would
  // hold up the event loop.
  if (auto s = db->exec("PRAGMA synchronous = NORMAL"); !s) return s.error();
  LogonThrottle throttle(std::move(*db), std::move(settings), std::move(exempt), std::move(now));
  if (auto s = throttle.load(throttle.now_()); !s) return s.error();
  return throttle;
}

LogonThrottle::LogonThrottle(Database db, ThrottleSettings settings, std::vector<Network> exempt,
                             Now now)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      exempt_(std::move(exempt)),
      now_(std::move(now)) {}

Status LogonThrottle::load(Clock::time_point now) {
  prune(now);
  auto failures = db_.query("SELECT source, at FROM logon_failures ORDER BY at");
  if (!failures) return failures.error();
  while (true) {
    auto row = failures->step();
    if (!row) return row.error();
    if (!*row) break;
    sources_[std::string(failures->text(0))].failures.push_back(time_of(failures->number(1)));
  }
  auto refusals = db_.query("SELECT source, until FROM refused_sources");
  if (!refusals) return refusals.error();
  while (true) {
    auto row = refusals->step();
    if (!row) return row.error();
    if (!*row) return {};
    sources_[std::string(refusals->text(0))].refused_until = time_of(refusals->number(1));
  }
}

bool LogonThrottle::exempt(std::string_view address) const {
  const auto ip = parse_ip(host_of(address));
  if (!ip) return false;
  return std::any_of(exempt_.begin(), exempt_.end(), [&](const Network& net) {
    return net.v4 == ip->v4 && in_prefix(net.bytes, ip->bytes, net.bits);
  });
}

std::optional<std::chrono::seconds> LogonThrottle::refused(std::string_view address) {
  if (exempt(address)) return std::nullopt;
  const auto it = sources_.find(source_of(address));
  if (it == sources_.end() || !it->second.refused_until) return std::nullopt;
  const Clock::time_point now = now_();
  Source& source = it->second;
  if (*source.refused_until <= now) {
    source.refused_until.reset();
    if (source.failures.empty()) sources_.erase(it);
    return std::nullopt;
  }
  // A clock set back does not lengthen a refusal beyond its term.
  source.refused_until = std::min(*source.refused_until, now + settings_.refusal);
  const auto left = std::chrono::ceil<std::chrono::seconds>(*source.refused_until - now);
  return left;
}

std::chrono::seconds LogonThrottle::delay_after(int connection_failures) const {
  if (connection_failures <= 0) return std::chrono::seconds(0);
  std::chrono::seconds delay = settings_.first_delay;
  for (int i = 1; i < connection_failures && delay < settings_.max_delay; ++i) delay *= 2;
  return std::min(delay, settings_.max_delay);
}

LogonThrottle::Failure LogonThrottle::failed(std::string_view address, int connection_failures) {
  Failure failure;
  failure.delay = delay_after(connection_failures);
  if (exempt(address)) return failure;
  const Clock::time_point now = now_();
  if (++since_prune_ >= 256) prune(now);
  if (refused(address)) {
    // Another connection of a source refused meanwhile: it goes too.
    failure.refused = true;
    return failure;
  }
  const std::string key = source_of(address);
  Source& source = sources_[key];
  while (!source.failures.empty() && source.failures.front() <= now - settings_.window) {
    source.failures.pop_front();
  }
  if (source.failures.empty()) {
    failure.event = "failed logon from " + key + ": each further one on a connection waits " +
                    "longer for the next prompt (" + span(settings_.first_delay) +
                    ", doubling up to " + span(settings_.max_delay) + ")";
  }
  source.failures.push_back(now);
  if (static_cast<int>(source.failures.size()) < settings_.max_failures) {
    if (auto s = save_failure(key, now); !s) failure.error = s.error();
    return failure;
  }
  source.failures.clear();
  source.refused_until = now + settings_.refusal;
  failure.refused = true;
  failure.event = "address " + key + " refused for " + span(settings_.refusal) + " after " +
                  std::to_string(settings_.max_failures) + " failed logons in " +
                  span(settings_.window);
  if (auto s = save_refusal(key, *source.refused_until); !s) failure.error = s.error();
  return failure;
}

Status LogonThrottle::save_failure(const std::string& source, Clock::time_point at) {
  auto q = db_.query("INSERT INTO logon_failures (source, at) VALUES (?, ?)");
  if (!q) return q.error();
  q->bind(source).bind(seconds_of(at));
  return q->run();
}

// The failures that led to it go with it: after the refusal the source
// starts afresh.
Status LogonThrottle::save_refusal(const std::string& source, Clock::time_point until) {
  auto transaction = Transaction::begin(db_);
  if (!transaction) return transaction.error();
  auto refuse = db_.query("INSERT OR REPLACE INTO refused_sources (source, until) VALUES (?, ?)");
  if (!refuse) return refuse.error();
  refuse->bind(source).bind(seconds_of(until));
  if (auto s = refuse->run(); !s) return s;
  auto forget = db_.query("DELETE FROM logon_failures WHERE source = ?");
  if (!forget) return forget.error();
  forget->bind(source);
  if (auto s = forget->run(); !s) return s;
  return transaction->commit();
}

// What is past: sources with nothing in the window and no refusal, here and
// in the database. Run every so many failures, so that memory stays bounded
// by what a window can hold.
void LogonThrottle::prune(Clock::time_point now) {
  since_prune_ = 0;
  const Clock::time_point horizon = now - settings_.window;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = it->second;
    while (!s.failures.empty() && s.failures.front() <= horizon) s.failures.pop_front();
    if (s.refused_until && *s.refused_until <= now) s.refused_until.reset();
    it = s.failures.empty() && !s.refused_until ? sources_.erase(it) : std::next(it);
  }
  // Best effort: what stays behind is pruned the next time.
  if (auto q = db_.query("DELETE FROM logon_failures WHERE at <= ?")) {
    q->bind(seconds_of(horizon));
    (void)q->run();
  }
  if (auto q = db_.query("DELETE FROM refused_sources WHERE until <= ?")) {
    q->bind(seconds_of(now));
    (void)q->run();
  }
}

}  // namespace board
