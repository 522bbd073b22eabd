// The global command handler, its front-of-table insertion, the logon routine.
#include "intercept/intercept.h"

#include "color/color.h"
#include "module/state.h"

namespace qovran {
namespace {

constexpr int escape_prefix_length = 2;  // the lead and the escape character

enum Message : int16_t {
  help_message = 267,
  logon_message = 268,
  code_help_message = 270,
};

void send_message(int16_t n) {
  host::select_message_file(module_state.message_file);
  host::format_message(n);
  host::send_output(host::current_user);
}

void send_text(const char* text) {
  host::append_output(text);
  host::send_output(host::current_user);
}

// The four one-word help commands; true when the word was one of them.
bool answer_help(const char* word) {
  const ModuleState& s = module_state;
  if (host::same_text(word, s.help_pattern)) {
    send_message(help_message);
  } else if (host::same_text(word, s.code_help_pattern)) {
    send_message(code_help_message);
  } else if (host::same_text(word, s.code_table_pattern)) {
    send_text(s.code_table_text);
  } else if (host::same_text(word, s.code_table_pattern2)) {
    send_text(s.code_table_text2);
  } else {
    return false;
  }
  return true;
}

// Drops the two characters of the escape prefix from the start of the line;
// the host's line begins with its first word.
void strip_escape_prefix() {
  host::restore_input();
  host::copy_text(module_state.save_buffer, host::input_line + escape_prefix_length);
  host::copy_text(host::input_line, module_state.save_buffer);
  host::parse_input();
}

}  // namespace

int16_t on_global_command() {
  const ModuleState& s = module_state;
  if (host::word_count == 0) return 0;
  if (!host::user_has_key(s.color_key) && !host::user_has_key("MASTER")) return 0;
  if (host::word_count == 1 && answer_help(host::words[0])) return 1;
  if (host::begins_with(s.escape_prefix, host::words[0])) {
    strip_escape_prefix();
    return 0;
  }
  for (int16_t i = 0; i < host::word_count; ++i) {
    if (host::find_char(host::words[i], s.lead_char) != nullptr) return translate_input();
  }
  return 0;
}

void insert_handler_first(host::GlobalHandler handler) {
  if (host::global_handler_count >= host::global_handler_capacity) {
    host::fatal_error("TOO MANY GLOBAL COMMAND HANDLERS");
  }
  for (int16_t i = host::global_handler_count; i > 0; --i) {
    host::global_handlers[i] = host::global_handlers[i - 1];
  }
  host::global_handlers[0] = handler;
  ++host::global_handler_count;
}

int16_t on_logon() {
  ModuleState& s = module_state;
  if (s.logon_notice && host::user_has_key(s.color_key)) send_message(logon_message);
  if (!s.handler_installed) {
    insert_handler_first(on_global_command);
    s.handler_installed = 1;
  }
  return 0;
}

}  // namespace qovran
