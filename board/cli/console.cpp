// board console: the operator on the local terminal, in the teleconference.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "board/cli/commands.h"
#include "board/core/line_editor.h"
#include "board/net/status.h"
#include "board/terminal/detect.h"
#include "board/terminal/terminal.h"

namespace board {
namespace {

// The console's screen: the board's bytes made fit for the terminal it runs
// in, as a caller's are.
OutputFilter screen_filter;

void write_out(std::string_view bytes) {
  const std::string fitted = screen_filter.apply(bytes);
  std::fwrite(fitted.data(), 1, fitted.size(), stdout);
  std::fflush(stdout);
}

// What the terminal typed, back into the board's code page.
std::string decode(std::string_view typed, Charset charset) {
  InputDecoder decoder(charset);
  std::string out;
  for (const char c : typed) {
    if (const auto b = decoder.feed(static_cast<uint8_t>(c))) out.push_back(static_cast<char>(*b));
  }
  return out;
}

// Over the line the terminal echoed after the prompt (the cursor is below
// it): up to its first row, and erased from there.
std::string erase_echo(size_t columns) {
  winsize size{};
  const size_t width =
      ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  const size_t rows = columns == 0 ? 1 : (columns + width - 1) / width;
  return "\x1b[" + std::to_string(rows) + "A\r\x1b[J";
}

constexpr const char* console_help =
    "Type lines into the teleconference. Board commands: /reload re-reads the message\r\n"
    "file and reloads the module's options, /who shows who is on line, /terminal KIND\r\n"
    "changes this terminal's kind, /quit (or end of input) leaves.\r\n";

constexpr std::string_view prompt = "> ";

}  // namespace

int console_main(const ConsoleOptions& options) {
  // The kind the locale suggests, unless the operator names one.
  TerminalType terminal = options.terminal.value_or(terminal_from_environment(
      std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")));
  screen_filter = OutputFilter(terminal);
  const std::string& dir = options.common.config_dir;
  // A console of its own beside a serving board would be a teleconference
  // of its own that nobody on the board sees.
  if (board_answers(board_socket(dir))) {
    return report("console",
                  "a board is serving " + dir + " (board status --config " + dir +
                      " tells how it does); call it with telnet where it serves, "
                      "or reach its callers with board who, board say and board kick --config " +
                      dir,
                  exit_failed);
  }
  const auto fail = [&dir](const std::string& why) {
    report("console", why, exit_failed);
    return report("console", "board check --config " + dir + " names every problem", exit_failed);
  };
  if (auto problem = folder_problem(dir, false)) return fail(*problem);
  const auto me_caller = local_caller(options.common, options.caller);
  if (!me_caller) return fail(me_caller.error().message());
  const std::string& name = me_caller->name;
  if (auto refused = refused_setting(options.common, options.settings)) {
    return report("console", refused->message(), exit_usage);
  }
  auto started = start_board(options.common, options.settings);
  if (!started) return fail(started.error().message());
  Board* b = started->get();
  const bool tty = isatty(STDIN_FILENO) != 0;
  write_out("Board console: module " + std::string(b->module().record->name) + ", logged on as " +
            name + ".\r\n" + console_help);
  const int16_t me = b->logon(name, me_caller->keys, write_out);
  std::string typed;
  while (true) {
    if (tty) write_out(prompt);
    if (!std::getline(std::cin, typed)) break;
    if (!typed.empty() && typed.back() == '\r') typed.pop_back();
    const std::string raw = decode(typed, terminal.charset);
    if (raw == "/quit") break;
    if (raw == "/who") {
      std::string list = "Who is on line:\r\n";
      for (const int16_t caller : b->callers()) {
        list += "  " + b->name_of(caller) + "  console  " + terminal_name(terminal) + "\r\n";
      }
      write_out(list);
      continue;
    }
    if (raw == "/terminal" || raw.rfind("/terminal ", 0) == 0) {
      if (const auto named = terminal_from_name(raw.substr(std::min(raw.size(), size_t{10})))) {
        terminal = *named;
        screen_filter = OutputFilter(terminal);
      }
      write_out("This terminal is " + terminal_name(terminal) +
                " (cp437, utf8, cp437-noansi, utf8-noansi).\r\n");
      continue;
    }
    if (raw == "/reload") {
      const Status reloaded = b->reload();
      write_out(!reloaded ? "reload refused: " + reloaded.error().message() + "\r\n"
                          : std::string("options reloaded.\r\n"));
      continue;
    }
    Result<std::string> edited = edit_line(raw);
    if (!edited) {
      write_out("refused: " + edited.error().message() + "\r\n");
      continue;
    }
    LineOutcome outcome = b->type_line(me, *edited);
    if (outcome.line && !outcome.line->empty()) {
      // The line as the others see it, written over what the terminal
      // echoed where it can move the cursor.
      if (tty && terminal.ansi) write_out(erase_echo(prompt.size() + raw.size()));
      write_out(name + ": " + *outcome.line + std::string(line_reset) + "\r\n");
    }
  }
  b->logoff(me);
  b->finish();
  write_out("Goodbye.\r\n");
  return exit_ok;
}

}  // namespace board
