// Notifications of changes in a few directories, waited on together with a
// listening socket, so a loop wakes for a connection or for a file made,
// removed or committed to. watch_linux.cc (inotify) and watch_win32.cc
// (change notifications) implement it.
//
// Thread-safety: a DirWatch object is owned by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mav::platform {

class Socket;

// What ended a wait on a listening socket and a DirWatch.
enum class WaitEnd { kSocket, kChange, kTimeout, kError };

// One directory to watch. With `only_entry`, only changes of the entry of
// that name count (and the directory's own end), so a directory that many
// share (the pulse files of every agent) wakes each watcher for its own entry
// alone; the others are read and dropped inside the wait. Windows reports any
// change of the directory.
//
// With `database`, the SQLite file of that name in the directory: a commit
// into it counts (a write into its log, also by a writer that keeps its
// connection open), while the opening and closing of its files, which every
// connection does, even one that only reads, counts not. So the watcher's
// own looks into the database do not wake it. Windows: not watched (names
// only), as its notifications cannot tell the two apart.
struct WatchedDir {
  WatchedDir(std::filesystem::path dir, std::string only_entry = {}, std::string database = {})
      : dir(std::move(dir)), only_entry(std::move(only_entry)), database(std::move(database)) {}
  std::filesystem::path dir;
  std::string only_entry;
  std::string database;
};

// The system's notifications of entries made, deleted or renamed in a few
// directories (not their subdirectories), so a loop that waits on a socket
// also wakes when a marker file appears or goes. Writes into files count
// only for a directory's `database` (see WatchedDir). Linux: one inotify
// descriptor; Windows: one change notification handle per directory, and an
// event selected on the listening socket from the first wait on, which leaves
// that socket non-blocking (accept then fails instead of waiting when nothing
// is there).
class DirWatch {
 public:
  // Watches every directory of `dirs`; an error when the system gives no
  // notification for one of them (the caller then waits as it would without).
  static Result<DirWatch> watch(const std::vector<WatchedDir>& dirs);
  DirWatch(DirWatch&& other) noexcept;
  DirWatch& operator=(DirWatch&& other) noexcept;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  ~DirWatch();

  // Waits at most `timeout` for a connection on the listening `socket` or a
  // change in a watched directory. Every change already reported is consumed
  // before it returns (also when the socket ended the wait), so a burst of
  // changes ends one wait, not one per change. kSocket wins over kChange.
  WaitEnd wait(const Socket& socket, std::chrono::nanoseconds timeout);
  // True once a watched directory was deleted or moved: the system reports
  // nothing more of it, and the owner watches anew.
  bool lost() const;

 private:
  // Each system's handles and what it keeps between waits.
  struct Impl;
  explicit DirWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mav::platform
