// The accounts' text format (NAME:HASH:KEYS:TERMINAL a line): a file read,
// parsed and written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/accounts/accounts.h"

namespace board {

namespace {

std::string at(const std::string& file, int line) {
  return file + ":" + std::to_string(line) + ": ";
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

}  // namespace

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
    if (count != 3) return at(file, line_no) + "expected NAME:HASH:KEYS:TERMINAL";
    Account account;
    if (auto error = account_from_fields(fields[0], fields[1], fields[2], fields[3], account)) {
      return at(file, line_no) + *error;
    }
    if (auto error = accounts.add(std::move(account))) return at(file, line_no) + *error;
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

Result<std::optional<std::string>> read_accounts_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{system_error("cannot open accounts file", path), {}, 0};
  }
  struct stat s {};
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    close(fd);
    return Error{"not a regular file", path, 0};
  }
  std::string text;
  auto error = read_all(fd, path, text);
  close(fd);
  if (error) return Error{*error, {}, 0};
  return std::optional<std::string>(std::move(text));
}

}  // namespace board
