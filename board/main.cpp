// The board command: our stand-in for the host platform.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "board/commands.h"
#include "board/services.h"

namespace board {

// Turns the command line into a run of one subcommand and its exit status. The first word picks
// the command and the rest goes to it as a list, from which the shared options are removed as they
// are read. For info, those options decide which module is loaded and started, and the board is
// finished once its state has been printed. Bad usage ends with 2, a board that does not start
// with 1.
std::optional<std::string> take_flag(Args& args, const std::string& flag, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    // A flag in last place leaves args untouched; only the error text tells this empty result from
    // a flag that is absent.
    if (i + 1 >= args.size()) {
      error = flag + " needs a value";
      return std::nullopt;
    }
    std::string value = args[i + 1];
    // Flag and value go together: from {x, --config, d, y} with i = 1, {x, y} remains.
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    return value;
  }
  return std::nullopt;
}

// The result is the error, so an empty one means success, the reverse of take_flag.
std::optional<std::string> take_common_options(Args& args, CommonOptions& options) {
  std::string error;
  if (auto dir = take_flag(args, "--config", error)) options.config_dir = *dir;
  if (auto path = take_flag(args, "--module", error)) options.module_path = *path;
  // One check serves both calls, since take_flag writes error only on failure and never clears it.
  if (!error.empty()) return error;
  return std::nullopt;
}

namespace {

std::string beside_executable(const std::string& file) {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the length n.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  std::string path(self, static_cast<size_t>(n));
  // The slash is kept: /opt/b/board gives /opt/b/ plus the file name.
  return path.substr(0, path.rfind('/') + 1) + file;
}

}  // namespace

// Failure is printed here, so a caller only has to test for null.
std::unique_ptr<Board> start_board(const CommonOptions& options) {
  const std::string module =
      options.module_path.empty() ? beside_executable("qovran.so") : options.module_path;
  auto started = Board::start(module, options.config_dir);
  if (auto* error = std::get_if<std::string>(&started)) {
    std::fprintf(stderr, "board: %s\n", error->c_str());
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Board>>(started));
}

int info_main(const Args& given) {
  // A copy, because taking an option erases it from the list.
  Args args = given;
  CommonOptions options;
  if (auto error = take_common_options(args, options)) {
    std::fprintf(stderr, "board: %s\n", error->c_str());
    return 2;
  }
  auto b = start_board(options);
  if (!b) return 1;
  const host::ModuleRecord& r = *b->module().record;
  std::printf("module %s from %s\n", r.name, b->module().path.c_str());
  std::printf("  logon routine %s, finish routine %s\n", r.logon_routine ? "set" : "none",
              r.finish_routine ? "set" : "none");
  std::printf("  global command handlers: %d\n", host::global_handler_count);
  std::printf("  text variables: %zu (%s ... %s)\n", text_variable_count(),
              text_variable_names().front().c_str(), text_variable_names().back().c_str());
  std::printf("  blocks held: %zu (%zu bytes)\n", blocks_in_use(), bytes_in_use());
  // Comes after the counts, so they show the module while it is started.
  b->finish();
  return 0;
}

}  // namespace board

namespace {

constexpr const char* usage =
    "usage: board COMMAND [options]\n"
    "  info     load and start the module, print what it registered\n"
    "  console  log on at this terminal and type into the teleconference\n"
    "  batch    offer lines from standard input as one user (for scripts)\n"
    "  serve    serve telnet callers\n"
    "  user     manage accounts (add, keys, remove)\n"
    "common options: --config DIR (default: example), --module PATH (default: qovran.so\n"
    "beside the board)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  // The argc check above keeps argv + 2 within range; a command alone gives an empty list.
  const board::Args args(argv + 2, argv + argc);
  if (command == "info") return board::info_main(args);
  if (command == "console") return board::console_main(args);
  if (command == "batch") return board::batch_main(args);
  if (command == "serve") return board::serve_main(args);
  if (command == "user") return board::user_main(args);
  if (command == "--help" || command == "help") {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "board: unknown command '%s'\n%s", command.c_str(), usage);
  return 2;
}

namespace board {
// Interim until accounts land: no named users.
std::variant<std::vector<std::string>, std::string> find_local_user(const std::string&,
                                                                    const std::string& name) {
  // Returning the string alternative makes the lookup fail for whatever name is given.
  return "no account '" + name + "'";
}
}  // namespace board
