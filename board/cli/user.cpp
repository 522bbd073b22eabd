// board user: the accounts callers log on with.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/accounts/accounts.h"
#include "board/cli/commands.h"

namespace board {

namespace {

constexpr const char* user_help =
    "usage: board user COMMAND [--accounts FILE] [--config DIR]\n"
    "  add NAME [--keys K1,K2] [--terminal T]   a new account; the password is read\n"
    "                                           from the terminal or standard input\n"
    "  password NAME                            a new password, read the same way\n"
    "  keys NAME K1,K2 | -                      the account's keys (- for none)\n"
    "  terminal NAME T                          T: ask (at each logon), cp437, utf8,\n"
    "                                           cp437-noansi, utf8-noansi\n"
    "  remove NAME\n"
    "  list\n"
    "  export                                   the accounts as text (NAME:HASH:KEYS:TERMINAL)\n"
    "The accounts database is DIR/accounts.db unless --accounts names another.\n";

int fail(const char* command, const std::string& why) {
  std::fprintf(stderr, "board %s: %s\n", command, why.c_str());
  return 2;
}

termios saved_terminal;
bool terminal_saved = false;

// Ctrl-C at the password prompt gives the terminal its echo back.
void restore_terminal_and_exit(int) {
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  _exit(130);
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

// The new password: from the terminal, not echoed and typed twice; or the
// first line of standard input when that is no terminal (for scripts).
std::optional<std::string> read_new_password(const std::string& name, Secret& password) {
  if (isatty(STDIN_FILENO) == 0) {
    if (!read_secret_line(password)) return "no password on standard input";
    return check_password(password.view());
  }
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return std::string("cannot read the terminal: ") + std::strerror(errno);
  }
  terminal_saved = true;
  signal(SIGINT, restore_terminal_and_exit);
  signal(SIGTERM, restore_terminal_and_exit);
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
  terminal_saved = false;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  const bool same = got_again && again.view() == password.view();
  again.wipe();
  if (!got_again) return "no password given";
  if (!same) return "the two passwords differ";
  return check_password(password.view());
}

std::optional<std::string> hashed_new_password(const std::string& name, std::string& hash) {
  Secret password;
  auto error = read_new_password(name, password);
  if (!error) error = hash_password(password.view(), hash);
  password.wipe();
  return error;
}

// Opens the database (telling of an import) and makes one change in it.
std::optional<std::string> in_store(const std::string& path,
                                    const std::function<Status(AccountStore&)>& change) {
  auto store = AccountStore::open(path);
  if (!store) return store.error().message();
  if (!store->notice().empty()) std::fprintf(stderr, "board user: %s\n", store->notice().c_str());
  if (auto s = change(*store); !s) return s.error().message();
  return std::nullopt;
}

std::optional<std::string> terminal_setting(const std::string& text,
                                            std::optional<TerminalType>& terminal) {
  if (text == "ask") {
    terminal.reset();
    return std::nullopt;
  }
  terminal = terminal_from_name(text);
  if (!terminal) {
    return "unknown terminal '" + text + "' (ask, cp437, utf8, cp437-noansi, utf8-noansi)";
  }
  return std::nullopt;
}

int user_command(const std::string& command, Args& args, const std::string& path) {
  std::string error;
  const auto keys_flag = command == "add" ? take_flag(args, "--keys", error) : std::nullopt;
  const auto terminal_flag = command == "add" ? take_flag(args, "--terminal", error) : std::nullopt;
  if (!error.empty()) return fail("user", error);
  if (command == "list") {
    if (!args.empty()) return fail("user", "list takes no arguments");
    auto accounts = load_accounts(path);
    if (auto* why = std::get_if<std::string>(&accounts)) return fail("user", *why);
    for (const Account& a : std::get<Accounts>(accounts).all()) {
      std::printf("%-20s %-14s %s\n", a.name.c_str(),
                  a.terminal ? terminal_name(*a.terminal).c_str() : "ask",
                  a.keys.empty() ? "-" : join_keys(a.keys).c_str());
    }
    return 0;
  }
  if (command == "export") {
    if (!args.empty()) return fail("user", "export takes no arguments");
    auto text = export_accounts(path);
    if (!text) {
      std::fprintf(stderr, "board user: %s\n", text.error().message().c_str());
      return 1;
    }
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  if (args.empty()) return fail("user", command + " needs a NAME\n" + user_help);
  const std::string name = args.front();
  args.erase(args.begin());

  std::optional<std::string> outcome;
  if (command == "add") {
    if (!args.empty()) return fail("user", "unknown argument '" + args.front() + "'");
    Account account;
    account.name = name;
    if (auto e = check_name(name)) return fail("user", *e);
    if (auto e = parse_keys(keys_flag.value_or(""), account.keys)) return fail("user", *e);
    if (auto e = terminal_setting(terminal_flag.value_or("ask"), account.terminal)) {
      return fail("user", *e);
    }
    if (auto e = hashed_new_password(name, account.hash)) return fail("user", *e);
    outcome = in_store(path, [&](AccountStore& store) { return store.add(account); });
  } else if (command == "password") {
    if (!args.empty()) return fail("user", "unknown argument '" + args.front() + "'");
    std::string hash;
    if (auto e = hashed_new_password(name, hash)) return fail("user", *e);
    outcome = in_store(path, [&](AccountStore& store) {
      return store.change(name, [&](Account& a) { a.hash = hash; });
    });
  } else if (command == "keys") {
    if (args.size() != 1) return fail("user", "keys takes NAME and one list K1,K2 (or -)");
    std::vector<std::string> keys;
    if (args.front() != "-") {
      if (auto e = parse_keys(args.front(), keys)) return fail("user", *e);
    }
    outcome = in_store(path, [&](AccountStore& store) {
      return store.change(name, [&](Account& a) { a.keys = keys; });
    });
  } else if (command == "terminal") {
    if (args.size() != 1) return fail("user", "terminal takes NAME and one terminal");
    std::optional<TerminalType> terminal;
    if (auto e = terminal_setting(args.front(), terminal)) return fail("user", *e);
    outcome = in_store(path, [&](AccountStore& store) {
      return store.change(name, [&](Account& a) { a.terminal = terminal; });
    });
  } else if (command == "remove") {
    if (!args.empty()) return fail("user", "unknown argument '" + args.front() + "'");
    outcome = in_store(path, [&](AccountStore& store) { return store.remove(name); });
  } else {
    return fail("user", "unknown command '" + command + "'\n" + user_help);
  }
  if (outcome) {
    std::fprintf(stderr, "board user: %s\n", outcome->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int user_main(const Args& given) {
  Args args = given;
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    std::fputs(user_help, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  std::string error;
  CommonOptions options;
  if (auto e = take_common_options(args, options)) return fail("user", *e);
  const auto accounts_file = take_flag(args, "--accounts", error);
  if (!error.empty()) return fail("user", error);
  return user_command(command, args,
                      accounts_file.value_or(default_accounts_path(options.config_dir)));
}

}  // namespace board
