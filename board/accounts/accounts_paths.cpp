// The files an accounts path names: the database, and the text file imported
// into it once.
#include "board/accounts/accounts.h"

namespace board {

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
