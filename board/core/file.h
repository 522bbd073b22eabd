// The files the board reads (message file sources, keys, certificates): each
// must be a regular file of a bounded size, opened without blocking, so that
// a FIFO, a device or a huge file named by mistake is refused with a clear
// message and never holds up the board.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "board/core/error.h"

namespace board {

// The largest source the board reads (a message file source, a module
// definition file): far above any real one, far below what would hurt.
inline constexpr size_t max_source_file = 16 * 1024 * 1024;

// The whole of the regular file at path, at most max_size bytes; what names
// the file in an error ("the message file source"). Opened with O_NONBLOCK
// (and O_NOFOLLOW when no_links), so opening a FIFO returns at once and is
// refused. info, when given, receives the open file's status (its owner and
// mode, for a caller that checks them).
Result<std::string> read_regular_file(const std::string& path, const std::string& what,
                                      size_t max_size, struct stat* info = nullptr,
                                      bool no_links = false);

// An error unless the mode in info lets only its owner at the private key
// file at path (no bit for the group or others); one rule and one message
// for every key the board holds.
Status check_private_file(const std::string& path, const struct stat& info);

}  // namespace board
