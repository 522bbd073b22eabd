// The SSH way in: libssh on the server's loop. The caller authenticates with
// a password in the protocol itself (checked by the board off the loop, as a
// typed one is, and throttled the same), asks for a pty and a shell, and is
// given the board; nothing else is offered: no command, no subsystem (sftp),
// no forwarding of ports, agents or X11.
#pragma once

#include <optional>
#include <string>

#include "board/net/server.h"
#include "board/net/ssh_host_key.h"

namespace board {

// SSH callers on ADDR:PORT ([ADDR]:PORT), served on the server's loop until
// it shuts down, with the host key given. The address taken (port 0 takes a
// free one), or why there is none.
Result<std::string> listen_ssh(Server& server, const std::string& where, HostKey key);

}  // namespace board
