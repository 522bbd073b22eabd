// What the subcommands share: where the installation's files are, the local
// caller, and the start of a board.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "board/accounts/accounts.h"
#include "board/accounts/store.h"
#include "board/cli/commands.h"
#include "board/core/file.h"
#include "board/core/message_file.h"
#include "board/core/services.h"

namespace board {

namespace {

// The folder of the running board executable, with its trailing slash.
std::string executable_dir() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // With an empty folder the callers' paths become relative to the working directory, such as
  // "qovran.so".
  if (n <= 0) return "";
  const std::string path(self, static_cast<size_t>(n));
  // The slash is kept so that callers can append a name directly: "/opt/bin/board" gives
  // "/opt/bin/".
  return path.substr(0, path.rfind('/') + 1);
}

// Any failure of stat counts as absent, and so does a symbolic link whose target is gone, because
// stat follows links.
bool exists(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0;
}

}  // namespace

std::string default_module_path() {
  const std::string dir = executable_dir();
  const std::string installed = dir + QOVRAN_MODULE_FROM_BIN;
  // The fallback beside the executable is returned unchecked, so a module missing from both places
  // shows up only when the board starts.
  return exists(installed) ? installed : dir + "qovran.so";
}

std::string example_dir() {
  const std::string dir = executable_dir();
  // The installed place is tried before the one beside the executable. A folder counts only if it
  // holds QOVRAN.MDF; if neither does, the empty result is what init_main reports.
  for (const std::string& candidate : {dir + QOVRAN_EXAMPLE_FROM_BIN, dir + "example"}) {
    if (exists(candidate + "/QOVRAN.MDF")) return candidate;
  }
  return "";
}

std::string accounts_path(const CommonOptions& common, const std::string& accounts) {
  return accounts.empty() ? default_accounts_path(common.config_dir) : accounts;
}

Result<LocalCaller> local_caller(const CommonOptions& common, const LocalCallerOptions& caller) {
  // Keys given outright settle the caller as "Sysop": no accounts are loaded, so a user or
  // accounts path given as well has no effect.
  if (caller.keys) return LocalCaller{"Sysop", *caller.keys};
  const std::string path = accounts_path(common, caller.accounts);
  auto loaded = load_accounts(path);
  if (!loaded) return loaded.error();
  const Account* account = loaded->find(caller.user.value_or(""));
  if (account == nullptr) return Error{"no account '" + caller.user.value_or("") + "'", path, 0};
  return LocalCaller{account->name, account->keys};
}

Status check_folder(const std::string& dir, bool writes) {
  struct stat s {};
  if (::stat(dir.c_str(), &s) != 0) {
    if (errno == ENOENT) return Error{"no such folder (board init " + dir + " makes one)", dir};
    return Error{std::strerror(errno), dir};
  }
  if (!S_ISDIR(s.st_mode)) return Error{"not a folder", dir};
  // Making a file in a folder takes both write and search permission on it, hence the two bits;
  // callers that only read skip this test.
  if (writes && ::access(dir.c_str(), W_OK | X_OK) != 0) {
    const passwd* me = ::getpwuid(::geteuid());
    return Error{"the user " + (me != nullptr ? me->pw_name : std::to_string(::geteuid())) +
                     " cannot write in this folder, where the board keeps its accounts and its "
                     "status socket",
                 dir};
  }
  return {};
}

// Judges the settings alone. If QOVRAN.MSG cannot be read or does not compile, the result is
// success, so success here does not show that the file is good.
Status check_settings_given(const CommonOptions& common, const std::vector<Setting>& settings) {
  if (settings.empty()) return {};
  const std::string path = common.config_dir + "/QOVRAN.MSG";
  Result<std::string> text = read_regular_file(path, "the message file source", max_source_file);
  if (!text) return {};
  auto compiled = compile_message_source(*text, path);
  if (!compiled) return {};
  std::map<int16_t, std::string> overrides;
  // A number given twice keeps its last value: 5=a and then 5=b leaves b. start_board fills its
  // overrides the same way, so both see the same values.
  for (const Setting& s : settings) overrides[s.n] = s.value;
  return apply_overrides(*compiled, overrides, path);
}

Result<std::unique_ptr<Board>> start_board(const CommonOptions& common,
                                           const std::vector<Setting>& settings) {
  Board::Overrides overrides;
  for (const Setting& s : settings) overrides["QOVRAN.MCV"][s.n] = s.value;
  const std::string module =
      common.module_path.empty() ? default_module_path() : common.module_path;
  return Board::start(module, common.config_dir, overrides);
}

}  // namespace board
