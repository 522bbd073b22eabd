// The board command's subcommands, each with its own arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board/core/board.h"

namespace board {

using Args = std::vector<std::string>;

int info_main(const Args& args);
int console_main(const Args& args);
int batch_main(const Args& args);
int serve_main(const Args& args);
int user_main(const Args& args);

// The options every subcommand that runs the module takes.
struct CommonOptions {
  std::string config_dir = "example";
  std::string module_path;  // default: qovran.so beside the board executable
};

// Takes --config DIR and --module PATH out of args (the rest stay); an error
// for a flag without its value.
std::optional<std::string> take_common_options(Args& args, CommonOptions& options);

// Takes "--flag VALUE" out of args; nullopt when absent, error when the value
// is missing.
std::optional<std::string> take_flag(Args& args, const std::string& flag, std::string& error);

// Takes every "--set N=VALUE" out of args as an override of option N of the
// module's message file; an error for a malformed one.
std::optional<std::string> take_set_options(Args& args);

// The caller of the console or batch mode: the account NAME of the accounts
// file (no password: the operator is at the machine), or an ad hoc caller
// holding exactly the keys of a list. Exactly one of user and key_list.
std::optional<std::string> local_caller(const CommonOptions& options,
                                        const std::optional<std::string>& accounts_file,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& key_list,
                                        std::string& name, std::vector<std::string>& keys);

// Starts the board on the options, or prints the error and returns null.
std::unique_ptr<Board> start_board(const CommonOptions& options);

}  // namespace board
