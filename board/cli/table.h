// The board command's one table of subcommands and flags. Every --help, every
// usage error, the README's flag tables and the manual page's command
// reference come from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/cli/commands.h"

namespace CLI {
class App;
}

namespace board {

// What a command line asks for, filled in by the table as it is parsed.
struct CommandLine {
  std::string program = "board";  // argv[0], for the commands the board suggests
  InfoOptions info;
  ConsoleOptions console;
  BatchOptions batch;
  ServeOptions serve;
  UserOptions user;
  InitOptions init;
  CheckOptions check;
  StatusOptions status;
  WhoOptions who;
  SayOptions say;
  KickOptions kick;
  struct Help {
    std::vector<std::string> topic;
    bool markdown = false;
    bool scdoc = false;
  } help;
  std::function<int()> run;  // set by the subcommand the line chose
};

std::unique_ptr<CLI::App> command_table(CommandLine& line);

// The whole command line, argv[0] first: parses it against the table, prints
// help, the version or a usage error (exit 2), or runs what it asks for.
int board_main(const std::vector<std::string>& argv);

// "board 0.1.0 (git DESCRIPTION)" when built from a checkout.
std::string version_text();

// Every subcommand and flag of the table: Markdown tables for the README, or
// the COMMANDS section of the manual page in scdoc.
std::string markdown_reference(const CLI::App& app);
std::string scdoc_reference(const CLI::App& app);

}  // namespace board
