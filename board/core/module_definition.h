// The module's definition file: "key: value" lines and # comments, of which
// the module wants its display name.
#pragma once

#include <string>

#include "board/core/error.h"

namespace board {

// The module's display name from its definition file ("name: ..." among
// "key: value" lines and # comments), or an error naming the file and line.
Result<std::string> read_module_name(const std::string& path);

}  // namespace board
