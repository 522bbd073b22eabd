// The logging-on budget: every connection not yet on line (a telnet or web
// caller before logon, an SSH one before authentication, a plain HTTP
// request) counted under its source address and in all, and the decision
// for each newcomer: a place, a refusal (its address holds its share, or all
// places are taken), a refusal at random past the start (with a chance that
// rises to certainty at full, as OpenSSH's MaxStartups does), or at full the
// place of the oldest connection of the address that holds the most. Plain
// requests (a page and its files, which a browser fetches several at once)
// take places in all as logons do, under a share of their own per address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace board {

struct BudgetLimits {
  size_t full = 64;                 // places in all (--max-logging-on)
  size_t per_source = 4;            // places one address may hold (--max-per-address)
  size_t start = 16;                // past this many held, newcomers are refused at random
  unsigned rate = 30;               // the chance, in percent, at the start
  size_t per_source_requests = 16;  // plain requests one address may have under way
};

class LogonBudget {
 public:
  explicit LogonBudget(BudgetLimits limits, uint64_t seed = std::random_device{}());

  enum class Kind : uint8_t { logon, request };
  enum class Verdict : uint8_t {
    take,    // a place is free
    evict,   // all are taken: the newcomer takes one of busiest's
    source,  // its address holds its share
    full,    // all are taken, and no address holds more than its fair part
    early,   // refused at random past the start
  };
  struct Decision {
    Verdict verdict = Verdict::take;
    std::string busiest;  // for evict: whose oldest connection gives way
  };
  // What a newcomer from source gets. An address's first connection is never
  // refused at random: the flood's cost falls on whoever holds several.
  // A request is never refused at random, and never makes a logon give way.
  Decision consider(const std::string& source, Kind kind = Kind::logon);

  void take(const std::string& source, Kind kind = Kind::logon);
  void give_back(const std::string& source, Kind kind = Kind::logon);
  size_t held() const { return held_; }
  size_t held_by(const std::string& source, Kind kind = Kind::logon) const;
  const BudgetLimits& limits() const { return limits_; }

 private:
  BudgetLimits limits_;
  size_t held_ = 0;
  std::map<std::string, size_t> by_source_;    // logons
  std::map<std::string, size_t> requests_by_;  // plain requests
  std::mt19937_64 random_;
};

}  // namespace board
