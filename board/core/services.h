// The board's side of the host services: what the rest of the board (and the
// tests) use to drive and observe what the module sees through host/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/message_file.h"
#include "host/host_services.h"

namespace board {

inline constexpr int input_line_size = 256;  // input_line, NUL included
inline constexpr int max_words = 128;
inline constexpr int max_pending_output = 16383;

// --- configuration: where module files are found, and option overrides ---
void set_config_dir(std::string dir);
// The operator's source for a compiled message file: QOVRAN.MCV -> QOVRAN.MSG.
std::string message_source_path(const std::string& mcv_name);
// Overrides option n of the named message file (e.g. "QOVRAN.MCV") whenever
// it is compiled; checked against the file's declaration then.
void set_option_override(const std::string& mcv_name, int16_t n, std::string raw_value);

// Compiles the message file's source with its overrides: the compiled file or
// an error naming the file and the line.
CompileResult compile_message_file(const std::string& mcv_name);

// Compiles every open message file again; if all compile and still hold each
// option the modules have read, as the same kind, they take effect and the
// result is empty. Otherwise nothing changes and the error is returned.
std::optional<std::string> recompile_message_files();

// --- users on line ---
struct OnlineUser {
  std::string name;
  std::vector<std::string> keys;
};
// A new channel for a user; its number is what current_user takes.
int16_t connect_user(std::string name, std::vector<std::string> keys);
void disconnect_user(int16_t user);
const OnlineUser* online_user(int16_t user);

// Output sent with send_output goes here.
using OutputSink = std::function<void(int16_t user, std::string_view bytes)>;
void set_output_sink(OutputSink sink);

// Each message formatted, by number, as it happens.
using MessageObserver = std::function<void(int16_t n)>;
void set_message_observer(MessageObserver observer);

// --- the input line ---
// Fills input_line and input_length with text (at most 255 bytes, no NUL)
// and splits it into words.
void set_input_line(std::string_view text);
// The input line as one text, its words joined again.
std::string joined_input_line();

// Offers the input line to the global command handlers in table order: the
// first non-zero result, which consumes the line, or 0.
int16_t offer_to_handlers();

// --- registries ---
const std::vector<host::ModuleRecord*>& registered_modules();
host::TextVariableRoutine text_variable(const std::string& name);
size_t text_variable_count();
const std::vector<std::string>& text_variable_names();

// How many times user_has_key has been asked since the last reset.
size_t key_lookups();

// Blocks handed out by alloc_block and not yet freed.
size_t blocks_in_use();
size_t bytes_in_use();

// Empties every table and registry (for tests and a fresh start).
void reset_host();

}  // namespace board
