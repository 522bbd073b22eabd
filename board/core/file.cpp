// A whole file read as the board reads its files (regular, bounded, without blocking), and
// the one rule for a private key file.
#include "board/core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board {

// Reads a whole file into memory after checking, on the open descriptor, that it is a regular file
// within the size bound. The size is checked again while reading, since the file may grow. A
// caller that needs the owner or mode receives the status through info and can hand it to
// check_private_file, which judges that status without touching the file again.
Result<std::string> read_regular_file(const std::string& path, const std::string& what,
                                      size_t max_size, struct stat* info, bool no_links) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0));
  if (fd < 0) {
    return Error{"cannot read " + what + ": " + std::strerror(errno), path};
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so the checks hold for the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return Error{"cannot read " + what + ": " + std::strerror(error), path};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const char* kind = S_ISDIR(st.st_mode)                          ? "a directory"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a regular file";
    return Error{std::string("is ") + kind + ", not " + what, path};
  }
  // Refused before a buffer of that size is allocated.
  if (static_cast<size_t>(st.st_size) > max_size) {
    ::close(fd);
    return Error{what + " is too large (" + std::to_string(st.st_size) + " bytes; at most " +
                     std::to_string(max_size) + ")",
                 path};
  }
  // Read to the end, which may lie past the size seen if the file grows
  // meanwhile, and never beyond the bound.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t done = 0;
  for (;;) {
    // The buffer starts one byte larger than the file, so an unchanged file ends with a read of 0
    // and no growth.
    if (done == text.size()) {
      // Growth stops at max_size + 1, so a full buffer of that length proves the file too large.
      // With a bound of 100 and a file seen as 60 bytes, the buffer goes from 61 to 101.
      if (done > max_size) {
        ::close(fd);
        explicit_bzero(text.data(), text.size());
        return Error{what + " is too large (at most " + std::to_string(max_size) + " bytes)", path};
      }
      text.resize(std::min(text.size() * 2, max_size + 1));
    }
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      explicit_bzero(text.data(), text.size());
      return Error{"cannot read " + what + ": " + std::strerror(error), path};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  // Set only on success; the size in it is the one seen at opening, which may differ from the
  // text's length.
  if (info != nullptr) *info = st;
  return text;
}

Status check_private_file(const std::string& path, const struct stat& info) {
  // 0600 passes; 0640 leaves 040 and is refused. The owner is not compared here.
  if ((info.st_mode & 077) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return Error{std::string("a private key, and its permissions ") + mode +
                   " give others than its owner access to it; refused (chmod 600 " + path + ")",
               path};
}

}  // namespace board
