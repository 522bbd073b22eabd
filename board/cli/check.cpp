// board check: everything serve would read at start, read the same way, with
// every problem reported instead of the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "board/accounts/accounts.h"
#include "board/cli/commands.h"
#include "board/core/contract.h"
#include "board/core/file.h"
#include "board/core/message_file.h"

namespace board {

namespace {

namespace fs = std::filesystem;

constexpr const char* host_key_file = "ssh_host_ed25519_key";

using Problems = std::vector<std::string>;

// A file the board reads: a regular file it can read, or the reason.
std::optional<std::string> unreadable(const std::string& path, const std::string& what,
                                      std::string* text = nullptr) {
  auto read = read_regular_file(path, what, max_source_file);
  if (!read) return read.error().message();
  if (text != nullptr) *text = std::move(*read);
  explicit_bzero(read->data(), read->size());
  return std::nullopt;
}

void check_message_sources(const std::string& dir, Problems& problems) {
  std::error_code error;
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".MSG") == 0) sources.push_back(name);
  }
  if (error) problems.push_back(dir + ": " + error.message());
  std::sort(sources.begin(), sources.end());
  for (const std::string& name : sources) {
    const std::string path = dir + "/" + name;
    std::string text;
    if (auto why = unreadable(path, "the message file source", &text)) {
      problems.push_back(*why);
      continue;
    }
    auto compiled = compile_message_source(text, path);
    if (!compiled) {
      problems.push_back(compiled.error().message());
      continue;
    }
    // What the module needs of the file it opens by that name.
    const std::string opened = name.substr(0, name.size() - 4) + ".MCV";
    if (const MessageFileContract* contract = contract_for(opened)) {
      if (auto met = check_contract(*contract, *compiled, path); !met) {
        problems.push_back(met.error().message());
      }
    }
  }
}

// The accounts as serve reads them: the database, or the text file it
// imports while there is none yet.
void check_accounts(const std::string& path, Problems& problems) {
  auto loaded = load_accounts(path);
  if (auto* why = std::get_if<std::string>(&loaded)) {
    const bool none =
        !fs::exists(accounts_database_path(path)) && !fs::exists(accounts_text_path(path));
    problems.push_back(none ? *why + " (board user add NAME makes the database)" : *why);
    return;
  }
  const auto& all = std::get<Accounts>(loaded).all();
  const bool hashes =
      std::any_of(all.begin(), all.end(), [](const Account& a) { return a.hash != locked_hash; });
  const std::string database = accounts_database_path(path);
  const std::string file = fs::exists(database) ? database : accounts_text_path(path);
  struct stat s {};
  if (hashes && ::stat(file.c_str(), &s) == 0 && (s.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.st_mode & 07777));
    problems.push_back(file + ": holds password hashes but has mode " + mode +
                       "; only its owner may read it (chmod 600)");
  }
}

void check_host_key(const std::string& dir, Problems& problems) {
  const std::string path = dir + "/" + host_key_file;
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return;  // no SSH: nothing to check
  if (!S_ISREG(s.st_mode)) {
    problems.push_back(path + ": not a regular file");
    return;
  }
  if (s.st_uid != ::geteuid()) {
    problems.push_back(path + ": the SSH host key belongs to another user (uid " +
                       std::to_string(s.st_uid) + ")");
  }
  if ((s.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.st_mode & 07777));
    problems.push_back(path + ": the SSH host key has mode " + mode +
                       "; only its owner may read it (chmod 600)");
  }
  std::string text;
  if (auto why = unreadable(path, "the SSH host key", &text)) {
    problems.push_back(*why);
  } else if (text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0) != 0) {
    problems.push_back(path + ":1: not an OpenSSH private key (ssh-keygen -t ed25519 -N '' -f " +
                       path + " makes one)");
  }
  explicit_bzero(text.data(), text.size());
}

// Loads and starts the module on the folder as serve would, in a child
// process: a fatal error in the module's start-up ends the child, not the
// check. Each line the child reports is one problem.
std::vector<std::string> start_problems(const CommonOptions& common) {
  int out[2];
  if (pipe(out) != 0) return {std::string("cannot start a check: ") + std::strerror(errno)};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {std::string("cannot start a check: ") + std::strerror(errno)};
  if (pid == 0) {
    ::close(out[0]);
    dup2(out[1], STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    auto started = start_board(common);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      std::fflush(stderr);
      _exit(exit_failed);
    }
    (*started)->finish();
    std::fflush(nullptr);
    _exit(exit_ok);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) said.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> problems;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return problems;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string prefix : {"board: fatal: ", "board: "}) {
      if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    }
    if (!line.empty()) problems.push_back(line);
  }
  if (problems.empty()) problems.push_back("the module's start-up failed without a reason");
  return problems;
}

// Whether a problem the module's start-up reports was found already: it
// holds one of the problems the folder's own checks named, with or without
// the folder before the file's name ("QOVRAN.MSG:3: ..." for
// "DIR/QOVRAN.MSG:3: ...").
bool already_named(const Problems& problems, const std::string& dir, const std::string& problem) {
  return std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
    const std::string in_dir = dir + "/";
    const std::string bare = p.rfind(in_dir, 0) == 0 ? p.substr(in_dir.size()) : p;
    return problem.find(p) != std::string::npos || problem.find(bare) != std::string::npos;
  });
}

}  // namespace

int check_main(const CheckOptions& options) {
  const std::string& dir = options.common.config_dir;
  Problems problems;
  struct stat s {};
  if (::stat(dir.c_str(), &s) != 0) {
    problems.push_back(dir + ": " + std::strerror(errno));
  } else if (!S_ISDIR(s.st_mode)) {
    problems.push_back(dir + ": not a folder");
  } else {
    if (auto why = unreadable(dir + "/QOVRAN.MDF", "the module definition file"))
      problems.push_back(*why);
    check_message_sources(dir, problems);
    check_host_key(dir, problems);
  }
  // Accounts in a folder that is none are no news.
  if (S_ISDIR(s.st_mode) || !options.accounts.empty()) {
    check_accounts(accounts_path(options.common, options.accounts), problems);
  }
  if (S_ISDIR(s.st_mode)) {
    for (const std::string& p : start_problems(options.common)) {
      if (!already_named(problems, dir, p)) problems.push_back(p);
    }
  }
  for (const std::string& p : problems) report("check", p, exit_failed);
  if (!problems.empty()) {
    return report("check",
                  std::to_string(problems.size()) +
                      (problems.size() == 1 ? " problem in " : " problems in ") + dir,
                  exit_failed);
  }
  std::printf("board: check: %s: no problems; the module starts on it\n", dir.c_str());
  return exit_ok;
}

}  // namespace board
