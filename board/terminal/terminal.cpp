// A caller's terminal: its kinds by name, and the output filter and input decoding between
// the board's CP437 and what the terminal shows.
#include "board/terminal/terminal.h"

#include <array>

namespace board {

namespace {

// The glyphs of CP437 128 to 255, as Unicode code points.
constexpr std::array<char16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 128
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 136
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 144
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 152
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 160
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 168
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 176
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 184
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 192
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 200
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 208
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 216
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 224
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 232
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 240
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 248
};

// Every code point of the table is below U+10000: two or three UTF-8 bytes.
struct Utf8Glyphs {
  std::array<std::array<char, 4>, 128> bytes{};
  std::array<uint8_t, 128> size{};

  Utf8Glyphs() {
    for (size_t i = 0; i < cp437_high.size(); ++i) {
      const char16_t c = cp437_high[i];
      auto& b = bytes[i];
      if (c < 0x800) {
        b[0] = static_cast<char>(0xC0 | (c >> 6));
        b[1] = static_cast<char>(0x80 | (c & 0x3F));
        size[i] = 2;
      } else {
        b[0] = static_cast<char>(0xE0 | (c >> 12));
        b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (c & 0x3F));
        size[i] = 3;
      }
    }
  }
};

const Utf8Glyphs& utf8_glyphs() {
  static const Utf8Glyphs glyphs;
  return glyphs;
}

uint8_t cp437_from_unicode(uint32_t code) {
  if (code < 0x80) return static_cast<uint8_t>(code);
  for (size_t i = 0; i < cp437_high.size(); ++i) {
    if (cp437_high[i] == code) return static_cast<uint8_t>(128 + i);
  }
  return '?';
}

constexpr uint8_t esc = 0x1b;
constexpr uint8_t can = 0x18;
constexpr uint8_t sub = 0x1a;
// Longer than any SGR sequence the module or a message file makes; a longer
// run is let through as it came rather than held without end.
constexpr size_t max_held = 32;

bool sgr_parameter(uint8_t b) { return (b >= '0' && b <= '9') || b == ';' || b == ':'; }

}  // namespace

std::optional<TerminalType> terminal_from_name(std::string_view name) {
  if (name == "cp437") return TerminalType{Charset::cp437, true};
  if (name == "utf8") return TerminalType{Charset::utf8, true};
  if (name == "cp437-noansi") return TerminalType{Charset::cp437, false};
  if (name == "utf8-noansi") return TerminalType{Charset::utf8, false};
  return std::nullopt;
}

std::string terminal_name(TerminalType type) {
  std::string name = type.charset == Charset::utf8 ? "utf8" : "cp437";
  if (!type.ansi) name += "-noansi";
  return name;
}

char cp437_c1_stand_in(uint8_t byte) {
  // Ç ü é â ä à å ç ê ë è ï î ì Ä Å, É æ Æ ô ö ò û ù ÿ Ö Ü ¢ £ ¥ ₧ ƒ
  static constexpr std::string_view letters = "CueaaaaceeeiiiAAEaAooouuyOUcLYPf";
  if (byte < 0x80 || byte > 0x9F) return static_cast<char>(byte);
  return letters[byte - 0x80];
}

std::string_view cp437_to_utf8(uint8_t byte) {
  static const std::array<char, 128> ascii = [] {
    std::array<char, 128> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i);
    return a;
  }();
  if (byte < 128) return {&ascii[byte], 1};
  const Utf8Glyphs& g = utf8_glyphs();
  return {g.bytes[byte - 128].data(), g.size[byte - 128]};
}

// Held bytes are decided as a terminal would read them: a control character
// inside a sequence acts at once and the sequence goes on, CAN and SUB cancel
// it, and ESC starts a new one.
std::string OutputFilter::apply(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (type_.ansi || (held_.empty() && b != esc)) {
      put(out, b);
      continue;
    }
    if (b == esc) {
      held_.assign(1, c);
    } else if (b == can || b == sub) {
      held_.clear();
      put(out, b);
    } else if (b < 0x20) {
      put(out, b);
    } else if (held_.size() == 1) {
      held_.push_back(c);
      if (b != '[') flush_held(out);
    } else if (sgr_parameter(b) && held_.size() < max_held) {
      held_.push_back(c);
    } else if (b == 'm') {
      held_.clear();  // ESC [ and parameters only: an SGR sequence
    } else {
      held_.push_back(c);
      flush_held(out);
    }
  }
  return out;
}

void OutputFilter::put(std::string& out, uint8_t byte) const {
  if (type_.charset == Charset::utf8 && byte >= 128) {
    out += cp437_to_utf8(byte);
  } else if (!type_.c1_glyphs && byte >= 0x80 && byte <= 0x9F) {
    out.push_back(cp437_c1_stand_in(byte));
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

void OutputFilter::flush_held(std::string& out) {
  for (const char c : held_) put(out, static_cast<uint8_t>(c));
  held_.clear();
}

std::optional<uint8_t> InputDecoder::feed(uint8_t byte) {
  if (charset_ == Charset::cp437) return byte;
  if (needed_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      code_ = (code_ << 6) | (byte & 0x3F);
      if (--needed_ > 0) return std::nullopt;
      const bool valid = code_ >= min_ && code_ <= 0x10FFFF && (code_ < 0xD800 || code_ > 0xDFFF);
      if (!valid) return std::nullopt;
      return cp437_from_unicode(code_);
    }
    needed_ = 0;  // a sequence cut short: dropped, and this byte starts afresh
  }
  if (byte < 0x80) return byte;
  if ((byte & 0xE0) == 0xC0) {
    code_ = byte & 0x1F;
    needed_ = 1;
    min_ = 0x80;
  } else if ((byte & 0xF0) == 0xE0) {
    code_ = byte & 0x0F;
    needed_ = 2;
    min_ = 0x800;
  } else if ((byte & 0xF8) == 0xF0) {
    code_ = byte & 0x07;
    needed_ = 3;
    min_ = 0x10000;
  }
  return std::nullopt;
}

size_t cursor_row_after(size_t columns, size_t width) {
  if (columns == 0 || width == 0) return 0;
  return (columns - 1) / width;
}

}  // namespace board
