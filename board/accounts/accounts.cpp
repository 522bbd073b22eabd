#include "board/accounts/accounts.h"

#include <crypt.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "board/core/ascii.h"
#include "board/core/file.h"

namespace board {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// libcrypt's work area holds what it derived from the password: cleared
// before it is freed.
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { explicit_bzero(&data, sizeof data); }
};

// The hash of password under setting (a salt, or a whole hash to check
// against); empty if libcrypt refuses.
std::string run_crypt(std::string_view password, const char* setting) {
  const Secret phrase(password);
  auto area = std::make_unique<CryptArea>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, &area->data, sizeof area->data);
  return hashed == nullptr ? std::string() : std::string(hashed);
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

Status check_name(std::string_view name) {
  if (name.empty() || name.size() > max_name_length || !is_letter(name.front())) {
    return Error{"a name has 1 to " + std::to_string(max_name_length) +
                 " characters and begins with a letter: '" + std::string(name) + "'"};
  }
  for (const char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-') {
      return Error{"a name holds only letters, digits, '.', '_' and '-': '" + std::string(name) +
                   "'"};
    }
  }
  return {};
}

Status check_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_length) {
    return Error{"a key has 1 to " + std::to_string(max_key_length) + " characters: '" +
                 std::string(key) + "'"};
  }
  for (const char c : key) {
    if (c <= ' ' || c > '~' || c == ':' || c == ',') {
      return Error{"a key holds only printable characters other than ':' and ',': '" +
                   std::string(key) + "'"};
    }
  }
  return {};
}

Status check_password(std::string_view password) {
  if (password.size() < min_password_length || password.size() > max_password_length) {
    return Error{"a password has " + std::to_string(min_password_length) + " to " +
                 std::to_string(max_password_length) + " characters"};
  }
  for (const char c : password) {
    // The line editor drops control characters: such a password could not be typed.
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 127) return Error{"a password holds no control characters"};
  }
  return {};
}

Result<std::vector<std::string>> parse_keys(std::string_view list) {
  std::vector<std::string> keys;
  if (list.empty()) return keys;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view key = list.substr(0, comma);
    if (Status good = check_key(key); !good) return good.error();
    keys.emplace_back(key);
    if (comma == std::string_view::npos) return keys;
    list.remove_prefix(comma + 1);
  }
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string list;
  for (const std::string& key : keys) {
    if (!list.empty()) list += ',';
    list += key;
  }
  return list;
}

Result<std::string> hash_password(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Error{std::string("cannot make a salt: ") + std::strerror(errno)};
  }
  std::string hash = run_crypt(password, salt);
  if (hash.empty()) return Error{std::string("cannot hash the password: ") + std::strerror(errno)};
  return hash;
}

bool password_matches(std::string_view password, const std::string& hash) {
  return constant_time_equal(run_crypt(password, hash.c_str()), hash);
}

Result<Accounts> Accounts::parse(std::string_view text, const std::string& file) {
  Accounts accounts;
  int line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;

    std::string_view fields[4];
    size_t count = 0;
    for (std::string_view rest = line;; ++count) {
      const size_t colon = rest.find(':');
      if (count < 4) fields[count] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (count != 3) return Error{"expected NAME:HASH:KEYS:TERMINAL", file, line_no};
    Result<Account> account = account_from_fields(fields[0], fields[1], fields[2], fields[3]);
    if (!account) return Error{account.error().what, file, line_no};
    if (Status added = accounts.add(std::move(*account)); !added) {
      return Error{added.error().what, file, line_no};
    }
  }
  return accounts;
}

std::string Accounts::format() const {
  std::string text = "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n";
  for (const Account& a : accounts_) {
    text += a.name + ":" + a.hash + ":" + join_keys(a.keys) + ":" + terminal_field(a) + "\n";
  }
  return text;
}

const Account* Accounts::find(std::string_view name) const {
  const auto it = index_.find(lower_ascii(name));
  return it == index_.end() ? nullptr : &accounts_[it->second];
}

Account* Accounts::find(std::string_view name) {
  return const_cast<Account*>(static_cast<const Accounts*>(this)->find(name));
}

Status Accounts::add(Account account) {
  if (Status good = check_name(account.name); !good) return good;
  if (!index_.emplace(lower_ascii(account.name), accounts_.size()).second) {
    return Error{"an account named '" + account.name + "' exists"};
  }
  accounts_.push_back(std::move(account));
  return {};
}

bool Accounts::remove(std::string_view name) {
  const auto it = index_.find(lower_ascii(name));
  if (it == index_.end()) return false;
  accounts_.erase(accounts_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (size_t i = 0; i < accounts_.size(); ++i) index_.emplace(lower_ascii(accounts_[i].name), i);
  return true;
}

Status check_hash(std::string_view hash) {
  if (hash == locked_hash) return {};
  if (hash.substr(0, 3) != "$y$") {
    return Error{"not a yescrypt hash (\"$y$...\") nor \"!\" for none"};
  }
  for (const char c : hash) {
    if (c <= ' ' || c > '~') return Error{"a hash holds only printable characters"};
  }
  return {};
}

Result<Account> account_from_fields(std::string_view name, std::string_view hash,
                                    std::string_view keys, std::string_view terminal) {
  if (Status good = check_name(name); !good) return good.error();
  if (Status good = check_hash(hash); !good) return good.error();
  Account account;
  account.name = name;
  account.hash = hash;
  Result<std::vector<std::string>> parsed = parse_keys(keys);
  if (!parsed) return parsed.error();
  account.keys = std::move(*parsed);
  if (terminal != "ask") {
    account.terminal = terminal_from_name(terminal);
    if (!account.terminal) {
      return Error{"unknown terminal '" + std::string(terminal) +
                   "' (ask, cp437, utf8, cp437-noansi, utf8-noansi)"};
    }
  }
  return account;
}

std::string terminal_field(const Account& a) {
  return a.terminal ? terminal_name(*a.terminal) : std::string("ask");
}

Result<std::optional<std::string>> read_accounts_text(const std::string& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0 && errno == ENOENT) return std::optional<std::string>();
  Result<std::string> text = read_regular_file(path, "the accounts file", max_accounts_file);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

std::string default_accounts_path(const std::string& config_dir) {
  return config_dir + "/accounts.db";
}

std::string accounts_database_path(const std::string& path) {
  return path.ends_with(".db") ? path : path + ".db";
}

std::string accounts_text_path(const std::string& path) {
  return path.ends_with(".db") ? path.substr(0, path.size() - 3) : path;
}

}  // namespace board
