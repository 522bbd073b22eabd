// The shape of the teleconference's lines and the words the board takes as typed.
#include "board/core/texts.h"

namespace board::text {

// Works in one pass from left to right and appends values to a separate result, so braces inside a
// value are not filled in turn. Keys match exactly, case included, and the first pair with a key
// wins.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t open = text.find('{');
    const size_t close = open == std::string_view::npos ? open : text.find('}', open);
    // Without a complete pair of braces left, the remaining text goes out unchanged.
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string_view key = text.substr(open + 1, close - open - 1);
    bool known = false;
    for (const auto& [k, v] : values) {
      if (k != key) continue;
      out.append(v);
      known = true;
      break;
    }
    if (!known) out.append(text.substr(open, close - open + 1));
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

}  // namespace board::text
