// board user: the accounts callers log on with.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board/accounts/accounts.h"
#include "board/accounts/postgres.h"
#include "board/accounts/secret.h"
#include "board/accounts/store.h"
#include "board/cli/commands.h"
#include "board/core/message_file.h"
#include "board/net/ssh_keys.h"

namespace board {

namespace {

termios saved_terminal;
// Read by the signal handler: set only once saved_terminal holds the state.
std::atomic<bool> terminal_saved{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Ctrl-C at the password prompt gives the terminal its echo back.
extern "C" void restore_terminal_and_exit(int) {
  if (terminal_saved.load()) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  _exit(130);
}

void on_interrupt(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// One line of standard input without its line end; false at end of input.
// What a full secret cannot hold is dropped: it is too long all the same.
bool read_secret_line(Secret& line) {
  line.wipe();
  char c = 0;
  bool cr = false;  // a CR held back: it belongs to the line end if LF follows
  while (true) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') {
      explicit_bzero(&c, sizeof c);
      return n > 0 || cr || !line.empty();
    }
    if (cr) line.push_back('\r');
    cr = c == '\r';
    if (!cr) line.push_back(c);
  }
}

Result<std::string> hashed_new_password(const std::string& name) {
  auto password = read_new_password(name);
  if (!password) return password.error();
  std::string hash;
  auto error = hash_password(password->view(), hash);
  password->wipe();
  if (error) return Error{*error, "", 0};
  return hash;
}

// Opens the store (telling of an import or a migration) and makes one
// change in it.
std::optional<std::string> in_store(const std::string& command, const std::string& accounts_value,
                                    const std::function<Status(AccountStore&)>& change,
                                    AccountStore::Use use = AccountStore::Use::change) {
  auto store = AccountStore::open(accounts_value, use);
  if (!store) return store.error().message();
  if (!(*store)->notice().empty()) report(command, (*store)->notice(), exit_ok);
  if (auto s = change(**store); !s) return s.error().message();
  return std::nullopt;
}

// What a store holds, or the accounts of a text file (a file that is not a
// database: SQLite's own header tells).
Result<StoreContents> contents_of(const std::string& command, const std::string& accounts_value) {
  if (!is_postgres_uri(accounts_value) &&
      !std::filesystem::exists(accounts_database_path(accounts_value))) {
    auto text = read_accounts_text(accounts_value);
    if (!text) return text.error();
    if (!*text) return Error{"no accounts database nor file", accounts_value, 0};
    if ((*text)->starts_with(std::string_view("SQLite format 3\0", 16))) {
      return Error{"an accounts database is named FILE.db (give it with .db)", accounts_value, 0};
    }
    auto parsed = Accounts::parse(**text, accounts_value);
    if (auto* error = std::get_if<std::string>(&parsed)) return Error{*error};
    StoreContents contents;
    contents.accounts = std::move(std::get<Accounts>(parsed));
    return contents;
  }
  auto store = AccountStore::open(accounts_value);
  if (!store) return store.error();
  if (!(*store)->notice().empty()) report(command, (*store)->notice(), exit_ok);
  return (*store)->contents();
}

// Everything from one store into another, in one transaction there.
std::optional<std::string> copy_store(const std::string& command, const std::string& from,
                                      const std::string& to, bool replace) {
  auto contents = contents_of(command, from);
  if (!contents) return contents.error().message();
  const StoreContents& c = *contents;
  auto told = in_store(command, to, [&](AccountStore& store) -> Status {
    if (auto s = store.replace(c, replace); !s) return s;
    std::printf(
        "copied %zu accounts, %zu SSH keys, %zu failure counts and %zu refused addresses into "
        "%s\n",
        c.accounts.all().size(), c.keys.size(), c.counts.size(), c.refusals.size(),
        store.where().c_str());
    return {};
  });
  return told;
}

const char* command_name(UserAction action) {
  switch (action) {
    case UserAction::add: return "user add";
    case UserAction::password: return "user password";
    case UserAction::keys: return "user keys";
    case UserAction::terminal: return "user terminal";
    case UserAction::remove: return "user remove";
    case UserAction::list: return "user list";
    case UserAction::exported: return "user export";
    case UserAction::imported: return "user import";
    case UserAction::migrate: return "user migrate";
    case UserAction::key_add: return "user key add";
    case UserAction::key_list: return "user key list";
    case UserAction::key_remove: return "user key remove";
    case UserAction::set: return "user set";
  }
  return "user";
}

// " holding K1,K2", or " holding no keys".
std::string held(const std::vector<std::string>& keys) {
  return keys.empty() ? " holding no keys" : " holding " + join_keys(keys);
}

// The keys no text option of the folder's module message file names (the
// options a key opens are text options); none when the file cannot be read,
// which board check reports.
std::vector<std::string> unnamed_keys(const std::string& dir,
                                      const std::vector<std::string>& keys) {
  const std::string path = dir + "/QOVRAN.MSG";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!(in && text << in.rdbuf())) return {};
  auto compiled = compile_message_source(text.str(), path);
  if (!compiled) return {};
  const auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  std::vector<std::string> unnamed;
  for (const std::string& key : keys) {
    const bool named =
        std::any_of(compiled->options.begin(), compiled->options.end(), [&](const auto& entry) {
          return entry.second.kind == OptionKind::text && upper(entry.second.value) == upper(key);
        });
    if (!named) unnamed.push_back(key);
  }
  return unnamed;
}

}  // namespace

Result<Secret> read_new_password(const std::string& name) {
  Secret password;
  if (isatty(STDIN_FILENO) == 0) {
    if (!read_secret_line(password)) return Error{"no password on standard input", "", 0};
  } else {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
      return Error{std::string("cannot read the terminal: ") + std::strerror(errno), "", 0};
    }
    terminal_saved.store(true);
    on_interrupt(restore_terminal_and_exit);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    Secret again;
    std::fprintf(stderr, "Password for %s: ", name.c_str());
    const bool got = read_secret_line(password);
    std::fprintf(stderr, "Again: ");
    const bool got_again = got && read_secret_line(again);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_saved.store(false);
    on_interrupt(SIG_DFL);
    const bool same = got_again && again.view() == password.view();
    again.wipe();
    if (!got_again || !same) {
      password.wipe();
      return Error{got_again ? "the two passwords differ" : "no password given", "", 0};
    }
  }
  if (auto error = check_password(password.view())) {
    password.wipe();
    return Error{*error, "", 0};
  }
  return password;
}

int user_main(const UserOptions& o) {
  const std::string command = command_name(o.action);
  const std::string path = accounts_path(o.common, o.accounts);
  std::optional<std::string> outcome;
  std::string added_key;  // the fingerprint of a key added
  switch (o.action) {
    case UserAction::list: {
      auto accounts = load_accounts(path);
      if (auto* why = std::get_if<std::string>(&accounts)) {
        return report(command, *why, exit_failed);
      }
      for (const Account& a : std::get<Accounts>(accounts).all()) {
        std::printf("%-20s %-14s %s\n", a.name.c_str(),
                    a.terminal ? terminal_name(*a.terminal).c_str() : "ask",
                    a.keys.empty() ? "-" : join_keys(a.keys).c_str());
      }
      return exit_ok;
    }
    case UserAction::imported: outcome = copy_store(command, o.other, path, o.replace); break;
    case UserAction::migrate:
      outcome = in_store(
          command, path, [](AccountStore&) { return Status(); }, AccountStore::Use::migrate);
      break;
    case UserAction::exported: {
      if (!o.other.empty()) {
        outcome = copy_store(command, path, o.other, o.replace);
        break;
      }
      auto text = export_accounts(path);
      if (!text) return report(command, text.error().message(), exit_failed);
      std::fputs(text->c_str(), stdout);
      return exit_ok;
    }
    case UserAction::add: {
      Account account{o.name, "", o.keys, o.terminal};
      auto hash = hashed_new_password(o.name);
      if (!hash) return report(command, hash.error().message(), exit_usage);
      account.hash = std::move(*hash);
      outcome = in_store(command, path, [&](AccountStore& store) { return store.add(account); });
      break;
    }
    case UserAction::password: {
      auto hash = hashed_new_password(o.name);
      if (!hash) return report(command, hash.error().message(), exit_usage);
      outcome = in_store(command, path, [&](AccountStore& store) {
        return store.change(o.name, [&](Account& a) { a.hash = *hash; });
      });
      break;
    }
    case UserAction::keys:
      outcome = in_store(command, path, [&](AccountStore& store) {
        return store.change(o.name, [&](Account& a) { a.keys = o.keys; });
      });
      break;
    case UserAction::terminal:
      outcome = in_store(command, path, [&](AccountStore& store) {
        return store.change(o.name, [&](Account& a) { a.terminal = o.terminal; });
      });
      break;
    case UserAction::remove:
      outcome = in_store(command, path, [&](AccountStore& store) { return store.remove(o.name); });
      break;
    case UserAction::key_add: {
      auto key = read_ssh_public_key(o.key_file);
      if (!key) return report(command, key.error().message(), exit_usage);
      outcome = in_store(command, path,
                         [&](AccountStore& store) { return store.add_ssh_key(o.name, *key); });
      if (!outcome) std::printf("%s %s\n", key->fingerprint.c_str(), key->type.c_str());
      added_key = key->fingerprint;
      break;
    }
    case UserAction::key_list:
      outcome = in_store(command, path, [&](AccountStore& store) -> Status {
        auto keys = store.ssh_keys(o.name);
        if (!keys) return keys.error();
        auto allowed = store.ssh_password_allowed(o.name);
        if (!allowed) return allowed.error();
        for (const SshKey& k : *keys) {
          std::printf("%s %-20s %s\n", k.fingerprint.c_str(), k.type.c_str(), k.comment.c_str());
        }
        if (keys->empty()) std::printf("(no SSH keys)\n");
        if (!*allowed) std::printf("(SSH refuses this account's password)\n");
        return {};
      });
      break;
    case UserAction::key_remove:
      outcome = in_store(command, path, [&](AccountStore& store) {
        return store.remove_ssh_key(o.name, o.fingerprint);
      });
      break;
    case UserAction::set:
      outcome = in_store(command, path, [&](AccountStore& store) -> Status {
        if (!o.ssh_password.value_or(true)) {
          // Refusing the password to an account without keys would shut it
          // out of SSH altogether.
          auto keys = store.ssh_keys(o.name);
          if (!keys) return keys.error();
          if (keys->empty()) {
            return Error{"the account '" + o.name +
                             "' has no SSH key: add one (board user key add) before refusing "
                             "its password",
                         {},
                         0};
          }
        }
        return store.set_ssh_password(o.name, o.ssh_password.value_or(true));
      });
      break;
  }
  if (outcome) return report(command, *outcome, exit_failed);
  std::string did;
  switch (o.action) {
    case UserAction::add: did = "added " + o.name + held(o.keys); break;
    case UserAction::password: did = "gave " + o.name + " a new password"; break;
    case UserAction::keys: did = o.name + held(o.keys) + " now"; break;
    case UserAction::terminal:
      did = o.name + "'s terminal is " + (o.terminal ? terminal_name(*o.terminal) : "ask") +
            " from the next logon";
      break;
    case UserAction::remove: did = "removed " + o.name; break;
    case UserAction::key_add: did = "added the SSH key " + added_key + " to " + o.name; break;
    case UserAction::key_remove:
      did = "removed the SSH key " + o.fingerprint + " of " + o.name;
      break;
    case UserAction::set:
      did = std::string("SSH ") + (o.ssh_password.value_or(true) ? "takes" : "refuses") + " " +
            o.name + "'s password from the next logon";
      break;
    case UserAction::list:
    case UserAction::exported:
    case UserAction::imported:
    case UserAction::migrate:
    case UserAction::key_list: return exit_ok;  // what they print is the answer
  }
  if (auto told = tell_board_of_account(o.common, o.name)) did += "; " + *told;
  report(command, did, exit_ok);
  if (o.action == UserAction::add || o.action == UserAction::keys) {
    for (const std::string& key : unnamed_keys(o.common.config_dir, o.keys)) {
      report(command,
             "warning: no option of " + o.common.config_dir + "/QOVRAN.MSG names the key " + key +
                 ", so it opens nothing",
             exit_ok);
    }
  }
  return exit_ok;
}

}  // namespace board
