// The board command's subcommands: what each takes, as the command table
// (table.cpp) fills it in, and the routines that run them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/accounts/secret.h"
#include "board/accounts/sign_up_limit.h"
#include "board/accounts/throttle.h"
#include "board/core/board.h"
#include "board/core/error.h"
#include "board/core/log.h"
#include "board/net/telnet.h"
#include "board/net/web.h"
#include "board/net/writers.h"

namespace board {

// Exit statuses, the same in every subcommand.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;  // the work failed: a file, the network, the module
inline constexpr int exit_usage = 2;   // the command line, or a value given on standard input

// What every subcommand that runs the module takes.
struct CommonOptions {
  std::string config_dir = "example";
  std::string module_path;  // empty: found beside the board or where it is installed
};

// One --set N=VALUE: option N of the module's message file, as written there.
struct Setting {
  int16_t n = 0;
  std::string value;
};

// The caller of the console or batch mode: an account of the accounts file
// (no password: the operator is at the machine), or an ad hoc caller holding
// exactly a list of keys.
struct LocalCallerOptions {
  std::string accounts;  // empty: DIR/accounts
  std::optional<std::string> user;
  std::optional<std::vector<std::string>> keys;
};

struct InfoOptions {
  CommonOptions common;
};

struct ConsoleOptions {
  CommonOptions common;
  LocalCallerOptions caller;
  std::vector<Setting> settings;
  std::optional<TerminalType> terminal;  // none: the kind the locale suggests
};

struct BatchOptions {
  CommonOptions common;
  LocalCallerOptions caller;
  std::vector<Setting> settings;
  bool jsonl = false;
};

struct ServeOptions {
  CommonOptions common;
  std::string accounts;  // empty: DIR/accounts
  std::string listen = "127.0.0.1:2323";
  std::optional<std::string> ssh;        // none: no SSH
  WebOptions web;                        // no listen: no web
  std::vector<std::string> trust_proxy;  // --trust-proxy
  ServeLimits limits;
  ThrottleSettings throttle;
  SignUpSettings sign_ups;
  size_t history = 20;  // --history: a room's last lines shown to who joins it
  LogFormat log_format = LogFormat::text;
  std::string status_socket;  // empty: DIR/board.sock
  unsigned write_threads = Writers::for_cores(std::thread::hardware_concurrency());
  std::optional<std::string> cluster;  // redis://HOST:PORT; none: one process
  std::string node;                    // empty: the host name
};

struct StatusOptions {
  CommonOptions common;
  std::string socket;  // empty: DIR/board.sock
};

struct WhoOptions {
  StatusOptions board;
  bool json = false;
};

struct SayOptions {
  StatusOptions board;
  std::string text;
  std::string room;  // empty: every room
};

struct KickOptions {
  StatusOptions board;
  std::string name;
  std::string reason;  // empty: none given
};

enum class UserAction {
  add,
  password,
  keys,
  terminal,
  remove,
  list,
  exported,
  imported,
  migrate,
  key_add,
  key_list,
  key_remove,
  set
};

struct UserOptions {
  UserAction action = UserAction::list;
  CommonOptions common;
  std::string accounts;  // empty: DIR/accounts
  std::string name;
  std::vector<std::string> keys;
  std::optional<TerminalType> terminal;  // none: asked at each logon
  std::string key_file;                  // an OpenSSH public key, "-" for standard input
  std::string fingerprint;               // SHA256:...
  std::optional<bool> ssh_password;      // set: whether SSH takes the password
  std::string other;                     // export --to, import --from: the other store
  bool replace = false;                  // import into a store that holds accounts
};

struct InitOptions {
  std::string dir;
  std::optional<std::string> sysop;
  std::string program;  // how the board was started, for the command it prints
};

struct CheckOptions {
  CommonOptions common;
  std::string accounts;           // empty: DIR/accounts
  std::optional<std::string> as;  // none: the user the check runs as
};

int info_main(const InfoOptions& options);
int console_main(const ConsoleOptions& options);
int batch_main(const BatchOptions& options);
int serve_main(const ServeOptions& options);
int user_main(const UserOptions& options);
int init_main(const InitOptions& options);
int check_main(const CheckOptions& options);
int status_main(const StatusOptions& options);
int who_main(const WhoOptions& options);
int say_main(const SayOptions& options);
int kick_main(const KickOptions& options);

// Where the board serving the folder dir answers: where its board.toml puts
// the status socket, else DIR/board.sock.
std::string board_socket(const std::string& dir);

// The board serving the folder, if one answers, is told the account name
// changed; what it did to a caller on line under it, or none; an error when
// a board answers but could not be told.
Result<std::optional<std::string>> tell_board_of_account(const CommonOptions& common,
                                                         const std::string& name);

// Prints "board: COMMAND: message" on standard error and returns status.
int report(const std::string& command, const std::string& message, int status);

// Where a file of the installation is: beside the board executable in the
// build tree, or at its installed place relative to the executable.
std::string default_module_path();
// The example configuration board init copies; empty when there is none.
std::string example_dir();

// The accounts file the options name.
std::string accounts_path(const CommonOptions& common, const std::string& accounts);

// The name and keys of the console's or batch mode's caller.
struct LocalCaller {
  std::string name;
  std::vector<std::string> keys;
};
Result<LocalCaller> local_caller(const CommonOptions& common, const LocalCallerOptions& caller);

// Whether the configuration folder can serve: an error when it is not there
// (board init makes it), no folder, or (writes) one this user cannot write
// in.
Status check_folder(const std::string& dir, bool writes);

// An error, a usage error, for a --set the module's message file refuses (an
// option it does not declare, a value it does not take); none when all fit
// or the file cannot be read, which starting reports.
Status check_settings_given(const CommonOptions& common, const std::vector<Setting>& settings);

// Applies --set overrides, then starts the board; the error names what failed.
Result<std::unique_ptr<Board>> start_board(const CommonOptions& common,
                                           const std::vector<Setting>& settings = {});

// A new password: from the terminal, not echoed and typed twice; or the first
// line of standard input when that is no terminal. Checked against the rules.
Result<Secret> read_new_password(const std::string& name);

// The text variables' count and first and last names, as board info shows
// them; "none" when there are none.
std::string text_variable_summary(const std::vector<std::string>& names);

}  // namespace board
