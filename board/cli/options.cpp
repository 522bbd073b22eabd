// The options the subcommands share, and the start of a board on them.
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "board/accounts/accounts.h"
#include "board/cli/commands.h"
#include "board/core/services.h"

namespace board {

std::optional<std::string> take_flag(Args& args, const std::string& flag, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) {
      error = flag + " needs a value";
      return std::nullopt;
    }
    std::string value = args[i + 1];
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> take_common_options(Args& args, CommonOptions& options) {
  std::string error;
  if (auto dir = take_flag(args, "--config", error)) options.config_dir = *dir;
  if (auto path = take_flag(args, "--module", error)) options.module_path = *path;
  if (!error.empty()) return error;
  return std::nullopt;
}

namespace {

// The --set overrides taken, for the board that start_board starts.
Board::Overrides set_options;

std::string beside_executable(const std::string& file) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + file;
}

}  // namespace

std::unique_ptr<Board> start_board(const CommonOptions& options) {
  const std::string module =
      options.module_path.empty() ? beside_executable("qovran.so") : options.module_path;
  Result<std::unique_ptr<Board>> started = Board::start(module, options.config_dir, set_options);
  if (!started) {
    std::fprintf(stderr, "board: %s\n", started.error().message().c_str());
    return nullptr;
  }
  return std::move(started).value();
}

std::optional<std::string> local_caller(const CommonOptions& options,
                                        const std::optional<std::string>& accounts_file,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& key_list,
                                        std::string& name, std::vector<std::string>& keys) {
  if (user.has_value() == key_list.has_value()) {
    return std::string("give either --user NAME or --keys K1,K2,...");
  }
  if (key_list) {
    if (auto error = parse_keys(*key_list, keys)) return "--keys: " + *error;
    name = "Sysop";
    return std::nullopt;
  }
  const std::string path = accounts_file.value_or(default_accounts_path(options.config_dir));
  auto loaded = load_accounts(path);
  if (auto* error = std::get_if<std::string>(&loaded)) return *error;
  const Account* account = std::get<Accounts>(loaded).find(*user);
  if (account == nullptr) return "no account '" + *user + "' in " + path;
  name = account->name;
  keys = account->keys;
  return std::nullopt;
}

std::optional<std::string> take_set_options(Args& args) {
  for (size_t i = 0; i < args.size();) {
    if (args[i] != "--set") {
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) return std::string("--set needs N=VALUE");
    const std::string setting = args[i + 1];
    const size_t eq = setting.find('=');
    int n = -1;
    try {
      size_t used = 0;
      n = std::stoi(setting.substr(0, eq), &used);
      if (used != eq) n = -1;
    } catch (const std::exception&) {
      n = -1;
    }
    if (eq == std::string::npos || n < 0 || n > 32767) {
      return "--set: expected N=VALUE with an option number N, found '" + setting + "'";
    }
    set_options["QOVRAN.MCV"][static_cast<int16_t>(n)] = setting.substr(eq + 1);
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
  }
  return std::nullopt;
}

}  // namespace board
