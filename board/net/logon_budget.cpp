// The logging-on budget: connections not yet on line counted, and each newcomer let in or refused.
#include "board/net/logon_budget.h"

#include <algorithm>

namespace board {

LogonBudget::LogonBudget(BudgetLimits limits, uint64_t seed) : limits_(limits), random_(seed) {
  limits_.start = std::min(limits_.start, limits_.full);
  limits_.rate = std::min(limits_.rate, 100u);
}

size_t LogonBudget::held_by(const std::string& source, Kind kind) const {
  const auto& counts = kind == Kind::logon ? by_source_ : requests_by_;
  const auto it = counts.find(source);
  return it == counts.end() ? 0 : it->second;
}

LogonBudget::Decision LogonBudget::consider(const std::string& source, Kind kind) {
  if (kind == Kind::request) {
    if (held_by(source, kind) >= limits_.per_source_requests) return {Verdict::source, {}};
    return {held_ >= limits_.full ? Verdict::full : Verdict::take, {}};
  }
  const size_t mine = held_by(source);
  if (mine >= limits_.per_source) return {Verdict::source, {}};
  if (held_ >= limits_.full) {
    // The address holding the most gives way, if it holds more than the
    // newcomer's would once taken: so no set of addresses can keep every
    // place while another waits.
    const auto busiest =
        std::max_element(by_source_.begin(), by_source_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (busiest != by_source_.end() && busiest->second > mine + 1) {
      return {Verdict::evict, busiest->first};
    }
    return {Verdict::full, {}};
  }
  if (mine > 0 && held_ >= limits_.start) {
    // From rate at the start to 100 at full, in a straight line.
    const double span = static_cast<double>(limits_.full - limits_.start);
    const double past = static_cast<double>(held_ - limits_.start);
    const double chance =
        span <= 0 ? 1.0 : (limits_.rate + (100.0 - limits_.rate) * past / span) / 100.0;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) < chance) {
      return {Verdict::early, {}};
    }
  }
  return {Verdict::take, {}};
}

void LogonBudget::take(const std::string& source, Kind kind) {
  ++held_;
  ++(kind == Kind::logon ? by_source_ : requests_by_)[source];
}

void LogonBudget::give_back(const std::string& source, Kind kind) {
  auto& counts = kind == Kind::logon ? by_source_ : requests_by_;
  const auto it = counts.find(source);
  if (it == counts.end()) return;
  --held_;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace board
