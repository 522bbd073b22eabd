// The logging-on budget's decisions: places per address and in all, the
// refusal at random past the start, and the place given way at full.
#include "board/net/logon_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using board::BudgetLimits;
using board::LogonBudget;
using Verdict = board::LogonBudget::Verdict;

// Takes the listed places one by one without asking consider, so no verdict stands in the way of
// the setup. The pairs themselves must add up to the state a test wants.
LogonBudget holding(BudgetLimits limits, const std::vector<std::pair<std::string, int>>& held) {
  LogonBudget budget(limits, 1);
  for (const auto& [source, n] : held) {
    for (int i = 0; i < n; ++i) budget.take(source);
  }
  return budget;
}

TEST(LogonBudget, DecidesByTheAddressesShareAndThePlacesLeft) {
  // No refusal at random here: the start is at full.
  const BudgetLimits limits{.full = 8, .per_source = 4, .start = 8, .rate = 30};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> held;
    std::string newcomer;
    Verdict verdict;
    std::string busiest;
  };
  // The four full cases each add up to 8 places. The busiest gives way only when it holds more
  // than the newcomer would with one more: c would hold 1 against a's 4, so a is evicted, while a
  // newcomer going from 2 to 3 against a 3 gets full. Where a and b both hold 4, a is expected.
  const Case cases[] = {
      {"a free place", {{"a", 3}}, "a", Verdict::take, ""},
      {"the address's share is held", {{"a", 4}}, "a", Verdict::source, ""},
      {"full, and the newcomer holds nothing", {{"a", 4}, {"b", 4}}, "c", Verdict::evict, "a"},
      {"full, the busiest gives way", {{"a", 2}, {"b", 4}, {"c", 2}}, "d", Verdict::evict, "b"},
      {"full, the newcomer would hold as many",
       {{"a", 3}, {"b", 3}, {"c", 2}},
       "c",
       Verdict::full,
       ""},
      {"full of single connections",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}},
       "i",
       Verdict::full,
       ""},
  };
  for (const Case& c : cases) {
    LogonBudget budget = holding(limits, c.held);
    const LogonBudget::Decision d = budget.consider(c.newcomer);
    EXPECT_EQ(d.verdict, c.verdict) << c.what;
    // The busiest address is named only with evict; for the other verdicts it stays empty.
    EXPECT_EQ(d.busiest, c.busiest) << c.what;
  }
}

TEST(LogonBudget, PastTheStartFurtherConnectionsAreRefusedWithARisingChance) {
  const BudgetLimits limits{.full = 40, .per_source = 40, .start = 10, .rate = 30};
  // Only consider is called in the loop, so the places held stay the same and all 4000 draws have
  // the same chance.
  const auto refused_share = [&](int held, const std::string& newcomer) {
    LogonBudget budget = holding(limits, {{"a", held}});
    int refused = 0;
    for (int i = 0; i < 4000; ++i) refused += budget.consider(newcomer).verdict == Verdict::early;
    return refused / 4000.0;
  };
  EXPECT_EQ(refused_share(9, "a"), 0.0) << "before the start";
  // The chance climbs in a straight line from the rate at the start to 1 at full: 0.30 + 0.70 *
  // (held - 10) / 30. With 25 held that is 0.65, with 39 held 0.977. Over 4000 draws the standard
  // deviation is below 0.008, so a margin of 0.04 is wide.
  EXPECT_NEAR(refused_share(10, "a"), 0.30, 0.04) << "at the start: the rate";
  EXPECT_NEAR(refused_share(25, "a"), 0.65, 0.04) << "half way: half way to every one";
  EXPECT_NEAR(refused_share(39, "a"), 0.977, 0.02) << "just before full";
  EXPECT_EQ(refused_share(25, "b"), 0.0) << "an address's first connection is never refused so";
}

// A browser fetches a page's files side by side: plain requests have a
// larger share per address, count in all, and leave the logons' share alone.
TEST(LogonBudget, RequestsHaveTheirOwnShareAndCountInAll) {
  using Kind = board::LogonBudget::Kind;
  LogonBudget budget(
      {.full = 24, .per_source = 4, .start = 24, .rate = 30, .per_source_requests = 16}, 1);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(budget.consider("a", Kind::request).verdict, Verdict::take) << i;
    budget.take("a", Kind::request);
  }
  EXPECT_EQ(budget.consider("a", Kind::request).verdict, Verdict::source);
  EXPECT_EQ(budget.consider("a").verdict, Verdict::take)
      << "the page's requests leave its session room";
  for (int i = 0; i < 4; ++i) budget.take("a");
  // 16 requests and 4 logons of a with 4 requests of b make 24, which is full.
  for (int i = 0; i < 4; ++i) budget.take("b", Kind::request);
  EXPECT_EQ(budget.held(), 24u);
  // At full a request evicts nobody, even from an address with no place yet; the same newcomer
  // asking as a logon does.
  EXPECT_EQ(budget.consider("c", Kind::request).verdict, Verdict::full);
  const LogonBudget::Decision d = budget.consider("c");
  EXPECT_EQ(d.verdict, Verdict::evict) << "a logon may take a place from the busiest logons";
  EXPECT_EQ(d.busiest, "a");
  budget.give_back("a", Kind::request);
  EXPECT_EQ(budget.held_by("a", Kind::request), 15u);
  EXPECT_EQ(budget.held_by("a"), 4u);
}

TEST(LogonBudget, PlacesGivenBackAreFreeAgain) {
  LogonBudget budget({.full = 2, .per_source = 2, .start = 2, .rate = 30}, 1);
  budget.take("a");
  budget.take("a");
  // Both limits are reached here, and the address's own share is judged before the total.
  EXPECT_EQ(budget.consider("a").verdict, Verdict::source);
  budget.give_back("a");
  EXPECT_EQ(budget.held(), 1u);
  EXPECT_EQ(budget.held_by("a"), 1u);
  EXPECT_EQ(budget.consider("a").verdict, Verdict::take);
  budget.give_back("a");
  budget.give_back("a");  // once too often: nothing to give back
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
