// Helpers shared by the Linux implementations of the platform headers.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/posix_util.h"

namespace mav::platform {

std::string errno_text(int err) { return std::strerror(err); }

Error errno_error(const std::string& what, int err) { return Error{what + ": " + errno_text(err)}; }

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  // An interrupt (EINTR) ends the wait early with -1; the agent's loop looks
  // at its stop flag before it waits again.
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc <= 0) return rc;
  return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
}

namespace {

// Why the file open at `fd` is no file to read or write in place, if it is
// not: a FIFO or a device would block or misbehave, and a file with more
// than one name may be a hard link to a file the user keeps elsewhere, which
// a write in place would change.
std::optional<std::string> not_plain(int fd, bool writing) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (writing && st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " names (hard links)";
  return std::nullopt;
}

}  // namespace

// Opens a regular file of the agent's own, never through a symbolic link
// and never waiting: O_NONBLOCK keeps the open of a FIFO from hanging, and
// the file found is then refused unless it is a regular file (with one name
// only when `writing`). The descriptor is returned in blocking mode.
Result<int> open_plain(const std::filesystem::path& path, int flags, bool writing) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error{"it is a symbolic link"};
    // A FIFO without a reader, opened for writing without waiting.
    if (err == ENXIO) return Error{"it is not a regular file"};
    return Error{errno_text(err)};
  }
  if (auto why = not_plain(fd, writing)) {
    ::close(fd);
    return Error{*why};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace mav::platform
