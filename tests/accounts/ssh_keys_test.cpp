// The SSH keys of the accounts in the accounts database: added, listed and
// removed by name, gone with their account, seen by a running board's book
// as soon as another connection adds them, and a database of the schema
// before them moved on in place.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "board/accounts/accounts.h"
#include "board/accounts/book.h"
#include "board/accounts/store.h"

namespace {

using board::Account;
using board::AccountStore;
using board::SshKey;

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/qovran-sshkeys-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::shared_ptr<AccountStore> store_at(const std::string& path) {
  auto store = AccountStore::open(path);
  if (!store) ADD_FAILURE() << store.error().message();
  return std::move(store).value();
}

const SshKey first{"ssh-ed25519", "AAAAfirst", "SHA256:first", "alice@home"};
const SshKey second{"ssh-rsa", "AAAAsecond", "SHA256:second", ""};

Account account(const std::string& name) {
  auto hash = board::hash_password("password of " + name);
  EXPECT_TRUE(hash) << hash.error().message();
  return Account{name, hash ? *hash : std::string(), {}, std::nullopt};
}

TEST(SshKeys, AreAddedListedAndRemovedByAccount) {
  TempDir dir;
  const auto held = store_at(dir.path + "/accounts");
  AccountStore& store = *held;
  ASSERT_TRUE(store.add(account("Alice")));
  ASSERT_TRUE(store.add(account("bob")));
  ASSERT_TRUE(store.add_ssh_key("alice", first));
  ASSERT_TRUE(store.add_ssh_key("ALICE", second));
  ASSERT_TRUE(store.add_ssh_key("bob", first));  // the same key may serve two accounts

  auto keys = store.ssh_keys("alice");
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].fingerprint, "SHA256:first");
  EXPECT_EQ((*keys)[0].comment, "alice@home");
  EXPECT_EQ((*keys)[1].type, "ssh-rsa");

  struct Refusal {
    board::Status status;
    std::string why;
  };
  for (const Refusal& r : {
           Refusal{store.add_ssh_key("alice", first),
                   "the account 'alice' holds the key SHA256:first already"},
           Refusal{store.add_ssh_key("carol", first), "no account 'carol' in "},
           Refusal{store.remove_ssh_key("alice", "SHA256:none"),
                   "the account 'alice' holds no key SHA256:none"},
           Refusal{store.set_ssh_password("carol", false), "no account 'carol' in "},
       }) {
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message().substr(0, r.why.size()), r.why);
  }
  ASSERT_FALSE(store.ssh_keys("carol"));

  ASSERT_TRUE(store.remove_ssh_key("alice", "SHA256:first"));
  EXPECT_EQ(store.ssh_keys("alice")->size(), 1u);
  EXPECT_TRUE(*store.holds_ssh_key("bob", "SHA256:first"));

  // Whether SSH takes the password, yes by default.
  EXPECT_TRUE(*store.ssh_password_allowed("alice"));
  ASSERT_TRUE(store.set_ssh_password("alice", false));
  ASSERT_TRUE(store.set_ssh_password("alice", false));
  EXPECT_FALSE(*store.ssh_password_allowed("Alice"));
  ASSERT_TRUE(store.set_ssh_password("alice", true));
  EXPECT_TRUE(*store.ssh_password_allowed("alice"));

  // An account removed takes its keys and settings along, so that a new
  // account of the same name starts with none.
  ASSERT_TRUE(store.set_ssh_password("alice", false));
  ASSERT_TRUE(store.remove("alice"));
  ASSERT_TRUE(store.add(account("alice")));
  EXPECT_TRUE(store.ssh_keys("alice")->empty());
  EXPECT_TRUE(*store.ssh_password_allowed("alice"));
  ASSERT_TRUE(
      board::update_accounts(dir.path + "/accounts", [](board::Accounts& a) -> board::Status {
        a.remove("bob");
        return {};
      }));
  ASSERT_TRUE(store.add(account("bob")));
  EXPECT_FALSE(*store.holds_ssh_key("bob", "SHA256:first"));
}

// The board's book answers from the database at each logon, keys added by
// "board user" meanwhile included, and never for a locked account.
TEST(SshKeys, TheBookFindsTheHolderOfAKeyAddedWhileItServes) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  const auto held = store_at(path);
  AccountStore& store = *held;
  ASSERT_TRUE(store.add(account("alice")));
  ASSERT_TRUE(store.add(Account{"sysop", std::string(board::locked_hash), {}, std::nullopt}));
  auto opened = board::AccountBook::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& book = *opened;
  EXPECT_FALSE(book.key_holder("alice", first.fingerprint).account);

  ASSERT_TRUE(store.add_ssh_key("alice", first));
  const auto found = book.key_holder("ALICE", first.fingerprint);
  ASSERT_TRUE(found.account);
  EXPECT_EQ(found.account->name, "alice");
  EXPECT_FALSE(book.key_holder("alice", second.fingerprint).account);
  ASSERT_TRUE(store.add_ssh_key("alice", second));
  EXPECT_TRUE(book.key_holder("alice", second.fingerprint).account);
  ASSERT_TRUE(store.add_ssh_key("sysop", first));
  EXPECT_FALSE(book.key_holder("sysop", first.fingerprint).account);
  EXPECT_FALSE(book.key_holder("nobody", first.fingerprint).account);

  // A password over SSH for an account that refuses one is checked against
  // the decoy; over telnet it is not.
  ASSERT_TRUE(store.set_ssh_password("alice", false));
  EXPECT_FALSE(book.challenge("alice", true).account);
  EXPECT_TRUE(book.challenge("alice", false).account);
}

TEST(SshKeys, ADatabaseOfTheSchemaBeforeIsMovedOnInPlace) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  // What the schema before the keys held, as an earlier board made it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((path + ".db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE accounts (name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                         " hash TEXT NOT NULL, keys TEXT NOT NULL, terminal TEXT NOT NULL);"
                         "CREATE TABLE logon_failures (source TEXT NOT NULL, at INTEGER NOT NULL);"
                         "CREATE TABLE refused_sources (source TEXT PRIMARY KEY,"
                         " until INTEGER NOT NULL);"
                         "INSERT INTO accounts VALUES ('alice', '!', '', 'ask');"
                         "PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto loaded = board::load_accounts(path);  // read as it is, without moving it on
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->find("alice"));

  const auto held = store_at(path);
  AccountStore& store = *held;
  ASSERT_TRUE(store.add_ssh_key("alice", first)) << "the tables were made";
  EXPECT_EQ(store.ssh_keys("alice")->size(), 1u);
  auto alice = store.find("alice");
  ASSERT_TRUE(alice && *alice);
  ASSERT_EQ(sqlite3_open((path + ".db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* version = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(version, 0), 4);
  sqlite3_finalize(version);
  sqlite3_close(db);
}

}  // namespace
