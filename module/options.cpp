// load_options: every option of QOVRAN.MCV into module_state.
#include "intercept/intercept.h"
#include "module/state.h"

namespace qovran {
namespace {

enum Option : int16_t {
  color_key_option = 2,
  blink_key_option = 3,
  char_code_key_option = 4,
  defer_install_option = 6,
  notify_blink_option = 7,
  logon_notice_option = 9,
  lead_char_option = 10,
  escape_char_option = 11,
  first_permission_option = 12,  // governs character 1
};

enum Message : int16_t {
  code_table_message = 271,
  code_table_message2 = 272,
};

// Copies a key option into its 16-byte field. A key text of more than 15
// characters is cut to its first 15: the field never overflows, whatever the
// message file holds.
void read_key(char (&field)[key_size], int16_t option) {
  host::copy_bounded(field, host::option_text(option), key_size);
}

// Replaces a cached text with message n as formatted now: the whole pending
// output, in a block exactly as long as the text.
char* cache_message(int16_t n) {
  host::format_message(n);
  char* block = static_cast<char*>(
      host::alloc_block(static_cast<int16_t>(host::text_length(host::output_text) + 1)));
  host::copy_text(block, host::output_text);
  host::clear_output();
  return block;
}

}  // namespace

void load_options() {
  ModuleState& s = module_state;
  host::select_message_file(s.message_file);

  s.lead_char = static_cast<uint8_t>(host::option_char(lead_char_option));
  s.escape_char = static_cast<uint8_t>(host::option_char(escape_char_option));
  s.notify_blink_refused = host::option_yes_no(notify_blink_option) != 0;
  s.logon_notice = host::option_yes_no(logon_notice_option) != 0;
  s.defer_install = host::option_yes_no(defer_install_option) != 0;

  read_key(s.color_key, color_key_option);
  read_key(s.char_code_key, char_code_key_option);
  read_key(s.blink_key, blink_key_option);

  for (int16_t c = 1; c < char_codes; ++c) {
    s.char_permitted[c] =
        host::option_yes_no(static_cast<int16_t>(first_permission_option - 1 + c));
  }
  s.char_permitted[0] = 0;

  host::format_into(s.help_pattern, "%c?", s.lead_char);
  host::format_into(s.escape_prefix, "%c%c", s.lead_char, s.escape_char);
  host::format_into(s.code_help_pattern, "%cc?", s.lead_char);
  host::format_into(s.code_table_pattern, "%cc??", s.lead_char);
  host::format_into(s.code_table_pattern2, "%cc???", s.lead_char);

  // Both old blocks go before either new one is made.
  host::free_block(s.code_table_text);
  host::free_block(s.code_table_text2);
  s.code_table_text = cache_message(code_table_message);
  s.code_table_text2 = cache_message(code_table_message2);

  if (!s.defer_install && !s.handler_installed) {
    host::register_global_handler(on_global_command);
    s.handler_installed = 1;
  }
}

}  // namespace qovran
