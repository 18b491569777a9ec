// Win32 implementation of poller.h: one change notification handle per
// directory, and an event selected on the listening socket.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/win32_util.h"

namespace mav::platform {

// Change notifications are used on Windows: the agent's wait ends on a
// connection or a change in its directories at once, whatever its slice. The
// listening socket's event is selected once and kept for the poller's life,
// so a wait makes no calls beyond its own: under wine each selection set or
// cancelled is a trip through wineserver, many a second with short slices.
constexpr bool kWatchOnWindows = true;

namespace {

// Selects FD_ACCEPT on `s` with the poller's event, made on first use; again
// only when another socket comes. False when the system refuses either.
bool select_accept_event(std::intptr_t& event, std::intptr_t& selected, SOCKET s) {
  if (event == 0) {
    WSAEVENT made = ::WSACreateEvent();
    if (made == WSA_INVALID_EVENT) return false;
    event = reinterpret_cast<std::intptr_t>(made);
  }
  if (selected == static_cast<std::intptr_t>(s)) return true;
  if (::WSAEventSelect(s, reinterpret_cast<WSAEVENT>(event), FD_ACCEPT) != 0) return false;
  selected = static_cast<std::intptr_t>(s);
  return true;
}

DWORD wait_ms_until(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, as the socket's own wait: never short of the time-out.
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, INFINITE - 1));
}

}  // namespace

struct Poller::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  void unwatch();
  // Reads every change reported so far; the sources of the directories that
  // changed.
  Woke consume_changes();

  // The directories watched for names that are no longer the ones at their
  // paths.
  std::vector<std::filesystem::path> moved_or_deleted() const;
  // Closes every handle on one of `gone` and marks the watch lost; the
  // sources of the handles closed.
  Woke let_go(const std::vector<std::filesystem::path>& gone);

  // One change notification handle per watched directory, and its source.
  // A directory with a database has a second one, for writes, that counts
  // only when the database's log changed size or time (a commit): the
  // agent's own looks into the database write its index, never its log.
  // The handle for names also keeps the directory's identity.
  struct Watched {
    std::intptr_t handle;
    Source source;
    std::filesystem::path dir;
    std::filesystem::path log = {};
    std::optional<FileSignature> log_seen = std::nullopt;
    std::optional<FileSignature> dir_seen = std::nullopt;
  };
  std::vector<Watched> dirs;
  bool watching = false;
  // The event a listening socket's connections set, and the socket it is
  // selected on, kept for the poller's life.
  std::intptr_t accept_event = 0;
  std::intptr_t selected_socket = -1;
  bool lost = false;
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}

Poller::Poller(Poller&& other) noexcept = default;

Poller& Poller::operator=(Poller&& other) noexcept = default;

Poller::~Poller() = default;

bool Poller::watching() const { return impl_->watching; }

bool Poller::lost() const { return impl_->lost; }

void Poller::unwatch() { impl_->unwatch(); }

void Poller::Impl::unwatch() {
  for (const auto& watched : dirs) ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(watched.handle));
  dirs.clear();
  watching = false;
  lost = false;
}

Poller::Impl::~Impl() {
  unwatch();
  // The socket's selection is left alone: the listener may have closed the
  // socket already and its handle may now be another socket's. The system
  // keeps the event for as long as a selection names it, so closing this
  // handle to it is safe; a socket that keeps the selection still listens
  // (accept undoes it on what it accepts).
  if (accept_event != 0) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(accept_event));
}

Status Poller::watch(const std::vector<WatchedDir>& dirs) {
  Impl& impl = *impl_;
  impl.unwatch();
  if (!kWatchOnWindows) return Error{"Failed to watch for changes: not used on Windows"};
  // A change notification names no entry: every change of a directory
  // counts, also where only one entry is asked for.
  const auto notify = [&impl](const std::filesystem::path& dir, DWORD filter, Impl::Watched watched) -> Status {
    HANDLE handle = ::FindFirstChangeNotificationW(wide_path(dir).c_str(), FALSE, filter);
    if (handle == INVALID_HANDLE_VALUE) {
      return Error{"Failed to watch " + dir.string() + " for changes: " + last_error_text()};
    }
    watched.handle = reinterpret_cast<std::intptr_t>(handle);
    impl.dirs.push_back(std::move(watched));
    return Status::Ok();
  };
  for (const auto& [source, dir, only_entry, database] : dirs) {
    Status made = notify(dir, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, {0, source, dir});
    // Read after the handle is made: a directory replaced between the two is
    // told by the next change of names.
    if (made) impl.dirs.back().dir_seen = file_signature(dir);
    if (made && !database.empty()) {
      // The log's signature read after the handle is made: a commit between
      // the two is seen by the next wait.
      Impl::Watched writes{0, source, dir, dir / (database + "-wal")};
      made = notify(dir, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE, std::move(writes));
      if (made) impl.dirs.back().log_seen = file_signature(impl.dirs.back().log);
    }
    if (!made) {
      impl.unwatch();
      return made;
    }
  }
  impl.watching = true;
  return Status::Ok();
}

namespace {

bool same_directory(const std::optional<FileSignature>& seen, const std::optional<FileSignature>& now) {
  return seen && now && seen->volume == now->volume && seen->file_id == now->file_id;
}

}  // namespace

std::vector<std::filesystem::path> Poller::Impl::moved_or_deleted() const {
  std::vector<std::filesystem::path> gone;
  for (const auto& watched : dirs) {
    if (watched.log.empty() && !same_directory(watched.dir_seen, file_signature(watched.dir))) {
      gone.push_back(watched.dir);
    }
  }
  return gone;
}

Woke Poller::Impl::let_go(const std::vector<std::filesystem::path>& gone) {
  Woke ended;
  if (gone.empty()) return ended;
  lost = true;
  std::erase_if(dirs, [&gone, &ended](const Watched& watched) {
    if (std::find(gone.begin(), gone.end(), watched.dir) == gone.end()) return false;
    ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(watched.handle));
    ended.add(watched.source);
    return true;
  });
  return ended;
}

Woke Poller::Impl::consume_changes() {
  // Every notification already signalled is consumed and the watch re-armed,
  // so a burst of changes ends one wait.
  Woke woke;
  bool names_changed = false;
  std::vector<std::filesystem::path> gone;
  for (auto& watched : dirs) {
    HANDLE h = reinterpret_cast<HANDLE>(watched.handle);
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) continue;
    if (!::FindNextChangeNotification(h)) gone.push_back(watched.dir);
    names_changed = names_changed || watched.log.empty();
    if (!watched.log.empty()) {
      auto now = file_signature(watched.log);
      if (now == watched.log_seen) continue;
      watched.log_seen = now;
    }
    woke.add(watched.source);
  }
  // A handle follows its directory wherever it goes and tells nothing of the
  // directory's own end: one moved away is seen only as a change of names in
  // its parent, and one deleted stays, delete pending, for as long as a
  // handle on it is open (under wine without any signal). So after every
  // change of names each directory is looked up by its path: one gone, one
  // that cannot be opened (pending deletion refuses that) or another one
  // there now is lost. Its handles are closed at once, as the system ends a
  // watch on Linux, so that a deletion completes and the name can be made
  // again before the owner watches anew. The end of a watch counts, as any
  // change of its directory.
  if (names_changed) {
    auto moved = moved_or_deleted();
    gone.insert(gone.end(), moved.begin(), moved.end());
  }
  return woke.add(let_go(gone));
}

Woke Poller::wait_watched(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  Impl& impl = *impl_;
  const bool with_socket = listening_ != nullptr && listening_->valid();
  SOCKET s = with_socket ? to_socket(listening_->handle_) : INVALID_SOCKET;
  for (;;) {
    std::vector<HANDLE> handles;
    if (with_socket) {
      if (!select_accept_event(impl.accept_event, impl.selected_socket, s)) return Woke(Source::kError);
      HANDLE accept_event = reinterpret_cast<HANDLE>(impl.accept_event);
      // Reset before the check, never after: a connection that comes after
      // the check sets the event again and ends the wait below.
      ::WSAResetEvent(accept_event);
      int pending = poll_one(s, POLLRDNORM, 0);
      if (pending < 0) return Woke(Source::kError);
      if (pending > 0) return impl.consume_changes().add(Source::kListener);
      handles.push_back(accept_event);
    }
    for (const auto& watched : impl.dirs) handles.push_back(reinterpret_cast<HANDLE>(watched.handle));
    DWORD rc = handles.empty() ? (::Sleep(wait_ms_until(deadline)), WAIT_TIMEOUT)
                               : ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                                          wait_ms_until(deadline));
    if (rc == WAIT_FAILED) return Woke(Source::kError);
    Woke woke = impl.consume_changes();
    if (with_socket && poll_one(s, POLLRDNORM, 0) > 0) woke.add(Source::kListener);
    if (!woke.none() || rc == WAIT_TIMEOUT) return woke;
    // Only writes that were no commit: waited on for what is left.
    if (!with_socket || rc != WAIT_OBJECT_0) continue;
    // The event was set, but no connection waits (another socket's left
    // over, or one that went away): selected anew, which lets the next
    // connection set it again, and waited on for what is left.
    impl.selected_socket = -1;
  }
}

}  // namespace mav::platform
