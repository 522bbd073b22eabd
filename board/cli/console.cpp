// board console: the operator on the local terminal, in the teleconference.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "board/cli/commands.h"
#include "board/core/line_editor.h"

namespace board {
namespace {

void write_out(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

constexpr const char* console_help =
    "Type lines into the teleconference. Board commands: /reload re-reads the message\r\n"
    "file and reloads the module's options, /quit (or end of input) leaves.\r\n";

}  // namespace

int console_main(const Args& given) {
  Args args = given;
  CommonOptions options;
  std::string error;
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "board console: %s\n", why.c_str());
    return 2;
  };
  if (auto e = take_common_options(args, options)) return fail(*e);
  if (auto e = take_set_options(args)) return fail(*e);
  auto user = take_flag(args, "--user", error);
  const auto key_list = take_flag(args, "--keys", error);
  const auto accounts = take_flag(args, "--accounts", error);
  if (!error.empty()) return fail(error);
  if (!args.empty()) return fail("unknown argument '" + args.front() + "'");
  if (!user && !key_list) user = "sysop";
  std::string name;
  std::vector<std::string> keys;
  if (auto e = local_caller(options, accounts, user, key_list, name, keys)) return fail(*e);

  auto b = start_board(options);
  if (!b) return 1;
  const bool tty = isatty(STDIN_FILENO) != 0;
  write_out("Board console: module " + std::string(b->module().record->name) + ", logged on as " +
            name + ".\r\n" + console_help);
  const int16_t me = b->logon(name, keys, write_out);
  std::string raw;
  while (true) {
    if (tty) write_out("> ");
    if (!std::getline(std::cin, raw)) break;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw == "/quit") break;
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
      write_out(name + ": " + *outcome.line + std::string(line_reset) + "\r\n");
    }
  }
  b->logoff(me);
  b->finish();
  write_out("Goodbye.\r\n");
  return 0;
}

}  // namespace board
