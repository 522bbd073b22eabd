// The text variable catalogue. Each variable needs a routine of its own (the
// host passes nothing that tells them apart), so the 254 character-code
// routines are one template instantiated per code.
#include "textvars/textvars.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "module/state.h"

namespace qovran {
namespace {

const char* clr_char() { return host::format_temp("%c", module_state.lead_char); }
const char* clr_abrt() { return host::format_temp("%c", module_state.escape_char); }
const char* clr_input() { return host::input_line; }

// The character each CLR_DCnnn yields: its own code, but for five entries.
constexpr uint8_t yielded_char(int n) {
  switch (n) {
    case 10: return 32;
    case 13: return 11;
    case 26: return 22;
    case 141: return 142;
    case 142: return 143;
    default: return static_cast<uint8_t>(n);
  }
}

// One constant one-character text per character 0 to 255.
constexpr std::array<std::array<char, 2>, 256> one_char_texts = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = {static_cast<char>(c), '\0'};
  return t;
}();

constexpr char not_available[] = "N/A";

template <int N>
const char* clr_dc() {
  if (module_state.char_permitted[N] == 0) return not_available;
  return one_char_texts[yielded_char(N)].data();
}

// "CLR_DC" and three digits, as constant texts of the module.
constexpr std::array<std::array<char, 10>, char_codes> dc_names = [] {
  std::array<std::array<char, 10>, char_codes> t{};
  for (std::size_t n = 1; n < char_codes; ++n) {
    t[n] = {'C',
            'L',
            'R',
            '_',
            'D',
            'C',
            static_cast<char>('0' + n / 100),
            static_cast<char>('0' + n / 10 % 10),
            static_cast<char>('0' + n % 10),
            '\0'};
  }
  return t;
}();

template <int... I>
constexpr std::array<host::TextVariableRoutine, sizeof...(I)> dc_routines(
    std::integer_sequence<int, I...>) {
  return {clr_dc<I + 1>...};
}

constexpr auto dc_table = dc_routines(std::make_integer_sequence<int, char_codes - 1>{});

}  // namespace

void register_text_variables() {
  host::register_text_variable("CLR_CHAR", clr_char);
  host::register_text_variable("CLR_ABRT", clr_abrt);
  host::register_text_variable("CLR_INPUT", clr_input);
  for (std::size_t n = 1; n < char_codes; ++n) {
    host::register_text_variable(dc_names[n].data(), dc_table[n - 1]);
  }
}

}  // namespace qovran
