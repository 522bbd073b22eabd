// ASCII case folding, as the board compares names, rooms and the words of
// its protocols: letters A to Z only, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace board {

inline char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool same_ignoring_case(char a, char b) { return lower_ascii(a) == lower_ascii(b); }

inline bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_ignoring_case(a[i], b[i])) return false;
  }
  return true;
}

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

}  // namespace board
