// Exclusive locks on files between cooperating processes and threads: a lock
// held on a sidecar for an object's lifetime (FileLock), one taken without
// waiting that tells whoever finds it held who holds it (try_lock_file) and
// passes to a child (adopt_lock_file); and whom the system's own file locks,
// which SQLite takes, belong to. lock_linux.cc and lock_win32.cc implement it.
//
// Thread-safety: every function may be called from any thread. A FileLock
// object is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace mav::platform {

// True where a file lock belongs to the handle that took it (Windows,
// LockFileEx), so another handle of the same file opened and closed in this
// process drops nothing; false where advisory record locks belong to the
// process (POSIX fcntl locks, which SQLite uses): there closing any
// descriptor of a file drops every such lock the process holds on it.
bool file_locks_belong_to_handles();

struct LockHeldElsewhere;

// An exclusive advisory lock held on a sidecar file for the object's lifetime.
// Serialises read-modify-write cycles of cooperating processes and threads.
// The sidecar is created private to the user and never through a link.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& lock_path);
  // The same lock, waiting at most `wait` for another holder to let go:
  // absent when it was still held then.
  static Result<std::optional<FileLock>> acquire_within(const std::filesystem::path& lock_path,
                                                        std::chrono::milliseconds wait);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The lock's descriptor (POSIX) or handle (Windows) as decimal text: what a
  // child started with this lock passed to it (spawn_and_wait) adopts.
  std::string handle_text() const;
  std::intptr_t native_handle() const { return handle_; }

 private:
  friend Result<std::variant<FileLock, LockHeldElsewhere>> try_lock_file(const std::filesystem::path& path,
                                                                         std::string_view holder_text);
  friend Result<FileLock> adopt_lock_file(std::string_view handle_text, const std::filesystem::path& path,
                                          std::string_view holder_text);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// What try_lock_file found when another open of the file holds its lock:
// the text that holder wrote in it (empty while it has not yet).
struct LockHeldElsewhere {
  std::string holder_text;
};

// Takes the exclusive lock of `path` (created private when missing) without
// waiting and writes `holder_text` in the file, for whoever then finds it
// held. The lock belongs to this open of the file, not to the process, and is
// never inherited by child processes: it lasts as long as the FileLock, or
// the process however it ends (SIGKILL included), and nothing else this
// process opens or closes drops it. POSIX: flock; Windows: the file opened
// without write sharing, which another holder would need.
Result<std::variant<FileLock, LockHeldElsewhere>> try_lock_file(const std::filesystem::path& path,
                                                               std::string_view holder_text);

// Takes over the lock of `path` that a parent passed to this process
// (`handle_text` from its FileLock::handle_text): the two share one open of
// the file, so the lock never lapses between them. An error when the handle
// is not an open of `path` that holds its lock. Writes `holder_text` in the
// file, as try_lock_file does, and keeps the handle from later children.
Result<FileLock> adopt_lock_file(std::string_view handle_text, const std::filesystem::path& path,
                                 std::string_view holder_text);

}  // namespace mav::platform
