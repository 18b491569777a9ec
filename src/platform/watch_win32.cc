// Win32 implementation of watch.h: one change notification handle per
// directory, and an event selected on the listening socket.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/net.h"
#include "platform/watch.h"
#include "platform/win32_util.h"

namespace mav::platform {

// Change notifications are used on Windows: the agent's wait ends on a
// connection or a change in its directories at once, whatever its slice. The
// listening socket's event is selected once and kept for the watch's life,
// so a wait makes no calls beyond its own: under wine each selection set or
// cancelled is a trip through wineserver, many a second with short slices.
constexpr bool kWatchOnWindows = true;

namespace {

// Selects FD_ACCEPT on `s` with the watch's event, made on first use; again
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

struct DirWatch::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // Reads every change reported so far; true when one of them counts.
  bool consume_changes();

  std::vector<std::intptr_t> handles;
  // The event a listening socket's connections set, and the socket it is
  // selected on, kept for the watch's life.
  std::intptr_t accept_event = 0;
  std::intptr_t selected_socket = -1;
  bool lost = false;
};

Result<DirWatch> DirWatch::watch(const std::vector<WatchedDir>& dirs) {
  if (!kWatchOnWindows) return Error{"Failed to watch for changes: not used on Windows"};
  DirWatch watch(std::make_unique<Impl>());
  // A change notification names no entry: every change of a directory
  // counts, also where only one entry is asked for.
  for (const auto& [dir, only_entry, database] : dirs) {
    (void)database;
    // Names only. Write times would let an outside commit into a database
    // wake the wait, but a change notification cannot tell the log's write
    // from the agent's own looks into the database, which then woke it
    // several times a slice: such a commit is seen at the slice's end.
    DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    HANDLE handle = ::FindFirstChangeNotificationW(wide_path(dir).c_str(), FALSE, filter);
    if (handle == INVALID_HANDLE_VALUE) {
      return Error{"Failed to watch " + dir.string() + " for changes: " + last_error_text()};
    }
    watch.impl_->handles.push_back(reinterpret_cast<std::intptr_t>(handle));
  }
  return watch;
}

DirWatch::DirWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirWatch::DirWatch(DirWatch&& other) noexcept = default;

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept = default;

DirWatch::~DirWatch() = default;

bool DirWatch::lost() const { return impl_->lost; }

DirWatch::Impl::~Impl() {
  for (auto handle : handles) ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(handle));
  // The socket's selection is left alone: the listener may have closed the
  // socket already and its handle may now be another socket's. The system
  // keeps the event for as long as a selection names it, so closing this
  // handle to it is safe; a socket that keeps the selection still listens
  // (accept undoes it on what it accepts).
  if (accept_event != 0) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(accept_event));
}

bool DirWatch::Impl::consume_changes() {
  // Every notification already signalled is consumed and the watch re-armed,
  // so a burst of changes ends one wait.
  bool changed = false;
  for (auto handle : handles) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) continue;
    changed = true;
    if (!::FindNextChangeNotification(h)) lost = true;
  }
  return changed;
}

WaitEnd DirWatch::wait(const Socket& socket, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  SOCKET s = to_socket(socket.handle_);
  Impl& watch = *impl_;
  for (;;) {
    if (!select_accept_event(watch.accept_event, watch.selected_socket, s)) return WaitEnd::kError;
    HANDLE accept_event = reinterpret_cast<HANDLE>(watch.accept_event);
    // Reset before the check, never after: a connection that comes after
    // the check sets the event again and ends the wait below.
    ::WSAResetEvent(accept_event);
    int pending = poll_one(s, POLLRDNORM, 0);
    if (pending < 0) return WaitEnd::kError;
    if (pending > 0) {
      watch.consume_changes();
      return WaitEnd::kSocket;
    }
    std::vector<HANDLE> handles{accept_event};
    for (auto handle : watch.handles) handles.push_back(reinterpret_cast<HANDLE>(handle));
    DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                        wait_ms_until(deadline));
    if (rc == WAIT_FAILED) return WaitEnd::kError;
    const bool changed = watch.consume_changes();
    if (poll_one(s, POLLRDNORM, 0) > 0) return WaitEnd::kSocket;
    if (changed) return WaitEnd::kChange;
    if (rc == WAIT_TIMEOUT) return WaitEnd::kTimeout;
    // The event was set, but no connection waits (another socket's left
    // over, or one that went away): selected anew, which lets the next
    // connection set it again, and waited on for what is left.
    watch.selected_socket = -1;
  }
}

}  // namespace mav::platform
