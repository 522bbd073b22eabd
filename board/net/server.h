// The sockets of "board serve": where it listens, the signals it takes, and
// the loop that moves bytes between the sockets and the telnet service.
#pragma once

#include <sys/socket.h>

#include <string>

#include "board/accounts/password_worker.h"
#include "board/core/board.h"
#include "board/net/telnet.h"

namespace board {

// A peer's address as ADDR:PORT, or [ADDR]:PORT for IPv6.
std::string address_text(const sockaddr_storage& a);

// A listening socket on ADDR:PORT ([ADDR]:PORT for IPv6), numeric only; -1
// and the error when there is none.
int listen_on(const std::string& where, std::string& error);

// SIGHUP, SIGINT and SIGTERM blocked and read from the returned signalfd.
int signal_events();

// Serves until SIGINT or SIGTERM, then says goodbye and waits (boundedly)
// for the goodbyes to go out.
void run_server(Board& board, TelnetService& service, PasswordWorker& checks, int listener,
                int signals);

}  // namespace board
