// The board command's subcommands, each with its own arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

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

// Starts the board on the options, or prints the error and returns null.
std::unique_ptr<Board> start_board(const CommonOptions& options);

}  // namespace board
