// Accounts: the file, its rules and errors, the hashes, the running board's view.
#include "board/accounts/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using board::Account;
using board::Accounts;

struct TempDir {
  std::string path;
  TempDir() {
    path = (std::filesystem::temp_directory_path() / "qovran-accounts-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hash_of(const std::string& password) {
  std::string hash;
  if (auto error = board::hash_password(password, hash)) ADD_FAILURE() << *error;
  return hash;
}

struct MalformedCase {
  const char* name;
  const char* text;
  const char* error;  // after "FILE:"
};
void PrintTo(const MalformedCase& row, std::ostream* out) { *out << row.name; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsAnErrorWithFileAndLine) {
  auto parsed = Accounts::parse(GetParam().text, "/etc/board/accounts");
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), std::string("/etc/board/accounts:") + GetParam().error);
}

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

TEST(Accounts, ReadTheFileAndWriteItBackTheSame) {
  const std::string text =
      "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n"
      "alice:$y$j9T$a$b:COLOR,CHARCODES:ask\n"
      "bob:$y$j9T$c$d::utf8-noansi\n";
  auto parsed = Accounts::parse(text, "accounts");
  ASSERT_TRUE(std::holds_alternative<Accounts>(parsed)) << std::get<std::string>(parsed);
  const Accounts& accounts = std::get<Accounts>(parsed);
  ASSERT_EQ(accounts.all().size(), 2u);
  const Account* alice = accounts.find("ALICE");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->keys, (std::vector<std::string>{"COLOR", "CHARCODES"}));
  EXPECT_FALSE(alice->terminal);
  const Account* bob = accounts.find("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->keys.empty());
  EXPECT_EQ(bob->terminal, (board::TerminalType{board::Charset::utf8, false}));
  EXPECT_EQ(accounts.format(), text);
}

TEST(Password, RulesAreWhatTheLineEditorCanTake) {
  EXPECT_FALSE(board::check_password("eight ch"));
  EXPECT_FALSE(board::check_password(std::string(254, 'p')));
  EXPECT_TRUE(board::check_password("seven c"));
  EXPECT_TRUE(board::check_password(std::string(255, 'p')));
  EXPECT_TRUE(board::check_password("tab\there!"));
  EXPECT_FALSE(board::check_password("\xe4\xf6\xfc and more"));
}

TEST(Password, IsKeptOnlyAsASaltedYescryptHash) {
  const std::string first = hash_of("correct horse");
  const std::string second = hash_of("correct horse");
  EXPECT_EQ(first.rfind("$y$", 0), 0u);
  EXPECT_EQ(first.find("correct"), std::string::npos);
  EXPECT_NE(first, second);  // a fresh salt each time
  EXPECT_TRUE(board::password_matches("correct horse", first));
  EXPECT_TRUE(board::password_matches("correct horse", second));
  EXPECT_FALSE(board::password_matches("correct horsE", first));
  EXPECT_FALSE(board::password_matches("correct hors", first));
  EXPECT_FALSE(board::password_matches("", first));
  EXPECT_FALSE(board::password_matches("correct horse", "$y$broken"));
}

TEST(AccountsFile, ChangesAreWrittenWholeAndPrivate) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  auto add = [&](const std::string& name) {
    return board::update_accounts(path, [&](Accounts& a) {
      return a.add(Account{name, hash_of("password " + name), {"COLOR"}, std::nullopt});
    });
  };
  ASSERT_FALSE(add("alice"));
  ASSERT_FALSE(add("bob"));
  const auto taken = add("Alice");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "an account named 'Alice' exists");

  struct stat s {};
  ASSERT_EQ(stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  const std::string before = read_file(path);
  EXPECT_EQ(before.find("password"), std::string::npos);

  // A change that fails leaves the file as it was.
  const auto refused =
      board::update_accounts(path, [](Accounts&) { return std::optional<std::string>("no"); });
  EXPECT_EQ(refused, std::optional<std::string>("no"));
  EXPECT_EQ(read_file(path), before);

  ASSERT_FALSE(board::update_accounts(path, [](Accounts& a) -> std::optional<std::string> {
    EXPECT_TRUE(a.remove("ALICE"));
    return std::nullopt;
  }));
  auto loaded = board::load_accounts(path);
  ASSERT_TRUE(std::holds_alternative<Accounts>(loaded));
  EXPECT_EQ(std::get<Accounts>(loaded).find("alice"), nullptr);
  EXPECT_NE(std::get<Accounts>(loaded).find("bob"), nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_EQ(entry.path().filename(), "accounts");  // no temporary file left
  }
}

TEST(AccountsFile, AMissingFileIsNamed) {
  auto loaded = board::load_accounts("/nonexistent/accounts");
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
  EXPECT_EQ(std::get<std::string>(loaded),
            "cannot open accounts file /nonexistent/accounts: No such file or directory");
}

// Whether the password logs on as name: an account, and its hash matched.
bool logs_on(const board::AccountBook& book, std::string_view name, std::string_view password) {
  const auto challenge = book.challenge(name);
  return board::password_matches(password, challenge.hash) && challenge.account;
}

TEST(AccountBook, ChallengesWithTheAccountFoundByNameIgnoringCase) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  ASSERT_FALSE(board::update_accounts(path, [](Accounts& a) {
    return a.add(Account{"Alice", hash_of("alice password"), {"COLOR"}, std::nullopt});
  }));
  auto opened = board::AccountBook::open(path);
  ASSERT_TRUE(std::holds_alternative<board::AccountBook>(opened));
  auto& book = std::get<board::AccountBook>(opened);
  const auto alice = book.challenge("aLiCe");
  ASSERT_TRUE(alice.account);
  EXPECT_EQ(alice.account->name, "Alice");
  EXPECT_EQ(alice.account->keys, std::vector<std::string>{"COLOR"});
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
  auto opened = board::AccountBook::open(path);
  ASSERT_TRUE(std::holds_alternative<board::AccountBook>(opened));
  const auto& book = std::get<board::AccountBook>(opened);
  const auto nobody = book.challenge("nobody");
  EXPECT_FALSE(nobody.account);
  EXPECT_TRUE(nobody.hash.starts_with("$y$")) << nobody.hash;
  EXPECT_EQ(book.challenge("someone").hash, nobody.hash);
}

TEST(AccountBook, ALockedAccountNeverLogsOnAndCostsTheSameAsNoAccount) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  std::ofstream(path) << "sysop:!:COLOR,MASTER:ask\n";
  auto opened = board::AccountBook::open(path);
  ASSERT_TRUE(std::holds_alternative<board::AccountBook>(opened));
  auto& book = std::get<board::AccountBook>(opened);
  const auto sysop = book.challenge("sysop");
  EXPECT_FALSE(sysop.account);
  EXPECT_EQ(sysop.hash, book.challenge("nobody").hash);
  for (const char* password : {"", "!", "anything"}) {
    EXPECT_FALSE(logs_on(book, "sysop", password)) << password;
  }
  auto loaded = board::load_accounts(path);
  ASSERT_TRUE(std::holds_alternative<Accounts>(loaded));
  EXPECT_EQ(std::get<Accounts>(loaded).find("SYSOP")->keys,
            (std::vector<std::string>{"COLOR", "MASTER"}));
}

TEST(AccountBook, ReadsTheFileAgainWhenItChangesAndKeepsTheOldOnAnError) {
  TempDir dir;
  const std::string path = dir.path + "/accounts";
  auto add = [&](const std::string& name) {
    return board::update_accounts(path, [&](Accounts& a) {
      return a.add(Account{name, hash_of(name + " password"), {}, std::nullopt});
    });
  };
  ASSERT_FALSE(add("alice"));
  auto opened = board::AccountBook::open(path);
  ASSERT_TRUE(std::holds_alternative<board::AccountBook>(opened));
  auto& book = std::get<board::AccountBook>(opened);
  EXPECT_FALSE(logs_on(book, "bob", "bob password"));

  ASSERT_FALSE(add("bob"));
  EXPECT_FALSE(book.refresh());
  EXPECT_TRUE(logs_on(book, "bob", "bob password"));

  std::ofstream(path, std::ios::app) << "carol has no hash\n";
  const auto error = book.refresh();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, path + ":4: expected NAME:HASH:KEYS:TERMINAL");
  EXPECT_FALSE(book.refresh());  // reported once
  EXPECT_TRUE(logs_on(book, "alice", "alice password"));
  EXPECT_TRUE(logs_on(book, "bob", "bob password"));
}

}  // namespace
