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
#include <string>

#include "board/accounts/accounts.h"
#include "board/accounts/postgres.h"
#include "board/accounts/secret.h"
#include "board/accounts/store.h"
#include "board/cli/commands.h"
#include "board/core/ascii.h"
#include "board/core/file.h"
#include "board/core/message_file.h"
#include "board/net/ssh_keys.h"

namespace board {

namespace {

// The terminal's settings from before echo went off. They sit at file scope because a signal
// handler receives only the signal number and has no other way to reach them.
termios saved_terminal;
// Read by the signal handler: set only once saved_terminal holds the state.
std::atomic<bool> terminal_saved{false};
// A handler may touch an atomic only if it is lock-free: with a hidden lock, a signal landing
// while the lock was held would hang the process.
static_assert(std::atomic<bool>::is_always_lock_free);

// Ctrl-C at the password prompt gives the terminal its echo back.
extern "C" void restore_terminal_and_exit(int) {
  // Without the flag, a signal arriving before tcgetattr has succeeded would apply an all-zero
  // termios. TCSAFLUSH also discards input not yet read, so a half-typed password does not reach
  // the shell.
  if (terminal_saved.load()) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  // _exit skips atexit handlers and stdio flushing, which must not run inside a signal handler.
  // 130 is the shell's convention of 128 plus SIGINT's 2; SIGTERM ends with the same status here.
  _exit(130);
}

// Sets one handler for both SIGINT and SIGTERM; read_new_password passes SIG_DFL to give them back
// their default action.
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
  // Whatever the caller left in the buffer goes first, so the result holds this line alone.
  line.wipe();
  char c = 0;
  bool cr = false;  // a CR held back: it belongs to the line end if LF follows
  while (true) {
    // Reading single bytes past stdio leaves no copy of the password in a stdio buffer and takes
    // nothing beyond the line end, so the next call starts at the next line.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') {
      // At end of input c still holds the last byte read before it, which may belong to the
      // password. explicit_bzero is not optimised away as a plain memset could be.
      explicit_bzero(&c, sizeof c);
      // A line feed makes even an empty line count as read. Without one, the line counts only if
      // some byte came before the end, so an unterminated last line is accepted. A read error
      // other than EINTR is treated as end of input.
      return n > 0 || cr || !line.empty();
    }
    // The held CR turned out not to be followed by LF, so it is part of the text. "ab\r\n" gives
    // "ab", "a\rb\n" keeps its CR, and "a\r\r\n" keeps the first CR and drops the second.
    if (cr) line.push_back('\r');
    cr = c == '\r';
    if (!cr) line.push_back(c);
  }
}

Result<std::string> hashed_new_password(const std::string& name) {
  auto password = read_new_password(name);
  if (!password) return password.error();
  Result<std::string> hash = hash_password(password->view());
  // The plain text is needed only for hashing, so it is wiped before the result is looked at,
  // whether hashing worked or not.
  password->wipe();
  return hash;
}

// Opens the store (telling of an import or a migration) and makes one
// change in it.
Status in_store(const std::string& command, const std::string& accounts_value,
                const std::function<Status(AccountStore&)>& change,
                AccountStore::Use use = AccountStore::Use::change) {
  auto store = AccountStore::open(accounts_value, use);
  if (!store) return store.error();
  // Told before the change runs, so the operator hears what opening did even when the change then
  // fails.
  if (!(*store)->notice().empty()) report(command, (*store)->notice(), exit_ok);
  return change(**store);
}

// What a store holds, or the accounts of a text file (a file that is not a
// database: SQLite's own header tells).
Result<StoreContents> contents_of(const std::string& command, const std::string& accounts_value) {
  // A PostgreSQL URI is never tried as a file name. For anything else, an existing database file
  // wins over the text file; the text is read only when there is no database.
  if (!is_postgres_uri(accounts_value) &&
      !std::filesystem::exists(accounts_database_path(accounts_value))) {
    auto text = read_accounts_text(accounts_value);
    if (!text) return text.error();
    // Two levels of failure: the outer result is a read that went wrong, the empty inner value
    // means there was nothing to read.
    if (!*text) return Error{"no accounts database nor file", accounts_value, 0};
    // The explicit length of 16 keeps the header's closing NUL in the comparison; built from the
    // bare literal, the view would stop after 15 characters.
    if ((*text)->starts_with(std::string_view("SQLite format 3\0", 16))) {
      return Error{"an accounts database is named FILE.db (give it with .db)", accounts_value, 0};
    }
    auto parsed = Accounts::parse(**text, accounts_value);
    if (!parsed) return parsed.error();
    StoreContents contents;
    // A text file supplies accounts only; the SSH keys, failure counts and refusals stay as a new
    // StoreContents has them.
    contents.accounts = std::move(*parsed);
    return contents;
  }
  auto store = AccountStore::open(accounts_value);
  if (!store) return store.error();
  if (!(*store)->notice().empty()) report(command, (*store)->notice(), exit_ok);
  return (*store)->contents();
}

// Everything from one store into another, in one transaction there.
Status copy_store(const std::string& command, const std::string& from, const std::string& to,
                  bool replace) {
  // The source is read whole before the destination is opened, so a source that cannot be read
  // leaves the destination untouched.
  auto contents = contents_of(command, from);
  if (!contents) return contents.error();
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

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an action is added.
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
  const Result<std::string> text =
      read_regular_file(path, "the message file source", max_source_file);
  // An empty answer here means "nothing to warn about", not that every key was found.
  if (!text) return {};
  auto compiled = compile_message_source(*text, path);
  if (!compiled) return {};
  std::vector<std::string> unnamed;
  for (const std::string& key : keys) {
    const bool named =
        std::any_of(compiled->options.begin(), compiled->options.end(), [&](const auto& entry) {
          // The option's whole value must equal the key, apart from case: the value "vip" names
          // the key VIP, while "VIP STAFF" does not.
          return entry.second.kind == OptionKind::text &&
                 same_ignoring_case(entry.second.value, key);
        });
    if (!named) unnamed.push_back(key);
  }
  return unnamed;
}

}  // namespace

// Piped input gives one line with no prompt or repeat; a terminal asks twice with echo off. Both
// end at the same check_password, and each failing path after a password was read wipes it before
// returning.
Result<Secret> read_new_password(const std::string& name) {
  Secret password;
  if (isatty(STDIN_FILENO) == 0) {
    if (!read_secret_line(password)) return Error{"no password on standard input", "", 0};
  } else {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
      return Error{std::string("cannot read the terminal: ") + std::strerror(errno), "", 0};
    }
    // The order matters: state saved, flag set, handler installed, and only then echo turned off.
    // With echo off earlier, an interrupt could leave the user's shell not showing what is typed.
    terminal_saved.store(true);
    on_interrupt(restore_terminal_and_exit);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still shows the Enter key's newline, so the second prompt starts on
    // its own line.
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    Secret again;
    // Prompts go to standard error, which keeps standard output for the command's results.
    std::fprintf(stderr, "Password for %s: ", name.c_str());
    const bool got = read_secret_line(password);
    std::fprintf(stderr, "Again: ");
    // End of input at the first prompt skips the second read and leaves got_again false.
    const bool got_again = got && read_secret_line(again);
    // The terminal is restored before the flag is cleared and the handler removed; a signal in
    // between merely restores the same state again.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_saved.store(false);
    on_interrupt(SIG_DFL);
    const bool same = got_again && again.view() == password.view();
    again.wipe();
    // Two complete but different lines report a mismatch; end of input at either prompt reports
    // that no password was given.
    if (!got_again || !same) {
      password.wipe();
      return Error{got_again ? "the two passwords differ" : "no password given", "", 0};
    }
  }
  if (Status good = check_password(password.view()); !good) {
    password.wipe();
    return good.error();
  }
  return password;
}

namespace {

int list_accounts(const std::string& command, const std::string& path) {
  auto accounts = load_accounts(path);
  if (!accounts) return report(command, accounts.error().message(), exit_failed);
  for (const Account& a : accounts->all()) {
    // "ask" stands for an account with no fixed terminal and "-" for one without keys, so no
    // column is left blank. The widths are minimums: a longer name shifts its row rather than
    // being cut.
    std::printf("%-20s %-14s %s\n", a.name.c_str(),
                a.terminal ? terminal_name(*a.terminal).c_str() : "ask",
                a.keys.empty() ? "-" : join_keys(a.keys).c_str());
  }
  return exit_ok;
}

int print_accounts(const std::string& command, const std::string& path) {
  auto text = export_accounts(path);
  if (!text) return report(command, text.error().message(), exit_failed);
  // fputs prints the text as it is; given to printf as a format, a percent sign in it would be
  // interpreted.
  std::fputs(text->c_str(), stdout);
  return exit_ok;
}

// Both questions go to the store before anything is printed, so a failure in either leaves no
// partial list.
Status list_keys(AccountStore& store, const std::string& name) {
  auto keys = store.ssh_keys(name);
  if (!keys) return keys.error();
  auto allowed = store.ssh_password_allowed(name);
  if (!allowed) return allowed.error();
  for (const SshKey& k : *keys) {
    std::printf("%s %-20s %s\n", k.fingerprint.c_str(), k.type.c_str(), k.comment.c_str());
  }
  if (keys->empty()) std::printf("(no SSH keys)\n");
  if (!*allowed) std::printf("(SSH refuses this account's password)\n");
  return {};
}

Status set_ssh_password(AccountStore& store, const std::string& name, bool allowed) {
  if (!allowed) {
    // Refusing the password to an account without keys would shut it out
    // of SSH altogether.
    auto keys = store.ssh_keys(name);
    if (!keys) return keys.error();
    // Only refusing needs this test; allowing the password is passed straight to the store.
    if (keys->empty()) {
      return Error{"the account '" + name +
                   "' has no SSH key: add one (board user key add) before refusing its "
                   "password"};
    }
  }
  return store.set_ssh_password(name, allowed);
}

// What the command asked of the store, done: hash is the new password's
// (add, password), key the key read (key add).
Status change_store(const UserOptions& o, const std::string& command, const std::string& path,
                    const std::string& hash, const std::optional<SshKey>& key) {
  const auto in = [&](const std::function<Status(AccountStore&)>& change) {
    return in_store(command, path, change);
  };
  switch (o.action) {
    // Import and export are the same copy with the ends swapped: import reads o.other into path,
    // export reads path into o.other. An export with no o.other does not get here, since user_main
    // prints it instead.
    case UserAction::imported: return copy_store(command, o.other, path, o.replace);
    case UserAction::exported: return copy_store(command, path, o.other, o.replace);
    case UserAction::migrate:
      // The change itself does nothing: opening the store with Use::migrate does the work, and
      // in_store prints the notice.
      return in_store(
          command, path, [](AccountStore&) { return Status(); }, AccountStore::Use::migrate);
    case UserAction::add:
      return in([&](AccountStore& store) {
        return store.add(Account{o.name, hash, o.keys, o.terminal});
      });
    case UserAction::password:
      return in([&](AccountStore& store) {
        return store.change(o.name, [&](Account& a) { a.hash = hash; });
      });
    case UserAction::keys:
      return in([&](AccountStore& store) {
        // The given list replaces the old one: an account holding A and B that is given C ends up
        // with C alone.
        return store.change(o.name, [&](Account& a) { a.keys = o.keys; });
      });
    case UserAction::terminal:
      return in([&](AccountStore& store) {
        // An empty o.terminal clears the setting, which the list then shows as "ask".
        return store.change(o.name, [&](Account& a) { a.terminal = o.terminal; });
      });
    case UserAction::remove: return in([&](AccountStore& store) { return store.remove(o.name); });
    case UserAction::key_add:
      // key must hold a value here; user_main reads it for key_add before calling.
      return in([&](AccountStore& store) { return store.add_ssh_key(o.name, *key); });
    case UserAction::key_list:
      return in([&](AccountStore& store) { return list_keys(store, o.name); });
    case UserAction::key_remove:
      return in([&](AccountStore& store) { return store.remove_ssh_key(o.name, o.fingerprint); });
    case UserAction::set:
      return in([&](AccountStore& store) {
        // An unset choice means the password is allowed. what_was_done uses the same default, so
        // the message agrees with the change.
        return set_ssh_password(store, o.name, o.ssh_password.value_or(true));
      });
    case UserAction::list: break;  // reads only, in list_accounts
  }
  return {};
}

// What the command did, as it tells the operator; none for a command whose
// printing is the answer.
std::optional<std::string> what_was_done(const UserOptions& o, const std::string& added_key) {
  switch (o.action) {
    case UserAction::add: return "added " + o.name + held(o.keys);
    case UserAction::password: return "gave " + o.name + " a new password";
    case UserAction::keys: return o.name + held(o.keys) + " now";
    case UserAction::terminal:
      return o.name + "'s terminal is " + (o.terminal ? terminal_name(*o.terminal) : "ask") +
             " from the next logon";
    case UserAction::remove: return "removed " + o.name;
    case UserAction::key_add: return "added the SSH key " + added_key + " to " + o.name;
    case UserAction::key_remove: return "removed the SSH key " + o.fingerprint + " of " + o.name;
    case UserAction::set:
      return std::string("SSH ") + (o.ssh_password.value_or(true) ? "takes" : "refuses") + " " +
             o.name + "'s password from the next logon";
    case UserAction::list:
    case UserAction::exported:
    case UserAction::imported:
    case UserAction::migrate:
    case UserAction::key_list: break;
  }
  return std::nullopt;
}

}  // namespace

// Passwords and key files are read before the store is opened, so bad input changes nothing and no
// store stays open while someone types. Input failures end with exit_usage, store failures with
// exit_failed.
int user_main(const UserOptions& o) {
  const std::string command = command_name(o.action);
  const std::string path = accounts_path(o.common, o.accounts);
  if (o.action == UserAction::list) return list_accounts(command, path);
  if (o.action == UserAction::exported && o.other.empty()) return print_accounts(command, path);
  std::string hash;
  if (o.action == UserAction::add || o.action == UserAction::password) {
    auto hashed = hashed_new_password(o.name);
    if (!hashed) return report(command, hashed.error().message(), exit_usage);
    hash = std::move(*hashed);
  }
  std::optional<SshKey> key;
  if (o.action == UserAction::key_add) {
    auto read = read_ssh_public_key(o.key_file);
    if (!read) return report(command, read.error().message(), exit_usage);
    key = std::move(*read);
  }
  if (Status changed = change_store(o, command, path, hash, key); !changed) {
    return report(command, changed.error().message(), exit_failed);
  }
  if (key) std::printf("%s %s\n", key->fingerprint.c_str(), key->type.c_str());
  std::optional<std::string> did = what_was_done(o, key ? key->fingerprint : "");
  // Commands without a message also skip telling the board.
  if (!did) return exit_ok;  // what they print is the answer
  // The account is already changed by now, so failing to tell the board only adds to the message
  // and the command still succeeds.
  if (auto told = tell_board_of_account(o.common, o.name); !told) {
    *did += "; " + told.error().message();
  } else if (*told) {
    *did += "; " + **told;
  }
  report(command, *did, exit_ok);
  // Only these two actions store o.keys. The warnings come after the change and do not alter the
  // exit status.
  if (o.action == UserAction::add || o.action == UserAction::keys) {
    for (const std::string& k : unnamed_keys(o.common.config_dir, o.keys)) {
      report(command,
             "warning: no option of " + o.common.config_dir + "/QOVRAN.MSG names the key " + k +
                 ", so it opens nothing",
             exit_ok);
    }
  }
  return exit_ok;
}

}  // namespace board
