// The bytes a telnet caller sends, through the telnet protocol and the
// caller's session (line editor and echo), in reads of varying size; the same bytes also go out as
// the board's output, through the caller's terminal filter. What must hold:
// a line holds no control character and no more than its limit, an ordinary
// line has no blanks at its ends, nothing of a secret line is echoed, every
// IAC that goes out is doubled or begins a whole negotiation, and a terminal
// without ANSI never receives an SGR sequence.
//
// Input: byte 0 switches (bit 0 a UTF-8 terminal, bit 1 no ANSI, bit 2 a
// secret line, bits 3 to 7 the size of the first read less one); byte 1 the
// line limit (0: the editor's 254); the rest is what the caller sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "board/net/session.h"
#include "board/net/telnet.h"
#include "fuzz/check.h"

namespace {

constexpr size_t header = 2;
constexpr uint8_t iac = 255;
constexpr uint8_t esc = 0x1b;
constexpr size_t longest_stripped_sgr = 30;  // parameter bytes the filter holds back

// The bytes that go out, read as the caller's telnet client reads them.
class Wire {
 public:
  // keep: the data is kept for a look at it afterwards.
  explicit Wire(bool keep) : keep_(keep) {}
  void take(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (state_ == State::data) {
        // Data runs up to the next IAC, taken whole.
        const void* next = std::memchr(bytes.data() + i, iac, bytes.size() - i);
        const size_t end = next == nullptr
                               ? bytes.size()
                               : static_cast<size_t>(static_cast<const char*>(next) - bytes.data());
        if (keep_) data_.append(bytes.data() + i, end - i);
        i = end;
        if (i < bytes.size()) {
          state_ = State::command;
          ++i;
        }
        continue;
      }
      const auto b = static_cast<uint8_t>(bytes[i++]);
      if (state_ == State::command) {
        fuzz::check(b == iac || b == sb || (b >= 251 && b <= 254),
                    "an IAC sent is doubled, negotiates or begins a subnegotiation");
        if (b == iac && keep_) data_.push_back(static_cast<char>(b));
        state_ = b == iac ? State::data : b == sb ? State::sub : State::option;
      } else if (state_ == State::sub) {
        // The board's own requests (a terminal's names, its environment):
        // nothing of the caller's data is inside.
        if (b == iac) state_ = State::sub_iac;
      } else if (state_ == State::sub_iac) {
        fuzz::check(b == se || b == iac, "a subnegotiation ends with IAC SE");
        state_ = b == se ? State::data : State::sub;
      } else {
        state_ = State::data;
      }
    }
  }
  bool whole() const { return state_ == State::data; }
  const std::string& data() const { return data_; }

 private:
  static constexpr uint8_t sb = 250;
  static constexpr uint8_t se = 240;
  bool keep_;
  enum class State { data, command, option, sub, sub_iac } state_ = State::data;
  std::string data_;
};

// Whether data holds ESC [ parameters m, as a terminal reads it: control
// characters inside act and let the sequence go on.
bool holds_sgr(const std::string& data) {
  enum class State { text, escape, csi } state = State::text;
  size_t parameters = 0;
  for (const char c : data) {
    const auto b = static_cast<uint8_t>(c);
    if (b == esc) {
      state = State::escape;
    } else if (b == 0x18 || b == 0x1a) {
      state = State::text;
    } else if (b < 0x20 || state == State::text) {
      continue;
    } else if (state == State::escape) {
      state = b == '[' ? State::csi : State::text;
      parameters = 0;
    } else if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
      ++parameters;
    } else {
      if (b == 'm' && parameters <= longest_stripped_sgr) return true;
      state = State::text;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header) return 0;
  const uint8_t switches = data[0];
  const board::TerminalType terminal{(switches & 1) ? board::Charset::utf8 : board::Charset::cp437,
                                     (switches & 2) == 0};
  const bool secret = (switches & 4) != 0;
  size_t read_size = static_cast<size_t>(switches >> 3) + 1;
  const size_t limit = data[1] == 0 ? board::max_typed_line : data[1];
  const std::string_view sent(reinterpret_cast<const char*>(data + header), size - header);

  board::Session session(board::Framing::telnet, [&](board::Session::Input input) {
    const std::string& line = input.text;
    fuzz::check(line.size() <= (secret ? board::max_typed_line : limit),
                "a line holds no more than its limit");
    for (const char c : line) {
      const auto b = static_cast<uint8_t>(c);
      fuzz::check(b >= ' ' && b != 127, "a line holds no control character");
    }
    if (!secret && !line.empty()) {
      fuzz::check(line.front() != ' ' && line.back() != ' ', "a line has no blanks at its ends");
    }
  });
  board::TelnetProtocol telnet;
  telnet.start(session);
  session.set_terminal(terminal);
  session.set_secret(secret);
  session.set_line_limit(limit);

  Wire echo(secret || !terminal.ansi);  // what typing sent back
  echo.take(session.output().take());
  for (size_t at = 0; at < sent.size(); at += read_size, read_size = read_size % 37 + 1) {
    telnet.receive(sent.substr(at, read_size), session);
    echo.take(session.output().take());
  }
  fuzz::check(echo.whole(), "no IAC sequence is cut short");
  if (secret) {
    for (const char c : echo.data()) {
      fuzz::check(std::string_view("\r\n\a[Yes]").find(c) != std::string_view::npos,
                  "nothing of a secret line is echoed");
    }
  }

  Wire shown(!terminal.ansi);  // the same bytes as the board's output, in pieces
  for (size_t at = 0; at < sent.size(); at += 7) session.show(sent.substr(at, 7));
  shown.take(session.output().take());
  fuzz::check(shown.whole(), "no IAC sequence is cut short");
  if (!terminal.ansi) {
    fuzz::check(!holds_sgr(echo.data() + shown.data()),
                "a terminal without ANSI receives no SGR sequence");
  }
  return 0;
}
