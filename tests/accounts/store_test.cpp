// The accounts store's one interface, run on both kinds of store alike: an
// SQLite file and a database on a PostgreSQL server of the test's own. Then
// what only a server does: it goes away and comes back.
#include "board/accounts/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/accounts/database.h"
#include "support/postgres.h"

namespace {

using board::Account;
using board::Accounts;
using board::AccountStore;
using board::FailureCount;
using board::Refusal;
using board::StoreContents;

// Puts AccountStore through the same expectations on an SQLite file and on a PostgreSQL database,
// then stops the server or cuts its connection, and last migrates an old SQLite file. The Store
// fixture makes an empty database for a test and opens it; a test that needs another connection
// opens the same accounts_value again. The PostgreSQL server is shared between tests, so one that
// stops it must have it running again before the next. Times of failures and refusals are plain
// numbers handed to the store, so those checks do not depend on a clock; reconnecting is what gets
// polled against a deadline.
struct TempDir {
  std::string path;
  TempDir() {
    path = (std::filesystem::temp_directory_path() / "qovran-store-XXXXXX").string();
    // mkdtemp writes its suffix over the six X's in place, so from here on path names the
    // directory that was really made, and the destructor removes that one.
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// ASSERT_ macros return nothing and so cannot stand in a function with a result. A failed hash is
// recorded with ADD_FAILURE and an empty string goes back, so the test runs on but is marked
// failed.
std::string hash_of(const std::string& password) {
  auto hash = board::hash_password(password);
  if (!hash) ADD_FAILURE() << hash.error().message();
  return hash ? *hash : std::string();
}

// The terminal is left unset, which the text format writes as "ask". Tests that check no password
// pass "!" as the hash and so skip the work of hash_password.
Account account(const std::string& name, const std::string& hash, std::vector<std::string> keys) {
  return Account{name, hash, std::move(keys), std::nullopt};
}

// A statement of the test's own on a server database, as an operator's psql.
void on_server(const std::string& uri, const std::string& sql) {
  // A connection apart from the store's, so it can act on the database while the store is in use,
  // even from inside an update. ASSERT_EQ here returns from this helper alone: the calling test
  // goes on, though marked failed.
  PGconn* c = PQconnectdb(uri.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  const auto status = PQresultStatus(r);
  // Both results are good: an UPDATE ends in PGRES_COMMAND_OK, a SELECT in PGRES_TUPLES_OK.
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

// A new, empty store of the kind: its --accounts value.
std::string new_store(const std::string& kind, const TempDir& dir, int n = 0) {
  // The number keeps two files in one directory apart: the fixture's own is accounts0.db, and a
  // test that wants a second passes 1 and gets accounts1.db.
  if (kind == "sqlite") return dir.path + "/accounts" + std::to_string(n) + ".db";
  std::string skip;
  ttest::PostgresServer* server = ttest::PostgresServer::shared(skip);
  // An empty value means there is no server to use; whoever asks for the "postgres" kind has to
  // check for it before opening.
  return server == nullptr ? "" : server->new_database();
}

// Members are destroyed in reverse order, so store lets go of the database before dir deletes the
// directory under it. Keep dir declared first.
class Store : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      std::string skip;
      // Skipping returns from SetUp with store still null; GoogleTest then leaves the test body
      // out, so nothing uses it.
      if (ttest::PostgresServer::shared(skip) == nullptr) GTEST_SKIP() << skip;
    }
    accounts_value = new_store(GetParam(), dir);
    store = open(accounts_value);
  }
  // With no store to return and no ASSERT_ possible in a function with a result, a failed open
  // records its reason and ends the whole test program.
  std::shared_ptr<AccountStore> open(const std::string& s) {
    auto opened = AccountStore::open(s);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    return std::move(opened).value();
  }
  TempDir dir;
  std::string accounts_value;
  std::shared_ptr<AccountStore> store;
};

TEST_P(Store, NamesAreUniqueIgnoringCaseAndFoundSo) {
  ASSERT_TRUE(store->add(account("Alice", hash_of("alice password"), {"COLOR"})));
  for (const char* taken : {"Alice", "alice", "ALICE"}) {
    const auto twice = store->add(account(taken, "!", {}));
    ASSERT_FALSE(twice) << taken;
    // The message repeats the name as it was asked for, not as it is stored: "ALICE" is refused as
    // 'ALICE', though the row says Alice.
    EXPECT_EQ(twice.error().message(), "an account named '" + std::string(taken) + "' exists");
  }
  const auto found = store->find("aLiCe");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "Alice");  // as it was made
  EXPECT_EQ((*found)->keys, std::vector<std::string>{"COLOR"});
  EXPECT_TRUE(board::password_matches("alice password", (*found)->hash));
}

TEST_P(Store, AnAccountIsChangedAndRemovedByName) {
  ASSERT_TRUE(store->add(account("bob", "!", {})));
  ASSERT_TRUE(store->add(account("carol", "!", {"A"})));
  // The callback edits the account found for "BOB", which is bob's, and the edit is stored when it
  // returns. The keys must come back in the order given here, COLOR before BLINK, not sorted.
  ASSERT_TRUE(store->change("BOB", [](Account& a) {
    a.keys = {"COLOR", "BLINK"};
    a.terminal = board::terminal_from_name("utf8");
  }));
  const auto bob = store->find("bob").value();
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->keys, (std::vector<std::string>{"COLOR", "BLINK"}));
  EXPECT_EQ(bob->terminal, board::terminal_from_name("utf8"));
  // A change to a missing name is an error that names the store, and the callback's doing nothing
  // does not turn it into a success.
  const auto nobody = store->change("dave", [](Account&) {});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "no account 'dave' in " + store->where());
  EXPECT_FALSE(store->remove("dave"));
  EXPECT_TRUE(store->remove("Bob"));
  // Looking up a missing name is no error: find succeeds with an empty optional, where change and
  // remove fail. Calling value() on the result would not work otherwise.
  EXPECT_FALSE(store->find("bob").value());
  const auto all = store->all().value();
  ASSERT_EQ(all.all().size(), 1u);
  EXPECT_EQ(all.all()[0].name, "carol");
}

// Each name would do something if pasted into a statement: close the quote, match by wildcard
// ("_lice" fits alice under LIKE), escape, or pass for a parameter. None may find or remove alice,
// and the table must still be there at the end.
TEST_P(Store, InputIsBoundNeverSpliced) {
  ASSERT_TRUE(store->add(account("alice", "!", {})));
  for (const char* name :
       {"' OR '1'='1", "alice'; DROP TABLE accounts; --", "%", "_lice", "\\", "$1"}) {
    EXPECT_FALSE(store->find(name).value()) << name;
    EXPECT_FALSE(store->remove(name)) << name;
    EXPECT_TRUE(store->count_failure("address", name, 100, 0)) << name;
  }
  EXPECT_TRUE(store->find("alice").value());
  // The name with its quotes was kept as plain text: the loop counted it once, and the same text
  // finds that one failure again.
  EXPECT_EQ(store->failures("address", "' OR '1'='1", 0).value(), 1);
}

TEST_P(Store, AChangeThatFailsLeavesEverythingAsItWas) {
  ASSERT_TRUE(store->add(account("alice", "!", {"A"})));
  ASSERT_TRUE(store->add(account("bob", "!", {"B"})));
  // Both edits are made before the error is returned, so the test covers a removal and a changed
  // account at once. The error's own message comes back to the caller unchanged.
  const auto refused = store->update([](Accounts& a) -> board::Status {
    a.remove("alice");
    a.find("bob")->keys = {"C"};
    return board::Error{"no"};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(store->all().value().format(),
            "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n"
            "alice:!:A:ask\nbob:!:B:ask\n");
  // One that succeeds keeps the order, and a name may change its case.
  ASSERT_TRUE(store->update([](Accounts& a) -> board::Status {
    // The new name equals the old one when case is ignored, so the rewrite must not take the
    // account for a duplicate of itself.
    a.find("alice")->name = "ALICE";
    return a.add(account("carol", "!", {}));
  }));
  // The text has a line per account in stored order, so one comparison checks contents and order
  // together: ALICE stays first after the renaming and carol, added last, comes last. Her line
  // shows no keys as nothing between two colons.
  EXPECT_EQ(store->all().value().format(),
            "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n"
            "ALICE:!:A:ask\nbob:!:B:ask\ncarol:!::ask\n");
}

// The third field is what holds_ssh_key and remove_ssh_key look a key up by. The key text is made
// up, so these tests hold only as long as the store keeps it without decoding it.
const board::SshKey first_key{"ssh-ed25519", "AAAAfirst", "SHA256:first", "alice@home"};
const board::SshKey second_key{"ssh-rsa", "AAAAsecond", "SHA256:second", ""};

TEST_P(Store, SshKeysAreKeptByAccountAndGoWithIt) {
  ASSERT_TRUE(store->add(account("Alice", "!", {})));
  ASSERT_TRUE(store->add(account("bob", "!", {})));
  ASSERT_TRUE(store->add_ssh_key("alice", first_key));
  ASSERT_TRUE(store->add_ssh_key("ALICE", second_key));
  ASSERT_TRUE(store->add_ssh_key("bob", first_key));  // one key may serve two accounts
  // Keys come back in the order they were added, whichever case of the name they were added under.
  EXPECT_EQ(store->ssh_keys("aLiCe").value(), (std::vector<board::SshKey>{first_key, second_key}));
  EXPECT_TRUE(store->holds_ssh_key("BOB", "SHA256:first").value());
  EXPECT_FALSE(store->holds_ssh_key("bob", "SHA256:second").value());

  // The calls run while the list is being built, in the order written and before the loop looks at
  // any of them. They are all meant to fail, so alice's two keys are untouched by them.
  struct Refused {
    board::Status status;
    std::string why;
  };
  for (const Refused& r : {
           Refused{store->add_ssh_key("alice", first_key),
                   "the account 'alice' holds the key SHA256:first already"},
           Refused{store->add_ssh_key("carol", first_key), "no account 'carol' in "},
           Refused{store->remove_ssh_key("alice", "SHA256:none"),
                   "the account 'alice' holds no key SHA256:none"},
           Refused{store->set_ssh_password("carol", false), "no account 'carol' in "},
       }) {
    ASSERT_FALSE(r.status) << r.why;
    // Only the start is compared, since the messages about a missing account go on with the
    // store's name, which differs between the two kinds.
    EXPECT_EQ(r.status.error().message().substr(0, r.why.size()), r.why);
  }
  // An account that does not exist is an error here, unlike one without keys, which gives an empty
  // list.
  EXPECT_FALSE(store->ssh_keys("carol"));

  EXPECT_TRUE(store->ssh_password_allowed("alice").value());
  ASSERT_TRUE(store->set_ssh_password("alice", false));
  ASSERT_TRUE(store->set_ssh_password("ALICE", false));  // twice is once
  EXPECT_FALSE(store->ssh_password_allowed("Alice").value());
  ASSERT_TRUE(store->remove_ssh_key("alice", "SHA256:first"));
  EXPECT_EQ(store->ssh_keys("alice").value(), std::vector<board::SshKey>{second_key});

  // Gone with their account, removed or rewritten away; kept by those that stay.
  ASSERT_TRUE(store->remove("alice"));
  // An account made again under a removed name must start clean. Keys or a password setting left
  // behind would pass to whoever gets the name next.
  ASSERT_TRUE(store->add(account("alice", "!", {})));
  EXPECT_EQ(store->ssh_keys("alice").value(), std::vector<board::SshKey>{});
  EXPECT_TRUE(store->ssh_password_allowed("alice").value());
  ASSERT_TRUE(store->add_ssh_key("alice", second_key));
  // update works on the whole list of accounts, so this checks that alice's key survives the
  // rewriting while bob's goes with him.
  ASSERT_TRUE(store->update([](Accounts& a) -> board::Status {
    a.remove("bob");
    return {};
  }));
  EXPECT_EQ(store->ssh_keys("alice").value(), std::vector<board::SshKey>{second_key});
  // contents lists the keys of the whole store, so a row left over from bob would show here,
  // though asking for his keys would just fail.
  EXPECT_EQ(store->contents().value().keys,
            (std::vector<board::AccountKey>{{"alice", second_key}}));
}

// One failure: when it happens, where the caller says the window starts, and the count that must
// come back. The cases share one counter, so each result depends on those before it and their
// order matters.
struct CountCase {
  int64_t at;
  int64_t window_start;
  int64_t expected;
};

TEST_P(Store, ACountStartsAgainOnceItsWindowIsOver) {
  // The window opened at 1000; a failure whose window starts at or after
  // it finds the count over.
  const CountCase cases[] = {
      {1000, 400, 1}, {1100, 500, 2}, {1599, 999, 3}, {1600, 1000, 1}, {1601, 1001, 2}};
  // Traced: the failure at 1000 opens the window; with starts of 500 and 999 that opening is still
  // inside, giving 2 and 3. At 1600 the start is 1000, no longer before the opening, so the count
  // is 1 and the window opens at 1600; the start of 1001 then gives 2.
  for (const CountCase& c : cases) {
    EXPECT_EQ(store->count_failure("address", "10.0.0.1", c.at, c.window_start).value(), c.expected)
        << c.at;
  }
  // Reading follows the same strict rule as counting: the window opened at 1600, so asking from
  // 1599 sees both failures and asking from 1600 sees none.
  EXPECT_EQ(store->failures("address", "10.0.0.1", 1599).value(), 2);  // since 1600
  EXPECT_EQ(store->failures("address", "10.0.0.1", 1600).value(), 0);
  EXPECT_EQ(store->failures("account", "10.0.0.1", 0).value(), 0);  // another kind
}

// Two boards on one store, each failure counted once: the statement adds,
// not the program.
TEST_P(Store, TwoConnectionsCountingAtOnceLoseNoFailure) {
  const auto other = open(accounts_value);
  constexpr int per_thread = 50;
  std::vector<std::thread> threads;
  // Two threads on each of two stores, so it tests connections against one another and also one
  // store used by two threads at once.
  for (AccountStore* s : {store.get(), other.get(), store.get(), other.get()}) {
    threads.emplace_back([s] {
      for (int i = 0; i < per_thread; ++i) {
        // The same time and a window start of 0 throughout keep the window open, so the count
        // cannot start again and the total must be 4 * 50 = 200.
        const auto n = s->count_failure("account", "alice", 5000, 0);
        if (!n) ADD_FAILURE() << n.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->failures("account", "alice", 0).value(), 4 * per_thread);
}

TEST_P(Store, ARefusalForgetsTheCountAndEndsInTime) {
  ASSERT_TRUE(store->count_failure("address", "10.0.0.2", 100, 0));
  ASSERT_TRUE(store->count_failure("address", "10.0.0.3", 100, 0));
  // Refusing an address drops its count, so it starts from nothing when the refusal ends. The
  // other address keeps its own.
  ASSERT_TRUE(store->refuse("10.0.0.2", 1000));
  EXPECT_EQ(store->failures("address", "10.0.0.2", 0).value(), 0);
  EXPECT_EQ(store->failures("address", "10.0.0.3", 0).value(), 1);
  // The end is exclusive: a refusal until 1000 still stands at 999 and is over at 1000.
  EXPECT_EQ(store->refusals(999).value(), (std::vector<Refusal>{{"10.0.0.2", 1000}}));
  EXPECT_EQ(store->refusals(1000).value(), std::vector<Refusal>{});
  // Both limits are met exactly: the refusal ends at 1000 and the remaining count's window opened
  // at 100. prune must drop rows that equal its limits, not just older ones.
  ASSERT_TRUE(store->prune(1000, 100));
  EXPECT_EQ(store->contents().value().refusals, std::vector<Refusal>{});
  EXPECT_EQ(store->contents().value().counts, std::vector<FailureCount>{});
}

// What one store holds moves into a new one of either kind exactly, in one
// transaction there, and only over accounts when asked.
TEST_P(Store, EverythingMovesIntoAStoreOfEitherKind) {
  ASSERT_TRUE(store->add(account("alice", hash_of("alice password"), {"COLOR", "BLINK"})));
  ASSERT_TRUE(store->add(account("bob", "!", {})));
  ASSERT_TRUE(
      store->change("bob", [](Account& a) { a.terminal = board::terminal_from_name("cp437"); }));
  ASSERT_TRUE(store->count_failure("address", "2001:db8:1:2::/64", 1000, 0));
  // Two failures on alice make one count of 2 opened at 1001. With the address's own count that
  // gives the two counts expected after the move.
  ASSERT_TRUE(store->count_failure("account", "alice", 1001, 0));
  ASSERT_TRUE(store->count_failure("account", "alice", 1002, 0));
  ASSERT_TRUE(store->refuse("192.0.2.7", 5000));
  ASSERT_TRUE(store->add_ssh_key("alice", first_key));
  ASSERT_TRUE(store->add_ssh_key("bob", second_key));
  ASSERT_TRUE(store->add_ssh_key("alice", second_key));
  ASSERT_TRUE(store->set_ssh_password("alice", false));
  const StoreContents before = store->contents().value();
  ASSERT_EQ(before.keys.size(), 3u);
  for (const std::string kind : {"sqlite", "postgres"}) {
    // Number 1, because accounts0.db in this directory may be the store being copied from.
    const std::string other_spec = new_store(kind, dir, 1);
    if (other_spec.empty()) continue;  // no server here: the SQLite half still runs
    const auto other = open(other_spec);
    ASSERT_TRUE(other->replace(before, false)) << kind;
    const StoreContents after = other->contents().value();
    EXPECT_EQ(after.accounts.format(), before.accounts.format()) << kind;
    EXPECT_EQ(after.keys, before.keys) << kind;
    // Turning SSH passwords off for alice shows up as her name in keys_only; bob, who was left at
    // the default, is not listed.
    EXPECT_EQ(after.keys_only, std::vector<std::string>{"alice"}) << kind;
    EXPECT_EQ(after.counts, before.counts) << kind;
    EXPECT_EQ(after.refusals, before.refusals) << kind;
    EXPECT_EQ(after.counts.size(), 2u);

    // Into one that holds accounts: refused whole, unless asked.
    StoreContents smaller;
    ASSERT_TRUE(smaller.accounts.add(account("carol", "!", {})));
    const auto refused = other->replace(smaller, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("holds 2 accounts already"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(other->contents().value().accounts.format(), before.accounts.format());
    // With true, everything in the target gives way, not just the accounts: smaller brings no
    // refusals and no keys, so the old ones must be gone too.
    ASSERT_TRUE(other->replace(smaller, true));
    EXPECT_EQ(other->contents().value().accounts.all().size(), 1u);
    EXPECT_EQ(other->contents().value().refusals, std::vector<Refusal>{});
    EXPECT_EQ(other->contents().value().keys, std::vector<board::AccountKey>{});
    if (kind == "sqlite") std::filesystem::remove(other_spec);
  }
}

TEST_P(Store, ASchemaOfANewerBoardIsRefusedAndMigratingTwiceDoesNothing) {
  const auto again = AccountStore::open(accounts_value, AccountStore::Use::migrate);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->notice(), "the schema of " + store->where() + " is up to date");
  // Closes the store's connection before the version is changed behind its back, so the next open
  // reads it afresh.
  store.reset();
  // The two kinds keep the schema version in different places: a table on a server, SQLite's
  // user_version in a file.
  if (GetParam() == "postgres") {
    on_server(accounts_value, "UPDATE schema_version SET version = 9");
  } else {
    auto c =
        board::SqliteConnection::open(accounts_value, board::SqliteConnection::Access::read_write);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->script("PRAGMA user_version = 9"));
  }
  const auto newer = AccountStore::open(accounts_value);
  ASSERT_FALSE(newer);
  // The match stops before the version this board knows, which differs by kind: the other tests
  // show 4 for a file and 1 for a server.
  EXPECT_NE(newer.error().message().find("made by a newer board (schema 9; this one knows"),
            std::string::npos)
      << newer.error().message();
}

// The kind serves as parameter and as test name suffix, so a new one must be made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothKinds, Store, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// --- a server that goes away ---

class ServerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    server = ttest::PostgresServer::shared(skip);
    if (server == nullptr) GTEST_SKIP() << skip;
    accounts_value = server->new_database();
    auto opened = AccountStore::open(accounts_value);
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(opened).value();
    ASSERT_TRUE(store->add(account("alice", "!", {"COLOR"})));
  }
  void TearDown() override {
    // Runs after a failed assertion too, which is when it matters: without it the shared server
    // would stay down for the tests that follow. The null check is for a skipped SetUp.
    if (server != nullptr && stopped) server->start();
  }
  ttest::PostgresServer* server = nullptr;
  bool stopped = false;
  std::string accounts_value;
  std::shared_ptr<AccountStore> store;
};

TEST_F(ServerStore, GoneItIsToldOnceAndBackItIsToldOnceAndUsedAgain) {
  server->stop();
  stopped = true;
  // An unreachable server has to come back as an error. An empty result would read as "no such
  // account" and turn a good name away.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store->find("alice")) << i;
  EXPECT_TRUE(store->down());
  const auto gone = store->health_change();
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->find("the accounts database is unreachable"), std::string::npos) << *gone;
  // health_change hands its message over once and then has none until the state changes, so five
  // failed lookups make one message.
  EXPECT_FALSE(store->health_change());  // once per outage
  server->start();
  stopped = false;
  // The next try comes after a growing delay: polled, not timed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  board::Result<std::optional<Account>> found = store->find("alice");
  while (!found && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = store->find("alice");
  }
  ASSERT_TRUE(found) << found.error().message();
  // The account added in SetUp is found, so the store is talking to the same database again, not
  // just to a server that answers.
  EXPECT_TRUE(*found);
  const auto back = store->health_change();
  ASSERT_TRUE(back);
  EXPECT_NE(back->find(" is back after "), std::string::npos) << *back;
  EXPECT_FALSE(store->down());
}

TEST(ServerStoreAtStart, AServerThatIsNotThereIsNamedWithLibpqsReason) {
  std::string skip;
  ttest::PostgresServer* server = ttest::PostgresServer::shared(skip);
  if (server == nullptr) GTEST_SKIP() << skip;
  // A port nobody listens on: the server's own, while it is stopped.
  const std::string accounts_value = server->new_database();
  // The server is started again before the first assertion after it, as there is no fixture here
  // to do it if one fails.
  server->stop();
  const auto opened = AccountStore::open(accounts_value);
  server->start();
  ASSERT_FALSE(opened);
  const std::string why = opened.error().message();
  // rfind with position 0 returns 0 just when the text begins with the given prefix. The
  // database's name, which is new each time, is left out.
  EXPECT_EQ(why.rfind("cannot reach the accounts database at postgresql://board@127.0.0.1:" +
                          std::to_string(server->port()) + "/",
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;
}

// The connection cut in the middle of a change: the server rolls it back,
// and the store is as it was.
TEST_F(ServerStore, AChangeCutByALostConnectionLeavesNothingHalfWritten) {
  ASSERT_TRUE(store->add(account("bob", "!", {})));
  const std::string before = store->all().value().format();
  const auto cut = store->update([&](Accounts& a) -> board::Status {
    a.remove("alice");
    // Runs while update is still inside its callback, so the store loses its session after reading
    // the accounts and before the change is committed. The session is picked by its application
    // name and database, leaving other databases on the server alone.
    on_server(accounts_value,
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
              "application_name = 'board' AND datname = current_database()");
    // The callback reports success, so the failure below can only come from the lost connection.
    return {};
  });
  ASSERT_FALSE(cut);
  // Read again once the store has its connection back (polled).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto after = store->all();
  while (!after && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = store->all();
  }
  ASSERT_TRUE(after) << after.error().message();
  // Compares the whole list, so alice must be back and bob unharmed.
  EXPECT_EQ(after->format(), before);
}

}  // namespace

namespace {

// A file an earlier board made (schema 1: a row a failure) is moved on in
// one transaction, its accounts, failures and refusals kept.
TEST(SqliteStore, AnEarlierSchemaIsMovedOnWithEverythingItHeld) {
  TempDir dir;
  const std::string db = dir.path + "/accounts.db";
  {
    // The old schema is written out by hand with SQLite itself, since opening through AccountStore
    // would not make it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "CREATE TABLE accounts (name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                     " hash TEXT NOT NULL, keys TEXT NOT NULL, terminal TEXT NOT NULL);"
                     "CREATE TABLE logon_failures (source TEXT NOT NULL, at INTEGER NOT NULL);"
                     "CREATE INDEX logon_failures_by_source ON logon_failures (source);"
                     "CREATE TABLE refused_sources (source TEXT PRIMARY KEY,"
                     " until INTEGER NOT NULL);"
                     "INSERT INTO accounts VALUES ('Alice', '!', 'COLOR', 'utf8');"
                     "INSERT INTO logon_failures VALUES ('10.0.0.1', 100), ('10.0.0.1', 160),"
                     " ('10.0.0.2', 130);"
                     "INSERT INTO refused_sources VALUES ('10.0.0.9', 5000);"
                     "PRAGMA user_version = 1;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    // Closed first, so the migration is not competing with this connection for the file.
    sqlite3_close(raw);
  }
  const auto moved = AccountStore::open(db, AccountStore::Use::migrate);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ((*moved)->notice(), "the schema of " + db + " moved from version 1 to 4");
  const StoreContents after = (*moved)->contents().value();
  EXPECT_EQ(after.accounts.format(),
            "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n"
            "Alice:!:COLOR:utf8\n");
  EXPECT_EQ(after.counts, (std::vector<FailureCount>{{"address", "10.0.0.1", 2, 100},
                                                     {"address", "10.0.0.2", 1, 130}}));
  EXPECT_EQ(after.refusals, (std::vector<Refusal>{{"10.0.0.9", 5000}}));
  // Names stay unique ignoring case under the new index too.
  EXPECT_FALSE((*moved)->add(account("ALICE", "!", {})));
}

}  // namespace
