// The status socket: a Unix socket in the configuration folder, open to the
// board's own user only (mode 0600), through which the operator's commands
// reach the running board. A client sends one request, its fields split by
// tabs and ended by a newline, and reads the answer until the board closes:
//   status            {"uptime_s":N,"logons":N,"failed_logons":N,"lines":N,
//                      "bytes_out":N,"dropped":N,"callers":[{"name":..,
//                      "way":..,"terminal":..,"peer":..,"idle_s":N},...]}
//   who, who-json     the table /who shows, or the callers as that array
//   say TEXT [ROOM]   an announcement to every caller on line, or in ROOM
//   kick NAME REASON  the caller logged off, told the reason
//   account NAME      the account changed: applied to its caller on line
// Answers other than tables and JSON begin "ok: " or "error: ". With several
// nodes the callers are every node's, each with its "node" (and no peer for
// those of the others).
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

// What the board serving at path answers request (for the board commands
// that ask it).
Result<std::string> ask_board(const std::string& path, const std::string& request);

// Whether a board answers at path.
bool board_answers(const std::string& path);

}  // namespace board
