// "board status": a Unix socket in the configuration folder, open to the
// board's own user only (mode 0600), that answers each connection with one
// JSON object of the running board's state and closes it:
//   {"uptime_s":N,"logons":N,"failed_logons":N,"lines":N,"bytes_out":N,
//    "dropped":N,"callers":[{"name":..,"way":..,"terminal":..,"peer":..,
//    "idle_s":N},...]}
// With several nodes the callers are every node's, each with its "node"
// (and no peer for those of the others).
#pragma once

#include <memory>
#include <string>

#include "board/core/error.h"
#include "board/net/server.h"

namespace board {

// Where a board serving the configuration folder dir answers.
std::string status_socket_path(const std::string& dir);

// The state of the server, started at started, as the socket answers it.
std::string status_json(const Service& service, Service::Clock::time_point started,
                        Service::Clock::time_point now);

// Listens at path on the server's loop. A socket left there by a board that
// is gone is replaced; one that answers belongs to a board still serving the
// folder, and is an error.
Status listen_status(Server& server, const std::string& path);

// What the board serving at path answers (for "board status").
Result<std::string> query_status(const std::string& path);

}  // namespace board
