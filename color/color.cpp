// The color-code translator, the SGR emitter and the character-code reader.
#include "color/color.h"

#include "module/state.h"

namespace qovran {

const char* const fg_suffix[9] = {"", "31m", "32m", "33m", "34m", "35m", "36m", "37m", "30m"};
const char* const bg_suffix[9] = {"", "41m", "42m", "43m", "44m", "45m", "46m", "47m", "40m"};

namespace {

constexpr char blink_on_sgr[] = "\x1b[5m";
constexpr char reset_sgr[] = "\x1b[0m";

constexpr int16_t zeroed_area = 2045;       // of work_buffer and out_buffer
constexpr int16_t translation_stop = 2035;  // a longer translation ends the scan
constexpr int16_t reset_cut = 250;          // a line closed by a reset is cut here
constexpr int16_t line_room = 255;          // input_line gets at most 254 back

enum Message : int16_t { blink_refused_message = 269 };

// The translation in out_buffer, appended to at its known end. Every text it
// receives is NUL-free, and appending a NUL is appending nothing, exactly as
// if the text were measured after every step.
struct Out {
  char* text;
  int16_t& len;
  void put(uint8_t c) {
    if (c != 0) text[len++] = static_cast<char>(c);
  }
  void put(const char* s) {
    while (*s != '\0') text[len++] = *s++;
  }
};

bool is_color_digit(uint8_t d) { return d >= '1' && d <= '8'; }

// Exact equality; the host's same_text may ignore case, which would hide a
// change.
bool same_bytes(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

IntensityState emit_sgr(IntensityState current, IntensityState wanted, const char* suffix,
                        int16_t& out_len) {
  Out out{module_state.out_buffer, out_len};
  IntensityState result = current;
  if (wanted == current) {
    out.put("\x1b[");
  } else if (wanted == 0) {
    out.put("\x1b[0;");
    result = 0;
  } else {
    out.put("\x1b[1;");
    result = 1;
  }
  out.put(suffix);
  return result;
}

uint8_t read_char_code(int16_t pos) {
  const char* at = module_state.work_buffer + pos;
  char digits[4] = {at[0], at[1], at[2], '\0'};
  if (!host::all_digits(digits)) return 0;
  const int16_t value = host::text_to_int(digits);
  if (value >= 255 || value <= 0) return 0;
  if (module_state.char_permitted[value] == 0) return 8;
  return static_cast<uint8_t>(value);
}

int16_t translate_input() {
  ModuleState& s = module_state;
  host::restore_input();
  host::fill_bytes(s.work_buffer, zeroed_area, 0);
  host::copy_text(s.work_buffer, host::input_line);
  host::fill_bytes(s.out_buffer, zeroed_area, 0);
  s.plain_count = 0;

  const auto* line = reinterpret_cast<const uint8_t*>(s.work_buffer);
  int16_t pos = 0;
  int16_t out_len = 0;
  Out out{s.out_buffer, out_len};
  IntensityState intensity = -1;
  bool blink_on = false;
  bool background_used = false;
  bool fg_since_text = false;
  bool bg_since_text = false;
  bool blink_since_text = false;
  bool blink_notice_sent = false;
  const auto text_seen = [&] {
    fg_since_text = bg_since_text = blink_since_text = false;
    ++s.plain_count;
  };

  while (pos < host::input_length) {
    const uint8_t c = line[pos];
    int16_t taken = 1;
    if (c != s.lead_char) {
      text_seen();
      out.put(c);
    } else {
      const uint8_t k = line[pos + 1];
      if (is_color_digit(k)) {
        taken = 2;
        if (!fg_since_text) {
          fg_since_text = true;
          intensity = emit_sgr(intensity, 1, fg_suffix[k - '0'], out_len);
        }
      } else if (k == '0' || k == 'B' || k == 'b') {
        taken = 3;
        const uint8_t d = line[pos + 2];
        const bool foreground = k == '0';
        bool& since_text = foreground ? fg_since_text : bg_since_text;
        if (since_text) {
          // a code of this kind took effect since the last text: drop it whole
        } else if (!is_color_digit(d)) {
          out.put(c);
          out.put(k);
          out.put(d);
        } else if (foreground) {
          intensity = emit_sgr(intensity, 0, fg_suffix[d - '0'], out_len);
          fg_since_text = true;
        } else {
          intensity = emit_sgr(intensity, intensity, bg_suffix[d - '0'], out_len);
          bg_since_text = true;
          background_used = true;
        }
      } else if (k == '9') {
        taken = 2;
        if (host::user_has_key(s.blink_key)) {
          if (!blink_since_text) {
            blink_since_text = true;
            out.put(blink_on ? reset_sgr : blink_on_sgr);
            if (blink_on) intensity = 0;
            blink_on = !blink_on;
          }
        } else if (s.notify_blink_refused && !blink_notice_sent) {
          host::select_message_file(s.message_file);
          blink_notice_sent = true;
          host::format_message(blink_refused_message);
          host::send_output(host::current_user);
          host::restore_message_file();
        }
      } else if (k == 'C' || k == 'c') {
        taken = 2;
        if (host::user_has_key(s.char_code_key)) {
          const uint8_t r = read_char_code(static_cast<int16_t>(pos + 2));
          if (r == 0) {
            // Malformed: X and the letter stay as typed. The character after
            // the letter is scanned afresh by the next step, as after a
            // character code without the key, so a code typed right behind a
            // stray Xc still takes effect: XcX1a gives Xc, then bright red.
            out.put(c);
            out.put(k);
          } else {
            taken = 5;
            if (r != 8) out.put(r);
          }
          text_seen();
        } else {
          ++s.plain_count;
        }
      } else {
        out.put(c);
      }
    }
    if (out_len > translation_stop) break;
    pos = static_cast<int16_t>(pos + taken);
  }

  if (s.plain_count == 0) return -1;
  if (same_bytes(s.out_buffer, s.work_buffer)) {
    host::parse_input();
    return 0;
  }
  if (blink_on || background_used) {
    if (out_len > reset_cut) {
      host::copy_bounded(s.work_buffer, s.out_buffer, reset_cut + 1);
      host::copy_text(s.out_buffer, s.work_buffer);
    }
    host::append_text(s.out_buffer, reset_sgr);
  }
  host::fill_bytes(host::input_line, line_room, 0);
  host::copy_bounded(host::input_line, s.out_buffer, line_room);
  host::parse_input();
  host::clear_output();
  return 0;
}

}  // namespace qovran
