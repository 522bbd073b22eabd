// The operator's log: one line an event on standard error, as text or JSON.
#include "board/core/log.h"

#include <ctime>

namespace board {
namespace {

constexpr char hex[] = "0123456789abcdef";

// A text field's value: bare when it holds only printable ASCII without
// blanks, quotes or backslashes; otherwise quoted, with \" \\ and \xHH.
void append_text_value(std::string& out, std::string_view v) {
  bool bare = !v.empty();
  for (const char byte : v) {
    const auto c = static_cast<unsigned char>(byte);
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '=') bare = false;
  }
  if (bare) {
    out += v;
    return;
  }
  out += '"';
  for (const char byte : v) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A JSON string of bytes: byte n is code point n; the C0 and C1 controls
// and DEL written \u00XX, so that none reaches a reader's terminal raw.
void append_json_string(std::string& out, std::string_view v) {
  out += '"';
  for (const char byte : v) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || (c >= 0x7f && c < 0xa0)) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c >= 0x80) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string json_string(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

std::string rfc3339(Log::Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return text;
}

bool log_format_from_name(std::string_view name, LogFormat& format) {
  if (name == "text") {
    format = LogFormat::text;
  } else if (name == "json") {
    format = LogFormat::json;
  } else {
    return false;
  }
  return true;
}

std::string Log::line(Clock::time_point t, std::string_view what,
                      std::initializer_list<LogField> fields) const {
  std::string out;
  if (format_ == LogFormat::json) {
    out = "{\"time\":\"" + rfc3339(t) + "\",\"event\":";
    append_json_string(out, what);
    for (const LogField& f : fields) {
      if (f.value.empty()) continue;
      out += ',';
      append_json_string(out, f.key);
      out += ':';
      append_json_string(out, f.value);
    }
    out += '}';
    return out;
  }
  return rfc3339(t) + " board: " + text(what, fields);
}

std::string Log::text(std::string_view what, std::initializer_list<LogField> fields) {
  std::string out(what);
  for (const LogField& f : fields) {
    if (f.value.empty()) continue;
    out += ' ';
    out += f.key;
    out += '=';
    append_text_value(out, f.value);
  }
  return out;
}

void Log::event(std::string_view what, std::initializer_list<LogField> fields) const {
  std::string text = line(Clock::now(), what, fields);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace board
