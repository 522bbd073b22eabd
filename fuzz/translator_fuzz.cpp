// Typed lines through the translator, on the real host services, with the
// lead character, the user's keys and the operator's switches taken from the
// input. What must hold for every line: nothing written past the zeroed areas
// of the two buffers (guard bytes behind them; ASan on every block and on
// input_line), a result of 0 or -1, a consumed line left as typed, and at most
// 254 characters back in a line that was rewritten.
//
// Input: byte 0 the lead character; byte 1 switches (bit 0 the user holds the
// blink key, bit 1 the character-code key, bit 2 a refused blink is notified,
// bit 3 every character code is refused); bytes 2 and 3 two character codes
// the operator refuses; the rest is the typed line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board/core/services.h"
#include "color/color.h"
#include "fuzz/check.h"
#include "module/record.h"
#include "module/state.h"

namespace {

using qovran::module_state;

constexpr size_t header = 4;
constexpr int zeroed_area = 2045;  // of work_buffer and out_buffer
constexpr char guard = '\xa5';

void set_guards(char* buffer) {
  std::memset(buffer + zeroed_area, guard, qovran::buffer_size - zeroed_area);
}

bool guards_intact(const char* buffer) {
  for (int i = zeroed_area; i < qovran::buffer_size; ++i) {
    if (buffer[i] != guard) return false;
  }
  return true;
}

// What the handler checks before it calls the translator.
bool a_word_holds_the_lead() {
  for (int16_t i = 0; i < host::word_count; ++i) {
    if (host::find_char(host::words[i], module_state.lead_char) != nullptr) return true;
  }
  return false;
}

}  // namespace

// The module on the operator's example configuration; each input then sets
// the few fields the translator reads, as a reload with those options would.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board::set_config_dir(QOVRAN_SOURCE_DIR "/example");
  _INIT__MURVELTIX();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A message file cannot give a NUL lead character.
  if (size < header || data[0] == 0) return 0;
  qovran::ModuleState& s = module_state;
  const uint8_t switches = data[1];
  s.lead_char = data[0];
  s.notify_blink_refused = (switches & 4) != 0;
  for (int c = 1; c < qovran::char_codes; ++c) s.char_permitted[c] = (switches & 8) ? 0 : 1;
  for (size_t i = 2; i < header; ++i) {
    if (data[i] < qovran::char_codes) s.char_permitted[data[i]] = 0;
  }
  s.char_permitted[0] = 0;
  std::vector<std::string> keys;
  if (switches & 1) keys.emplace_back(s.blink_key);
  if (switches & 2) keys.emplace_back(s.char_code_key);
  host::current_user = board::connect_user("fuzzer", keys);

  const std::string_view rest(reinterpret_cast<const char*>(data + header), size - header);
  board::set_input_line(rest);
  // The line as the host holds it: up to its first NUL, at most 255 bytes.
  const std::string typed(rest.substr(0, std::min(rest.find('\0'), size_t{255})));

  if (a_word_holds_the_lead()) {
    set_guards(s.work_buffer);
    set_guards(s.out_buffer);
    const int16_t result = qovran::translate_input();
    fuzz::check(guards_intact(s.work_buffer), "nothing written past work_buffer's zeroed area");
    fuzz::check(guards_intact(s.out_buffer), "nothing written past out_buffer's zeroed area");
    fuzz::check(result == 0 || result == -1, "the result is 0 or -1");
    const std::string after = board::joined_input_line();
    if (result == -1) fuzz::check(after == typed, "a consumed line stays as typed");
    fuzz::check(after == typed || after.size() <= 254,
                "a rewritten line holds at most 254 characters");
  }

  board::disconnect_user(host::current_user);
  host::clear_output();
  return 0;
}
