// ModuleState: everything the module remembers, one record for the whole
// module. Zero before start-up; options are read only by load_options.
#pragma once

#include <cstdint>

#include "host/host_services.h"

namespace qovran {

// Every size the module works within, in one place.
inline constexpr int key_size = 16;               // 15 characters and the NUL
inline constexpr int buffer_size = 2048;          // each of the three buffers
inline constexpr int char_codes = 255;            // char_permitted, codes 0 to 254
inline constexpr int16_t cached_text_start = 10;  // first blocks of the two cached texts

// The translator's limits. A line of up to 2044 characters fits work_buffer
// with zeros behind its terminator; no step appends more than 7 characters and
// the reset 4, so stopping past 2035 keeps the translation in out_buffer.
inline constexpr int16_t zeroed_area = 2045;       // of work_buffer and out_buffer
inline constexpr int16_t translation_stop = 2035;  // a longer translation ends the scan
inline constexpr int16_t reset_cut = 250;          // a line closed by a reset is cut to this
inline constexpr int16_t line_room = 255;          // bytes of input_line written back, NUL included

struct ModuleState {
  // options
  uint8_t lead_char;                   // option 10: begins every code
  uint8_t escape_char;                 // option 11: second char of escape_prefix
  char color_key[key_size];            // option 2: color codes and help
  char blink_key[key_size];            // option 3: the blink code
  char char_code_key[key_size];        // option 4: character codes
  uint8_t defer_install;               // option 6: install at the first logon
  uint8_t notify_blink_refused;        // option 7: message 269 on a refused blink
  uint8_t logon_notice;                // option 9: message 268 at logon
  int16_t char_permitted[char_codes];  // options 12 to 265; entry 0 always 0

  // derived at each option load
  char help_pattern[4];         // lead "?"
  char escape_prefix[4];        // lead, escape_char
  char code_help_pattern[5];    // lead "c?"
  char code_table_pattern[5];   // lead "c??"
  char code_table_pattern2[6];  // lead "c???"
  char* code_table_text;        // message 271 as last formatted
  char* code_table_text2;       // message 272 as last formatted

  // set at start-up
  host::MessageFile* message_file;  // QOVRAN.MCV
  char* out_buffer;                 // the translation being built
  char* work_buffer;                // the copy of the line being scanned
  char* save_buffer;                // scratch for the escape prefix

  // kept by the routines that use them
  uint8_t handler_installed;  // on_global_command is in the table
  int16_t plain_count;        // plain characters and character codes
};

extern ModuleState module_state;

// Reads every option into module_state, rebuilds the patterns and the two
// cached code tables, and installs on_global_command unless it is deferred.
void load_options();

// The module's finish routine: closes the message file, releases nothing.
void on_finish();

}  // namespace qovran
