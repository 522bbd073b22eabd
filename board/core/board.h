// The board: one loaded module, the callers on line, the one path every typed
// line takes, and the teleconference that receives what no handler consumed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/core/loader.h"

namespace board {

// Where a caller's bytes go: the transport of that caller.
using Deliver = std::function<void(std::string_view bytes)>;

struct LineOutcome {
  int16_t result = 0;               // first non-zero handler result, or 0
  std::optional<std::string> line;  // what reached the teleconference; none if consumed
};

class Board {
 public:
  // Loads the module from module_path with its files in config_dir, and starts
  // it. An error names what failed (a fatal error in the module's start-up
  // stops the process through fatal_error instead).
  static std::variant<std::unique_ptr<Board>, std::string> start(const std::string& module_path,
                                                                 const std::string& config_dir);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // A caller logs on: gets a channel, joins the teleconference, and every
  // module's logon routine runs for it. Returns the caller's user number.
  int16_t logon(std::string name, std::vector<std::string> keys, Deliver deliver);
  // A typed line, already edited, through the handler table to the
  // teleconference.
  LineOutcome type_line(int16_t user, std::string_view line);
  // The caller leaves; the others in the teleconference are told.
  void logoff(int16_t user);
  // Re-reads the operator's message files and calls the module's reload
  // entry; an error (and nothing changed) if a file no longer compiles.
  std::optional<std::string> reload();
  // Calls the module's finish routine; once.
  void finish();

  const LoadedModule& module() const { return module_; }
  std::vector<int16_t> callers() const;
  const std::string& name_of(int16_t user) const;

 private:
  Board() = default;
  void deliver(int16_t user, std::string_view bytes) const;
  void show_to_others(int16_t from, std::string_view text) const;

  LoadedModule module_;
  struct Caller {
    std::string name;
    Deliver deliver;
  };
  std::map<int16_t, Caller> callers_;
  bool finished_ = false;
};

// The reset the teleconference puts at the end of every line it shows.
inline constexpr std::string_view line_reset = "\x1b[0m";

}  // namespace board
