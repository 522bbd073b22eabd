// What the accounts store costs a logon, beside the password's hash: the
// queries of a good logon (the account found, its failures read) and of a
// failed one (those, and the two counts added), on an SQLite file and, when
// QOVRAN_BENCH_PG names one, on a PostgreSQL database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/accounts/book.h"
#include "board/accounts/store.h"
#include "board/accounts/throttle.h"

namespace {

struct Opened {
  std::string dir;
  std::shared_ptr<board::AccountStore> store;
  std::unique_ptr<board::AccountBook> book;
  std::unique_ptr<board::LogonThrottle> throttle;
  ~Opened() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// The store of the kind, with alice in it; an error text when it cannot be.
std::string open(const std::string& kind, Opened& o) {
  std::string accounts_value;
  if (kind == "sqlite") {
    o.dir = (std::filesystem::temp_directory_path() / "qovran-bench-XXXXXX").string();
    if (mkdtemp(o.dir.data()) == nullptr) return "no temporary folder";
    accounts_value = o.dir + "/accounts.db";
  } else {
    const char* uri = std::getenv("QOVRAN_BENCH_PG");
    if (uri == nullptr) return "QOVRAN_BENCH_PG names no PostgreSQL database";
    accounts_value = uri;
  }
  auto store = board::AccountStore::open(accounts_value);
  if (!store) return store.error().message();
  o.store = *store;
  (void)o.store->remove("alice");
  if (auto s = o.store->add(board::Account{"alice", "!", {"COLOR"}, std::nullopt}); !s) {
    return s.error().message();
  }
  auto book = board::AccountBook::on(o.store);
  if (!book) return book.error().message();
  o.book = std::make_unique<board::AccountBook>(std::move(*book));
  board::ThrottleSettings settings;
  settings.max_failures = 1 << 30;  // counted, never refused
  auto throttle = board::LogonThrottle::open(o.store, settings);
  if (!throttle) return throttle.error().message();
  o.throttle = std::make_unique<board::LogonThrottle>(std::move(*throttle));
  return "";
}

void logon_queries(benchmark::State& state, const std::string& kind, bool fails) {
  Opened o;
  if (auto why = open(kind, o); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(o.book->challenge("alice"));
    benchmark::DoNotOptimize(o.throttle->hold("alice"));
    if (fails) benchmark::DoNotOptimize(o.throttle->failed("192.0.2.1", 1, "alice"));
  }
}

BENCHMARK_CAPTURE(logon_queries, sqlite_good, std::string("sqlite"), false)->UseRealTime();
BENCHMARK_CAPTURE(logon_queries, sqlite_failed, std::string("sqlite"), true)->UseRealTime();
BENCHMARK_CAPTURE(logon_queries, postgres_good, std::string("postgres"), false)->UseRealTime();
BENCHMARK_CAPTURE(logon_queries, postgres_failed, std::string("postgres"), true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
