// Input interception: the global command handler, its insertion at the front
// of the host's table, and the logon routine.
#pragma once

#include <cstdint>

#include "host/host_services.h"

namespace qovran {

// Sees every typed line: help commands (1), escape prefix (0), translation.
int16_t on_global_command();

// Puts handler ahead of every handler in the host's table; a full table of 50
// stops the system through fatal_error.
void insert_handler_first(host::GlobalHandler handler);

// Logon notice for color-key holders; installs a deferred handler. Always 0.
int16_t on_logon();

}  // namespace qovran
