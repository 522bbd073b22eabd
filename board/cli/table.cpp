// The board command's one table of subcommands and flags.
#include "board/cli/table.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <sstream>

#include "board/accounts/accounts.h"
#include "board/cli/settings_file.h"
#include "board/core/ascii.h"
#include "board/core/endpoint.h"
#include "board/core/file.h"
#include "board/core/line_editor.h"
#include "board/core/names.h"
#include "board/net/http_headers.h"

namespace board {

namespace {

using CLI::App;

// A value a flag cannot take: the whole message names the flag, what it
// takes, and what was given.
[[noreturn]] void refuse(const std::string& flag, const std::string& takes,
                         const std::string& given) {
  // ValidationError is one of CLI11's parse errors, so throwing it from a flag's callback ends the
  // parse, and parse_line prints the sentence and picks the exit status. A callback may therefore
  // store its value right after the check.
  throw CLI::ValidationError(flag + " takes " + takes + ": '" + given + "'");
}

// A value refused by one of the accounts' rules, whose reason quotes it.
void refuse_unless(const std::string& flag, const Status& rule) {
  if (!rule) throw CLI::ValidationError(flag + ": " + rule.error().what);
}

// Words wrapped to width columns, lines joined by '\n' (which CLI11 indents
// to the description column).
std::string wrapped(const std::string& text, size_t width) {
  // Greedy filling: a word goes on the current line if it fits with the space before it. At width
  // 10, "take a long word" becomes "take a" and "long word": after "take a" the line holds 6, and
  // 6 + 1 + 4 is 11. Lengths are bytes.
  std::string out;
  size_t line = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    const std::string word = text.substr(at, space == std::string::npos ? space : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    // An empty line takes any word, so one longer than width stands on a line of its own,
    // unbroken.
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

// CLI11's help with descriptions wrapped to fit 100 columns and each default
// after its description.
class HelpFormatter : public CLI::Formatter {
 public:
  static constexpr size_t width = 100;
  // Names and flags get 26 columns, which leaves 74 of the 100 for each description.
  HelpFormatter() { column_width(26); }

  std::string make_option_opts(const CLI::Option* o) const override {
    // Only the value's type name follows a flag. Positionals, flags without a value (type size 0)
    // and options with no type name show nothing here, and what CLI11 would add itself, such as
    // the default, is left to make_option_desc.
    if (o->get_positional() || o->get_type_size() == 0 || o->get_type_name().empty()) return "";
    return " " + o->get_type_name();
  }
  std::string make_option_desc(const CLI::Option* o) const override {
    std::string text = o->get_description();
    // The default is whatever text default_str was given, so it may be words such as "as
    // --max-callers" instead of a value.
    if (!o->get_default_str().empty()) text += "; default: " + o->get_default_str();
    if (o->get_required()) text += " (required)";
    return wrapped(text, width - get_column_width());
  }
  std::string make_subcommand(const App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(),
                             wrapped(sub->get_description(), width - get_column_width()),
                             get_column_width());
    return out.str();
  }
  std::string make_description(const App* app) const override {
    const std::string text = app->get_description();
    return text.empty() ? "" : wrapped(text, width) + "\n";
  }
};

// Takes the whole text or nothing: from_chars stops at the first character that is no digit, so
// "12x" fails on stop, " 12" and "+12" fail at once, and a number too big for long comes back as
// an error. A leading '-' is read, so callers check the range themselves.
std::optional<long> whole_number(std::string_view text) {
  long n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, n);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return n;
}

// A flag taking a whole number from lo to hi; the range is in its help.
CLI::Option* add_number(App& app, const std::string& flag, const std::string& value_name, long lo,
                        long hi, long initial, const std::function<void(long)>& set,
                        const std::string& what) {
  const std::string range =
      "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  // initial is only printed as the default and never passed to set, so the field behind set must
  // already hold it. set is copied into the callback, and what it refers to must last as long as
  // the App.
  return app
      .add_option_function<std::string>(
          flag,
          [flag, lo, hi, range, set](const std::string& text) {
            const auto n = whole_number(text);
            if (!n || *n < lo || *n > hi) refuse(flag, range, text);
            set(*n);
          },
          what + " (" + std::to_string(lo) + " to " + std::to_string(hi) + ")")
      ->type_name(value_name)
      ->default_str(std::to_string(initial));
}

// Endpoint::parse only judges the text here; target keeps it as typed. The default in the help is
// what target holds when the table is built, and the callback refers to target, which must outlive
// the App.
CLI::Option* add_address(App& app, const std::string& flag, std::string& target,
                         const std::string& what) {
  return app
      .add_option_function<std::string>(
          flag,
          [flag, &target](const std::string& text) {
            if (!Endpoint::parse(text)) {
              refuse(flag,
                     "ADDR:PORT, a numeric address ([ADDR] for IPv6) and a port from 0 to 65535",
                     text);
            }
            target = text;
          },
          what + "; port 0 picks a free port and prints it")
      ->type_name("ADDR:PORT")
      ->default_str(target);
}

// Turns a failed parse_keys into a parse error that names the flag, so a caller either gets keys
// or does not return.
std::vector<std::string> keys_of(const std::string& flag, const std::string& text) {
  Result<std::vector<std::string>> keys = parse_keys(text);
  if (!keys) throw CLI::ValidationError(flag + ": " + keys.error().what);
  return std::move(*keys);
}

// A name without dashes makes the option positional in CLI11. The commands that use this declare
// it before their other positionals, so NAME is the first word after the command.
CLI::Option* add_name(App& app, std::string& target, const std::string& what) {
  return app
      .add_option_function<std::string>(
          "NAME",
          [&target](const std::string& text) {
            refuse_unless("NAME", check_name(text));
            target = text;
          },
          what)
      ->required();
}

constexpr const char* terminal_choices = "ask, cp437, utf8, cp437-noansi or utf8-noansi";

// None stands for "ask" and never for a bad name: an unknown one throws before the return.
std::optional<TerminalType> terminal_of(const std::string& flag, const std::string& text) {
  if (text == "ask") return std::nullopt;
  auto terminal = terminal_from_name(text);
  if (!terminal) refuse(flag, std::string("one of ") + terminal_choices, text);
  return terminal;
}

void add_common(App& app, CommonOptions& common) {
  app.add_option("--config", common.config_dir,
                 "the configuration folder: the module definition file, the message file source "
                 "and the accounts")
      ->type_name("DIR")
      ->capture_default_str();
  // The default shown is only text: without the flag, module_path stays as it was. The same holds
  // for accounts in add_accounts.
  app.add_option("--module", common.module_path, "the module's shared object")
      ->type_name("PATH")
      ->default_str(std::string(QOVRAN_MODULE_FROM_BIN) +
                    " from the board's folder, else qovran.so beside the board");
}

void add_accounts(App& app, std::string& accounts) {
  app.add_option(
         "--accounts", accounts,
         "the accounts database: a file (a text file of accounts beside it, FILE without "
         ".db, is imported when it is made) or a PostgreSQL database, "
         "postgresql://USER@HOST:PORT/DB (the password from PGPASSFILE or the URI, never shown)")
      ->type_name("FILE_OR_URI")
      ->default_str("DIR/accounts.db");
}

// default_user is for the help alone. The command's own callback acts when neither flag is given:
// console falls back to "sysop", batch refuses.
void add_local_caller(App& app, LocalCallerOptions& caller, const std::string& default_user) {
  add_accounts(app, caller.accounts);
  auto* user =
      app.add_option_function<std::string>(
             "--user",
             [&caller](const std::string& text) {
               refuse_unless("--user", check_name(text));
               caller.user = text;
             },
             "log on as this account of the accounts file (no password: you are at the machine)")
          ->type_name("NAME");
  if (!default_user.empty()) user->default_str(default_user);
  // excludes makes --user and --keys refuse each other, whichever comes first, so a caller is
  // either an account or ad hoc, not both.
  app.add_option_function<std::string>(
         "--keys", [&caller](const std::string& text) { caller.keys = keys_of("--keys", text); },
         "log on as an ad hoc caller holding exactly these keys")
      ->type_name("K1,K2")
      ->excludes(user);
}

// CLI11 gathers all --set flags and calls back once with the list. allow_extra_args(false) gives
// each --set exactly one word, so a further word after it is not swallowed as another setting.
void add_settings(App& app, std::vector<Setting>& settings) {
  app.add_option_function<std::vector<std::string>>(
         "--set",
         [&settings](const std::vector<std::string>& given) {
           for (const std::string& text : given) {
             // The first '=' parts number and value: "12=a=b" sets option 12 to "a=b", and "12="
             // sets it to an empty value. Without '=', eq is npos, substr takes the whole text,
             // and the test on eq refuses it.
             const size_t eq = text.find('=');
             const auto n = whole_number(std::string_view(text).substr(0, eq));
             // 32767 is the largest int16_t, so the cast below keeps the number.
             if (eq == std::string::npos || !n || *n < 0 || *n > 32767) {
               refuse("--set", "N=VALUE with an option number N from 0 to 32767", text);
             }
             settings.push_back({static_cast<int16_t>(*n), text.substr(eq + 1)});
           }
         },
         "option N of the message file takes VALUE, written and checked as in the file; "
         "repeatable")
      ->type_name("N=VALUE")
      ->allow_extra_args(false);
}

void add_serve_limits(App& app, ServeLimits& limits, ThrottleSettings& throttle) {
  // 86400 seconds: the upper bound of the timeouts and of --address-window. --address-refusal may
  // go to 30 days, 2592000 seconds.
  constexpr long day = 24L * 60 * 60;
  const std::string group = "limits";
  // The flags write straight into limits and throttle, whose values at this point are the defaults
  // shown. Defaults that depend on another flag are settled in serve's callback, once all flags
  // are read.
  add_number(
      app, "--max-callers", "N", 1, 10000, static_cast<long>(limits.max_callers),
      [&limits](long n) { limits.max_callers = static_cast<size_t>(n); },
      "callers on line at once; the next one is told the board is full")
      ->group(group);
  // The text "as --max-callers" replaces the number add_number would show. serve's callback copies
  // max_callers here when this flag is absent, since --max-callers may come later on the line.
  add_number(
      app, "--max-logging-on", "N", 1, 10000, static_cast<long>(limits.max_callers),
      [&limits](long n) { limits.max_logging_on = static_cast<size_t>(n); },
      "connections not yet on line")
      ->group(group)
      ->default_str("as --max-callers");
  add_number(
      app, "--max-per-address", "N", 1, 10000, static_cast<long>(limits.max_per_address),
      [&limits](long n) { limits.max_per_address = static_cast<size_t>(n); },
      "connections logging on from one address (loopback's too: behind a local proxy, name it "
      "with --trust-proxy or --web-proxy)")
      ->group(group);
  app.add_option_function<std::string>(
         "--early-refusal",
         [&limits](const std::string& text) {
           // START:RATE is split at the first colon: "25:30" stores 25 and 30. Without a colon,
           // start takes the whole text and rate is none, so the text is refused; "25:" fails as
           // well, as whole_number takes no empty text.
           const size_t colon = text.find(':');
           const auto start = whole_number(std::string_view(text).substr(0, colon));
           const auto rate = colon == std::string::npos
                                 ? std::optional<long>()
                                 : whole_number(std::string_view(text).substr(colon + 1));
           if (!start || !rate || *start < 1 || *start > 10000 || *rate < 0 || *rate > 100) {
             refuse("--early-refusal", "START:RATE, START from 1 to 10000 and RATE from 0 to 100",
                    text);
           }
           limits.early_start = static_cast<size_t>(*start);
           limits.early_rate = static_cast<unsigned>(*rate);
         },
         "past START connections logging on, a further one from an address that already has "
         "one logging on is refused with a chance of RATE percent, rising to every one at "
         "--max-logging-on; when all are taken, the address holding the most gives way to "
         "another")
      ->type_name("START:RATE")
      ->default_str("a quarter of --max-logging-on:30")
      ->group(group);
  add_number(
      app, "--name-timeout", "SECS", 1, day, limits.name_timeout.count(),
      [&limits](long n) { limits.name_timeout = std::chrono::seconds(n); },
      "time to type the first name, or over SSH to send a password, from the first byte")
      ->group(group);
  add_number(
      app, "--idle-timeout", "SECS", 1, day, limits.idle_timeout.count(),
      [&limits](long n) { limits.idle_timeout = std::chrono::seconds(n); },
      "a caller who sends nothing this long gets a goodbye and is logged off")
      ->group(group);
  add_number(
      app, "--logon-timeout", "SECS", 1, day, limits.logon_timeout.count(),
      [&limits](long n) { limits.logon_timeout = std::chrono::seconds(n); },
      "time allowed to finish logging on")
      ->group(group);
  add_number(
      app, "--max-failures", "N", 1, 100, limits.max_failures,
      [&limits](long n) { limits.max_failures = static_cast<int>(n); },
      "failed logons before the line is closed")
      ->group(group);
  // 0 is allowed here, unlike in the timeouts. The ceiling max_delay has no flag; the help quotes
  // the value throttle holds.
  add_number(
      app, "--logon-delay", "SECS", 0, 60, throttle.first_delay.count(),
      [&throttle](long n) { throttle.first_delay = std::chrono::seconds(n); },
      "the wait for the next prompt after a failed logon, doubled after each further one "
      "up to " +
          std::to_string(throttle.max_delay.count()) + " s")
      ->group(group);
  add_number(
      app, "--address-failures", "N", 1, 1000, throttle.max_failures,
      [&throttle](long n) { throttle.max_failures = static_cast<int>(n); },
      "failed logons from one address within --address-window that get it refused for "
      "--address-refusal")
      ->group(group);
  add_number(
      app, "--address-window", "SECS", 1, day, throttle.window.count(),
      [&throttle](long n) { throttle.window = std::chrono::seconds(n); },
      "the time in which --address-failures count")
      ->group(group);
  add_number(
      app, "--address-refusal", "SECS", 1, 30 * day, throttle.refusal.count(),
      [&throttle](long n) { throttle.refusal = std::chrono::seconds(n); },
      "how long an address with too many failures is refused")
      ->group(group);
  // From 4 KiB to 64L << 20, which is 67108864 bytes or 64 MiB. The soft limit and its time,
  // quoted in the help, have no flags of their own.
  add_number(
      app, "--max-buffered", "BYTES", 4096, 64L << 20, static_cast<long>(limits.max_buffered),
      [&limits](long n) { limits.max_buffered = static_cast<size_t>(n); },
      "output waiting for one caller; beyond it, or beyond " +
          std::to_string(limits.soft_buffered) + " for " +
          std::to_string(limits.soft_time.count()) +
          " s, that caller is dropped and the others are told")
      ->group(group);
  // max_typed_line bounds this flag and also the operator's lines in say and kick.
  add_number(
      app, "--max-line", "N", 1, static_cast<long>(max_typed_line),
      static_cast<long>(limits.max_line),
      [&limits](long n) { limits.max_line = static_cast<size_t>(n); },
      "characters in a teleconference line")
      ->group(group);
}

// What choosing a subcommand of user does: it names the action, which
// user_main runs.
std::function<void()> user_action(CommandLine& line, UserAction action) {
  // Two steps: the returned callback runs during the parse and only records what to do, and
  // line.run does it later. Both lambdas hold line by reference, so the CommandLine must stay
  // where it is until run has returned; a copy's run would still act on the first.
  return [&line, action] {
    line.user.action = action;
    line.run = [&line] { return user_main(line.user); };
  };
}

// A subcommand of parent whose own flags may come after the parent's.
App* subcommand(App& parent, const std::string& name, const std::string& what) {
  App* s = parent.add_subcommand(name, what);
  // Without fallthrough CLI11 would refuse a parent's flag after the subcommand's name, such as
  // --accounts in "user add NAME --accounts FILE".
  s->fallthrough();
  return s;
}

// user add, password, keys, terminal, remove and set: one account each.
void add_account_commands(App& user, CommandLine& line) {
  // All of user's subcommands fill the same UserOptions. They do not clash, as
  // require_subcommand(1) lets one be chosen per parse, and action tells user_main which one it
  // was.
  UserOptions& o = line.user;
  const auto chosen = [&line](UserAction action) { return user_action(line, action); };
  const auto sub = [&user](const std::string& name, const std::string& what) {
    return subcommand(user, name, what);
  };

  App* add = sub("add",
                 "make a new account; its password is read from the terminal (typed "
                 "twice, not shown) or the first line of standard input");
  add_name(*add, o.name, "the account's name: a letter, then letters, digits, '.', '_', '-'");
  add->add_option_function<std::string>(
         "--keys", [&o](const std::string& text) { o.keys = keys_of("--keys", text); },
         "the keys the account holds")
      ->type_name("K1,K2")
      ->default_str("none");
  add->add_option_function<std::string>(
         "--terminal",
         [&o](const std::string& text) { o.terminal = terminal_of("--terminal", text); },
         std::string("the terminal: ") + terminal_choices +
             " (ask: the caller chooses at each logon)")
      ->type_name("T")
      ->default_str("ask");
  add->callback(chosen(UserAction::add));

  App* password = sub("password", "give the account a new password, read as for add");
  add_name(*password, o.name, "the account");
  password->callback(chosen(UserAction::password));

  App* keys = sub("keys", "set the keys the account holds");
  add_name(*keys, o.name, "the account");
  // "-" leaves o.keys as it was, which looks the same as giving no KEYS at all. required() keeps
  // the two apart: a forgotten list is a usage error and does not pass for "no keys".
  keys->add_option_function<std::string>(
          "KEYS",
          [&o](const std::string& text) {
            if (text != "-") o.keys = keys_of("KEYS", text);
          },
          "the keys, K1,K2, or - for none")
      ->required();
  keys->callback(chosen(UserAction::keys));

  App* terminal = sub("terminal", "set the account's terminal");
  add_name(*terminal, o.name, "the account");
  terminal
      ->add_option_function<std::string>(
          "T", [&o](const std::string& text) { o.terminal = terminal_of("T", text); },
          std::string("one of ") + terminal_choices)
      ->required();
  terminal->callback(chosen(UserAction::terminal));

  App* remove = sub("remove", "remove the account");
  add_name(*remove, o.name, "the account");
  remove->callback(chosen(UserAction::remove));

  App* set = sub("set", "change how the account logs on");
  add_name(*set, o.name, "the account");
  set->add_option_function<std::string>(
         "--ssh-password",
         [&o](const std::string& text) {
           // Only the exact words yes and no pass, so "Yes" or "true" is refused instead of being
           // read as no by the comparison below.
           if (text != "yes" && text != "no") {
             throw CLI::ValidationError("--ssh-password: yes or no");
           }
           o.ssh_password = text == "yes";
         },
         "whether SSH takes the account's password (no: only its keys; for an account with keys)")
      ->type_name("yes/no")
      ->required();
  set->callback(chosen(UserAction::set));
}

// user key add, list and remove: the SSH keys of one account.
void add_key_commands(App& user, CommandLine& line) {
  UserOptions& o = line.user;
  const auto chosen = [&line](UserAction action) { return user_action(line, action); };
  App* key = user.add_subcommand("key", "the SSH public keys the account logs on with");
  // key alone does nothing; one of its own subcommands must follow.
  key->require_subcommand(1);
  // Flags climb one level at a time, so key needs fallthrough too: in "user key add NAME FILE
  // --accounts DB" the flag passes from add through key to user.
  key->fallthrough();
  const auto key_sub = [key](const std::string& name, const std::string& what) {
    return subcommand(*key, name, what);
  };
  App* key_add = key_sub("add",
                         "let the account log on over SSH with a public key (Ed25519, ECDSA, or "
                         "RSA of at least 2048 bits)");
  add_name(*key_add, o.name, "the account");
  // CLI11 fills positionals in the order they are declared, so NAME must stay above FILE, and
  // above FINGERPRINT in remove.
  key_add->add_option("FILE", o.key_file, "the key's line as OpenSSH writes it (a .pub file), or -")
      ->required();
  key_add->callback(chosen(UserAction::key_add));
  App* key_list = key_sub("list", "list the account's SSH keys: fingerprint, type, comment");
  add_name(*key_list, o.name, "the account");
  key_list->callback(chosen(UserAction::key_list));
  App* key_remove = key_sub("remove", "take an SSH key from the account");
  add_name(*key_remove, o.name, "the account");
  key_remove->add_option("FINGERPRINT", o.fingerprint, "the key's fingerprint, SHA256:...")
      ->required();
  key_remove->callback(chosen(UserAction::key_remove));
}

// user list, export, import and migrate: the store as a whole.
void add_store_commands(App& user, CommandLine& line) {
  UserOptions& o = line.user;
  const auto chosen = [&line](UserAction action) { return user_action(line, action); };
  const auto sub = [&user](const std::string& name, const std::string& what) {
    return subcommand(user, name, what);
  };
  App* list = sub("list", "list the accounts: name, terminal, keys");
  list->callback(chosen(UserAction::list));

  App* exported = sub("export",
                      "write the accounts as text, NAME:HASH:KEYS:TERMINAL a line, "
                      "the format the database imports; with --to, copy everything (accounts, "
                      "SSH keys, failure counts, refused addresses) into another store instead");
  // --to here and --from of import share o.other; the action says which way the copy goes. --to is
  // optional, since export without it writes text, while import requires a source.
  exported
      ->add_option("--to", o.other,
                   "the store to copy into, a file or postgresql:// URI, in one transaction "
                   "there; refused if it holds accounts, unless --replace")
      ->type_name("FILE_OR_URI");
  exported->add_flag("--replace", o.replace, "with --to: replace what the store holds");
  exported->callback(chosen(UserAction::exported));

  App* imported =
      sub("import",
          "copy everything (accounts, SSH keys, failure counts, refused addresses) from another "
          "store, or the accounts of a text file, into this one, in one transaction");
  imported
      ->add_option("--from", o.other,
                   "the store or text file to copy from: a file, or a postgresql:// URI")
      ->type_name("FILE_OR_URI")
      ->required();
  imported->add_flag("--replace", o.replace,
                     "replace what this store holds (else refused if it holds accounts)");
  imported->callback(chosen(UserAction::imported));

  App* migrate = sub("migrate",
                     "bring the store's schema up to date now (serve and every change do it "
                     "at their start)");
  migrate->callback(chosen(UserAction::migrate));
}

void add_user_commands(App& user, CommandLine& line) {
  // The common flags belong to user itself, not to each subcommand; the fallthrough set on the
  // subcommands lets those flags follow the subcommand's name.
  user.require_subcommand(1);
  add_common(user, line.user.common);
  add_accounts(user, line.user.accounts);
  add_account_commands(user, line);
  add_key_commands(user, line);
  add_store_commands(user, line);
}

// --config and --socket of a command that asks the running board.
void add_board_socket(App& app, StatusOptions& options) {
  app.add_option("--config", options.common.config_dir, "the configuration folder the board serves")
      ->type_name("DIR")
      ->capture_default_str();
  // The default is text only: left out, options.socket stays empty, and socket_of then looks up
  // status-socket in board.toml and falls back to the folder's own socket.
  app.add_option("--socket", options.socket,
                 "the status socket, where serve --status-socket put it")
      ->type_name("PATH")
      ->default_str("status-socket of DIR/board.toml, else DIR/board.sock");
}

// A line of the operator's for callers to read: printable, at most max bytes.
std::string operator_text(const std::string& flag, const std::string& text, size_t max) {
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative and fall
  // under 0x20. The tab is refused like the rest, and it is what parts the fields of the requests
  // say and kick send. Empty text passes; the announcement of say is tested for that separately.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      refuse(flag, "one line of text without control characters", text);
    }
  }
  if (text.size() > max) refuse(flag, "at most " + std::to_string(max) + " bytes", text);
  return text;
}

// The subcommand a parse reached, as "serve" or "user add".
std::string command_path(const App& app) {
  std::string path;
  const App* at = &app;
  // get_subcommands() without an argument lists the subcommands the parse reached, unlike
  // get_subcommands({}) further down, which lists all declared ones. The path is empty when the
  // parse stopped before a command.
  while (!at->get_subcommands().empty()) {
    at = at->get_subcommands().front();
    path += (path.empty() ? "" : " ") + at->get_name();
  }
  return path;
}

// The subcommand a help topic names ("user add"), or null.
const App* topic_command(const App& top, const std::vector<std::string>& topic) {
  // Exact names only, one level per word. An empty topic gives top itself, so plain "board help"
  // shows the help of the whole board.
  const App* at = &top;
  for (const std::string& name : topic) {
    const App* next = nullptr;
    for (const App* sub : at->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// The subcommands of app, as "add, password, ... and export".
std::string command_list(const App& app) {
  std::string list;
  const auto subs = app.get_subcommands({});
  for (size_t i = 0; i < subs.size(); ++i) {
    // Three names give "a, b and c", two give "a and b", one just "a".
    list += (i == 0 ? "" : i + 1 == subs.size() ? " and " : ", ") + subs[i]->get_name();
  }
  return list;
}

// The two reference flags win over a topic: with either given, the COMMAND words are not looked
// at. The table lets only one of the two be given.
int help_main(const App& top, const CommandLine::Help& help) {
  if (help.markdown) {
    std::cout << markdown_reference(top);
    return exit_ok;
  }
  if (help.scdoc) {
    std::cout << scdoc_reference(top);
    return exit_ok;
  }
  const App* command = topic_command(top, help.topic);
  if (command == nullptr) {
    std::string joined;
    for (const std::string& t : help.topic) joined += (joined.empty() ? "" : " ") + t;
    // The list is that of the top commands, also when the first word was right and a later one was
    // not.
    return report("help", "no command '" + joined + "'; the commands are " + command_list(top),
                  exit_usage);
  }
  std::string prefix;
  // Every word but the last: "user key add" gives " user key", and the command's own name is added
  // below, for "board user key add". The test is i + 1 < size because size() - 1 would wrap round
  // for an empty topic.
  for (size_t i = 0; i + 1 < help.topic.size(); ++i) prefix += " " + help.topic[i];
  // The formatter itself: App::help would show the help of the help command,
  // which is the one the parse chose.
  std::string path = "board" + prefix;
  if (command != &top) path += " " + command->get_name();
  std::cout << command->get_formatter()->make_help(command, path, CLI::AppFormatMode::Normal);
  return exit_ok;
}

// A command line whose command, at any depth, is none of the table's, or
// that stops where a command must follow: the exit status once that is
// told, with the commands there are.
std::optional<int> unknown_command(const App& top, const std::vector<std::string>& argv) {
  const App* at = &top;
  std::string path;
  // The walk ends at a command without subcommands, because the words after it are its arguments.
  // "board user frob" stops at frob with "user: no command 'frob'" and the list of user's
  // commands; a wrong first word is told under "usage".
  for (size_t i = 1; i < argv.size() && !at->get_subcommands({}).empty(); ++i) {
    const std::string& word = argv[i];
    if (word.rfind('-', 0) == 0) break;
    const App* next = topic_command(*at, {word});
    if (next == nullptr) {
      const std::string where = path.empty() ? "usage" : path;
      const std::string of =
          path.empty() ? "the commands are " : "the commands of " + path + " are ";
      std::string told = "no command '" + word + "'; ";
      told += of;
      told += command_list(*at);
      return report(where, told, exit_usage);
    }
    if (!path.empty()) path += ' ';
    path += word;
    at = next;
  }
  // Starts at the second word, so argv must not be empty; board_main has checked that it holds at
  // least two.
  const bool help = std::any_of(argv.begin() + 1, argv.end(),
                                [](const std::string& a) { return a == "--help" || a == "-h"; });
  if (at != &top && !help && at->get_require_subcommand_min() > 0) {
    return report(path, "give a command: " + command_list(*at), exit_usage);
  }
  return std::nullopt;
}

// Parses args (last first) into the table's command line: none when it
// holds a command to run, else the exit status once help, the version or a
// usage error is printed. With the settings file read too, an error is the
// file's (exit status 1), since the line alone parsed.
std::optional<int> parse_line(App& app, std::vector<std::string> args,
                              const std::string& settings = {}) {
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for help and version as well, with exit code 0, and exit then prints the text
    // to standard output. Everything else is worded below as one of the board's messages.
    if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cerr);  // --help, --version
    // The commands reached before the error, so a bad flag of user add is told under "user add".
    const std::string path = command_path(app);
    std::string message = e.what();
    // CLI11's own sentences begin in capitals; the board's messages do not.
    if (message.size() > 1 && lower_ascii(message[0]) != message[0] &&
        lower_ascii(message[1]) == message[1]) {
      // The second letter tells a sentence from a word in capitals: "The following" becomes "the
      // following", but "NAME is required" keeps its N, as the A after it is a capital too.
      message[0] = lower_ascii(message[0]);
    }
    if (!settings.empty()) return report(path, settings + ": " + message, exit_failed);
    return report(path.empty() ? "usage" : path, message, exit_usage);
  }
  return std::nullopt;
}

}  // namespace

// The table is declarative, each flag one entry, in the order help lists them.
// NOLINTNEXTLINE(readability-function-size): one table, read top to bottom
std::unique_ptr<CLI::App> command_table(CommandLine& line) {
  // The callbacks hold references into line, so line must outlive the returned App. Each parse
  // needs a fresh pair of the two, as some callbacks append to lists.
  auto app = std::make_unique<App>(
      "The board: a host for the QOVRAN module. It loads the module (qovran.so) and serves "
      "callers at a console, from scripts, and over telnet, SSH and the web.",
      "board");
  // This has to come before the first add_subcommand: a CLI11 subcommand takes its parent's
  // formatter when it is made, and help_main uses each command's own.
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_version_flag("--version", version_text(), "print the board's version and exit");
  app->require_subcommand(1);
  app->footer("board help COMMAND, or board COMMAND --help, shows a command's flags.");

  App* info = app->add_subcommand("info", "load and start the module and print what it registered");
  add_common(*info, line.info.common);
  // Here and for the other commands the callback only stores line.run, and board_main calls it
  // after the parse. serve depends on this: its line may be parsed a second time, with the
  // settings file, before anything starts.
  info->callback([&line] { line.run = [&line] { return info_main(line.info); }; });

  App* console = app->add_subcommand(
      "console",
      "log on at this terminal and type into the teleconference; /reload re-reads the "
      "message file and the module's options, /who shows who is on line, /terminal KIND "
      "changes this terminal's kind, /help lists the callers' commands, /quit or end of input "
      "leaves");
  add_common(*console, line.console.common);
  add_local_caller(*console, line.console.caller, "sysop");
  add_settings(*console, line.console.settings);
  console
      ->add_option_function<std::string>(
          "--terminal",
          [&line](const std::string& text) {
            // The value goes straight to terminal_from_name, without the "ask" that an account's
            // terminal may have.
            line.console.terminal = terminal_from_name(text);
            if (!line.console.terminal) {
              refuse("--terminal", "one of cp437, utf8, cp437-noansi or utf8-noansi", text);
            }
          },
          "this terminal's kind: cp437, utf8, cp437-noansi or utf8-noansi; /terminal KIND "
          "changes it")
      ->type_name("KIND")
      ->default_str("the kind the locale suggests");
  console->callback([&line] {
    // Set only when neither flag was given; with --keys the caller stays ad hoc.
    if (!line.console.caller.user && !line.console.caller.keys) line.console.caller.user = "sysop";
    line.run = [&line] { return console_main(line.console); };
  });

  App* batch = app->add_subcommand(
      "batch",
      "log one caller on and offer each line of standard input through the board's line "
      "path, printing one event a line (for scripts)");
  add_common(*batch, line.batch.common);
  add_local_caller(*batch, line.batch.caller, "");
  add_settings(*batch, line.batch.settings);
  batch->add_flag("--jsonl", line.batch.jsonl, "print each event as one JSON object a line");
  batch->callback([&line] {
    // batch has no account to fall back on. Thrown from the callback, this becomes a usage error
    // like that of any bad flag.
    if (!line.batch.caller.user && !line.batch.caller.keys) {
      throw CLI::ValidationError("give either --user NAME or --keys K1,K2");
    }
    line.run = [&line] { return batch_main(line.batch); };
  });

  App* serve = app->add_subcommand(
      "serve",
      "serve callers over telnet (and SSH and the web when asked): each logs on with an "
      "account and joins the teleconference; "
      "SIGHUP reloads the options, SIGTERM or SIGINT says goodbye and stops");
  add_common(*serve, line.serve.common);
  add_accounts(*serve, line.serve.accounts);
  add_address(*serve, "--listen", line.serve.listen, "where to listen for telnet callers");
  serve
      ->add_option_function<std::string>(
          "--ssh",
          [&line](const std::string& text) {
            if (!Endpoint::parse(text)) {
              refuse("--ssh",
                     "ADDR:PORT, a numeric address ([ADDR] for IPv6) and a port from 0 to 65535",
                     text);
            }
            line.serve.ssh = text;
          },
          "also serve SSH callers there; the host key is DIR/ssh_host_ed25519_key, made at the "
          "first start; port 0 picks a free port and prints it")
      ->type_name("ADDR:PORT")
      ->default_str("off");
  // A reference into line.serve, and captured as such by the callbacks below, so what they store
  // is what serve_main gets.
  WebOptions& web = line.serve.web;
  serve
      ->add_option_function<std::string>(
          "--web",
          [&web](const std::string& text) {
            if (!Endpoint::parse(text)) {
              refuse("--web",
                     "ADDR:PORT, a numeric address ([ADDR] for IPv6) and a port from 0 to 65535",
                     text);
            }
            web.listen = text;
          },
          "also serve browsers there: a page with a terminal, and its WebSocket; port 0 picks a "
          "free port and prints it")
      ->type_name("ADDR:PORT")
      ->default_str("off");
  serve
      ->add_option_function<std::string>(
          "--board-name",
          [&web](const std::string& text) {
            if (text.empty() || text.size() > 60)
              refuse("--board-name", "1 to 60 characters", text);
            web.title = text;
          },
          "the board's name, which the web page's title and {BOARD} in BOARD.MSG show")
      ->type_name("TEXT")
      ->default_str("QOVRAN board on the page, the module's name in BOARD.MSG");
  serve
      ->add_option("--web-tls-cert", web.tls_cert,
                   "with --web-tls-key: HTTPS and WSS only, with this certificate chain (PEM)")
      ->type_name("FILE");
  serve
      ->add_option("--web-tls-key", web.tls_key,
                   "the certificate's private key (PEM, its owner's only: chmod 600)")
      ->type_name("FILE");
  // ADDR[,ADDR...], each a numeric address.
  const auto addresses = [](const std::string& flag, std::vector<std::string>& into) {
    // Makes the callback for one flag: the flag's name is copied, as the callback runs long after
    // this lambda has returned, while the list is held by reference and filled in place.
    return [flag, &into](const std::string& text) {
      // The test is <= and not <, so that the piece after the last comma is judged even when
      // empty. "A,B" gives A from 0 to 1 and B from 2 to 3, where min turns npos into the end;
      // then at is 4 and the loop ends. "A," goes round once more at 2 with an empty address.
      for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string address = text.substr(at, comma - at);
        if (!web_forwarded_peer(address)) {
          refuse(flag, "numeric addresses ADDR[,ADDR...]", text);
        }
        into.push_back(address);
        at = comma + 1;
      }
    };
  };
  serve
      ->add_option_function<std::string>(
          "--web-proxy", addresses("--web-proxy", web.proxies),
          "reverse proxies in front of --web, whose X-Forwarded-For names the caller")
      ->type_name("ADDR[,ADDR...]")
      ->default_str("none");
  serve
      ->add_option_function<std::string>(
          "--trust-proxy", addresses("--trust-proxy", line.serve.trust_proxy),
          "proxies in front of telnet and SSH (a local tunnel, HAProxy, nginx's stream module) "
          "whose connections begin with a PROXY protocol header (version 1 or 2) naming the "
          "caller, whom the limits and the logon throttle then count")
      ->type_name("ADDR[,ADDR...]")
      ->default_str("none");
  add_serve_limits(*serve, line.serve.limits, line.serve.throttle);
  serve->add_flag("--sign-up", line.serve.limits.sign_up,
                  "callers who type new at the name prompt (over SSH: the user new) may make an "
                  "account of their own");
  serve
      ->add_option_function<std::string>(
          "--new-caller-keys",
          [&line](const std::string& text) {
            // "-" stores an empty list, replacing the default keys; any other text must pass
            // keys_of.
            line.serve.limits.new_caller_keys =
                text == "-" ? std::vector<std::string>() : keys_of("--new-caller-keys", text);
          },
          "the keys an account made at sign-up holds, K1,K2, or - for none")
      ->type_name("K1,K2")
      ->default_str("COLOR");
  add_number(
      *serve, "--sign-ups-per-address", "N", 1, 1000, line.serve.sign_ups.per_source,
      [&line](long n) { line.serve.sign_ups.per_source = static_cast<int>(n); },
      "accounts made at sign-up from one address within an hour; the next is refused until "
      "the hour of the first is over");
  add_number(
      *serve, "--history", "N", 0, 200, static_cast<long>(line.serve.history),
      [&line](long n) { line.serve.history = static_cast<size_t>(n); },
      "a room's last lines shown to a caller who joins it (logging on included); 0 shows none");
  serve
      ->add_option_function<std::string>(
          "--log-format",
          [&line](const std::string& text) {
            if (!log_format_from_name(text, line.serve.log_format)) {
              refuse("--log-format", "text or json", text);
            }
          },
          "text: a line an event, its time (RFC 3339, UTC) first; json: one JSON object a "
          "line, for log collectors")
      ->type_name("FORMAT")
      ->default_str("text");
  serve
      ->add_option("--status-socket", line.serve.status_socket,
                   "where board status asks the running board (a Unix socket, mode 0600)")
      ->type_name("PATH")
      ->default_str("DIR/board.sock");
  // 0 is a real choice here and does not mean "unset". The words given to default_str replace the
  // number add_number would show.
  add_number(
      *serve, "--write-threads", "N", 0, 64, line.serve.write_threads,
      [&line](long n) { line.serve.write_threads = static_cast<unsigned>(n); },
      "threads that write to the callers beside the event loop's own (telnet, SSH, and the "
      "web without TLS), so that a line to a full room goes out at once; 0 writes on the "
      "loop alone")
      ->default_str("one a core beside the loop's, up to 8");
  serve
      ->add_option_function<std::string>(
          "--cluster",
          [&line](const std::string& text) {
            if (!text.starts_with("redis://") ||
                text.size() == std::string_view("redis://").size()) {
              refuse("--cluster", "redis://HOST:PORT", text);
            }
            line.serve.cluster = text;
          },
          "one board on several machines: this node shares its room, who is on line and its "
          "refusals with the other nodes through this Redis broker")
      ->type_name("redis://HOST:PORT")
      ->default_str("off: one process");
  serve
      ->add_option_function<std::string>(
          "--node",
          [&line](const std::string& text) {
            const bool good = !text.empty() && text.size() <= 32 &&
                              std::all_of(text.begin(), text.end(), [](char ch) {
                                // The cast is needed: std::isalnum is undefined for a negative
                                // char, which the bytes of UTF-8 letters are where char is signed.
                                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' ||
                                       ch == '_' || ch == '.';
                              });
            if (!good) refuse("--node", "1 to 32 letters, digits, '-', '_' or '.'", text);
            line.serve.node = text;
          },
          "with --cluster: this node's name, unique among the nodes")
      ->type_name("NAME")
      ->default_str("the host name");
  // Runs once all of serve's flags are in, whatever their order, so this is the place for rules
  // between flags and for defaults taken from other flags. In the second parse the file's settings
  // count too, and a rule may fail because of them.
  serve->callback([&line, serve] {
    const WebOptions& given = line.serve.web;
    if (given.listen.empty() &&
        (!given.tls_cert.empty() || !given.tls_key.empty() || !given.proxies.empty())) {
      throw CLI::ValidationError(
          "--web-tls-cert, --web-tls-key and --web-proxy serve --web: give --web ADDR:PORT");
    }
    if (serve->count("--node") != 0 && !line.serve.cluster) {
      throw CLI::ValidationError(
          "--node names a node of --cluster: give --cluster redis://HOST:PORT");
    }
    ServeLimits& limits = line.serve.limits;
    // The order of these two matters, as early_start comes from the final max_logging_on. With
    // --max-callers 200 alone, max_logging_on becomes 200 and early_start 50. With
    // --max-logging-on 3, 3 / 4 is 0 and max raises it to 1, the least --early-refusal accepts.
    if (serve->count("--max-logging-on") == 0) limits.max_logging_on = limits.max_callers;
    if (serve->count("--early-refusal") == 0) {
      limits.early_start = std::max<size_t>(1, limits.max_logging_on / 4);
    }
    line.run = [&line] { return serve_main(line.serve); };
  });

  App* user = app->add_subcommand("user", "manage the accounts callers log on with");
  add_user_commands(*user, line);

  App* init = app->add_subcommand(
      "init",
      "make a new configuration folder from the example, never overwriting a file, with "
      "an account for the operator; prints the command that starts serving");
  init->add_option("DIR", line.init.dir, "the folder to make (or complete)")->required();
  init->add_option_function<std::string>(
          "--sysop",
          [&line](const std::string& text) {
            // Judged during the parse, so a bad name stops init before init_main is called.
            refuse_unless("--sysop", check_name(text));
            line.init.sysop = text;
          },
          "the operator's account, its password the first line of standard input")
      ->type_name("NAME")
      ->default_str("asked at the terminal");
  init->callback([&line] { line.run = [&line] { return init_main(line.init); }; });

  App* check = app->add_subcommand(
      "check",
      "read everything serve would read at start and report every problem with its file "
      "and line; exit status 1 when there is one");
  add_common(*check, line.check.common);
  add_accounts(*check, line.check.accounts);
  // Stored as given: whether there is such a user is not looked at during the parse.
  check
      ->add_option_function<std::string>(
          "--as", [&line](const std::string& text) { line.check.as = text; },
          "the user serve runs as, whom the folder, the accounts and the socket's place must "
          "let write")
      ->type_name("USER")
      ->default_str("the user running the check");
  check->callback([&line] { line.run = [&line] { return check_main(line.check); }; });

  App* status = app->add_subcommand(
      "status",
      "ask the board serving the configuration folder for the callers on line, its uptime "
      "and its counters (one JSON object), through DIR/board.sock");
  add_board_socket(*status, line.status);
  status->callback([&line] { line.run = [&line] { return status_main(line.status); }; });

  App* who = app->add_subcommand(
      "who", "show who is on line on the board serving the configuration folder, as /who does");
  add_board_socket(*who, line.who.board);
  who->add_flag("--json", line.who.json,
                "the callers as a JSON array: name, way, terminal, peer, idle_s");
  who->callback([&line] { line.run = [&line] { return who_main(line.who); }; });

  App* say = app->add_subcommand(
      "say", "announce a line to every caller on line, shown as from the operator");
  add_board_socket(*say, line.say.board);
  say->add_option_function<std::string>(
         "TEXT",
         [&line](const std::string& text) {
           // operator_text lets empty text through, as --reason may be empty, so the announcement
           // needs the test that follows. The limit is counted in bytes.
           line.say.text = operator_text("TEXT", text, max_typed_line);
           if (line.say.text.empty()) refuse("TEXT", "some text", text);
         },
         "the announcement, one line (quote it for the shell)")
      ->required();
  say->add_option_function<std::string>(
         "--room",
         [&line](const std::string& text) {
           // Checked before it is stored; an empty line.say.room is what makes say_main leave the
           // room out of the request.
           if (!chosen_name_ok(text)) {
             refuse("--room", "a room's name: letters, digits, _ or -, a letter first", text);
           }
           line.say.room = text;
         },
         "only the callers in this room")
      ->type_name("ROOM")
      ->default_str("every room");
  say->callback([&line] { line.run = [&line] { return say_main(line.say); }; });

  App* kick = app->add_subcommand(
      "kick", "log a caller off the running board, telling them why; the log says who and why");
  add_board_socket(*kick, line.kick.board);
  // The same check as for a new account's name, made before the board is asked.
  add_name(*kick, line.kick.name, "the caller's account");
  kick->add_option_function<std::string>(
          "--reason",
          [&line](const std::string& text) {
            line.kick.reason = operator_text("--reason", text, max_typed_line);
          },
          "what the caller and the log are told")
      ->type_name("TEXT")
      ->default_str("no reason given");
  kick->callback([&line] { line.run = [&line] { return kick_main(line.kick); }; });

  App* help = app->add_subcommand("help", "show the help of a command, or the whole reference");
  // topic is a list, so the words after help are taken one by one: "help user key add" gives
  // three.
  help->add_option("COMMAND", line.help.topic, "the command, as in: board help user add");
  auto* markdown =
      help->add_flag("--markdown", line.help.markdown, "every command's flags as Markdown tables");
  help->add_flag("--scdoc", line.help.scdoc, "every command's flags as a manual page section")
      ->excludes(markdown);
  // The lambda needs the App, whose unique_ptr moves to the caller while the App itself stays at
  // its address. run must be called before the App is destroyed, as board_main does.
  App* top = app.get();
  help->callback([&line, top] { line.run = [&line, top] { return help_main(*top, line.help); }; });
  return app;
}

int board_main(const std::vector<std::string>& argv) {
  // Declared before app, so it is destroyed after it: the App's callbacks hold references into
  // line.
  CommandLine line;
  if (!argv.empty()) line.program = argv.front();
  line.init.program = line.program;
  const auto app = command_table(line);
  if (argv.size() < 2) {
    std::cerr << app->help();
    return exit_usage;
  }
  // Comes before CLI11's own parse, so that a wrong command is told together with the list of
  // right ones.
  if (auto unknown = unknown_command(*app, argv)) return *unknown;
  // CLI11 takes the arguments last first.
  const std::vector<std::string> args(argv.rbegin(), argv.rend() - 1);
  if (std::optional<int> refused = parse_line(*app, args)) return *refused;
  // The other commands need one parse only; a serve line goes on to the settings file.
  if (command_path(*app) != "serve") return line.run();
  // serve again, with the settings file of the folder the line named under
  // the flags the line left out.
  const std::string settings = settings_path(line.serve.common.config_dir);
  // Only a missing file is passed over. Any other failure, such as a folder that may not be
  // searched, goes on to the read below, whose error ends the command, so serve does not start as
  // if there were no settings.
  if (::access(settings.c_str(), F_OK) != 0 && errno == ENOENT) return line.run();
  const Result<std::string> text = read_regular_file(settings, "the settings", max_source_file);
  if (!text) return report("serve", text.error().message(), exit_failed);
  // Checked in full before the second parse, because CLI11 stops at its first error. Here up to
  // 100 problems are printed, and then the command that lists them.
  const std::vector<Error> problems = check_settings(settings, *text);
  for (const Error& problem : problems) report("serve", problem.message(), exit_failed);
  if (!problems.empty()) {
    return report("serve", "board check --config " + line.serve.common.config_dir + " lists them",
                  exit_failed);
  }
  // A new CommandLine and table, not the first pair again: the callbacks of --web-proxy and
  // --trust-proxy append, and a second parse into line would list each address twice.
  CommandLine with_file;
  with_file.program = line.program;
  const auto again = command_table(with_file);
  // The formatter puts the file's names under serve, where the flags are, so it must be set before
  // the parse reads the file.
  again->config_formatter(serve_settings_format());
  // The empty group keeps --settings out of the help. It cannot come from the command line: the
  // first table has no such flag, so the first parse refuses it.
  again->set_config("--settings", settings)->group("");
  // The line parsed alone: what fails now is the file's, or what its
  // settings ask of each other.
  if (std::optional<int> refused = parse_line(*again, args, settings)) return *refused;
  return with_file.run();
}

// Writes to standard error, leaving standard output to a command's results, and hands status back
// so that a caller can print and return in one statement.
int report(const std::string& command, const std::string& message, int status) {
  std::cerr << "board: " << command << ": " << message << "\n";
  return status;
}

}  // namespace board
