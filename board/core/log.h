// The operator's log: one line an event, on standard error. Each line starts
// with the time (RFC 3339, UTC, milliseconds), then "board:", the event and
// its fields as key=value; or, for log collectors, one JSON object a line.
// Values are escaped, so no caller's name or text can forge a line of its own.
// A password is never a field.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace board {

enum class LogFormat : uint8_t { text, json };

struct LogField {
  std::string_view key;
  std::string_view value;
};

class Log {
 public:
  using Clock = std::chrono::system_clock;

  explicit Log(LogFormat format = LogFormat::text, std::FILE* out = stderr)
      : format_(format), out_(out) {}

  // One line: the event (a few words: "logon", "refused") and its fields, in
  // order; a field with an empty value is left out.
  void event(std::string_view what, std::initializer_list<LogField> fields = {}) const;
  // The line event() would write at time t, without its line end.
  std::string line(Clock::time_point t, std::string_view what,
                   std::initializer_list<LogField> fields) const;

  // The text form's event and fields, without the time and "board: ".
  static std::string text(std::string_view what, std::initializer_list<LogField> fields);

  LogFormat format() const { return format_; }

 private:
  LogFormat format_;
  std::FILE* out_;
};

// t as RFC 3339 in UTC with milliseconds: 2026-12-22T18:45:43.123Z.
std::string rfc3339(Log::Clock::time_point t);

// bytes as a JSON string: byte n is code point n; the C0 and C1 controls and
// DEL as \u00XX.
std::string json_string(std::string_view bytes);

// Reads "text" or "json".
bool log_format_from_name(std::string_view name, LogFormat& format);

}  // namespace board
