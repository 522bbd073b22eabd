// board.toml: serve's flags kept in the configuration folder, read through
// CLI11's own configuration-file support and checked line by line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/core/error.h"

namespace CLI {
class App;
class Config;
}  // namespace CLI

namespace board {

// Where the settings of the board serving the folder dir are.
std::string settings_path(const std::string& dir);

// CLI11's TOML reader, with every setting put under the serve command, as
// its flags are named there without their leading dashes.
std::shared_ptr<CLI::Config> serve_settings_format();

// Every problem of the settings file at path, one error a line (an unknown
// name, a value its flag refuses, a line that is no setting), up to max;
// each value is judged as serve judges it on the command line.
std::vector<Error> check_settings(const std::string& path, const std::string& text,
                                  size_t max = 100);

// What the settings file at path asks of serve's flags together (one that
// needs another), once each line passed check_settings.
Status check_settings_together(const std::string& path);

// The value the settings file at path gives the flag name (without its
// dashes); none when it gives none or cannot be read.
std::optional<std::string> setting(const std::string& path, const std::string& name);

}  // namespace board
