// The module's definition file: its display name read from "key: value"
// lines, for module_name_from_definition.
#include "board/core/module_definition.h"

#include <sstream>

#include "board/core/file.h"
#include "board/core/host_state.h"

namespace board {

// Reads the whole file first, then walks it line by line, counting from 1 so an error can name the
// line. Every line but blanks and comments must hold a colon, even those whose key is not wanted.
// A later name line replaces an earlier one.
Result<std::string> read_module_name(const std::string& path) {
  Result<std::string> text = read_regular_file(path, "the module definition file", max_source_file);
  if (!text) return text.error();
  // One "key: value" per line, # comments; the module wants "name".
  std::istringstream lines(*text);
  std::string line;
  int line_no = 0;
  std::string found;
  while (std::getline(lines, line)) {
    ++line_no;
    // getline cuts at the newline only, so a file with CRLF endings would otherwise leave a
    // carriage return on the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return Error{"expected 'key: value'", path, line_no};
    std::string key = line.substr(first, colon - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // Only the first colon splits the line: "name: Chess: Blitz" gives "Chess: Blitz".
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (key == "name") {
      if (value.empty()) return Error{"expected a name after 'name:'", path, line_no};
      found = std::move(value);
    }
  }
  if (found.empty()) return Error{"no 'name:' line", path};
  return found;
}

}  // namespace board

namespace host {

using board::served;

// The pointer returned is into the current host's state, so it holds only until that name is set
// again or the host is reset. fatal_error does not return, so the value is taken only on success.
const char* module_name_from_definition(const char* file) {
  board::Host::State& s = served();
  board::Result<std::string> name = board::read_module_name(s.config_dir + "/" + file);
  if (!name) fatal_error(name.error().message().c_str());
  s.module_name = std::move(name).value();
  return s.module_name.c_str();
}

}  // namespace host
