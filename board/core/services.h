// The board's side of the host services. A Host holds everything the module
// sees through host/: the callers on line (the one registry of them), the
// message files, the blocks, the registries, the pending output and the data
// items. The host:: functions the module calls are served by the current
// Host; a board makes its own Host current before every call into the module,
// so two boards in one process never see each other's state. Tests and tools
// that run the module without a board use the process's own Host, which the
// free functions at the end of this header reach.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/error.h"
#include "board/core/message_file.h"
#include "host/host_services.h"

namespace board {

inline constexpr int input_line_size = 256;  // input_line, NUL included
inline constexpr int max_words = 128;
inline constexpr int max_pending_output = 16383;

// Where a caller's bytes go: the way in of that caller.
using Deliver = std::function<void(std::string_view bytes)>;

// One caller on line.
// The sources of message files as read ahead of a reload (off the board's
// thread, so that the board never waits on a file): by path, the text or why
// it could not be read.
using MessageSources = std::map<std::string, Result<std::string>>;

// Each source at paths read as a message file source is read (any thread).
MessageSources read_message_sources(const std::vector<std::string>& paths);

struct Caller {
  int16_t user = 0;               // what current_user takes while serving them
  std::string name;               // as the account spells it
  std::vector<std::string> keys;  // as the account holds them
  std::string folded_keys;        // each key in ASCII capitals, each ended by a NUL
  uint32_t terminal = 0;          // the way in's kind of terminal; opaque to the core
  Deliver deliver;                // may be empty: the caller's output is not wanted
};

// Every output sent with send_output, for a test or a tool that watches.
using OutputSink = std::function<void(int16_t user, std::string_view bytes)>;
// Each message formatted, by number, as it happens.
using MessageObserver = std::function<void(int16_t n)>;

// What fatal_error throws while a host guards a call into the module: the
// module's stack is left at once and never resumed.
struct ModuleFatal {
  std::string reason;
};

class Host {
 public:
  Host();
  ~Host();  // frees the blocks left; no longer current
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host that serves the module's calls now: the last one made current,
  // or the process's own.
  static Host& current();
  // This host serves the module's calls from now on: its data items
  // (input_line, the handler table, current_user ...) take the place of the
  // last host's, which keeps its own.
  void make_current();

  // Runs call (into the module) on this host; a fatal_error inside it comes
  // back as the error, the module's stack abandoned. Outside a guard,
  // fatal_error ends the process, as the host platform does.
  template <class F>
  Status guarded(F&& call) {
    make_current();
    ++guards_;
    try {
      call();
    } catch (ModuleFatal& fatal) {
      --guards_;
      return Error{std::move(fatal.reason)};
    }
    --guards_;
    return {};
  }
  [[noreturn]] void fatal(const char* reason) const;

  // --- configuration: where module files are found, and option overrides ---
  void set_config_dir(std::string dir);
  const std::string& config_dir() const;
  // The operator's source for a compiled message file: QOVRAN.MCV -> DIR/QOVRAN.MSG.
  std::string message_source_path(const std::string& mcv_name) const;
  // Overrides option n of the named message file whenever it is compiled;
  // checked against the file's declaration then.
  void set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value);
  // The message file's source compiled with its overrides and checked against
  // the module's contract for it; or an error naming the file (and the line).
  // With read, the source is taken from there when it holds the path.
  Result<CompiledMessages> compile_message_file(const std::string& mcv_name,
                                                const MessageSources* read = nullptr) const;
  // Compiles every open message file again (from read where it holds the
  // source); if all compile, meet their contracts and still hold each option
  // read so far as the same kind, they take effect. Otherwise nothing
  // changes and the error says why.
  Status recompile_message_files(const MessageSources* read = nullptr);
  // The sources a recompile reads: those of the open message files.
  std::vector<std::string> open_message_sources() const;
  size_t open_message_files() const;

  // --- the callers on line ---
  // A caller arrives: a new user number (what current_user takes), the keys
  // folded for user_has_key.
  int16_t connect(std::string name, std::vector<std::string> keys, Deliver deliver = {},
                  uint32_t terminal = 0);
  void disconnect(int16_t user);
  // The caller's keys change (the account's did), folded as at connect.
  void set_keys(int16_t user, std::vector<std::string> keys);
  const Caller* caller(int16_t user) const;
  // Every caller on line, by user number.
  const std::map<int16_t, Caller>& callers() const;
  // One past the highest user number given out: caller(user) for every user
  // below it walks the callers in the same order as callers(), without the
  // map's nodes.
  int16_t user_numbers() const;
  // Bytes for one caller's way in; none for a user not on line.
  void deliver(int16_t user, std::string_view bytes) const;
  bool holds_key(int16_t user, const char* key) const;

  void set_output_sink(OutputSink sink);
  void set_message_observer(MessageObserver observer);

  // --- the registries the module fills ---
  const std::vector<host::ModuleRecord*>& modules() const;
  host::TextVariableRoutine text_variable(const std::string& name) const;
  size_t text_variable_count() const;
  const std::vector<std::string>& text_variable_names() const;
  int16_t handler_count() const;
  size_t key_lookups() const;  // user_has_key calls since the last reset
  size_t blocks_in_use() const;
  size_t bytes_in_use() const;

  // Empties every table and registry and frees the blocks; the configuration
  // folder stays. What it undid, in words ("1 module record, 257 text
  // variables, 1 handler, 1 message file, 5 blocks"), or empty for nothing.
  std::string reset();

  // The state behind the services, defined beside them; the host:: routines
  // reach it through the current host.
  struct State;
  State& state() { return *state_; }

 private:
  void save_items();
  void load_items();

  std::unique_ptr<State> state_;
  int guards_ = 0;
  static Host* current_;
};

// --- the input line, on the current host's data items ---
// Fills input_line and input_length with text (at most 255 bytes, no NUL)
// and splits it into words.
void set_input_line(std::string_view text);
// The input line as one text, its words joined again.
std::string joined_input_line();
// Offers the input line to the global command handlers in table order: the
// first non-zero result, which consumes the line, or 0.
int16_t offer_to_handlers();

// --- the current host, for tests and tools that run the module directly ---
void set_config_dir(std::string dir);
void set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value);
Result<CompiledMessages> compile_message_file(const std::string& mcv_name);
Status recompile_message_files();
int16_t connect_user(std::string name, std::vector<std::string> keys);
void disconnect_user(int16_t user);
void set_output_sink(OutputSink sink);
void set_message_observer(MessageObserver observer);
const std::vector<host::ModuleRecord*>& registered_modules();
host::TextVariableRoutine text_variable(const std::string& name);
size_t text_variable_count();
const std::vector<std::string>& text_variable_names();
size_t key_lookups();  // user_has_key calls since the last reset
size_t blocks_in_use();
size_t bytes_in_use();
void reset_host();

}  // namespace board
