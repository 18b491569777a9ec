// The one wait of the agent's loop: on its listening socket and on the
// system's notifications of changes in a few directories, until a deadline,
// telling which of them ended it, so the loop does only the work that wake
// asks for. poller.cc keeps the deadline; poller_linux.cc (ppoll over one
// inotify descriptor) and poller_win32.cc (change notification handles and
// an event selected on the socket) wait.
//
// Thread-safety: a Poller is owned by one thread at a time.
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

// What can end a wait. A wait names every one of them that was ready when it
// ended, so a connection and a change that come together are both seen.
enum class Source : unsigned {
  // A connection waits on the listening socket.
  kListener = 1U << 0,
  // A marker made or gone in the perch, a commit into its database.
  kPerch = 1U << 1,
  // The pulse file, or a directory on the way to it made or gone.
  kPulseFile = 1U << 2,
  // The deadline has come (also when something else ended the wait after it).
  kDeadline = 1U << 3,
  // The wait failed; an interrupt ends it so too.
  kError = 1U << 4,
};

// The sources that ended a wait.
class Woke {
 public:
  constexpr Woke() = default;
  constexpr explicit Woke(Source source) : bits_(static_cast<unsigned>(source)) {}
  constexpr bool by(Source source) const { return (bits_ & static_cast<unsigned>(source)) != 0; }
  constexpr bool none() const { return bits_ == 0; }
  constexpr Woke& add(Source source) {
    bits_ |= static_cast<unsigned>(source);
    return *this;
  }
  constexpr Woke& add(Woke other) {
    bits_ |= other.bits_;
    return *this;
  }
  friend constexpr bool operator==(Woke a, Woke b) { return a.bits_ == b.bits_; }

 private:
  unsigned bits_ = 0;
};

// One directory to watch, and the source its changes are reported as. With
// `only_entry`, only changes of the entry of that name count (and the
// directory's own end), so a directory that many share (the pulse files of
// every agent) wakes each watcher for its own entry alone; the others are
// read and dropped inside the wait. Windows reports any change of the
// directory.
//
// With `database`, the SQLite file of that name in the directory: a commit
// into it counts (a write into its log, also by a writer that keeps its
// connection open), while the opening and closing of its files, which every
// connection does, even one that only reads, counts not. So the watcher's
// own looks into the database do not wake it. Windows, whose notifications
// name no file: a write in the directory counts when it changed the log's
// size or time.
struct WatchedDir {
  WatchedDir(Source source, std::filesystem::path dir, std::string only_entry = {}, std::string database = {})
      : source(source), dir(std::move(dir)), only_entry(std::move(only_entry)), database(std::move(database)) {}
  Source source;
  std::filesystem::path dir;
  std::string only_entry;
  std::string database;
};

// How closely a wait that nothing else ends keeps its deadline. kLoose may
// end up to a thousandth of the wait late (Linux's timer slack): for the end
// of a poll slice, which nobody waits for. kExact ends within tens of
// microseconds of it, at the cost of a second, short wait: for a pulse's
// second. (Windows waits whole milliseconds, rounded up, either way.)
enum class Exactness { kLoose, kExact };

// A listening socket and the directories watched, waited on together.
// Watching is optional: without it (refused by the system, or never asked
// for) the poller waits on the socket alone. Windows selects an event on the
// listening socket from the first watched wait on, kept for the poller's
// life, which leaves that socket non-blocking (accept then fails instead of
// waiting when nothing is there).
class Poller {
 public:
  Poller();
  Poller(Poller&& other) noexcept;
  Poller& operator=(Poller&& other) noexcept;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // The listening socket whose connections end a wait as kListener; it must
  // outlive the poller's waits (a closed one is not waited on).
  void add_listener(const Socket& listening);
  // Watches every directory of `dirs` in place of what was watched before;
  // an error when the system gives no notification for one of them, and
  // then nothing is watched (the caller waits as it would without).
  Status watch(const std::vector<WatchedDir>& dirs);
  // Stops watching; the listener stays.
  void unwatch();
  bool watching() const;
  // True once a watched directory was deleted or moved: the system reports
  // nothing more of it, and the owner watches anew.
  bool lost() const;

  // Waits until a source is ready or `deadline` has come. Every change
  // already reported is consumed before it returns (also when the socket
  // ended the wait), so a burst of changes ends one wait, not one per change.
  // A past deadline looks once without waiting.
  Woke wait(std::chrono::steady_clock::time_point deadline, Exactness exactness = Exactness::kLoose);

 private:
  // One wait of at most `timeout`; nothing when it ran out.
  Woke wait_once(std::chrono::nanoseconds timeout);
  // The same with directories watched, each system's own.
  Woke wait_watched(std::chrono::nanoseconds timeout);
  // Each system's handles and what it keeps between waits.
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Socket* listening_ = nullptr;
};

}  // namespace mav::platform
