// The rule for the names callers choose, and the words no caller may sign up as.
#include "board/core/names.h"

#include <algorithm>

#include "board/core/ascii.h"

namespace board {

bool chosen_name_ok(std::string_view name) {
  if (name.size() < min_chosen_name || name.size() > max_chosen_name) return false;
  // A letter first, as every account's name begins.
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool same_name(std::string_view a, std::string_view b) { return same_ignoring_case(a, b); }

bool reserved_name(std::string_view name) {
  return std::any_of(reserved_names.begin(), reserved_names.end(),
                     [name](std::string_view r) { return same_name(r, name); });
}

}  // namespace board
