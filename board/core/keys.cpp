// The keys a caller's terminal sends, decoded from its bytes.
#include "board/core/keys.h"

namespace board {

namespace {

constexpr uint8_t esc = 0x1b;

bool csi_parameter(uint8_t b) { return b >= 0x20 && b <= 0x3f; }
bool csi_final(uint8_t b) { return b >= 0x40 && b <= 0x7e; }

Key key_of(Key::Kind kind) { return Key{kind, 0}; }

// A key that is one byte: a character or a control key.
Key single(uint8_t byte) {
  switch (byte) {
    case 1: return key_of(Key::Kind::home);  // Ctrl-A
    case 5: return key_of(Key::Kind::end);   // Ctrl-E
    case 8: return key_of(Key::Kind::backspace);
    case 21: return key_of(Key::Kind::kill_before);  // Ctrl-U
    case 23: return key_of(Key::Kind::kill_word);    // Ctrl-W
    case 127: return key_of(Key::Kind::backspace);
    default: break;
  }
  return Key{byte < 0x20 ? Key::Kind::control : Key::Kind::character, byte};
}

}  // namespace

std::optional<Key> KeyDecoder::feed(uint8_t byte) {
  switch (state_) {
    case State::none: break;
    case State::escape:
      if (byte == '[' || byte == 'O') {
        state_ = byte == '[' ? State::csi : State::ss3;
        length_ = 2;
        parameter_ = 0;
        first_done_ = false;
        plain_ = true;
        return std::nullopt;
      }
      if (byte == esc) return std::nullopt;  // the first Esc alone
      state_ = State::none;
      // Esc before a printable key is the Meta modifier: no character.
      if (byte >= 0x20 && byte < 0x7f) return std::nullopt;
      break;
    case State::csi:
      if (csi_parameter(byte)) {
        if (++length_ > max_key_sequence) {
          state_ = State::dropping;
        } else if (byte >= '0' && byte <= '9') {
          if (!first_done_ && parameter_ < 1000) parameter_ = parameter_ * 10 + (byte - '0');
        } else if (byte == ';') {
          first_done_ = true;
        } else {
          plain_ = false;
        }
        return std::nullopt;
      }
      state_ = State::none;
      if (csi_final(byte)) return final_byte(byte);
      break;  // not part of a sequence: the sequence so far is dropped
    case State::ss3:
      if (csi_parameter(byte)) {
        // A modifier (ESC O 5 A), as in a CSI sequence.
        state_ = State::csi;
        return feed(byte);
      }
      state_ = State::none;
      if (csi_final(byte)) {
        switch (byte) {
          case 'A': return key_of(Key::Kind::up);
          case 'B': return key_of(Key::Kind::down);
          case 'C': return key_of(Key::Kind::right);
          case 'D': return key_of(Key::Kind::left);
          case 'H': return key_of(Key::Kind::home);
          case 'F': return key_of(Key::Kind::end);
          default: return std::nullopt;  // a function key
        }
      }
      break;
    case State::dropping:
      if (csi_parameter(byte)) return std::nullopt;
      state_ = State::none;
      if (csi_final(byte)) return std::nullopt;
      break;
  }
  if (byte == esc) {
    state_ = State::escape;
    return std::nullopt;
  }
  return single(byte);
}

std::optional<Key> KeyDecoder::final_byte(uint8_t byte) {
  if (!plain_) return std::nullopt;  // a private sequence: no editing key
  switch (byte) {
    // With modifiers (ESC [ 1 ; 5 C) an arrow is still the arrow.
    case 'A': return key_of(Key::Kind::up);
    case 'B': return key_of(Key::Kind::down);
    case 'C': return key_of(Key::Kind::right);
    case 'D': return key_of(Key::Kind::left);
    case 'H': return key_of(Key::Kind::home);
    case 'F': return key_of(Key::Kind::end);
    case '~':
      switch (parameter_) {
        case 1:
        case 7: return key_of(Key::Kind::home);
        case 3: return key_of(Key::Kind::delete_next);
        case 4:
        case 8: return key_of(Key::Kind::end);
        default: return std::nullopt;  // Insert, Page Up and Down, function keys
      }
    default: return std::nullopt;
  }
}

}  // namespace board
