// The command table written out for readers: the README's Markdown tables
// and the manual page's COMMANDS section, so neither drifts from --help.
#include <CLI/CLI.hpp>

#include "board/cli/table.h"
#include "board/core/ascii.h"

namespace board {

namespace {

using CLI::App;

bool shown(const CLI::Option* o) {
  return o->get_name() != "--help" && o->get_name() != "--version";
}

// "--listen ADDR:PORT", "--jsonl" or "NAME".
std::string flag_text(const CLI::Option* o) {
  // A positional has no value part, so its text is the bare name.
  if (o->get_positional()) return o->get_name();
  const std::string value = o->get_type_name();
  // An option that can stand without a value (expected minimum 0) shows none. The text starts with
  // the option's name in each case, which scdoc_reference relies on to cut the value out.
  return o->get_name() + (o->get_expected_min() == 0 || value.empty() ? "" : " " + value);
}

// Builds the line in a fixed order: path, positionals, COMMAND, [options]. A command with one
// required positional NAME and a shown flag reads "PATH NAME [options]"; an optional positional
// reads "[NAME...]".
std::string usage(const App& app, const std::string& path) {
  std::string text = path;
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional())
      text += " " + (o->get_required() ? o->get_name() : "[" + o->get_name() + "...]");
  }
  // The empty filter asks CLI11 for all subcommands; without an argument it would return those
  // parsed from a command line, and nothing is parsed here.
  if (!app.get_subcommands({}).empty()) text += " COMMAND";
  bool flags = false;
  for (const CLI::Option* o : app.get_options())
    flags = flags || (shown(o) && !o->get_positional());
  return flags ? text + " [options]" : text;
}

// Every subcommand below app, depth first, with its path ("board user add").
void walk(const App& app, const std::string& path,
          const std::function<void(const App&, const std::string&)>& each) {
  // A command is handed over before its own subcommands, and app itself is not handed over, so the
  // top command gets no section.
  for (const App* sub : app.get_subcommands({})) {
    const std::string at = path + " " + sub->get_name();
    each(*sub, at);
    walk(*sub, at, each);
  }
}

std::string markdown_cell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // An unescaped bar would end the table cell early.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Escapes the characters scdoc reads as bold, underline or escape. It must be applied to each
// piece before the markup is put round it, or the markup would be escaped too.
std::string scdoc_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A description as a sentence: a capital first, a full stop last.
std::string sentence(std::string text) {
  if (!text.empty()) text[0] = upper_ascii(text[0]);
  return text + ".";
}

}  // namespace

std::string markdown_reference(const App& app) {
  std::string out;
  walk(app, "board", [&out](const App& sub, const std::string& path) {
    out += "#### `" + usage(sub, path) + "`\n\n" + sentence(sub.get_description()) + "\n\n";
    bool any = false;
    for (const CLI::Option* o : sub.get_options()) {
      if (!shown(o)) continue;
      // The table head waits for the first shown option, so a command with none gets no empty
      // table.
      if (!any) out += "| argument | default | what it sets |\n|---|---|---|\n";
      any = true;
      const std::string fallback = o->get_required() ? "(required)" : "";
      // A default wins over "(required)", which appears only when the option has no default text.
      const std::string given = o->get_default_str().empty() ? fallback : o->get_default_str();
      out += "| `" + flag_text(o) + "` | " + markdown_cell(given) + " | " +
             markdown_cell(o->get_description()) + " |\n";
    }
    // The blank line ends the table before the next command's heading.
    if (any) out += "\n";
  });
  return out;
}

std::string scdoc_reference(const App& app) {
  std::string out = "# COMMANDS\n\n";
  walk(app, "board", [&out](const App& sub, const std::string& path) {
    out += "## " + scdoc_text(usage(sub, path)) + "\n\n" +
           scdoc_text(sentence(sub.get_description())) + "\n\n";
    for (const CLI::Option* o : sub.get_options()) {
      if (!shown(o)) continue;
      std::string head = "*" + scdoc_text(o->get_name()) + "*";
      // What follows the name in flag_text is the value with its leading space, " ADDR:PORT" for
      // "--listen ADDR:PORT"; substr(1) below drops that space. For a flag or a positional nothing
      // is left.
      const std::string value = flag_text(o).substr(o->get_name().size());
      if (!value.empty()) head += " _" + scdoc_text(value.substr(1)) + "_";
      out += head + "\n";
      std::string what = o->get_description();
      // The default is joined on before sentence adds the full stop, so "port to use" with default
      // 23 becomes "Port to use; default: 23."
      if (!o->get_default_str().empty()) what += "; default: " + o->get_default_str();
      out += "\t" + scdoc_text(sentence(what)) + "\n\n";
    }
  });
  return out;
}

}  // namespace board
