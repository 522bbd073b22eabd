// What a browser sends the web way in before and beside its terminal bytes:
// the window size message, the Origin and Host of its upgrade, and, the other
// way, the last line a page was shown, made the reason of a close. What must
// hold: a window size read is within its range and reads back the same from
// its own text; an origin let in is an http or https one with nothing but a
// host and port, and the check ignores the case of the host names; a close
// reason fits a close frame and holds no escape, line end or NUL.
//
// Input: byte 0 picks the parser (0: window size, 1: origin and host split at
// the first LF, 2: close reason); the rest is its text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/net/http_headers.h"
#include "board/net/web.h"
#include "fuzz/check.h"

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto window = board::parse_window_size(text);
      if (!window) break;
      fuzz::check(
          window->cols >= 1 && window->cols <= 1000 && window->rows >= 1 && window->rows <= 1000,
          "a window size read is within its range");
      const std::string again = "{\"cols\":" + std::to_string(window->cols) +
                                ",\"rows\":" + std::to_string(window->rows) + "}";
      const auto reread = board::parse_window_size(again);
      fuzz::check(reread && reread->cols == window->cols && reread->rows == window->rows,
                  "a window size reads back the same from its own text");
      break;
    }
    case 1: {
      const size_t lf = text.find('\n');
      const std::string_view origin = text.substr(0, lf);
      const std::string_view host = lf == std::string_view::npos ? "" : text.substr(lf + 1);
      const bool allowed = board::web_origin_allowed(origin, host);
      const size_t scheme = origin.find("://");
      if (scheme != std::string_view::npos) {
        const std::string shouted =
            std::string(origin.substr(0, scheme + 3)) + upper(origin.substr(scheme + 3));
        fuzz::check(allowed == board::web_origin_allowed(shouted, upper(host)),
                    "the origin check ignores the case of the host names");
      }
      if (!allowed) break;
      fuzz::check(scheme != std::string_view::npos &&
                      (origin.substr(0, scheme) == "http" || origin.substr(0, scheme) == "https"),
                  "an origin let in is http or https");
      fuzz::check(origin.find_first_of("/?#@", scheme + 3) == std::string_view::npos,
                  "an origin let in is a host and port only");
      fuzz::check(!host.empty(), "an origin is let in only beside a Host");
      break;
    }
    default: {
      const std::string reason = board::web_close_reason(text);
      fuzz::check(reason.size() <= 123, "a close reason fits a close frame");
      fuzz::check(reason.find_first_of(std::string("\x1b\r\n\0", 4)) == std::string::npos,
                  "a close reason holds no escape, line end or NUL");
      break;
    }
  }
  return 0;
}
