#include "board/accounts/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace board {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// libcrypt's work area holds what it derived from the password: cleared
// before it is freed.
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { explicit_bzero(&data, sizeof data); }
};

// The hash of password under setting (a salt, or a whole hash to check
// against); empty if libcrypt refuses.
std::string run_crypt(std::string_view password, const char* setting) {
  std::string phrase(password);
  auto area = std::make_unique<CryptArea>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, &area->data, sizeof area->data);
  explicit_bzero(phrase.data(), phrase.size());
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

std::string at(const std::string& file, int line) {
  return file + ":" + std::to_string(line) + ": ";
}

std::optional<std::string> check_hash(std::string_view hash) {
  if (hash == locked_hash) return std::nullopt;
  if (hash.substr(0, 3) != "$y$") return "not a yescrypt hash (\"$y$...\") nor \"!\" for none";
  for (const char c : hash) {
    if (c <= ' ' || c > '~') return "a hash holds only printable characters";
  }
  return std::nullopt;
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::optional<std::string> read_all(int fd, const std::string& path, std::string& text) {
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot read", path);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Writes text to a new file beside path and puts it in path's place, so that
// a reader sees either the old accounts or the new, never a part.
std::optional<std::string> replace_file(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return system_error("cannot create", temp);
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  const std::string error = ok ? std::string() : system_error("cannot write", temp);
  close(fd);
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return std::nullopt;
  const std::string failure = ok ? system_error("cannot replace", path) : error;
  unlink(temp.c_str());
  return failure;
}

}  // namespace

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty() || name.size() > max_name_length || !is_letter(name.front())) {
    return "a name has 1 to " + std::to_string(max_name_length) +
           " characters and begins with a letter: '" + std::string(name) + "'";
  }
  for (const char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-') {
      return "a name holds only letters, digits, '.', '_' and '-': '" + std::string(name) + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_length) {
    return "a key has 1 to " + std::to_string(max_key_length) + " characters: '" +
           std::string(key) + "'";
  }
  for (const char c : key) {
    if (c <= ' ' || c > '~' || c == ':' || c == ',') {
      return "a key holds only printable characters other than ':' and ',': '" + std::string(key) +
             "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_password(std::string_view password) {
  if (password.size() < min_password_length || password.size() > max_password_length) {
    return "a password has " + std::to_string(min_password_length) + " to " +
           std::to_string(max_password_length) + " characters";
  }
  for (const char c : password) {
    // The line editor drops control characters: such a password could not be typed.
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 127) return "a password holds no control characters";
  }
  return std::nullopt;
}

std::optional<std::string> parse_keys(std::string_view list, std::vector<std::string>& keys) {
  keys.clear();
  if (list.empty()) return std::nullopt;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view key = list.substr(0, comma);
    if (auto error = check_key(key)) return error;
    keys.emplace_back(key);
    if (comma == std::string_view::npos) return std::nullopt;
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

std::optional<std::string> hash_password(std::string_view password, std::string& hash) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::string("cannot make a salt: ") + std::strerror(errno);
  }
  hash = run_crypt(password, salt);
  if (hash.empty()) return std::string("cannot hash the password: ") + std::strerror(errno);
  return std::nullopt;
}

bool password_matches(std::string_view password, const std::string& hash) {
  return constant_time_equal(run_crypt(password, hash.c_str()), hash);
}

std::variant<Accounts, std::string> Accounts::parse(std::string_view text,
                                                    const std::string& file) {
  Accounts accounts;
  int line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;

    std::string_view fields[4];
    size_t count = 0;
    for (std::string_view rest = line;; ++count) {
      const size_t colon = rest.find(':');
      if (count < 4) fields[count] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (count != 3) return at(file, line_no) + "expected NAME:HASH:KEYS:TERMINAL";
    Account account;
    account.name = fields[0];
    account.hash = fields[1];
    if (auto error = check_name(fields[0])) return at(file, line_no) + *error;
    if (auto error = check_hash(fields[1])) return at(file, line_no) + *error;
    if (auto error = parse_keys(fields[2], account.keys)) return at(file, line_no) + *error;
    if (fields[3] != "ask") {
      account.terminal = terminal_from_name(fields[3]);
      if (!account.terminal) {
        return at(file, line_no) + "unknown terminal '" + std::string(fields[3]) +
               "' (ask, cp437, utf8, cp437-noansi, utf8-noansi)";
      }
    }
    if (auto error = accounts.add(std::move(account))) return at(file, line_no) + *error;
  }
  return accounts;
}

std::string Accounts::format() const {
  std::string text = "# The board's accounts, written by \"board user\": NAME:HASH:KEYS:TERMINAL\n";
  for (const Account& a : accounts_) {
    text += a.name + ":" + a.hash + ":" + join_keys(a.keys) + ":" +
            (a.terminal ? terminal_name(*a.terminal) : std::string("ask")) + "\n";
  }
  return text;
}

const Account* Accounts::find(std::string_view name) const {
  for (const Account& a : accounts_) {
    if (same_name(a.name, name)) return &a;
  }
  return nullptr;
}

Account* Accounts::find(std::string_view name) {
  return const_cast<Account*>(static_cast<const Accounts*>(this)->find(name));
}

std::optional<std::string> Accounts::add(Account account) {
  if (auto error = check_name(account.name)) return error;
  if (find(account.name) != nullptr) return "an account named '" + account.name + "' exists";
  accounts_.push_back(std::move(account));
  return std::nullopt;
}

bool Accounts::remove(std::string_view name) {
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (same_name(it->name, name)) {
      accounts_.erase(it);
      return true;
    }
  }
  return false;
}

std::string default_accounts_path(const std::string& config_dir) {
  return config_dir + "/accounts";
}

std::variant<Accounts, std::string> load_accounts(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("cannot open accounts file", path);
  std::string text;
  auto error = read_all(fd, path, text);
  close(fd);
  if (error) return *error;
  return Accounts::parse(text, path);
}

std::optional<std::string> update_accounts(
    const std::string& path, const std::function<std::optional<std::string>(Accounts&)>& change) {
  // The lock is on the file itself; a writer that waited for it while the
  // file was replaced locks the new one instead.
  int fd = -1;
  while (true) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return system_error("cannot open accounts file", path);
    if (flock(fd, LOCK_EX) != 0) {
      const std::string error = system_error("cannot lock", path);
      close(fd);
      return error;
    }
    struct stat locked {};
    struct stat current {};
    if (fstat(fd, &locked) == 0 && stat(path.c_str(), &current) == 0 &&
        locked.st_ino == current.st_ino && locked.st_dev == current.st_dev) {
      break;
    }
    close(fd);
  }
  std::string text;
  std::optional<std::string> error = read_all(fd, path, text);
  if (!error) {
    auto parsed = Accounts::parse(text, path);
    if (auto* why = std::get_if<std::string>(&parsed)) {
      error = *why;
    } else {
      Accounts& accounts = std::get<Accounts>(parsed);
      error = change(accounts);
      if (!error) error = replace_file(path, accounts.format());
    }
  }
  close(fd);
  return error;
}

bool AccountBook::Stamp::operator==(const Stamp& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

std::optional<AccountBook::Stamp> AccountBook::stamp_of(const std::string& path) {
  struct stat s {};
  if (stat(path.c_str(), &s) != 0) return std::nullopt;
  return Stamp{s.st_dev, s.st_ino, s.st_size, s.st_mtim};
}

std::variant<AccountBook, std::string> AccountBook::open(const std::string& path) {
  AccountBook book;
  book.path_ = path;
  book.stamp_ = stamp_of(path);
  auto loaded = load_accounts(path);
  if (auto* error = std::get_if<std::string>(&loaded)) return *error;
  book.accounts_ = std::move(std::get<Accounts>(loaded));
  if (auto error = hash_password("no account has this password", book.decoy_hash_)) return *error;
  return book;
}

AccountBook::Challenge AccountBook::challenge(std::string_view name) const {
  const Account* found = accounts_.find(name);
  // A locked account costs the same work as a name without one.
  if (found == nullptr || found->hash == locked_hash) return {std::nullopt, decoy_hash_};
  return {*found, found->hash};
}

std::optional<std::string> AccountBook::refresh() {
  // Each change is read once: a broken file is reported once, not at every logon.
  const auto stamp = stamp_of(path_);
  if (stamp == stamp_) return std::nullopt;
  stamp_ = stamp;
  auto loaded = load_accounts(path_);
  if (auto* error = std::get_if<std::string>(&loaded)) return *error;
  accounts_ = std::move(std::get<Accounts>(loaded));
  return std::nullopt;
}

}  // namespace board
