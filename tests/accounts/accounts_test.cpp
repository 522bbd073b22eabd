// Accounts: the text format, its rules and errors, the hashes, the database
// and its import, the running board's view.
#include "board/accounts/accounts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "board/accounts/book.h"
#include "board/accounts/database.h"
#include "board/accounts/store.h"

namespace {

using board::Account;
using board::Accounts;
using board::AccountStore;

// Checks the accounts code from the text format up to the logon: parsing and formatting, password
// rules and hashes, the SQLite database with its import, schema moves and locking, and the book
// that answers a logon with a challenge. Malformed and accepted texts run as tables of rows; the
// other tests build a database or text file in a directory of their own and open a store or a book
// on its path. Where the store's own view would prove too little, a test looks from outside,
// through raw SQLite calls, directory listings or a forked child. Error texts are compared nearly
// everywhere in full, so rewording a message means changing it here too.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X's in place, so the template has to be in a writable string;
    // afterwards path holds the real directory name.
    path = (std::filesystem::temp_directory_path() / "qovran-accounts-XXXXXX").string();
    // ASSERT_* returns from the function, which a constructor does not allow, so a failure here
    // ends the whole run before a test can write to a directory that was never made.
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  // Tests declare their TempDir before the stores and books that use it. Locals are destroyed in
  // reverse order, so the database connections are closed before the directory goes.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The bytes as they are, without newline translation, so two readings can be compared exactly. A
// file that cannot be opened reads as an empty text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failure to hash is recorded but does not stop the test, which goes on with an empty hash. Two
// calls with one password give different hashes, so a test that compares a hash must keep the
// result of a single call.
std::string hash_of(const std::string& password) {
  auto hash = board::hash_password(password);
  if (!hash) ADD_FAILURE() << hash.error().message();
  return hash ? *hash : std::string();
}

// One text that must be refused. The name becomes part of the GoogleTest test name, so it may hold
// only letters and digits; the error begins with the number of the offending line.
struct MalformedCase {
  const char* name;
  const char* text;
  const char* error;  // after "FILE:"
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const MalformedCase& row, std::ostream* out) { *out << row.name; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsAnErrorWithFileAndLine) {
  // The path is only a label for the error text here: what is parsed comes from the row.
  auto parsed = Accounts::parse(GetParam().text, "/etc/board/accounts");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), std::string("/etc/board/accounts:") + GetParam().error);
}

// Line numbers count comments and blank lines too: in FiveFields the bad line comes after one of
// each and is reported as 3. "COLOR,,BLINK" splits into three keys, the middle one empty, and the
// key of AKeyTooLong has 16 letters, one over the limit. The last row shows that names clash
// whatever their case and that the second one is reported, spelled as it was given.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        MalformedCase{"NoFields", "alice\n", "1: expected NAME:HASH:KEYS:TERMINAL"},
        MalformedCase{"FiveFields", "# comment\n\nalice:$y$x::ask:more\n",
                      "3: expected NAME:HASH:KEYS:TERMINAL"},
        MalformedCase{"NameBeginsWithADigit", "1alice:$y$x::ask\n",
                      "1: a name has 1 to 20 characters and begins with a letter: '1alice'"},
        MalformedCase{"NameWithABlank", "al ice:$y$x::ask\n",
                      "1: a name holds only letters, digits, '.', '_' and '-': 'al ice'"},
        MalformedCase{"APlainPassword", "alice:secret123::ask\n",
                      "1: not a yescrypt hash (\"$y$...\") nor \"!\" for none"},
        MalformedCase{"AnEmptyKey", "alice:$y$x:COLOR,,BLINK:ask\n",
                      "1: a key has 1 to 15 characters: ''"},
        MalformedCase{"AKeyTooLong", "alice:$y$x:ABCDEFGHIJKLMNOP:ask\n",
                      "1: a key has 1 to 15 characters: 'ABCDEFGHIJKLMNOP'"},
        MalformedCase{"AnUnknownTerminal", "alice:$y$x::vt100\n",
                      "1: unknown terminal 'vt100' (ask, cp437, utf8, cp437-noansi, utf8-noansi)"},
        MalformedCase{"TheSameNameTwice", "alice:$y$a::ask\r\nALICE:$y$b::ask\r\n",
                      "2: an account named 'ALICE' exists"}),
    [](const ::testing::TestParamInfo<MalformedCase>& p) { return std::string(p.param.name); });

// One text that must be read without an error, though it may hold no account at all.
struct AcceptedCase {
  const char* name;
  const char* text;
  const char* names;  // of the accounts read, in order, comma-separated
};
void PrintTo(const AcceptedCase& row, std::ostream* out) { *out << row.name; }

class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

// Only the names and their order are compared here; hashes, keys and terminals are left to the
// round-trip test below.
TEST_P(Accepted, ReadsTheAccountsAndSkipsTheRest) {
  auto parsed = Accounts::parse(GetParam().text, "accounts");
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::string names;
  for (const Account& a : parsed->all()) {
    // The comma goes in front of each name but the first, so no accounts give an empty text and
    // two give "alice,bob".
    names += (names.empty() ? "" : ",") + a.name;
  }
  EXPECT_EQ(names, GetParam().names);
}

// A comment may stand after blanks or a tab, a line of nothing but blanks and a carriage return is
// skipped, and a last line without a newline still counts.
INSTANTIATE_TEST_SUITE_P(
    Table, Accepted,
    ::testing::Values(
        AcceptedCase{"Empty", "", ""}, AcceptedCase{"OnlyComments", "# one\n#two\n", ""},
        AcceptedCase{"ACommentAfterBlanks", "   # the operators\nalice:$y$x::ask\n", "alice"},
        AcceptedCase{"ACommentAfterATab", "\t# locked\nsysop:!:MASTER:ask\n", "sysop"},
        AcceptedCase{"BlankLinesAndCrLf", "\r\n  \r\nalice:$y$x::ask\r\nbob:!::utf8\r\n",
                     "alice,bob"},
        AcceptedCase{"NoNewlineAtTheEnd", "alice:$y$x:COLOR:ask", "alice"}),
    [](const ::testing::TestParamInfo<AcceptedCase>& p) { return std::string(p.param.name); });

// The first line of the text is the header that format writes itself: parse skips it as a comment
// and format puts it back. That is why the whole text can be compared, and why a file with other
// comments would not come back the same.
TEST(Accounts, ReadTheFileAndWriteItBackTheSame) {
  const std::string text =
      "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n"
      "alice:$y$j9T$a$b:COLOR,CHARCODES:ask\n"
      "bob:$y$j9T$c$d::utf8-noansi\n";
  auto parsed = Accounts::parse(text, "accounts");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Accounts& accounts = *parsed;
  ASSERT_EQ(accounts.all().size(), 2u);
  const Account* alice = accounts.find("ALICE");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->keys, (std::vector<std::string>{"COLOR", "CHARCODES"}));
  // "ask" is held as no terminal at all, and an account without one is written back as "ask".
  EXPECT_FALSE(alice->terminal);
  const Account* bob = accounts.find("bob");
  ASSERT_NE(bob, nullptr);
  // An empty key field means no keys, not one empty key, which would be an error.
  EXPECT_TRUE(bob->keys.empty());
  EXPECT_EQ(bob->terminal, (board::TerminalType{board::Charset::utf8, false}));
  EXPECT_EQ(accounts.format(), text);
}

// The length runs from 8 to 254: "eight ch" has exactly 8 characters and passes, "seven c" has 7
// and fails, and 254 against 255 tests the upper end.
TEST(Password, RulesAreWhatTheLineEditorCanTake) {
  EXPECT_TRUE(board::check_password("eight ch"));
  EXPECT_TRUE(board::check_password(std::string(254, 'p')));
  EXPECT_FALSE(board::check_password("seven c"));
  EXPECT_FALSE(board::check_password(std::string(255, 'p')));
  // Nine characters long, so it is the tab that is refused and not the length.
  EXPECT_FALSE(board::check_password("tab\there!"));
  // The first three bytes are above 127 and do not form UTF-8, so a password need not be ASCII or
  // valid UTF-8.
  EXPECT_TRUE(board::check_password("\xe4\xf6\xfc and more"));
}

TEST(Password, IsKeptOnlyAsASaltedYescryptHash) {
  const std::string first = hash_of("correct horse");
  const std::string second = hash_of("correct horse");
  // rfind with position 0 looks only at the start, which makes this a test for the prefix.
  EXPECT_EQ(first.rfind("$y$", 0), 0u);
  EXPECT_EQ(first.find("correct"), std::string::npos);
  EXPECT_NE(first, second);  // a fresh salt each time
  // Both hashes match although they differ, because the salt is read back out of the stored hash
  // when the password is checked.
  EXPECT_TRUE(board::password_matches("correct horse", first));
  EXPECT_TRUE(board::password_matches("correct horse", second));
  // Unlike account names, passwords are compared exactly: another case in the last letter, a
  // missing letter or an empty text all fail.
  EXPECT_FALSE(board::password_matches("correct horsE", first));
  EXPECT_FALSE(board::password_matches("correct hors", first));
  EXPECT_FALSE(board::password_matches("", first));
  // A hash with the right prefix but no usable rest counts as no match; it is not reported as an
  // error.
  EXPECT_FALSE(board::password_matches("correct horse", "$y$broken"));
}

// The suffix is added only where it is missing and taken off only where it is present, so callers
// may pass either form. The tests below use both.
TEST(AccountsPath, TheDatabaseIsThePathWithDbAndTheTextFileThePathWithout) {
  EXPECT_EQ(board::default_accounts_path("myboard"), "myboard/accounts.db");
  for (const char* given : {"dir/accounts", "dir/accounts.db"}) {
    EXPECT_EQ(board::accounts_database_path(given), "dir/accounts.db") << given;
    EXPECT_EQ(board::accounts_text_path(given), "dir/accounts") << given;
  }
}

// Opens the store, making the database if there is none and importing a text file found beside it.
// The store lasts as long as its last holder: tests keep the pointer to hold the connection open,
// or drop it at once when they only want the file made.
std::shared_ptr<AccountStore> opened(const std::string& path) {
  auto store = AccountStore::open(path);
  if (!store) ADD_FAILURE() << store.error().message();
  return std::move(store).value();
}

// A directory is listed in no particular order, so the names are sorted to compare with a fixed
// list.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AccountsDatabase, ChangesAreTransactionsInAPrivateFile) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  // Open throughout, as a serving board holds it: SQLite's -wal and -shm
  // files stay while a connection does.
  const auto held = opened(path);
  // Each password contains the word "password", so the searches of the database files further down
  // would find it if one were stored as plain text.
  auto add = [&](const std::string& name) {
    return board::update_accounts(path, [&](Accounts& a) {
      return a.add(Account{name, hash_of("password " + name), {"COLOR"}, std::nullopt});
    });
  };
  ASSERT_TRUE(add("alice"));
  ASSERT_TRUE(add("bob"));
  const auto taken = add("Alice");
  ASSERT_FALSE(taken);
  // Names are unique whatever their case, and the message gives the name as it was asked for, not
  // the stored "alice".
  EXPECT_EQ(taken.error().message(), "an account named 'Alice' exists");

  const std::string db = path + ".db";
  // SQLite's two extra files need the same mode as the database, for the -wal file holds the same
  // kind of content.
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    struct stat s {};
    ASSERT_EQ(stat(file.c_str(), &s), 0) << file;
    EXPECT_EQ(s.st_mode & 0777, 0600u) << file;
  }
  const auto before = board::export_accounts(path);
  ASSERT_TRUE(before) << before.error().message();
  // In write-ahead mode recent changes may still be only in the -wal file, so searching the
  // database file alone would prove little.
  EXPECT_EQ(read_file(db).find("password"), std::string::npos);
  EXPECT_EQ(read_file(db + "-wal").find("password"), std::string::npos);

  // A change that fails leaves the accounts as they were.
  const auto refused = board::update_accounts(path, [](Accounts& a) -> board::Status {
    // The removal succeeds before the error is returned, so the test shows that work already done
    // is discarded, not just that a refusal comes first.
    a.remove("alice");
    return board::Error{"no"};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(board::export_accounts(path).value(), *before);

  ASSERT_TRUE(board::update_accounts(path, [](Accounts& a) -> board::Status {
    EXPECT_TRUE(a.remove("ALICE"));
    return {};
  }));
  auto loaded = board::load_accounts(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->find("alice"), nullptr);
  EXPECT_NE(loaded->find("bob"), nullptr);
  // No temporary file, no text file: the database and SQLite's own two.
  EXPECT_EQ(files_in(dir.path),
            (std::vector<std::string>{"accounts.db", "accounts.db-shm", "accounts.db-wal"}));
}

TEST(AccountsDatabase, OneAccountIsAddedChangedAndRemovedByName) {
  TempDir dir;
  const auto store_held = opened(dir.path + "/accounts.db");
  AccountStore& store = *store_held;
  ASSERT_TRUE(store.add(Account{"Alice", hash_of("alice password"), {}, std::nullopt}));
  const auto twice = store.add(Account{"ALICE", hash_of("other"), {}, std::nullopt});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "an account named 'ALICE' exists");
  // The callback edits the account that was found. Keys and terminal are stored as it leaves them,
  // while a changed name is ignored, so a change can neither rename an account nor run into
  // another one's name.
  ASSERT_TRUE(store.change("alice", [](Account& a) {
    a.keys = {"COLOR", "BLINK"};
    a.terminal = board::TerminalType{board::Charset::utf8, true};
    a.name = "mallory";  // the name stays
  }));
  auto found = store.find("ALICE");
  // There are two levels to test: the outer result fails when the database cannot be read, the
  // inner one is empty when no account has the name.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "Alice");
  EXPECT_EQ((*found)->keys, (std::vector<std::string>{"COLOR", "BLINK"}));
  EXPECT_EQ((*found)->terminal, (board::TerminalType{board::Charset::utf8, true}));
  // Changing a missing account is an error that names the database file, with its suffix.
  const auto nobody = store.change("bob", [](Account&) {});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "no account 'bob' in " + dir.path + "/accounts.db");
  EXPECT_FALSE(store.remove("bob"));
  EXPECT_TRUE(store.remove("aLiCe"));
  EXPECT_FALSE(store.find("alice").value());
}

TEST(AccountsDatabase, InputIsBoundNeverSpliced) {
  TempDir dir;
  const auto store_held = opened(dir.path + "/accounts");
  AccountStore& store = *store_held;
  ASSERT_TRUE(store.add(Account{"alice", hash_of("alice password"), {}, std::nullopt}));
  // The first two names would alter a statement pieced together from text, and "%" and "_lice"
  // would match alice under LIKE. Each must be taken as an ordinary name that no account has.
  for (const char* name : {"' OR '1'='1", "alice'; DROP TABLE accounts; --", "%", "_lice"}) {
    auto found = store.find(name);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found) << name;
    EXPECT_FALSE(store.remove(name)) << name;
  }
  // The table and its one row are still there after the removals above.
  EXPECT_TRUE(store.find("alice").value());
}

// The text file of an earlier board: sysop locked, a comment after blanks.
constexpr const char* earlier_file =
    "# Accounts of the example board\n"
    "  # sysop logs on only at this machine\n"
    "sysop:!:COLOR,BLINK,CHARCODES,MASTER:ask\n"
    "alice:$y$j9T$a$b:COLOR:utf8\n";

TEST(AccountsImport, TheTextFileIsImportedOnceAndKeptAsItWas) {
  TempDir dir;
  const std::string text = dir.path + "/accounts";
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
  // before anything reads it.
  std::ofstream(text) << earlier_file;

  // Reading alone makes no database: the text file is read as it is.
  auto read = board::load_accounts(text + ".db");
  ASSERT_TRUE(read) << read.error().message();
  // The path given ends in .db and no such file exists, so these two accounts come from the text
  // file beside it.
  EXPECT_EQ(read->all().size(), 2u);
  EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"accounts"});

  {
    const auto store_held = opened(text + ".db");
    AccountStore& store = *store_held;
    // The count is of accounts, not lines: the two comments of the file are left out.
    EXPECT_EQ(store.notice(), "imported 2 accounts from " + text + " into " + text +
                                  ".db (the file is kept as it was)");
    const auto sysop = store.find("SYSOP").value();
    ASSERT_TRUE(sysop);
    EXPECT_EQ(sysop->hash, board::locked_hash);
    EXPECT_EQ(sysop->keys, (std::vector<std::string>{"COLOR", "BLINK", "CHARCODES", "MASTER"}));
    // Removed from the database only. The text file still lists alice, which the second opening
    // below relies on.
    ASSERT_TRUE(store.remove("alice"));
  }
  EXPECT_EQ(read_file(text), earlier_file);

  // Once: a later change to the text file is not taken in.
  std::ofstream(text, std::ios::app) << "bob:$y$j9T$c$d::ask\n";
  const auto again_held = opened(text);
  AccountStore& again = *again_held;
  EXPECT_EQ(again.notice(), "");
  const auto all = again.all();
  ASSERT_TRUE(all);
  // By now the text file names sysop, alice and bob. A second import would bring back alice or add
  // bob, so a single account proves that the database alone was used.
  ASSERT_EQ(all->all().size(), 1u);
  EXPECT_EQ(all->all()[0].name, "sysop");
}

TEST(AccountsImport, AFileThatDoesNotReadLeavesNothingHalfDone) {
  TempDir dir;
  const std::string text = dir.path + "/accounts";
  std::ofstream(text) << "alice:$y$j9T$a$b::ask\nbob:plaintext::ask\n";
  const auto failed = AccountStore::open(text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            text + ":2: not a yescrypt hash (\"$y$...\") nor \"!\" for none");
  // Opening without append replaces the old content. If the failed attempt had left an empty
  // database behind, the next open would take the import as done and find no accounts.
  std::ofstream(text) << "alice:$y$j9T$a$b::ask\nbob:!::ask\n";
  const auto store_held = opened(text);
  AccountStore& store = *store_held;
  EXPECT_EQ(store.all().value().all().size(), 2u);
}

TEST(AccountsImport, TwentyThousandAccountsAreImportedAndFound) {
  TempDir dir;
  const std::string text = dir.path + "/accounts";
  {
    // The block ends the stream's life, so all 20000 lines are on disk before the store opens.
    std::ofstream out(text);
    for (int i = 0; i < 20000; ++i) out << "caller" << i << ":$y$j9T$a$b:COLOR:ask\n";
  }
  const auto store_held = opened(text);
  AccountStore& store = *store_held;
  // The last line written, asked for in another case, so the import has to reach the end and the
  // lookup still has to ignore case.
  const auto last = store.find("CALLER19999").value();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "caller19999");
  EXPECT_EQ(store.all().value().all().size(), 20000u);
  const auto exported = board::export_accounts(text);
  ASSERT_TRUE(exported);
  auto parsed = Accounts::parse(*exported, "export");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->all().size(), 20000u);
  // The export keeps the order of the text file. Sorted by name, "caller10" would come before
  // "caller2" and index 123 would hold another account.
  EXPECT_EQ(parsed->all()[123].name, "caller123");
}

TEST(AccountsDatabase, ExportWritesTheTextFormat) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  std::ofstream(path) << earlier_file;
  const auto exported = board::export_accounts(path);  // from the text file: no database yet
  ASSERT_TRUE(exported);
  // The file's own two comments are not carried over; the standard header takes their place, and
  // the accounts keep their order.
  const std::string expected =
      "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n"
      "sysop:!:COLOR,BLINK,CHARCODES,MASTER:ask\n"
      "alice:$y$j9T$a$b:COLOR:utf8\n";
  EXPECT_EQ(*exported, expected);
  { const auto store = opened(path); }
  EXPECT_EQ(board::export_accounts(path).value(), expected);  // from the database
}

TEST(AccountsDatabase, AMissingOneIsNamedAndANewerOneRefused) {
  auto loaded = board::load_accounts("/nonexistent/accounts");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "cannot open accounts database /nonexistent/accounts.db: No such file or directory");

  TempDir dir;
  const std::string db = dir.path + "/accounts.db";
  { const auto store = opened(db); }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The journal mode can be changed only while no other connection is open, which is why the store
  // above was closed first. Since the mode is recorded in the file header, an open that switched
  // it back to write-ahead before looking at the version would change the bytes compared below.
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 7; PRAGMA journal_mode = DELETE", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Refused before anything is written: its header (the journal mode among
  // it) stays as that newer board left it.
  const std::string kept = read_file(db);
  // Both uses must refuse before they write. The default use and a plain load are tried after the
  // files have been compared.
  for (const auto use : {AccountStore::Use::change, AccountStore::Use::serve}) {
    const auto newer = AccountStore::open(db, use);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().message(), db + ": made by a newer board (schema 7; this one knows 4)");
  }
  EXPECT_EQ(read_file(db), kept);
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  const auto newer = AccountStore::open(db);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), db + ": made by a newer board (schema 7; this one knows 4)");
  const auto read = board::load_accounts(db);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), newer.error().message());

  // A text file under the database's name: it is reported as not being a database and is not read
  // as accounts.
  std::ofstream(dir.path + "/text.db") << "alice:$y$j9T$a$b::ask\n";
  const auto text = AccountStore::open(dir.path + "/text.db");
  ASSERT_FALSE(text);
  // Only the beginning of the message is fixed; what follows it is left open.
  EXPECT_EQ(text.error().message().rfind(dir.path + "/text.db: not an accounts database", 0), 0u)
      << text.error().message();
}

TEST(AccountsDatabase, AWriterKilledMidTransactionLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  // The store is a temporary and is closed at the end of the statement. An SQLite connection must
  // not be carried across a fork, so none may be open at the next line.
  ASSERT_TRUE(opened(path)->add(Account{"alice", hash_of("alice password"), {}, std::nullopt}));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child uses a bare connection because it has to stop between the writes and the commit, a
    // point that the store's own calls do not offer.
    auto db =
        board::SqliteConnection::open(path + ".db", board::SqliteConnection::Access::read_write);
    // The child leaves through _exit and never by returning: a return would run the TempDir
    // destructor, deleting the parent's directory, and go on with the test run in a second
    // process. BEGIN IMMEDIATE takes the write lock at once.
    if (!db || !(*db)->script("BEGIN IMMEDIATE")) _exit(1);
    for (const char* sql : {"DELETE FROM accounts",
                            "INSERT INTO accounts (name, hash, keys, terminal) "
                            "VALUES ('mallory', '!', 'MASTER', 'ask')"}) {
      if (!(*db)->run(sql, {})) _exit(1);
    }
    raise(SIGKILL);  // after the writes, before the commit
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Death by SIGKILL proves that the child got through its writes; a failed step would have ended
  // it with a normal exit status of 1.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto store_held = opened(path);
  AccountStore& store = *store_held;
  const auto all = store.all();
  ASSERT_TRUE(all) << all.error().message();
  // With alice present and mallory absent, both the deletion and the insertion were undone.
  ASSERT_EQ(all->all().size(), 1u);
  EXPECT_EQ(all->all()[0].name, "alice");
  EXPECT_EQ(files_in(dir.path),
            (std::vector<std::string>{"accounts.db", "accounts.db-shm", "accounts.db-wal"}));
}

// Whether the password logs on as name: an account, and its hash matched.
bool logs_on(board::AccountBook& book, std::string_view name, std::string_view password) {
  const auto challenge = book.challenge(name);
  EXPECT_FALSE(challenge.error) << challenge.error->message();
  // The password is checked before the account is looked at, so the hash is computed for an
  // unknown name too. Swapping the two operands would skip that work.
  return board::password_matches(password, challenge.hash) && challenge.account;
}

// Opens a book on path, where a text file without a database is enough. A failure is recorded
// against the calling test.
board::AccountBook book_of(const std::string& path) {
  auto opened_book = board::AccountBook::open(path);
  if (!opened_book) ADD_FAILURE() << opened_book.error().message();
  return std::move(opened_book).value();
}

TEST(AccountBook, ChallengesWithTheAccountFoundByNameIgnoringCase) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  ASSERT_TRUE(board::update_accounts(path, [](Accounts& a) {
    return a.add(Account{"Alice", hash_of("alice password"), {"COLOR"}, std::nullopt});
  }));
  auto book = book_of(path);
  const auto alice = book.challenge("aLiCe");
  ASSERT_TRUE(alice.account);
  EXPECT_EQ(alice.account->name, "Alice");
  EXPECT_EQ(alice.account->keys, std::vector<std::string>{"COLOR"});
  // For an account that can log on, the hash to check is its own and not the decoy.
  EXPECT_EQ(alice.hash, alice.account->hash);
  EXPECT_TRUE(logs_on(book, "aLiCe", "alice password"));
  EXPECT_FALSE(logs_on(book, "alice", "alice passwore"));
  EXPECT_FALSE(logs_on(book, "alicia", "alice password"));
  EXPECT_FALSE(logs_on(book, "", ""));
}

TEST(AccountBook, ANameWithoutAnAccountCostsARealCheckOfTheDecoy) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  std::ofstream(path) << "# none yet\n";
  auto book = book_of(path);
  const auto nobody = book.challenge("nobody");
  EXPECT_FALSE(nobody.account);
  // The decoy has the form of a real hash, so checking a password for an unknown name goes through
  // yescrypt like any other check.
  EXPECT_TRUE(nobody.hash.starts_with("$y$")) << nobody.hash;
  EXPECT_EQ(book.challenge("someone").hash, nobody.hash);
  // A blank and "!" are not allowed in a name, yet this gets the same decoy as a well-formed
  // unknown name and no separate answer.
  EXPECT_EQ(book.challenge("no such name!").hash, nobody.hash);
}

TEST(AccountBook, ALockedAccountNeverLogsOnAndCostsTheSameAsNoAccount) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  std::ofstream(path) << "sysop:!:COLOR,MASTER:ask\n";
  auto book = book_of(path);
  const auto sysop = book.challenge("sysop");
  // A locked account is withheld from the challenge, and the decoy takes the place of its "!".
  EXPECT_FALSE(sysop.account);
  EXPECT_EQ(sysop.hash, book.challenge("nobody").hash);
  // "!" is among the passwords because it is the very text stored as the hash; it must not match
  // itself.
  for (const char* password : {"", "!", "anything"}) {
    EXPECT_FALSE(logs_on(book, "sysop", password)) << password;
  }
  auto loaded = board::load_accounts(path);
  ASSERT_TRUE(loaded);
  // The lock acts only at the challenge: the account is still stored, with its keys.
  EXPECT_EQ(loaded->find("SYSOP")->keys, (std::vector<std::string>{"COLOR", "MASTER"}));
}

TEST(AccountBook, SeesAnotherWritersChangeAtTheNextLogon) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  const auto writer_held = opened(path);
  AccountStore& writer = *writer_held;
  ASSERT_TRUE(writer.add(Account{"alice", hash_of("alice password"), {}, std::nullopt}));
  auto book = book_of(path);
  // Asked before bob exists, so a book that remembered the missing name would fail the next check.
  // The same book stays open to the end of the test.
  EXPECT_FALSE(logs_on(book, "bob", "bob password"));

  ASSERT_TRUE(writer.add(Account{"bob", hash_of("bob password"), {}, std::nullopt}));
  EXPECT_TRUE(logs_on(book, "bob", "bob password"));
  const std::string new_hash = hash_of("bob's new one");
  ASSERT_TRUE(writer.change("bob", [&](Account& a) { a.hash = new_hash; }));
  // After the change the old password must fail as well as the new one work, which rules out a
  // hash kept from the earlier logon.
  EXPECT_FALSE(logs_on(book, "bob", "bob password"));
  EXPECT_TRUE(logs_on(book, "bob", "bob's new one"));
  ASSERT_TRUE(writer.remove("alice"));
  EXPECT_FALSE(logs_on(book, "alice", "alice password"));
}

TEST(AccountBook, ADatabaseThatCannotBeReadFallsBackOnTheDecoyAndSaysWhy) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  ASSERT_TRUE(board::update_accounts(path, [](Accounts& a) {
    return a.add(Account{"alice", hash_of("alice password"), {}, std::nullopt});
  }));
  auto book = book_of(path);
  // Taken while the database still reads well, to compare with the answer given once the row is
  // damaged.
  const std::string decoy = book.challenge("nobody").hash;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((path + ".db").c_str(), &raw), SQLITE_OK);
  // Raw SQL goes past the store's own checks to put an empty key into the row.
  EXPECT_EQ(sqlite3_exec(raw, "UPDATE accounts SET keys = 'A,,B'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const auto alice = book.challenge("alice");
  // Nothing of the damaged account is handed out. The caller gets the decoy to check against and,
  // separately, the error to report.
  EXPECT_FALSE(alice.account);
  EXPECT_EQ(alice.hash, decoy);
  ASSERT_TRUE(alice.error);
  // The rule is worded as in the text parser, but the place is given as database and account
  // instead of a line number.
  EXPECT_EQ(alice.error->message(),
            path + ".db: account 'alice': a key has 1 to 15 characters: ''");
}

TEST(AccountBook, AWriterHoldingTheLockIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  { const auto made = opened(path); }
  // The pipe tells the parent when the child holds the lock; without it the parent might write
  // first and never have to wait.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The child opens a connection of its own after the fork and shares none with the parent.
    auto store = AccountStore::open(path);
    if (!store) _exit(1);
    const auto s = (*store)->update([&](Accounts& a) -> board::Status {
      (void)a.add(Account{"carol", "!", {}, std::nullopt});
      (void)!write(ready[1], "x", 1);  // the lock is held from here until the commit
      // 300 * 1000 microseconds, or 0.3 seconds, in which the parent opens the store and tries its
      // own write.
      usleep(300 * 1000);
      return {};
    });
    _exit(s ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0, which fails the test, instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const auto store_held = opened(path);
  AccountStore& store = *store_held;
  // Has to wait for the child's commit instead of failing because the database is busy.
  const auto added = store.add(Account{"dave", "!", {}, std::nullopt});
  EXPECT_TRUE(added) << added.error().message();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both accounts are there, so the write that waited did not overwrite the one it waited for.
  EXPECT_TRUE(store.find("carol").value());
  EXPECT_TRUE(store.find("dave").value());
}

}  // namespace

namespace {

// A database of the first schema, as an earlier board made it, moves on in
// place through each version: its accounts and the throttle's memory stay,
// and SSH keys and counts are kept in it from then on.
TEST(AccountsDatabase, AnEarlierSchemaIsMovedOnInPlace) {
  TempDir dir;
  const std::string db = dir.path + "/accounts.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The old schema is written out by hand and stamped as version 1, so the test does not depend on
  // code that can still create it.
  EXPECT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE accounts (name TEXT NOT NULL UNIQUE COLLATE NOCASE, hash "
                         "TEXT NOT NULL, keys TEXT NOT NULL, terminal TEXT NOT NULL);"
                         "INSERT INTO accounts VALUES ('alice', '!', 'COLOR', 'ask');"
                         "CREATE TABLE logon_failures (source TEXT NOT NULL, at INTEGER NOT NULL);"
                         "CREATE INDEX logon_failures_by_source ON logon_failures (source);"
                         "CREATE TABLE refused_sources (source TEXT PRIMARY KEY, until INTEGER "
                         "NOT NULL);"
                         "PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  {
    // Opening is all it takes to move the schema on; the block then closes the store before the
    // raw connection looks at the file.
    const auto store = opened(db);
    auto alice = store->find("alice");
    ASSERT_TRUE(alice && *alice);
    EXPECT_EQ((*alice)->keys, std::vector<std::string>{"COLOR"});
  }
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  // The same number as in the message about a newer board above, so a new schema version means
  // changing both.
  EXPECT_EQ(sqlite3_column_int(q, 0), 4);
  // sqlite3_close refuses to close a connection that still has an unfinalized statement.
  sqlite3_finalize(q);
  // The queries succeed only if the tables and the named columns exist; whether they hold rows
  // does not matter.
  for (const char* table :
       {"SELECT kind, subject FROM failure_counts", "SELECT account FROM ssh_keys"}) {
    EXPECT_EQ(sqlite3_exec(raw, table, nullptr, nullptr, nullptr), SQLITE_OK) << table;
  }
  sqlite3_close(raw);
}

// A database of the schema with a row a sign-up (version 3) keeps its keys,
// and its sign-ups are counted a row a source from then on.
TEST(AccountsDatabase, TheSignUpsOfTheSchemaBeforeAreCountedBySource) {
  TempDir dir;
  const std::string db = dir.path + "/accounts.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // A version 3 database with one key for alice and two sign-ups from one source, the later time
  // inserted first.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE accounts (name TEXT NOT NULL UNIQUE COLLATE NOCASE, hash "
                         "TEXT NOT NULL, keys TEXT NOT NULL, terminal TEXT NOT NULL);"
                         "INSERT INTO accounts VALUES ('alice', '!', '', 'ask');"
                         "CREATE TABLE logon_failures (source TEXT NOT NULL, at INTEGER NOT NULL);"
                         "CREATE TABLE refused_sources (source TEXT PRIMARY KEY, until INTEGER "
                         "NOT NULL);"
                         "CREATE TABLE ssh_keys (account TEXT NOT NULL COLLATE NOCASE, type TEXT "
                         "NOT NULL, blob TEXT NOT NULL, fingerprint TEXT NOT NULL, comment TEXT "
                         "NOT NULL, UNIQUE (account, fingerprint));"
                         "CREATE TABLE ssh_keys_only (account TEXT PRIMARY KEY COLLATE NOCASE);"
                         "INSERT INTO ssh_keys VALUES ('alice', 'ssh-ed25519', 'AAAA', "
                         "'SHA256:k', '');"
                         "CREATE TABLE sign_ups (source TEXT NOT NULL, at INTEGER NOT NULL);"
                         "INSERT INTO sign_ups VALUES ('10.0.0.1', 100), ('10.0.0.1', 50);"
                         "PRAGMA user_version = 3;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const auto store = opened(db);
  EXPECT_TRUE(store->holds_ssh_key("alice", "SHA256:k").value());
  // The two rows become one entry with a count of 2 and the time 50. That is the earlier of the
  // two times, not the one from the row inserted first, which was 100.
  EXPECT_EQ(store->contents().value().counts,
            (std::vector<board::FailureCount>{{"sign-up", "10.0.0.1", 2, 50}}));
}

}  // namespace
