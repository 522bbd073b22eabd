// The rules an account's fields keep (name, keys, password, hash, terminal),
// each an error that says which when broken, and the fields read into an account.
#include "board/accounts/accounts.h"

namespace board {

namespace {

// ASCII ranges only, so the locale has no say, and a byte of an accented letter is neither letter
// nor digit.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Status check_name(std::string_view name) {
  // The empty test comes first because front() on an empty view is undefined. Length is counted in
  // bytes.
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
    // Bytes of 128 and up are refused either way: negative, so below ' ', where char is signed,
    // and above '~' where it is not. ':' and ',' separate fields and keys in the text format, so a
    // key holding one would read back split.
    if (c <= ' ' || c > '~' || c == ':' || c == ',') {
      return Error{"a key holds only printable characters other than ':' and ',': '" +
                   std::string(key) + "'"};
    }
  }
  return {};
}

Status check_password(std::string_view password) {
  // Unlike the errors for names and keys, this one leaves the value out, so that the password does
  // not end up in a message.
  if (password.size() < min_password_length || password.size() > max_password_length) {
    return Error{"a password has " + std::to_string(min_password_length) + " to " +
                 std::to_string(max_password_length) + " characters"};
  }
  for (const char c : password) {
    // The line editor drops control characters: such a password could not be typed.
    const auto b = static_cast<unsigned char>(c);
    // Compared unsigned, so that bytes of 128 and up, as in UTF-8 letters, pass; as a signed char
    // they would be negative and count as control characters.
    if (b < ' ' || b == 127) return Error{"a password holds no control characters"};
  }
  return {};
}

Result<std::vector<std::string>> parse_keys(std::string_view list) {
  std::vector<std::string> keys;
  if (list.empty()) return keys;
  // For "A,B" the first pass takes "A" and leaves "B"; the second finds no comma, takes the rest
  // and returns both. "A," leaves an empty list for the second pass, which check_key refuses, as
  // it does the middle of "A,,B".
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

Status check_hash(std::string_view hash) {
  if (hash == locked_hash) return {};
  // On a text shorter than three characters substr gives what there is, so "$y" is refused without
  // reading past its end.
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
  // "ask" leaves the terminal unset, which terminal_field turns back into "ask".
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

}  // namespace board
