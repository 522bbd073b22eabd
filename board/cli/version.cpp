// The board's version text: its version and the git description of its checkout.
#include "board/cli/version.h"

#include "board/cli/table.h"

namespace board {

std::string version_text() {
  const std::string described = QOVRAN_GIT_DESCRIBE;
  return std::string("board ") + QOVRAN_VERSION +
         (described.empty() ? "" : " (git " + described + ")");
}

}  // namespace board
