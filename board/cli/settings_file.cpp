// board.toml: serve's flags read from the configuration folder and checked line by line.
#include "board/cli/settings_file.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "board/cli/table.h"
#include "board/core/file.h"

namespace board {

namespace {

// The TOML reader of CLI11 for the top command, with each setting handed to
// serve: the file has no sections, its names are serve's flags.
class ServeSettings : public CLI::ConfigTOML {
 public:
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(input);
    for (CLI::ConfigItem& item : read) item.parents.insert(item.parents.begin(), "serve");
    return read;
  }
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// What is wrong with one line of the file, if anything.
Status check_line(std::string_view line) {
  if (line.front() == '[') {
    return Error{"the file has no sections: every setting is one of serve's flags"};
  }
  if (line.find('=') == std::string_view::npos) return Error{"expected NAME = VALUE"};
  std::istringstream in{std::string(line)};
  const std::vector<CLI::ConfigItem> items = CLI::ConfigTOML().from_config(in);
  if (items.size() != 1) return Error{"expected NAME = VALUE"};
  const CLI::ConfigItem& item = items.front();
  if (item.name == "config") return Error{"the folder is given on the command line, not in it"};
  CommandLine parsed;
  const auto table = command_table(parsed);
  CLI::App* serve = table->get_subcommand("serve");
  CLI::Option* flag = serve->get_option_no_throw("--" + item.name);
  if (flag == nullptr || item.name == "help") {
    return Error{"no setting '" + item.name +
                 "' (board serve --help lists them, without their --)"};
  }
  for (const std::string& value : item.inputs) {
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      return Error{"a value's quotes are not closed"};
    }
  }
  // The flag's own check of its value alone: what it needs of other flags
  // is judged with the whole file (check_settings_together).
  try {
    for (const std::string& value : item.inputs) flag->add_result(value);
    flag->run_callback();
  } catch (const CLI::Error& e) {
    // Named as in the file: without the dashes of the flag.
    std::string why = e.what();
    if (why.rfind("--" + item.name, 0) == 0) why.erase(0, 2);
    return Error{why};
  }
  return {};
}

}  // namespace

std::string settings_path(const std::string& dir) { return dir + "/board.toml"; }

std::shared_ptr<CLI::Config> serve_settings_format() { return std::make_shared<ServeSettings>(); }

Status check_settings_together(const std::string& path) {
  CommandLine parsed;
  const auto table = command_table(parsed);
  table->config_formatter(serve_settings_format());
  table->set_config("--settings", path, "", true);
  try {
    table->parse(std::vector<std::string>{"serve"});
  } catch (const CLI::Error& e) {
    if (e.get_exit_code() != 0) return Error{e.what(), path};
  }
  return {};
}

std::optional<std::string> setting(const std::string& path, const std::string& name) {
  // A file that cannot be read gives no setting; check_settings says why.
  Result<std::string> text = read_regular_file(path, "the settings", max_source_file);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  try {
    for (const CLI::ConfigItem& item : CLI::ConfigTOML().from_config(in)) {
      if (item.name == name && item.parents.empty() && item.inputs.size() == 1) {
        return item.inputs.front();
      }
    }
  } catch (const CLI::Error&) {
    // A file CLI11 cannot read gives no setting; check_settings says why.
  }
  return std::nullopt;
}

std::vector<Error> check_settings(const std::string& path, const std::string& text, size_t max) {
  std::vector<Error> problems;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; problems.size() < max && std::getline(lines, line);) {
    ++number;
    const std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    if (Status line_ok = check_line(content); !line_ok) {
      problems.emplace_back(line_ok.error().what, path, number);
    }
  }
  return problems;
}

}  // namespace board
