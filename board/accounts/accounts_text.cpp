// The accounts' text format (NAME:HASH:KEYS:TERMINAL a line): a file read,
// parsed and written.
#include <sys/stat.h>

#include <cerrno>

#include "board/accounts/accounts.h"
#include "board/core/file.h"

namespace board {

Result<Accounts> Accounts::parse(std::string_view text, const std::string& file) {
  Accounts accounts;
  int line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is taken off before anything can skip it, so the loop always advances; a last line
    // without a newline uses up the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    // Leading blanks matter only for spotting empty lines and comments. The line itself is not
    // trimmed, so a blank before a name makes check_name refuse it.
    if (first == std::string_view::npos || line[first] == '#') continue;

    std::string_view fields[4];
    size_t count = 0;
    // count ends as the number of colons: "alice:!::ask" gives 3 and an empty KEYS field. Fields
    // past the fourth are counted but not stored, so a line with too many is refused without
    // writing outside the array.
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

Result<std::optional<std::string>> read_accounts_text(const std::string& path) {
  struct stat s {};
  // Only a missing file counts as none; after any other stat failure the read is still tried, and
  // its error is returned.
  if (::stat(path.c_str(), &s) != 0 && errno == ENOENT) return std::optional<std::string>();
  Result<std::string> text = read_regular_file(path, "the accounts file", max_accounts_file);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace board
