// Linux implementation of lock.h: flock, whose locks belong to an open file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/lock.h"
#include "platform/posix_util.h"

namespace mav::platform {

bool file_locks_belong_to_handles() { return false; }

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  auto opened = open_plain(lock_path, O_RDWR | O_CREAT, /*writing=*/false);
  if (!opened) return Error{"Failed to open lock file: " + opened.error().message};
  int fd = *opened;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return errno_error("Failed to lock", err);
  }
  return FileLock(fd);
}

// Must take the very lock that acquire takes (flock on the sidecar), or the
// two would not exclude each other.
Result<std::optional<FileLock>> FileLock::acquire_within(const std::filesystem::path& lock_path,
                                                         std::chrono::milliseconds wait) {
  auto opened = open_plain(lock_path, O_RDWR | O_CREAT, /*writing=*/false);
  if (!opened) return Error{"Failed to open lock file: " + opened.error().message};
  int fd = *opened;
  const auto give_up = std::chrono::steady_clock::now() + wait;
  // Tried again and again rather than waited on with a timer signal, which
  // would touch the whole process; the pause grows to 50 ms, so a lock let
  // go is taken soon and a lock held long costs few attempts.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(fd));
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return errno_error("Failed to lock", err);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) {
      ::close(fd);
      return std::optional<FileLock>{};
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

Result<std::variant<FileLock, LockHeldElsewhere>> try_lock_file(const std::filesystem::path& path,
                                                               std::string_view holder_text) {
  // flock, not fcntl: its lock belongs to the open file description, so the
  // close of another descriptor of this file in this process drops nothing.
  // O_CLOEXEC keeps it from every program this process starts. The holder's
  // pid is written in place, so a link or a second name planted here would
  // have it written over a file of somebody else's choosing.
  auto opened = open_plain(path, O_RDWR | O_CREAT, /*writing=*/true);
  if (!opened) return Error{"Failed to open " + path.string() + ": " + opened.error().message};
  int fd = *opened;
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_error("Failed to lock " + path.string(), errno);
    LockHeldElsewhere held;
    char buffer[256];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) held.holder_text.assign(buffer, static_cast<std::size_t>(n));
    return std::variant<FileLock, LockHeldElsewhere>(std::move(held));
  }
  // Written over what a previous holder wrote, then cut to length; a reader
  // meanwhile may see a mixture, which it takes for no text.
  if (::pwrite(fd, holder_text.data(), holder_text.size(), 0) != static_cast<ssize_t>(holder_text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(holder_text.size())) != 0) {
    return errno_error("Failed to write " + path.string(), errno);
  }
  return std::variant<FileLock, LockHeldElsewhere>(std::move(lock));
}

std::string FileLock::handle_text() const { return std::to_string(handle_); }

Result<FileLock> adopt_lock_file(std::string_view handle_text, const std::filesystem::path& path,
                                 std::string_view holder_text) {
  auto number = parse_uint64(handle_text);
  if (!number || *number < 3 || *number > INT_MAX) return Error{"Failed to adopt the lock: not a descriptor"};
  const int fd = static_cast<int>(*number);
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    return Error{"Failed to adopt the lock: descriptor " + std::to_string(fd) + " is not " + path.string()};
  }
  // Succeeds on the open the parent locked and shares with this process,
  // fails on any other: whoever else holds the lock keeps it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno_error("Failed to adopt the lock of " + path.string(), errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  FileLock lock(fd);
  if (::pwrite(fd, holder_text.data(), holder_text.size(), 0) != static_cast<ssize_t>(holder_text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(holder_text.size())) != 0) {
    return errno_error("Failed to write " + path.string(), errno);
  }
  return lock;
}

}  // namespace mav::platform
