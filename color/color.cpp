// The color-code translator, the SGR emitter and the character-code reader.
#include "color/color.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "module/state.h"

namespace qovran {

const char* const fg_suffix[9] = {"", "31m", "32m", "33m", "34m", "35m", "36m", "37m", "30m"};
const char* const bg_suffix[9] = {"", "41m", "42m", "43m", "44m", "45m", "46m", "47m", "40m"};

namespace {

constexpr char blink_on_sgr[] = "\x1b[5m";
constexpr char reset_sgr[] = "\x1b[0m";

enum Message : int16_t { blink_refused_message = 269 };

constexpr int16_t short_run = 8;      // characters looked at before find_char
constexpr int16_t suffix_length = 3;  // of every color suffix

// What the character after a lead character makes of it.
enum class CodeKind : uint8_t { none, bright, normal_or_background, blink, char_code };

constexpr auto code_kind = [] {
  std::array<CodeKind, 256> kinds{};
  for (size_t d = '1'; d <= '8'; ++d) kinds[d] = CodeKind::bright;
  kinds['0'] = kinds['B'] = kinds['b'] = CodeKind::normal_or_background;
  kinds['9'] = CodeKind::blink;
  kinds['C'] = kinds['c'] = CodeKind::char_code;
  return kinds;
}();

// The translation in out_buffer, appended to at its known end. Every text it
// receives is NUL-free, and appending a NUL is appending nothing, exactly as
// if the text were measured after every step.
struct Out {
  char* text;
  int len;
  void put(uint8_t c) {
    if (c != 0) text[len++] = static_cast<char>(c);
  }
  // A constant sequence, its length known here.
  template <size_t N>
  void put_sequence(const char (&s)[N]) {
    std::memcpy(text + len, s, N - 1);
    len += static_cast<int>(N - 1);
  }
};

// emit_sgr's work on a translation held in registers: the prefix the
// intensity asks for, then the suffix; the intensity afterwards.
IntensityState append_sgr(Out& out, IntensityState current, IntensityState wanted,
                          const char* suffix) {
  IntensityState result = current;
  if (wanted == current) {
    out.put_sequence("\x1b[");
  } else if (wanted == 0) {
    out.put_sequence("\x1b[0;");
    result = 0;
  } else {
    out.put_sequence("\x1b[1;");
    result = 1;
  }
  std::memcpy(out.text + out.len, suffix, suffix_length);
  out.len += suffix_length;
  return result;
}

// A key the line may need, asked of the host the first time it does. Nothing
// the translator calls in between (message 269 and the text variables it
// fills in included) changes the user being served or what they hold, so one
// answer stands for the whole line.
struct Key {
  const char* name;
  int8_t held = -1;  // -1 not asked yet
};

bool holds(Key& key) {
  if (key.held < 0) key.held = static_cast<int8_t>(host::user_has_key(key.name) != 0);
  return key.held != 0;
}

// The per-line flags, one bit each.
enum Flag : uint8_t {
  blink_on = 1,            // the last blink code written turned blink on
  background_used = 2,     // a background color was written in this line
  fg_since_text = 4,       // a foreground code took effect since the last text
  bg_since_text = 8,       // a background code took effect since then
  blink_since_text = 16,   // a blink code took effect since then
  blink_notice_sent = 32,  // message 269 was sent during this line
  since_text = fg_since_text | bg_since_text | blink_since_text,
};

// One line's scan: the per-line state, the counters and the two keys, all
// local to the call; plain_count reaches ModuleState once, at the end. The
// positions and counts stay below buffer_size, so they are kept as int.
struct Scan {
  const uint8_t* line;  // work_buffer
  int length;           // input_length: where the scan ends
  uint8_t lead;
  int pos = 0;
  Out out;
  int plain_count = 0;
  IntensityState intensity = -1;
  uint8_t flags = 0;  // of the Flag kind above, all clear at the start
  Key blink_key;
  Key char_code_key;

  bool has(int f) const { return (flags & f) != 0; }
  void set(int f) { flags = static_cast<uint8_t>(flags | f); }

  void text_seen(int n) {
    flags &= static_cast<uint8_t>(~since_text);
    plain_count += n;
  }

  void color(IntensityState wanted, const char* suffix) {
    intensity = append_sgr(out, intensity, wanted, suffix);
  }
};

bool is_color_digit(uint8_t d) { return d >= '1' && d <= '8'; }

// Exact equality of n characters, eight at a time.
bool same_run(const char* a, const char* b, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether the translation, len characters without a NUL, is the text in
// work_buffer, compared exactly (the host's same_text may ignore case, which
// would hide a change).
bool same_text_as_line(const ModuleState& s, int len) {
  return s.work_buffer[len] == '\0' && same_run(s.out_buffer, s.work_buffer, len);
}

// restore_input, then the copy of the line behind zeros in work_buffer and an
// empty, zeroed out_buffer.
void prepare(ModuleState& s) {
  host::restore_input();
  host::fill_bytes(s.work_buffer, zeroed_area, 0);
  host::copy_text(s.work_buffer, host::input_line);
  host::fill_bytes(s.out_buffer, zeroed_area, 0);
}

// Plain characters from pos up to the next lead character, the end of the
// text or the end of the scan, copied whole: each is a step of its own, so
// when the translation may outgrow translation_stop the stop may fall inside
// the run. A zero byte that input_length still covers is plain but appends
// nothing.
template <bool may_stop>
int plain_run(Scan& l) {
  const uint8_t c = l.line[l.pos];
  if (c == 0 || l.line[l.pos + 1] == l.lead) {
    l.out.put(c);  // one character between two codes, as often in a colored line
    l.text_seen(1);
    return 1;
  }
  int limit = l.length;
  if (may_stop) limit = std::min(limit, l.pos + translation_stop + 1 - l.out.len);
  char* to = l.out.text + l.out.len - l.pos;  // to[i] receives line[i]
  // Most runs between codes are a word or less: copy a few characters one by
  // one before asking the host to search.
  const int near = std::min(limit, l.pos + short_run);
  int end = l.pos;
  for (; end < near && l.line[end] != l.lead && l.line[end] != 0; ++end) {
    to[end] = static_cast<char>(l.line[end]);
  }
  if (end == near && near < limit) {
    const char* lead = host::find_char(reinterpret_cast<const char*>(l.line + end), l.lead);
    int run_end = lead != nullptr
                      ? static_cast<int>(lead - reinterpret_cast<const char*>(l.line))
                      : end + host::text_length(reinterpret_cast<const char*>(l.line + end));
    run_end = std::min(run_end, limit);
    std::memcpy(to + end, l.line + end, static_cast<size_t>(run_end - end));
    end = run_end;
  }
  const int n = end - l.pos;
  l.out.len += n;
  l.text_seen(n);
  return n;
}

// X0d or XBd: a normal foreground or a background color; takes 3.
void normal_or_background(Scan& l, uint8_t k) {
  const uint8_t d = l.line[l.pos + 2];
  const bool foreground = k == '0';
  if (l.has(foreground ? fg_since_text : bg_since_text)) return;  // dropped whole
  if (!is_color_digit(d)) {
    l.out.put(l.lead);
    l.out.put(k);
    l.out.put(d);
  } else if (foreground) {
    l.color(0, fg_suffix[d - '0']);
    l.set(fg_since_text);
  } else {
    l.color(l.intensity, bg_suffix[d - '0']);
    l.set(bg_since_text | background_used);
  }
}

// X9: blink on or off for a holder of the key; message 269, once a line, for
// anyone else when the operator wants it. Takes 2.
void blink(Scan& l) {
  const ModuleState& s = module_state;
  if (holds(l.blink_key)) {
    if (l.has(blink_since_text)) return;
    l.set(blink_since_text);
    if (l.has(blink_on)) {
      l.out.put_sequence(reset_sgr);
      l.intensity = 0;
    } else {
      l.out.put_sequence(blink_on_sgr);
    }
    l.flags ^= blink_on;
  } else if (s.notify_blink_refused && !l.has(blink_notice_sent)) {
    host::select_message_file(s.message_file);
    l.set(blink_notice_sent);
    host::format_message(blink_refused_message);
    host::send_output(host::current_user);
    host::restore_message_file();
  }
}

// XC or Xc: a character code; returns the characters taken.
int char_code(Scan& l, uint8_t k) {
  if (!holds(l.char_code_key)) {
    // X and the letter go; the digits are scanned as typed.
    ++l.plain_count;
    return 2;
  }
  int taken = 2;
  const uint8_t r = read_char_code(static_cast<int16_t>(l.pos + 2));
  if (r == 0) {
    // Malformed: X and the letter stay as typed. The character after the
    // letter is scanned afresh by the next step, as after a character code
    // without the key, so a code typed right behind a stray Xc still takes
    // effect: XcX1a gives Xc, then bright red.
    l.out.put(l.lead);
    l.out.put(k);
  } else {
    taken = 5;
    if (r != 8) l.out.put(r);
  }
  l.text_seen(1);
  return taken;
}

// The step at a lead character; returns the characters taken. Codes are
// told apart by one table and a chain of two-way tests, which the processor
// predicts far better than a jump table on a line full of codes.
int code(Scan& l) {
  const uint8_t k = l.line[l.pos + 1];
  const CodeKind kind = code_kind[k];
  if (kind == CodeKind::bright) {
    if (!l.has(fg_since_text)) {
      l.set(fg_since_text);
      l.color(1, fg_suffix[k - '0']);
    }
    return 2;
  }
  if (kind == CodeKind::normal_or_background) {
    normal_or_background(l, k);
    return 3;
  }
  if (kind == CodeKind::blink) {
    blink(l);
    return 2;
  }
  if (kind == CodeKind::char_code) return char_code(l, k);
  l.out.put(l.lead);  // no code: X stays, and k is scanned next
  return 1;
}

// No step appends more than 3.5 characters for each it takes (7 for X1 to
// X8), so a line up to this long never outgrows translation_stop and is
// scanned without the checks.
constexpr int never_stops = translation_stop * 2 / 7 - 1;

// Every step is inlined here, so that the line's state stays in registers.
template <bool may_stop>
[[gnu::flatten]] void scan(Scan& l) {
  while (l.pos < l.length) {
    const int taken = l.line[l.pos] != l.lead ? plain_run<may_stop>(l) : code(l);
    if (may_stop && l.out.len > translation_stop) return;  // the rest of the line is dropped
    l.pos += taken;
  }
}

// The translation back into input_line, closed with a reset when blink was
// left on or a background used, and cut to what the line holds.
void write_back(ModuleState& s, const Scan& l) {
  if (l.has(blink_on | background_used)) {
    if (l.out.len > reset_cut) {
      host::copy_bounded(s.work_buffer, s.out_buffer, reset_cut + 1);
      host::copy_text(s.out_buffer, s.work_buffer);
    }
    host::append_text(s.out_buffer, reset_sgr);
  }
  host::fill_bytes(host::input_line, line_room, 0);
  host::copy_bounded(host::input_line, s.out_buffer, line_room);
}

}  // namespace

IntensityState emit_sgr(IntensityState current, IntensityState wanted, const char* suffix,
                        int16_t& out_len) {
  Out out{module_state.out_buffer, out_len};
  const IntensityState result = append_sgr(out, current, wanted, suffix);
  out_len = static_cast<int16_t>(out.len);
  return result;
}

// The three characters' text is read here as all_digits and text_to_int
// would read it (decimal digits 0 to 9 up to the line's end, an empty text
// being 0), without two calls to the host for each code.
uint8_t read_char_code(int16_t pos) {
  const char* at = module_state.work_buffer + pos;
  int value = 0;
  for (int i = 0; i < 3 && at[i] != '\0'; ++i) {
    if (at[i] < '0' || at[i] > '9') return 0;
    value = value * 10 + (at[i] - '0');
  }
  if (value >= 255 || value <= 0) return 0;
  if (module_state.char_permitted[value] == 0) return 8;
  return static_cast<uint8_t>(value);
}

int16_t translate_input() {
  ModuleState& s = module_state;
  prepare(s);
  Scan l{.line = reinterpret_cast<const uint8_t*>(s.work_buffer),
         .length = host::input_length,
         .lead = s.lead_char,
         .out = {s.out_buffer, 0},
         .blink_key = {s.blink_key},
         .char_code_key = {s.char_code_key}};
  if (l.length <= never_stops) {
    scan<false>(l);
  } else {
    scan<true>(l);
  }
  s.plain_count = static_cast<int16_t>(l.plain_count);

  if (l.plain_count == 0) return -1;
  if (same_text_as_line(s, l.out.len)) {
    host::parse_input();  // the translation changed nothing
    return 0;
  }
  write_back(s, l);
  host::parse_input();
  host::clear_output();
  return 0;
}

}  // namespace qovran
