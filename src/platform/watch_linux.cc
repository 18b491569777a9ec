// Linux implementation of watch.h: one inotify descriptor for every
// directory watched.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "platform/net.h"
#include "platform/posix_util.h"
#include "platform/watch.h"

namespace mav::platform {

struct DirWatch::Impl {
  explicit Impl(int fd) : fd(fd) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { ::close(fd); }

  // Reads every change reported so far; true when one of them counts.
  bool consume_changes();

  int fd;
  // Which changes of a watched directory count: its watch descriptor, the
  // one entry that counts, the database whose commits count.
  struct Filter {
    int wd = -1;
    std::string only_entry;
    std::string database;
  };
  std::vector<Filter> filters;
  bool lost = false;
};

Result<DirWatch> DirWatch::watch(const std::vector<WatchedDir>& dirs) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return errno_error("Failed to watch for changes", errno);
  DirWatch watch(std::make_unique<Impl>(fd));
  // Entries made, deleted or renamed, and files written and closed (a pulse
  // file edited in place); the directory itself going away ends the watch.
  // Where a database lives, also every write, for the commits into its log.
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const auto& [dir, only_entry, database] : dirs) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), database.empty() ? kMask : kMask | IN_MODIFY);
    if (wd < 0) return errno_error("Failed to watch " + dir.string() + " for changes", errno);
    watch.impl_->filters.push_back(Impl::Filter{wd, only_entry, database});
  }
  return watch;
}

DirWatch::DirWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirWatch::DirWatch(DirWatch&& other) noexcept = default;

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept = default;

DirWatch::~DirWatch() = default;

bool DirWatch::lost() const { return impl_->lost; }

namespace {

// Whether a change of `name` in a directory holding `database` counts: of
// the database's own files (the database, its log, the log's index, a
// rollback journal) only a write into the log, which is a commit; their
// opening and closing, which every look into the database makes, not.
bool counts_beside_database(const inotify_event& event, std::string_view name, const std::string& database) {
  if (database.empty() || name.substr(0, database.size()) != database) return true;
  const auto suffix = name.substr(database.size());
  if (suffix == "-wal") return (event.mask & IN_MODIFY) != 0;
  return !(suffix.empty() || suffix == "-shm" || suffix == "-journal");
}

}  // namespace

bool DirWatch::Impl::consume_changes() {
  bool counts = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      constexpr std::uint32_t kEnds = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
      if (event->mask & kEnds) lost = true;
      // Events lost to a full queue (IN_Q_OVERFLOW) and the end of a watch
      // count whatever the entry.
      if (event->mask & (IN_Q_OVERFLOW | kEnds)) {
        counts = true;
        continue;
      }
      auto filter = std::find_if(filters.begin(), filters.end(),
                                 [event](const Filter& f) { return f.wd == event->wd; });
      if (filter == filters.end()) {
        counts = true;
        continue;
      }
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      if (!filter->only_entry.empty()) {
        if (name == filter->only_entry) counts = true;
      } else if (counts_beside_database(*event, name, filter->database)) {
        counts = true;
      }
    }
  }
  return counts;
}

WaitEnd DirWatch::wait(const Socket& socket, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  const int fd = impl_->fd;
  for (;;) {
    const auto left = std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds::zero());
    const auto whole = std::chrono::duration_cast<seconds>(left);
    timespec span{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
    pollfd p[2] = {{static_cast<int>(socket.handle_), POLLIN, 0}, {fd, POLLIN, 0}};
    // As with poll, an interrupt ends the wait early as an error.
    int rc = ::ppoll(p, 2, &span, nullptr);
    if (rc < 0) return WaitEnd::kError;
    if (rc == 0) return WaitEnd::kTimeout;
    // Everything queued so far is one change for the loop.
    const bool changed = (p[1].revents & POLLIN) != 0 && impl_->consume_changes();
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return WaitEnd::kSocket;
    if (changed) return WaitEnd::kChange;
    if (p[1].revents & (POLLHUP | POLLERR)) return WaitEnd::kError;
    // Only changes of entries nobody here watches for: wait on.
  }
}

}  // namespace mav::platform
