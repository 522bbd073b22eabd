// The C-string routines the module calls (compare ignoring ASCII case, copy,
// append, find, bound, fill, convert) and its tiny printf.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "board/core/ascii.h"
#include "board/core/host_state.h"

namespace board {
namespace {

// The tiny printf the module's formats need: %c (a character in a 16-bit
// value) and %%. Writes at most room - 1 characters and terminates.
void format_text(char* dst, size_t room, const char* format, va_list args) {
  size_t n = 0;
  for (const char* f = format; *f != '\0' && n + 1 < room; ++f) {
    if (*f != '%') {
      dst[n++] = *f;
      continue;
    }
    ++f;
    if (*f == 'c') {
      dst[n++] = static_cast<char>(va_arg(args, int));
    } else if (*f == '%') {
      dst[n++] = '%';
    } else {
      host::fatal_error("format: only %c and %% are supported");
    }
  }
  dst[n] = '\0';
}

}  // namespace
}  // namespace board

namespace host {

using board::served;

int16_t same_text(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (!board::same_ignoring_case(*a, *b)) return 0;
  }
  return *a == *b;
}

int16_t begins_with(const char* prefix, const char* text) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (*text == '\0' || !board::same_ignoring_case(*prefix, *text)) return 0;
  }
  return 1;
}

void copy_text(char* dst, const char* src) { std::memmove(dst, src, std::strlen(src) + 1); }
void append_text(char* dst, const char* src) { copy_text(dst + std::strlen(dst), src); }
int16_t text_length(const char* text) {
  return static_cast<int16_t>(std::min<size_t>(std::strlen(text), 32767));
}

char* find_char(const char* text, int16_t c) {
  const char ch = static_cast<char>(c & 0xff);
  if (ch == '\0') return nullptr;
  return const_cast<char*>(std::strchr(text, ch));
}

void copy_bounded(char* dst, const char* src, int16_t n) {
  if (n <= 0) return;
  const size_t len = std::min<size_t>(std::strlen(src), static_cast<size_t>(n - 1));
  std::memmove(dst, src, len);
  dst[len] = '\0';
}

void fill_bytes(void* dst, int16_t n, int16_t value) {
  if (n > 0) std::memset(dst, value & 0xff, static_cast<size_t>(n));
}

void format_into(char* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The module formats only its patterns: a few characters each.
  board::format_text(dst, 256, format, args);
  va_end(args);
}

char* format_temp(const char* format, ...) {
  board::Host::State& s = served();
  char* dst = s.temp[s.next_temp];
  s.next_temp = (s.next_temp + 1) % 8;
  va_list args;
  va_start(args, format);
  board::format_text(dst, sizeof s.temp[0], format, args);
  va_end(args);
  return dst;
}

int16_t all_digits(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
  }
  return 1;
}

int16_t text_to_int(const char* text) {
  int value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = std::min(value * 10 + (*text - '0'), 32767);
  return static_cast<int16_t>(value);
}

}  // namespace host
