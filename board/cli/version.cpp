#include "board/cli/version.h"

#include "board/cli/table.h"

namespace board {

std::string version_text() {
  const std::string described = QOVRAN_GIT_DESCRIBE;
  return std::string("board ") + QOVRAN_VERSION +
         (described.empty() ? "" : " (git " + described + ")");
}

}  // namespace board
