// board status: what the board serving a configuration folder answers on its
// status socket.
#include "board/net/status.h"

#include <cstdio>

#include "board/cli/commands.h"

namespace board {

int status_main(const StatusOptions& options) {
  auto answer = query_status(options.socket.empty() ? status_socket_path(options.common.config_dir)
                                                    : options.socket);
  if (!answer) return report("status", answer.error().message(), exit_failed);
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  return exit_ok;
}

}  // namespace board
