// board init: a new configuration folder from the example, with an account
// for the operator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "board/accounts/accounts.h"
#include "board/accounts/store.h"
#include "board/cli/commands.h"
#include "board/core/file.h"

namespace board {

namespace {

namespace fs = std::filesystem;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes text to a new file of that mode; false and the reason if the file is
// there already (it is never replaced) or cannot be made.
Status create_new(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error{errno == EEXIST ? "there already" : std::strerror(errno), path, 0};
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = system_error("cannot write");
      ::close(fd);
      return Error{why, path, 0};
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error{system_error("cannot write"), path, 0};
  return {};
}

// The operator's account: the name given or asked for, and its hash.
Result<Account> operator_account(const InitOptions& options) {
  Account account;
  if (options.sysop) {
    account.name = *options.sysop;
  } else {
    if (isatty(STDIN_FILENO) == 0) {
      return Error{
          "give --sysop NAME, with the password on standard input, when standard "
          "input is no terminal",
          "", 0};
    }
    std::fprintf(stderr, "The operator's account name: ");
    if (!std::getline(std::cin, account.name)) return Error{"no name given", "", 0};
    if (Status good = check_name(account.name); !good) return good.error();
  }
  auto password = read_new_password(account.name);
  if (!password) return password.error();
  Result<std::string> hash = hash_password(password->view());
  password->wipe();
  if (!hash) return hash.error();
  account.hash = std::move(*hash);
  return account;
}

// The operator's account in the new folder's database, which imports the
// example's accounts (its locked sysop, whom the console logs on as) when it
// is made. The operator holds the keys of that sysop.
Status add_operator(const std::string& database, Account sysop) {
  auto opened = AccountStore::open(database);
  if (!opened) return opened.error();
  AccountStore& store = **opened;
  auto model = store.find("sysop");
  if (!model) return model.error();
  if (*model) sysop.keys = (*model)->keys;
  auto same = store.find(sysop.name);
  if (!same) return same.error();
  if (!*same) return store.add(sysop);
  return store.change(sysop.name, [&sysop](Account& a) {
    a.hash = sysop.hash;
    a.keys = sysop.keys;
  });
}

}  // namespace

int init_main(const InitOptions& options) {
  const std::string example = example_dir();
  if (example.empty()) {
    return report("init", "no example configuration beside the board or where it is installed",
                  exit_failed);
  }
  const std::string dir = options.dir;
  const std::string database = default_accounts_path(dir);
  std::optional<Account> sysop;
  if (!fs::exists(database)) {
    auto made = operator_account(options);
    if (!made) return report("init", made.error().message(), exit_usage);
    sysop = std::move(*made);
  }
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return report("init", dir + ": " + error.message(), exit_failed);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(example, error)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  if (error) return report("init", example + ": " + error.message(), exit_failed);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string target = std::string(dir).append("/").append(name);
    auto text = read_regular_file(std::string(example).append("/").append(name),
                                  "the example's file", max_source_file);
    if (!text) return report("init", text.error().message(), exit_failed);
    // The accounts text may come to hold hashes: its owner's only.
    const mode_t mode = target == accounts_text_path(database) ? 0600 : 0644;
    if (auto made = create_new(target, *text, mode); !made) {
      if (made.error().what != "there already") {
        return report("init", made.error().message(), exit_failed);
      }
      std::fprintf(stderr, "board: init: kept %s (there already)\n", target.c_str());
    } else {
      std::fprintf(stderr, "board: init: wrote %s\n", target.c_str());
    }
  }
  if (!sysop) {
    std::fprintf(stderr, "board: init: kept %s (there already)\n", database.c_str());
  } else {
    if (auto added = add_operator(database, *sysop); !added) {
      return report("init", added.error().message(), exit_failed);
    }
    std::fprintf(stderr, "board: init: wrote %s (mode 0600) with the account %s\n",
                 database.c_str(), sysop->name.c_str());
  }
  std::printf("Start serving with:\n  %s serve --config %s\n", options.program.c_str(),
              dir.c_str());
  std::printf(
      "Where it listens and its limits are set in %s/board.toml, what it says to callers "
      "in %s/BOARD.MSG.\n",
      dir.c_str(), dir.c_str());
  return exit_ok;
}

}  // namespace board
