// The keys a caller types, through the key decoder alone and through a
// caller's session (the editor inside the line, its echo and redraw), in
// reads of varying size. What must hold: no byte of an escape sequence is
// ever typed, a decoded character is never a control, a sequence cut by a
// byte that is not its own leaves the decoder, every line handed on holds no
// control character and no more than its limit, and the editor's cursor
// stays inside its line.
//
// Input: byte 0 switches (bit 0 no ANSI, bit 1 a secret line, bit 2 a prompt
// before the line, bits 3 to 7 the size of each read less one); byte 1 the
// window's width (0: not told); the rest is what the caller sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/core/keys.h"
#include "board/net/session.h"
#include "fuzz/check.h"

namespace {

constexpr size_t header = 2;
constexpr size_t line_limit = 100;

void decoder_alone(std::string_view bytes) {
  board::KeyDecoder d;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    const bool was_idle = d.idle();
    const auto key = d.feed(b);
    if (!key) continue;
    fuzz::check(key->kind != board::Key::Kind::character || key->byte == b,
                "a character is the byte that was typed");
    if (key->kind == board::Key::Kind::character) {
      fuzz::check(b >= 0x20 && b != 0x7f, "a character is no control");
      // A printable ASCII byte after a sequence began belongs to it.
      fuzz::check(was_idle || b >= 0x80, "no byte of a sequence is typed");
    }
    fuzz::check(key->kind != board::Key::Kind::control || (b < 0x20 && b != 0x1b),
                "a control key is a control byte other than Esc");
    if (b < 0x20 && b != 0x1b) fuzz::check(d.idle(), "a control byte ends any sequence");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header) return 0;
  const uint8_t switches = data[0];
  const int width = data[1];
  const std::string_view typed(reinterpret_cast<const char*>(data + header), size - header);
  decoder_alone(typed);

  const bool secret = (switches & 2) != 0;
  bool bad_line = false;
  board::Session session(board::Framing::raw, [&](board::Session::Input input) {
    for (const char c : input.text) {
      const auto b = static_cast<uint8_t>(c);
      if (b < 0x20 || b == 0x7f) bad_line = true;
    }
    if (input.text.size() > (secret ? board::max_typed_line : line_limit)) bad_line = true;
  });
  session.set_terminal({board::Charset::utf8, (switches & 1) == 0});
  session.set_secret(secret);
  session.set_line_limit(line_limit);
  session.set_window(width, 24);
  session.keep_lines(true);
  if ((switches & 4) != 0) session.send("Name: ");
  const size_t step = static_cast<size_t>(switches >> 3) + 1;
  for (size_t at = 0; at < typed.size(); at += step) {
    session.receive(typed.substr(at, step));
    fuzz::check(!bad_line, "a line holds no control character and no more than its limit");
    const board::LineEditor& editor = session.editor();
    fuzz::check(editor.cursor() <= editor.text().size(), "the cursor stays inside the line");
    for (const char c : editor.text()) {
      const auto b = static_cast<uint8_t>(c);
      fuzz::check(b >= 0x20 && b != 0x7f, "the line being typed holds no control character");
    }
    session.output().take();
  }
  return 0;
}
