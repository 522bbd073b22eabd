// Color translation: the translator, the SGR emitter and the character-code
// reader.
#pragma once

#include <cstdint>

namespace qovran {

// The intensity a line last stated: -1 none yet, 0 normal, 1 bright.
using IntensityState = int16_t;

// SGR color suffixes by code digit 1 to 8 (entry 0 unused).
extern const char* const fg_suffix[9];
extern const char* const bg_suffix[9];

// Appends a color sequence at out_len in out_buffer and advances out_len past
// it; returns the new intensity. suffix is one of the color suffixes above,
// three characters. At most 7 characters are appended.
IntensityState emit_sgr(IntensityState current, IntensityState wanted, const char* suffix,
                        int16_t& out_len);

// The permitted character coded by up to three digits at pos in work_buffer:
// 0 malformed or out of range, 8 refused (or code 8), else the character.
uint8_t read_char_code(int16_t pos);

// Rewrites input_line with its codes translated: 0, or -1 for a line of codes
// alone.
int16_t translate_input();

}  // namespace qovran
