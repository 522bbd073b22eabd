// The rule for the names callers choose, an account's at sign-up and a
// room's, and the words no caller may sign up as.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace board {

inline constexpr size_t min_chosen_name = 2;
inline constexpr size_t max_chosen_name = 20;

// 2 to 20 characters, each an ASCII letter, a digit, '_' or '-', a letter
// first.
bool chosen_name_ok(std::string_view name);

// Equal ignoring the case of ASCII letters, as names are compared.
bool same_name(std::string_view a, std::string_view b);

// The name prompt's own word, the board's roles and what callers could take
// for the board speaking: refused at sign-up whatever their case.
inline constexpr std::array<std::string_view, 12> reserved_names = {
    "new",   "sysop", "operator", "admin",  "root",    "board",
    "guest", "all",   "everyone", "nobody", "private", "system"};
bool reserved_name(std::string_view name);

}  // namespace board
