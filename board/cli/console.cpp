// board console: the operator on the local terminal, in the teleconference.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "board/cli/commands.h"
#include "board/core/line_editor.h"
#include "board/net/commands.h"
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

size_t window_width() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 0;
}

// Over the line the terminal echoed after the prompt (the cursor is below
// it): up to its first row, and erased from there.
std::string erase_echo(size_t columns) {
  const size_t width = window_width() > 0 ? window_width() : 80;
  const size_t rows = columns == 0 ? 1 : (columns + width - 1) / width;
  return "\x1b[" + std::to_string(rows) + "A\r\x1b[J";
}

constexpr std::string_view prompt = "> ";

// The operator at this terminal, as the caller commands see them.
class ConsoleCaller final : public CommandCaller {
 public:
  ConsoleCaller(Board& board, int16_t me, TerminalType& terminal, bool tty)
      : board_(board), me_(me), terminal_(terminal), tty_(tty) {}
  bool quitting() const { return quitting_; }
  // What was typed, as it was echoed, for the line written over it.
  void typed(size_t columns) { typed_ = columns; }

  int16_t user() const override { return me_; }
  void answer(std::string_view screen) override { write_out(screen); }
  // Written over what the terminal echoed where it can move the cursor.
  void echo(std::string_view screen) override {
    if (tty_ && terminal_.ansi) write_out(erase_echo(prompt.size() + typed_));
    write_out(screen);
  }
  int width() const override { return static_cast<int>(window_width()); }
  void quit() override { quitting_ = true; }
  std::vector<WhoEntry> who() const override {
    std::vector<WhoEntry> all;
    for (const int16_t caller : board_.callers()) {
      all.push_back({board_.name_of(caller),
                     board_.room_of(caller),
                     "console",
                     terminal_name(terminal_),
                     std::chrono::seconds(0),
                     {}});
    }
    return all;
  }
  TerminalType terminal() const override { return terminal_; }
  void set_terminal(TerminalType terminal) override {
    terminal_ = terminal;
    screen_filter = OutputFilter(terminal_);
  }
  // The console's terminal is the operator's choice (--terminal) or the
  // locale's, each time it starts: no account keeps it.
  void keep_terminal(std::optional<TerminalType>,
                     std::function<std::string(const Status&)> answer) override {
    write_out(answer(Error{"the console keeps no terminal"}));
  }
  LineOutcome say(std::string_view line, LineForm form, int16_t to) override {
    LineOutcome outcome = board_.type_line(me_, line, form, to);
    // The line as the others see it; a private one the command echoes.
    if (outcome.line && !outcome.line->empty() && form != LineForm::private_line) {
      echo(board_.shown_line(me_, *outcome.line, form));
    }
    return outcome;
  }

 private:
  Board& board_;
  int16_t me_;
  TerminalType& terminal_;
  bool tty_;
  bool quitting_ = false;
  size_t typed_ = 0;
};

constexpr const char* console_help =
    "Type lines into the teleconference. /help lists the callers' commands; /reload\r\n"
    "re-reads the message file and reloads the module's options; /quit (or end of\r\n"
    "input) leaves.\r\n";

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
  if (Status folder = check_folder(dir, false); !folder) return fail(folder.error().message());
  const auto me_caller = local_caller(options.common, options.caller);
  if (!me_caller) return fail(me_caller.error().message());
  const std::string& name = me_caller->name;
  if (Status given = check_settings_given(options.common, options.settings); !given) {
    return report("console", given.error().message(), exit_usage);
  }
  auto started = start_board(options.common, options.settings);
  if (!started) return fail(started.error().message());
  Board* b = started->get();
  const bool tty = isatty(STDIN_FILENO) != 0;
  write_out("Board console: module " + std::string(b->module().record->name) + ", logged on as " +
            name + ".\r\n" + console_help);
  const int16_t me = b->logon(name, me_caller->keys, write_out);
  ConsoleCaller commands(*b, me, terminal, tty);
  std::string typed;
  while (!commands.quitting()) {
    if (tty) write_out(prompt);
    if (!std::getline(std::cin, typed)) break;
    if (!typed.empty() && typed.back() == '\r') typed.pop_back();
    const std::string raw = decode(typed, terminal.charset);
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
    commands.typed(raw.size());
    if (!run_command(*b, *edited, commands)) commands.say(*edited, LineForm::say, -1);
  }
  b->logoff(me);
  b->finish();
  write_out("Goodbye.\r\n");
  return exit_ok;
}

}  // namespace board
