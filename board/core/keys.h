// The keys a caller's terminal sends, decoded from its bytes: characters,
// the control keys of line editing, and the escape sequences of the cursor
// and editing keys, each sequence bounded in length and dropped whole when it
// is not one of those keys, so that no part of a sequence is ever typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace board {

struct Key {
  enum class Kind : uint8_t {
    character,    // byte: typed into the line (the terminal's own encoding)
    control,      // byte: a control character no other kind names (Ctrl-D among them)
    backspace,    // BS or DEL
    delete_next,  // the Delete key
    left,
    right,
    home,  // Home, Ctrl-A
    end,   // End, Ctrl-E
    up,
    down,
    kill_before,  // Ctrl-U
    kill_word,    // Ctrl-W
  };
  Kind kind = Kind::character;
  uint8_t byte = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// The longest escape sequence taken as a key, ESC included; a longer one is
// dropped up to its end.
inline constexpr size_t max_key_sequence = 16;

class KeyDecoder {
 public:
  // The key this byte completes, if any. CR and LF are line ends, which the
  // caller of the decoder takes before it (and then calls reset).
  std::optional<Key> feed(uint8_t byte);
  // Forgets a sequence begun: the line ended in its middle.
  void reset() { state_ = State::none; }
  bool idle() const { return state_ == State::none; }

 private:
  enum class State : uint8_t { none, escape, csi, ss3, dropping };
  std::optional<Key> final_byte(uint8_t byte);
  State state_ = State::none;
  uint8_t length_ = 0;       // bytes of the sequence so far
  uint16_t parameter_ = 0;   // the first number of a CSI sequence (capped)
  bool first_done_ = false;  // the first number has ended (';' seen)
  bool plain_ = true;        // the parameters are digits and ';' only
};

}  // namespace board
