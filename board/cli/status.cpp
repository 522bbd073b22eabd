// board status, who, say and kick: the commands that ask the board serving a
// configuration folder through its status socket.
#include "board/net/status.h"

#include <cstdio>

#include "board/cli/commands.h"
#include "board/cli/settings_file.h"

namespace board {

namespace {

// An explicit --socket wins, and the settings file is then not read at all.
std::string socket_of(const StatusOptions& options) {
  return options.socket.empty() ? board_socket(options.common.config_dir) : options.socket;
}

// Asks the board and prints its answer: a table or JSON as it stands, "ok:"
// and "error:" answers as the board's messages.
int ask(const std::string& command, const StatusOptions& options, const std::string& request) {
  auto answer = ask_board(socket_of(options), request);
  if (!answer) return report(command, answer.error().message(), exit_failed);
  std::string& text = *answer;
  for (const std::string_view prefix : {"ok: ", "error: "}) {
    // The prefix decides the exit status: "ok: " gives exit_ok, "error: " gives exit_failed. It is
    // cut off along with the trailing newlines, since report adds its own start and newline.
    if (text.rfind(prefix, 0) != 0) continue;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return report(command, text.substr(prefix.size()), prefix == "ok: " ? exit_ok : exit_failed);
  }
  // Each "\r\n" loses its '\r' and the search goes on from the '\n' now at that place; a lone '\r'
  // stays.
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return exit_ok;
}

}  // namespace

// The setting status-socket comes first; setting gives none for a file it cannot read, so a folder
// without board.toml falls back to status_socket_path.
std::string board_socket(const std::string& dir) {
  return setting(settings_path(dir), "status-socket").value_or(status_socket_path(dir));
}

int status_main(const StatusOptions& options) { return ask("status", options, "status"); }

int who_main(const WhoOptions& options) {
  return ask("who", options.board, options.json ? "who-json" : "who");
}

int say_main(const SayOptions& options) {
  // Tabs part the fields of a request. Without a room there are two fields, not an empty third.
  return ask("say", options.board,
             "say\t" + options.text + (options.room.empty() ? "" : "\t" + options.room));
}

int kick_main(const KickOptions& options) {
  return ask("kick", options.board, "kick\t" + options.name + "\t" + options.reason);
}

// An error means a board answered but could not be told. No value means there is nothing to
// report: no board answers, or the name is not on line.
Result<std::optional<std::string>> tell_board_of_account(const CommonOptions& common,
                                                         const std::string& name) {
  const std::string path = board_socket(common.config_dir);
  if (!board_answers(path)) return std::optional<std::string>();
  auto answer = ask_board(path, "account\t" + name);
  if (!answer) return Error{"the running board was not told: " + answer.error().message()};
  std::string text = *answer;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.rfind("ok: ", 0) == 0) text.erase(0, 4);
  if (text == "not on line") return std::optional<std::string>();
  return std::optional<std::string>("on the running board: " + text);
}

}  // namespace board
