// board check: everything serve would read at start, read the same way, with
// every problem reported instead of the first.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include "board/accounts/store.h"
#include "board/cli/commands.h"
#include "board/cli/settings_file.h"
#include "board/core/board_texts.h"
#include "board/core/contract.h"
#include "board/core/file.h"
#include "board/core/message_file.h"

namespace board {

namespace {

namespace fs = std::filesystem;

constexpr const char* host_key_file = "ssh_host_ed25519_key";

using Problems = std::vector<std::string>;

// A file the board reads: an error unless it is a regular file it can read.
// text receives what it holds; info its status.
Status readable(const std::string& path, const std::string& what, std::string* text = nullptr,
                struct stat* info = nullptr) {
  auto read = read_regular_file(path, what, max_source_file, info);
  if (!read) return read.error();
  if (text != nullptr) *text = std::move(*read);
  explicit_bzero(read->data(), read->size());
  return {};
}

constexpr size_t max_problems_a_file = 100;

void check_message_sources(const std::string& dir, Problems& problems, Problems& warnings) {
  std::error_code error;
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".MSG") == 0) sources.push_back(name);
  }
  if (error) problems.push_back(dir + ": " + error.message());
  std::sort(sources.begin(), sources.end());
  for (const std::string& name : sources) {
    const std::string path = std::string(dir).append("/").append(name);
    std::string text;
    if (Status read = readable(path, "the message file source", &text); !read) {
      problems.push_back(read.error().message());
      continue;
    }
    const CompileReport compiled = compile_message_source_fully(text, path, max_problems_a_file);
    for (const Error& e : compiled.errors) problems.push_back(e.message());
    if (compiled.errors.size() >= max_problems_a_file) {
      problems.push_back(path + ": the check stopped after " + std::to_string(max_problems_a_file) +
                         " problems");
      continue;
    }
    // What is needed of the file: the board's own texts, or what the module
    // needs of the file it opens by that name. A number whose line was
    // refused is reported already, not as missing too.
    Status met;
    const std::string opened = name.substr(0, name.size() - 4) + ".MCV";
    CompiledMessages defined = compiled.compiled;
    if (name == board_texts_file) {
      for (const int16_t n : compiled.refused) defined.messages.try_emplace(n);
      std::string missing;
      for (const int16_t n : missing_board_texts(defined)) {
        if (!missing.empty()) missing += ", ";
        missing += std::to_string(n);
      }
      if (!missing.empty()) {
        std::string warning = path + ": no message ";
        warning += missing;
        warning += "; the board says the shipped text (the example's ";
        warning += board_texts_file;
        warning += " has it)";
        warnings.push_back(warning);
      }
    } else if (const MessageFileContract* contract = contract_for(opened)) {
      for (const int16_t n : compiled.refused) {
        for (const NeededMessage& needed : contract->messages) {
          if (n == needed.number) defined.messages.try_emplace(n);
        }
        for (const NeededOptions& needed : contract->options) {
          if (n >= needed.first && n <= needed.last) {
            defined.options.try_emplace(n, Option{needed.kind, max_text_option, {}, 0});
          }
        }
      }
      met = check_contract(*contract, defined, path);
    }
    if (!met) problems.push_back(met.error().message());
  }
}

void check_settings_file(const std::string& dir, Problems& problems) {
  const std::string path = settings_path(dir);
  if (!fs::exists(path)) return;
  std::string text;
  if (Status read = readable(path, "the settings", &text); !read) {
    problems.push_back(read.error().message());
    return;
  }
  const std::vector<Error> lines = check_settings(path, text, max_problems_a_file);
  for (const Error& e : lines) problems.push_back(e.message());
  if (lines.empty()) {
    if (Status together = check_settings_together(path); !together) {
      problems.push_back(together.error().message());
    }
  }
}

// The TLS certificate and key board.toml names, read as serve reads them.
void check_tls_files(const std::string& dir, Problems& problems) {
  const std::string settings = settings_path(dir);
  if (auto cert = setting(settings, "web-tls-cert")) {
    if (Status read = readable(*cert, "the TLS certificate"); !read) {
      problems.push_back(read.error().message());
    }
  }
  if (auto key = setting(settings, "web-tls-key")) {
    struct stat s {};
    Status read = readable(*key, "the TLS key", nullptr, &s);
    if (read) read = check_private_file(*key, s);
    if (!read) problems.push_back(read.error().message());
  }
}

// The user serve runs as: this one, or the one --as names.
struct RunsAs {
  std::string name;
  uid_t uid = 0;
  std::vector<gid_t> groups;
  bool self = true;
};

Result<RunsAs> runs_as(const std::optional<std::string>& as) {
  RunsAs who;
  const passwd* entry = as ? ::getpwnam(as->c_str()) : ::getpwuid(::geteuid());
  if (entry == nullptr) {
    if (as) return Error{"--as " + *as + ": no such user"};
    who.name = "uid " + std::to_string(::geteuid());
    who.uid = ::geteuid();
    return who;
  }
  who.name = entry->pw_name;
  who.uid = entry->pw_uid;
  who.self = !as || entry->pw_uid == ::geteuid();
  int count = 64;
  who.groups.resize(static_cast<size_t>(count));
  if (::getgrouplist(entry->pw_name, entry->pw_gid, who.groups.data(), &count) < 0) {
    who.groups.resize(static_cast<size_t>(count));
    ::getgrouplist(entry->pw_name, entry->pw_gid, who.groups.data(), &count);
  }
  who.groups.resize(static_cast<size_t>(std::max(count, 0)));
  return who;
}

// Whether who may do want (R_OK, W_OK, X_OK, or'd) to path: asked of the
// system for this user, read from the file's owner, group and mode for
// another.
bool may(const RunsAs& who, const std::string& path, int want) {
  if (who.self) return ::access(path.c_str(), want) == 0;
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return false;
  if (who.uid == 0) return true;
  unsigned bits = s.st_mode & 07;
  if (s.st_uid == who.uid) {
    bits = (s.st_mode >> 6) & 07;
  } else if (std::find(who.groups.begin(), who.groups.end(), s.st_gid) != who.groups.end()) {
    bits = (s.st_mode >> 3) & 07;
  }
  return (bits & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
}

// What serve writes: the folder (the accounts' journal, the status socket,
// the host key made at the first start) and the accounts database.
void check_writable(const std::string& dir, const std::string& accounts, const RunsAs& who,
                    Problems& problems) {
  if (!may(who, dir, W_OK | X_OK)) {
    problems.push_back(dir + ": the user " + who.name +
                       " cannot write in this folder, where the board keeps its accounts, its "
                       "status socket and its SSH host key (chown " +
                       who.name + " " + dir + ")");
  }
  const std::string database = accounts_database_path(accounts);
  if (fs::exists(database) && !may(who, database, R_OK | W_OK)) {
    problems.push_back(database + ": the user " + who.name +
                       " cannot write the accounts database (chown " + who.name + " " + database +
                       ")");
  }
  // Where serve makes its status socket, when board.toml puts it elsewhere.
  if (auto socket = setting(settings_path(dir), "status-socket")) {
    const std::string place = fs::path(*socket).parent_path().string();
    if (!place.empty() && !may(who, place, W_OK | X_OK)) {
      problems.push_back(place + ": the user " + who.name + " cannot make the status socket " +
                         *socket + " in this folder");
    }
  }
  const std::string database_dir = fs::path(database).parent_path().string();
  if (!database_dir.empty() && database_dir != dir && fs::exists(database_dir) &&
      !may(who, database_dir, W_OK | X_OK)) {
    problems.push_back(database_dir + ": the user " + who.name +
                       " cannot write in this folder, where the accounts database keeps its "
                       "journal");
  }
}

// The accounts as serve reads them: the database, or the text file it
// imports while there is none yet.
void check_accounts(const std::string& path, Problems& problems, Problems& warnings) {
  auto loaded = load_accounts(path);
  if (!loaded) {
    const bool none =
        !fs::exists(accounts_database_path(path)) && !fs::exists(accounts_text_path(path));
    const std::string why = loaded.error().message();
    problems.push_back(none ? why + " (board user add NAME makes the database)" : why);
    return;
  }
  if (auto whole = check_accounts_file(path); !whole) problems.push_back(whole.error().message());
  const auto& all = loaded->all();
  const bool hashes =
      std::any_of(all.begin(), all.end(), [](const Account& a) { return a.hash != locked_hash; });
  const std::string database = accounts_database_path(path);
  const std::string file = fs::exists(database) ? database : accounts_text_path(path);
  if (!hashes) {
    warnings.push_back(file +
                       ": no account has a password, so nobody can log on over the network "
                       "(board user add NAME, or board user password NAME)");
  }
  struct stat s {};
  if (hashes && ::stat(file.c_str(), &s) == 0 && (s.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.st_mode & 07777));
    problems.push_back(file + ": holds password hashes but has mode " + mode +
                       "; only its owner may read it (chmod 600)");
  }
}

void check_host_key(const std::string& dir, const RunsAs& who, Problems& problems) {
  const std::string path = dir + "/" + host_key_file;
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return;  // no SSH: nothing to check
  if (!S_ISREG(s.st_mode)) {
    problems.push_back(path + ": not a regular file");
    return;
  }
  if (s.st_uid != who.uid) {
    problems.push_back(path + ": the SSH host key belongs to another user than " + who.name +
                       " (uid " + std::to_string(s.st_uid) + "), and the board refuses it");
  }
  if (Status private_key = check_private_file(path, s); !private_key) {
    problems.push_back(private_key.error().message());
  }
  std::string text;
  if (!who.self) {
    // Another user's key is read by that user only.
  } else if (Status read = readable(path, "the SSH host key", &text); !read) {
    problems.push_back(read.error().message());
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

// Whether the folder's texts publish the SSH host key's fingerprint (a
// file that does not load is reported already).
bool fingerprint_published(const std::string& dir) {
  auto texts = BoardTexts::load(dir);
  return !texts || texts->shows("SSH_FINGERPRINT");
}

}  // namespace

int check_main(const CheckOptions& options) {
  const std::string& dir = options.common.config_dir;
  auto who = runs_as(options.as);
  if (!who) return report("check", who.error().message(), exit_usage);
  Problems problems;
  Problems warnings;
  struct stat s {};
  if (::stat(dir.c_str(), &s) != 0) {
    problems.push_back(dir + ": " + std::strerror(errno) +
                       (errno == ENOENT ? " (board init " + dir + " makes it)" : ""));
  } else if (!S_ISDIR(s.st_mode)) {
    problems.push_back(dir + ": not a folder");
  } else {
    if (Status read = readable(dir + "/QOVRAN.MDF", "the module definition file"); !read) {
      problems.push_back(read.error().message());
    }
    check_message_sources(dir, problems, warnings);
    check_settings_file(dir, problems);
    check_tls_files(dir, problems);
    check_host_key(dir, *who, problems);
    check_writable(dir, accounts_path(options.common, options.accounts), *who, problems);
    const bool ssh =
        fs::exists(dir + "/" + host_key_file) || setting(settings_path(dir), "ssh").has_value();
    if (ssh && !fingerprint_published(dir)) {
      warnings.push_back(dir + "/" + std::string(board_texts_file) +
                         ": SSH is served, but no text shows {SSH_FINGERPRINT}; publish it (in "
                         "the greeting, say) so that callers can tell the board from someone "
                         "in between");
    }
  }
  // Accounts in a folder that is none are no news.
  if (S_ISDIR(s.st_mode) || !options.accounts.empty()) {
    check_accounts(accounts_path(options.common, options.accounts), problems, warnings);
  }
  if (S_ISDIR(s.st_mode)) {
    for (const std::string& p : start_problems(options.common)) {
      if (!already_named(problems, dir, p)) problems.push_back(p);
    }
  }
  for (const std::string& w : warnings) report("check", "warning: " + w, exit_ok);
  for (const std::string& p : problems) report("check", p, exit_failed);
  if (!problems.empty()) {
    return report("check",
                  std::to_string(problems.size()) +
                      (problems.size() == 1 ? " problem in " : " problems in ") + dir,
                  exit_failed);
  }
  std::printf("board: check: %s: no problems; the board starts on it as %s\n", dir.c_str(),
              who->name.c_str());
  return exit_ok;
}

}  // namespace board
