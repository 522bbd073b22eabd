// A caller's terminal: the code page it shows and whether it reads ANSI.
// The board's own bytes are CP437 (the module's character codes name CP437
// glyphs); what a caller's terminal cannot take is changed on the way out,
// and what a UTF-8 terminal types is brought back to CP437 on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace board {

enum class Charset : uint8_t { cp437, utf8 };

struct TerminalType {
  Charset charset = Charset::cp437;
  bool ansi = true;  // false: every SGR sequence is stripped
  // CP437 only: the terminal is known to show 0x80 to 0x9F as their glyphs.
  // Elsewhere those bytes are C1 controls (0x9B is CSI), so a terminal only
  // guessed to be 8-bit gets a stand-in for each instead.
  bool c1_glyphs = true;

  bool operator==(const TerminalType&) const = default;
};

// The names an account or an operator uses: cp437, utf8, cp437-noansi,
// utf8-noansi. A CP437 terminal named so shows 0x80 to 0x9F as glyphs.
std::optional<TerminalType> terminal_from_name(std::string_view name);
std::string terminal_name(TerminalType type);

// The UTF-8 bytes of the glyph a CP437 byte shows. Bytes below 128 stay as
// they are: they are ASCII and the terminal's controls.
std::string_view cp437_to_utf8(uint8_t byte);
// What a terminal that may read 0x80 to 0x9F as C1 controls is sent for the
// CP437 glyph of one of them: the plain letter it is made from (C for Ç,
// e for é), one column as the glyph is.
char cp437_c1_stand_in(uint8_t byte);

// The row, counted from the one it began on, where a terminal's cursor
// stands after columns characters were written from the left margin of a
// window width columns wide. A character written in the last column leaves
// the cursor on it, and the line wraps only when the next character comes:
// exactly width columns end on the first row, width + 1 on the second.
size_t cursor_row_after(size_t columns, size_t width);

// The board's bytes made fit for one terminal. Stateful: an SGR sequence may
// arrive in pieces, and a piece that may begin one is held back until it is
// known.
class OutputFilter {
 public:
  explicit OutputFilter(TerminalType type = {}) : type_(type) {}
  std::string apply(std::string_view bytes);
  // Nothing held back: what comes next is filtered as by a new filter.
  bool idle() const { return held_.empty(); }

 private:
  void put(std::string& out, uint8_t byte) const;
  void flush_held(std::string& out);

  TerminalType type_;
  std::string held_;  // ESC, ESC [ and parameter bytes not yet decided
};

// What a UTF-8 terminal types, one byte at a time, back into CP437. A
// character CP437 has no glyph for becomes '?'; a malformed sequence is
// dropped.
class InputDecoder {
 public:
  explicit InputDecoder(Charset charset = Charset::cp437) : charset_(charset) {}
  // The CP437 byte completed by this byte, if any.
  std::optional<uint8_t> feed(uint8_t byte);

 private:
  Charset charset_;
  uint32_t code_ = 0;
  int needed_ = 0;    // continuation bytes still to come
  uint32_t min_ = 0;  // the least code point the sequence's length may encode
};

}  // namespace board
