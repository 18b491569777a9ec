// Linux implementation of poller.h: one inotify descriptor for every
// directory watched, waited on with the listening socket by ppoll.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "platform/net.h"
#include "platform/poller.h"
#include "platform/posix_util.h"

namespace mav::platform {

struct Poller::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { unwatch(); }

  void unwatch() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    filters.clear();
    lost = false;
  }
  // Reads every change reported so far; the sources of those that count.
  Woke consume_changes();
  // The sources of every watched directory.
  Woke every_source() const;

  // The inotify descriptor while something is watched.
  int fd = -1;
  // Which changes of a watched directory count, and as what: its watch
  // descriptor, its source, the one entry that counts, the database whose
  // commits count.
  struct Filter {
    int wd = -1;
    Source source;
    std::string only_entry;
    std::string database;
  };
  std::vector<Filter> filters;
  bool lost = false;
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}

Poller::Poller(Poller&& other) noexcept = default;

Poller& Poller::operator=(Poller&& other) noexcept = default;

Poller::~Poller() = default;

bool Poller::watching() const { return impl_->fd >= 0; }

bool Poller::lost() const { return impl_->lost; }

void Poller::unwatch() { impl_->unwatch(); }

Status Poller::watch(const std::vector<WatchedDir>& dirs) {
  Impl& impl = *impl_;
  impl.unwatch();
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return errno_error("Failed to watch for changes", errno);
  impl.fd = fd;
  // Entries made, deleted or renamed, and files written and closed (a pulse
  // file edited in place); the directory itself going away ends the watch.
  // Where a database lives, also every write, for the commits into its log.
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const auto& [source, dir, only_entry, database] : dirs) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), database.empty() ? kMask : kMask | IN_MODIFY);
    if (wd < 0) {
      const int err = errno;
      impl.unwatch();
      return errno_error("Failed to watch " + dir.string() + " for changes", err);
    }
    impl.filters.push_back(Impl::Filter{wd, source, only_entry, database});
  }
  return Status::Ok();
}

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

Woke Poller::Impl::every_source() const {
  Woke all;
  for (const auto& filter : filters) all.add(filter.source);
  return all;
}

Woke Poller::Impl::consume_changes() {
  Woke woke;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      constexpr std::uint32_t kEnds = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
      if (event->mask & kEnds) lost = true;
      auto filter = std::find_if(filters.begin(), filters.end(),
                                 [event](const Filter& f) { return f.wd == event->wd; });
      // Events lost to a full queue (IN_Q_OVERFLOW) may have been of any
      // directory.
      if (event->mask & IN_Q_OVERFLOW || filter == filters.end()) {
        woke.add(every_source());
        continue;
      }
      // The end of a watch counts whatever the entry.
      if (event->mask & kEnds) {
        woke.add(filter->source);
        continue;
      }
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      if (!filter->only_entry.empty()) {
        if (name == filter->only_entry) woke.add(filter->source);
      } else if (counts_beside_database(*event, name, filter->database)) {
        woke.add(filter->source);
      }
    }
  }
  return woke;
}

Woke Poller::wait_watched(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  const bool with_socket = listening_ != nullptr && listening_->valid();
  for (;;) {
    const auto left = std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds::zero());
    const auto whole = std::chrono::duration_cast<seconds>(left);
    timespec span{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
    pollfd p[2] = {{impl_->fd, POLLIN, 0}, {with_socket ? static_cast<int>(listening_->handle_) : -1, POLLIN, 0}};
    // As with poll, an interrupt ends the wait early as an error.
    int rc = ::ppoll(p, with_socket ? 2 : 1, &span, nullptr);
    if (rc < 0) return Woke(Source::kError);
    if (rc == 0) return {};
    // Everything queued so far is one change for the loop.
    Woke woke = (p[0].revents & POLLIN) != 0 ? impl_->consume_changes() : Woke();
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) woke.add(Source::kListener);
    if (!woke.none()) return woke;
    if (p[0].revents & (POLLHUP | POLLERR)) return Woke(Source::kError);
    // Only changes of entries nobody here watches for: wait on.
  }
}

}  // namespace mav::platform
