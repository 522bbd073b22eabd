// The board command: our stand-in for the host platform.
#include <string>
#include <vector>

#include "board/cli/table.h"

int main(int argc, char** argv) {
  return board::board_main(std::vector<std::string>(argv, argv + argc));
}
