#include "board/accounts/sign_up_limit.h"

#include "board/accounts/accounts.h"
#include "board/accounts/throttle.h"

namespace board {

namespace {

int64_t seconds_of(SignUpLimit::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<SignUpLimit> SignUpLimit::open(const std::string& accounts_path, SignUpSettings settings,
                                      Now now) {
  if (settings.per_source < 1 || settings.window.count() < 1) {
    return Error{"at least one sign-up in a window of at least a second", {}, 0};
  }
  std::string notice;  // an import is the accounts' to tell of
  auto db = open_accounts_database(accounts_path, notice);
  if (!db) return db.error();
  SignUpLimit limit(std::move(*db), settings, std::move(now));
  const Clock::time_point at = limit.now_();
  // What is past the window is let go here, and never read.
  if (auto q = limit.db_.query("DELETE FROM sign_ups WHERE at <= ?"); !q) {
    return q.error();
  } else if (auto s = q->bind(seconds_of(at - settings.window)).run(); !s) {
    return s.error();
  }
  auto q = limit.db_.query("SELECT source, at FROM sign_ups ORDER BY at");
  if (!q) return q.error();
  while (true) {
    auto row = q->step();
    if (!row) return row.error();
    if (!*row) break;
    limit.sources_[std::string(q->text(0))].push_back(
        Clock::time_point(std::chrono::seconds(q->number(1))));
  }
  return limit;
}

std::deque<SignUpLimit::Clock::time_point>& SignUpLimit::within(const std::string& source,
                                                                Clock::time_point now) {
  std::deque<Clock::time_point>& made = sources_[source];
  while (!made.empty() && made.front() <= now - settings_.window) made.pop_front();
  return made;
}

std::optional<std::chrono::seconds> SignUpLimit::refused(std::string_view address) {
  const std::string source = LogonThrottle::source_of(address);
  const Clock::time_point now = now_();
  std::deque<Clock::time_point>& made = within(source, now);
  if (made.empty()) {
    sources_.erase(source);  // memory bounded by what a window holds
    return std::nullopt;
  }
  if (static_cast<int>(made.size()) < settings_.per_source) return std::nullopt;
  // A clock set back does not lengthen the wait beyond a window.
  const Clock::time_point free_at =
      std::min(made.front() + settings_.window, now + settings_.window);
  return std::chrono::ceil<std::chrono::seconds>(free_at - now);
}

Status SignUpLimit::made(std::string_view address) {
  const std::string source = LogonThrottle::source_of(address);
  const Clock::time_point now = now_();
  within(source, now).push_back(now);
  auto q = db_.query("INSERT INTO sign_ups (source, at) VALUES (?, ?)");
  if (!q) return q.error();
  q->bind(source).bind(seconds_of(now));
  return q->run();
}

}  // namespace board
