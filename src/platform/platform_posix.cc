// POSIX (Linux) implementation of the platform layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/socket_text.h"

extern char** environ;

namespace mav::platform {
namespace {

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

bool parse_ipv4_address(const std::string& address, sockaddr_in& out) {
  auto parts = split_host_port(address);
  if (!parts) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(parts->port);
  return ::inet_pton(AF_INET, parts->host.c_str(), &out.sin_addr) == 1;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

extern "C" void on_interrupt(int) {
  if (auto* flag = g_interrupt_flag.load()) flag->store(true);
}

}  // namespace

// ---- Environment ----------------------------------------------------------

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

Result<std::filesystem::path> fallback_home_dir() {
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "mav";
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "mav";
  }
  return Error{"LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set"};
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto profile = get_env("USERPROFILE")) return std::filesystem::path(*profile);
  if (auto home = get_env("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

// ---- Files ----------------------------------------------------------------

char path_separator() { return '/'; }

std::string agent_executable_name() { return "yalo"; }

std::optional<FileSignature> file_signature(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileSignature sig;
  sig.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  sig.size = static_cast<std::uint64_t>(st.st_size);
  sig.volume = static_cast<std::uint64_t>(st.st_dev);
  sig.file_id = static_cast<std::uint64_t>(st.st_ino);
  return sig;
}

bool held_files_can_be_deleted() { return true; }

bool file_locks_belong_to_handles() { return false; }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Status::Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path() || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Error{errno_text(errno)};
  }
  if (!std::filesystem::is_directory(dir, ec)) return Error{errno_text(ENOTDIR)};
  return Status::Ok();
}

Status check_private_dir(const std::filesystem::path& dir, Link link) {
  struct stat st {};
  int rc = link == Link::kFollow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  if (rc != 0) return Status::Ok();  // nothing there (or unreachable): the caller's creation or open decides
  if (S_ISLNK(st.st_mode)) return Error{"it is a symbolic link, not a directory"};
  if (!S_ISDIR(st.st_mode)) return Status::Ok();
  if (st.st_uid != ::geteuid()) {
    return Error{"it is owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
                 std::to_string(::geteuid()) + ")"};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error{std::string("it is writable by group or others (mode ") + mode + ")"};
  }
  return Status::Ok();
}

namespace {

// Why another user could change the directory described by `st`, if one could.
std::optional<std::string> exposure_of(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return "it is owned by user " + std::to_string(st.st_uid) + ", neither root nor this user (" +
           std::to_string(me) + ")";
  }
  bool sticky_root = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("it is writable by group or others (mode ") + mode + ")";
  }
  return std::nullopt;
}

void add_exposures_on_walk(const std::filesystem::path& path, std::vector<Exposure>& out) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    struct stat st {};
    if (::lstat(partial.c_str(), &st) != 0) return;
    // A link is judged by the directory that holds it (checked one step
    // earlier); where it leads, by the walk of the resolved path.
    if (S_ISLNK(st.st_mode)) continue;
    auto why = exposure_of(st);
    bool listed = std::any_of(out.begin(), out.end(), [&](const Exposure& e) { return e.path == partial; });
    if (why && !listed) out.push_back({partial, *why});
    if (!S_ISDIR(st.st_mode)) return;
  }
}

}  // namespace

std::vector<Exposure> exposures_on_path(const std::filesystem::path& path) {
  std::vector<Exposure> out;
  std::error_code ec;
  auto spelt = std::filesystem::absolute(path, ec);
  if (ec) return out;
  add_exposures_on_walk(spelt.lexically_normal(), out);
  auto resolved = std::filesystem::weakly_canonical(spelt, ec);
  if (!ec) add_exposures_on_walk(resolved, out);
  return out;
}

Status check_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Status::Ok();
  if (S_ISLNK(st.st_mode)) return Error{"it is a symbolic link"};
  if (!S_ISREG(st.st_mode)) return Error{"it is not a regular file"};
  if (st.st_nlink > 1) return Error{"it has " + std::to_string(st.st_nlink) + " names (hard links)"};
  return Status::Ok();
}

// lstat opens nothing, so the full check holds here.
Status check_plain_file_unopened(const std::filesystem::path& path) { return check_plain_file(path); }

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

// Writes all of `content` at the start of the open file and cuts it there.
Status write_whole(int fd, std::string_view content) {
  const auto failed = [fd](int err) {
    ::close(fd);
    return Error{errno_text(err)};
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  while (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  if (::close(fd) != 0) return Error{errno_text(errno)};
  return Status::Ok();
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  // Written over the old content, then cut to length, rather than opened
  // with O_TRUNC: ext4 starts writing back a file that was truncated to
  // nothing and written again as soon as it is closed, which made each
  // rewrite of a small record (info.json on the way to a delivery) cost a
  // quarter of a millisecond and sometimes several.
  // O_NOFOLLOW: a link planted in the file's place must not make the agent
  // write (or create) a file of somebody else's choosing.
  auto fd = open_plain(path, O_WRONLY | O_CREAT, /*writing=*/true);
  if (!fd) return fd.error();
  return write_whole(*fd, content);
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  // unlink removes a link itself, never what it points to, and fails on a
  // directory, which then makes the exclusive creation fail too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return Error{errno_text(errno)};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{errno_text(errno)};
  return write_whole(fd, content);
}

Status ensure_private_file(const std::filesystem::path& path) {
  // A file already at `path` is never opened: it may be a database that a
  // connection of this process holds, and closing any descriptor of it would
  // drop that connection's locks. The new file is made without a name, where
  // no connection can open it before it is closed, and linked into place; a
  // file that is there by then stays as it is. A link standing there is
  // refused, as write_private_file refuses one: whoever opens the path next
  // would follow it.
  auto refuse_link = [&]() -> Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error{errno_text(ELOOP)};
    return Status::Ok();
  };
  auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: created only where nothing is.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Error{errno_text(errno)};
    if (fd >= 0) ::close(fd);
    return refuse_link();
  }
  auto unnamed = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  int err = errno;
  ::close(fd);
  if (linked != 0 && err != EEXIST) return Error{errno_text(err)};
  return refuse_link();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // read(2), not a stream: a stream iterator throws on a read error (EISDIR
  // when a directory stands in the file's place), which ended the process.
  // Never through a link, and never from a FIFO, whose open or read would
  // wait for a writer that may never come.
  auto opened = open_plain(path, O_RDONLY, /*writing=*/false);
  if (!opened) return opened.error();
  int fd = *opened;
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = text.size() < max_bytes ? ::read(fd, buffer, std::min(sizeof buffer, max_bytes - text.size())) : 0;
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      int err = errno;
      ::close(fd);
      if (n < 0) return Error{errno_text(err)};
      return text;
    }
  }
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error{errno_text(errno)};
  return Status::Ok();
}

void flush_file_to_disk(const std::filesystem::path& path) {
  auto fd = open_plain(path, O_RDONLY, /*writing=*/false);
  if (!fd) return;
  ::fsync(*fd);
  ::close(*fd);
}

Result<HeldDir> HeldDir::open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error{"Failed to open " + dir.string() + ": " + errno_text(errno)};
  HeldDir held(fd, dir, dir);
  // Judged by what was opened, not by a look at the path before.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error("Failed to examine " + dir.string(), errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{"Failed to use " + dir.string() + ": it is not this user's alone"};
  }
  std::filesystem::path through = "/proc/self/fd/" + std::to_string(fd);
  struct stat seen {};
  if (::stat(through.c_str(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
    held.through_ = std::move(through);
  }
  return held;
}

HeldDir::HeldDir(HeldDir&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), dir_(std::move(other.dir_)), through_(std::move(other.through_)) {}

HeldDir& HeldDir::operator=(HeldDir&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    dir_ = std::move(other.dir_);
    through_ = std::move(other.through_);
  }
  return *this;
}

bool HeldDir::deleted() const {
  struct stat held {};
  return handle_ >= 0 && ::fstat(static_cast<int>(handle_), &held) == 0 && held.st_nlink == 0;
}

HeldDir::~HeldDir() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void flush_directory_to_disk(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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

// ---- Time -----------------------------------------------------------------

LocalTime local_time(std::time_t t) {
  LocalTime out;
  ::localtime_r(&t, &out.fields);
  out.utc_offset_secs = static_cast<std::int32_t>(out.fields.tm_gmtoff);
  return out;
}

// ---- Processes ------------------------------------------------------------

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  // 0 and ids beyond pid_t's positive range would address a process group or
  // every process, never one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, owned by someone else
}

namespace {

// One process as /proc shows it; absent once it has ended (the read fails
// with ESRCH) or when its stat line cannot be read.
std::optional<ProcessEntry> read_process_entry(std::uint32_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  auto stat_text = read_file(dir / "stat");
  if (!stat_text) return std::nullopt;
  const std::string& stat = *stat_text;
  // "pid (comm) state ppid ...": comm may itself hold spaces and ')'.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry p;
  p.pid = pid;
  std::string comm = stat.substr(open + 1, close - open - 1);
  char state = 0;
  long long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %lld", &state, &ppid) != 2) return std::nullopt;
  p.parent_pid = ppid > 0 && ppid <= UINT32_MAX ? static_cast<std::uint32_t>(ppid) : 0;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  p.name = ec ? comm : exe.filename().string();
  return p;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t count) {
  std::vector<ProcessEntry> out;
  for (std::uint32_t next = pid; next != 0 && out.size() < count;) {
    bool listed = std::any_of(out.begin(), out.end(), [next](const ProcessEntry& e) { return e.pid == next; });
    if (listed) break;
    auto entry = read_process_entry(next);
    if (!entry) break;
    next = entry->parent_pid;
    out.push_back(std::move(*entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

namespace {

// The child of a hand-off while its parent waits for it, for the forwarding
// handler; 0 when no child is waited for.
std::atomic<pid_t> g_waited_child{0};

extern "C" void forward_to_child(int sig) {
  int saved = errno;
  if (pid_t child = g_waited_child.load()) ::kill(child, sig);
  errno = saved;
}

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in the forked child, where only async-signal-safe calls are allowed:
// ties the child's life to the parent's, leaves it exactly the standard
// streams and default signal handling, and starts the program. What fails is
// written as an errno value to `report_fd`, which closes on a successful exec.
[[noreturn]] void exec_child(const char* path, char** argv, char** envp, pid_t parent, int report_fd,
                             int fd_limit, int passed_fd) {
  // The parent's death ends the child as if stopped. It may have died before
  // this call, and then the child already belongs to another process.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &defaults, nullptr);
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fd_limit; ++fd) {
      if (fd != report_fd && fd != passed_fd) ::close(fd);
    }
  }
  if (passed_fd >= 0) ::fcntl(passed_fd, F_SETFD, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  int err = errno;
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The errno the child reported before its exec, or 0 when the exec succeeded
// (the report pipe closed without data).
int read_exec_report(int report_fd) {
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const FileLock* passed, const std::function<void()>& started) {
  const int passed_fd = passed != nullptr ? static_cast<int>(passed->native_handle()) : -1;
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** child_env = environment.empty() ? environ : envp.data();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  int fd_limit = static_cast<int>(std::clamp<long>(open_max, 1024, 65536));

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno_error("Failed to start " + executable.string(), errno);

  // The forwarded signals stay blocked from before the fork until the
  // forwarding handler knows the child: none arrives in between unforwarded.
  sigset_t forwarded;
  sigset_t previous_mask;
  sigemptyset(&forwarded);
  for (int sig : kForwardedSignals) sigaddset(&forwarded, sig);
  ::pthread_sigmask(SIG_BLOCK, &forwarded, &previous_mask);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    exec_child(executable.c_str(), argv.data(), child_env, parent, report[1], fd_limit, passed_fd);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return errno_error("Failed to start " + executable.string(), fork_error);
  }

  // While the parent waits, an interrupt, termination or hang-up meant for
  // it goes to the child, which ends the pair as one.
  g_waited_child.store(child);
  struct sigaction forward {};
  forward.sa_handler = forward_to_child;
  sigemptyset(&forward.sa_mask);
  struct sigaction saved[std::size(kForwardedSignals)];
  for (std::size_t i = 0; i < std::size(kForwardedSignals); ++i) {
    ::sigaction(kForwardedSignals[i], &forward, &saved[i]);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  int exec_error = read_exec_report(report[0]);
  ::close(report[0]);
  if (exec_error == 0 && started) started();
  int status = 0;
  int wait_error = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }

  ::pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  for (std::size_t i = 0; i < std::size(kForwardedSignals); ++i) {
    ::sigaction(kForwardedSignals[i], &saved[i], nullptr);
  }
  g_waited_child.store(0);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  if (exec_error != 0) return Error{"Failed to start " + executable.string() + ": " + errno_text(exec_error)};
  if (wait_error != 0) return errno_error("Failed to wait for the child", wait_error);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void kill_current_process() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return true;
}

Status write_standard_output(std::string_view bytes, const std::atomic<bool>& stop) {
  // Each write waits for room first and writes at most what room always
  // holds (a pipe's atomic size), so no write blocks on a reader that stops
  // reading; a stop signal ends the wait early, and the wait's limit bounds
  // a signal that came just before it.
  constexpr std::size_t kChunk = PIPE_BUF;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop.load()) return Error{"stopped while the reader was not reading"};
    int room = poll_one(STDOUT_FILENO, POLLOUT, 200);
    if (room < 0 && errno != EINTR) return Error{errno_text(errno)};
    if (room <= 0) continue;
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, std::min(kChunk, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

void use_binary_stdio() {}

void guard_standard_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// ---- Sockets --------------------------------------------------------------

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

bool Socket::valid() const { return handle_ >= 0; }

void Socket::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

void Socket::close_orderly() {
  if (handle_ < 0) return;
  linger orderly{0, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
  close();
}

Result<Socket> Socket::listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{errno_text(errno)};
  Socket sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error{errno_text(errno)};
  if (::listen(fd, SOMAXCONN) != 0) return Error{errno_text(errno)};
  return sock;
}

namespace {

// One end of an IPv4 socket as "a.b.c.d:port", from getsockname or getpeername.
template <class Ask>
Result<std::string> ipv4_end(int fd, Ask ask) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (ask(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return Error{errno_text(errno)};
  if (storage.ss_family != AF_INET) return Error{"not an IPv4 address"};
  const auto& addr = reinterpret_cast<const sockaddr_in&>(storage);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

Result<std::string> Socket::local_address() const { return ipv4_end(static_cast<int>(handle_), ::getsockname); }

Result<std::string> Socket::peer_address() const { return ipv4_end(static_cast<int>(handle_), ::getpeername); }

WaitOutcome Socket::wait_readable(int timeout_ms) const {
  int rc = poll_one(static_cast<int>(handle_), POLLIN, timeout_ms);
  if (rc < 0) return WaitOutcome::kError;
  return rc == 0 ? WaitOutcome::kTimeout : WaitOutcome::kReady;
}

WaitOutcome Socket::wait_readable_for(std::chrono::nanoseconds timeout) const {
  using std::chrono::seconds;
  timeout = std::max(timeout, std::chrono::nanoseconds::zero());
  const auto whole = std::chrono::duration_cast<seconds>(timeout);
  timespec span{static_cast<time_t>(whole.count()), static_cast<long>((timeout - whole).count())};
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  // As with poll, an interrupt ends the wait early as an error.
  int rc = ::ppoll(&p, 1, &span, nullptr);
  if (rc < 0) return WaitOutcome::kError;
  if (rc == 0) return WaitOutcome::kTimeout;
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? WaitOutcome::kReady : WaitOutcome::kTimeout;
}

Result<Socket> Socket::accept() const {
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};
  Socket accepted(fd);
  linger reset{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0) {
    // Without it a death could look like a receipt: no connection then.
    return Error{"Failed to arm the connection's reset: " + errno_text(errno)};
  }
  return accepted;
}

Result<std::size_t> Socket::read_some(char* buffer, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    int rc = poll_one(static_cast<int>(handle_), POLLIN, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0 && errno != EINTR) return Error{errno_text(errno)};
    if (rc < 0) continue;
    ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return Error{errno_text(errno)};
  }
}

Result<Socket> Socket::connect_to(const std::string& address, int timeout_ms) {
  sockaddr_in addr{};
  if (!parse_ipv4_address(address, addr)) return Error{"not an IPv4 address: " + address};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error{errno_text(errno)};
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Error{errno_text(errno)};
    if (poll_one(fd, POLLOUT, timeout_ms) <= 0) return Error{"connection timed out"};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error{errno_text(err)};
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

Status Socket::write_all(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Status Socket::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int rc = poll_one(static_cast<int>(handle_), POLLOUT, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0 && errno != EINTR) return Error{errno_text(errno)};
    if (rc < 0) continue;
    ssize_t n = ::send(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Status Socket::shutdown_send() const {
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) return Error{errno_text(errno)};
  return Status::Ok();
}

void Socket::abort() {
  if (handle_ < 0) return;
  linger reset{1, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

bool Socket::peer_reset() const {
  // A reset that follows the peer's end of stream leaves reads reporting the
  // end of stream; the pending socket error still tells of the reset.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
  char byte = 0;
  ssize_t n = ::recv(static_cast<int>(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// ---- Users and socket owners ------------------------------------------------

Result<UserId> current_user() { return UserId{std::to_string(::geteuid())}; }

namespace {

// What the kernel tells of one TCP socket. A socket that its process has
// closed lingers (FIN-WAIT-2, TIME-WAIT) without an inode, and the kernel
// then reports user 0 for it: that is nobody's socket, not root's.
struct TcpSocketRecord {
  uid_t uid = 0;
  ino_t inode = 0;
};

// Which socket a lookup wants: one end of a connection, found only by its
// exact address pair and never in the listening state (the kernel's own
// lookup by address falls back to a socket listening on the port, which
// would name whoever listens there once the connection is gone), or the
// listening socket at an address.
enum class TcpRole { kConnection, kListener };

bool role_matches(TcpRole role, int state) {
  return role == TcpRole::kListener ? state == TCP_LISTEN : state != TCP_LISTEN;
}

// Absent when the kernel knows no such socket; an error when it cannot be
// asked.
using TcpLookup = Result<std::optional<TcpSocketRecord>>;

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How the kernel files a socket that stands at an IPv4 address: as an IPv4
// socket, or as an IPv6 one (sockets of that family take IPv4 peers unless
// made IPv6-only) at the address's mapped form ::ffff:a.b.c.d. Any local
// process can reach the loopback port either way, so every lookup asks under
// both families. The four 32-bit words are in network order, as the socket
// diagnostics and /proc/net/tcp6 lay out an address.
using AddressWords = std::array<std::uint32_t, 4>;

AddressWords address_words(int family, std::uint32_t ipv4) {
  if (family == AF_INET) return {ipv4, 0, 0, 0};
  // The unspecified peer of a listening socket is :: under IPv6, not ::ffff:0.0.0.0.
  if (ipv4 == INADDR_ANY) return {0, 0, 0, 0};
  return {0, 0, htonl(0xFFFF), ipv4};
}

// True when a socket the kernel reported under `family` stands at `ipv4`:
// the IPv4 address itself, or its mapped form. A listening socket bound to
// every address (0.0.0.0, or :: without IPv6-only) serves it too.
bool stands_at(int family, const AddressWords& reported, std::uint32_t ipv4, bool or_any_address) {
  if (family == AF_INET) return reported[0] == ipv4 || (or_any_address && reported[0] == INADDR_ANY);
  if (reported == address_words(AF_INET6, ipv4)) return true;
  return or_any_address && (reported == AddressWords{0, 0, 0, 0} || reported == address_words(AF_INET6, 0) ||
                            reported == AddressWords{0, 0, htonl(0xFFFF), 0});
}

// One socket by its own address and its peer's (0.0.0.0:0 for a listening
// socket), asked of the kernel's socket diagnostics under one family as
// `ss -e` does, but for that one socket instead of a dump of all.
TcpLookup sock_diag_lookup(int family, const sockaddr_in& own, const sockaddr_in& peer, TcpRole role) {
  FdGuard fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return errno_error("Failed to open a socket-diagnostics netlink socket", errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = own.sin_port;
  request.body.id.idiag_dport = peer.sin_port;
  const auto own_words = address_words(family, own.sin_addr.s_addr);
  const auto peer_words = address_words(family, peer.sin_addr.s_addr);
  std::copy(own_words.begin(), own_words.end(), request.body.id.idiag_src);
  std::copy(peer_words.begin(), peer_words.end(), request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno_error("Failed to ask the socket diagnostics", errno);
  }
  if (poll_one(fd.get(), POLLIN, 1000) <= 0) return Error{"Failed to get an answer from the socket diagnostics"};
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return errno_error("Failed to read the socket diagnostics' answer", errno);
  auto left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return std::optional<TcpSocketRecord>();
      return errno_error("Failed to look the socket up in the socket diagnostics", err);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel answers in the family of the socket it found, which need
      // not be the one asked under: an IPv4 question finds a dual-stack IPv6
      // socket by its IPv4 addresses and reports it with their mapped forms.
      AddressWords src{}, dst{};
      std::copy(std::begin(msg->id.idiag_src), std::end(msg->id.idiag_src), src.begin());
      std::copy(std::begin(msg->id.idiag_dst), std::end(msg->id.idiag_dst), dst.begin());
      const int found_family = msg->idiag_family;
      const bool exact = msg->id.idiag_sport == own.sin_port && msg->id.idiag_dport == peer.sin_port &&
                         stands_at(found_family, dst, peer.sin_addr.s_addr, role == TcpRole::kListener) &&
                         stands_at(found_family, src, own.sin_addr.s_addr, role == TcpRole::kListener);
      // Looking for a connection, the kernel falls back to whatever listens
      // on the port: that socket is not the connection's end.
      if (!role_matches(role, msg->idiag_state)) return std::optional<TcpSocketRecord>();
      // Any other socket than the one asked for is an answer nobody here can
      // read; taking it for a closed end would let a live one be held.
      if (!exact) return Error{"Failed to look the socket up: the socket diagnostics named another socket"};
      return std::optional<TcpSocketRecord>(TcpSocketRecord{msg->idiag_uid, msg->idiag_inode});
    }
  }
  return Error{"Failed to read the socket diagnostics' answer: no socket record in it"};
}

// One address as /proc/net/tcp ("0100007F:1F90") or /proc/net/tcp6 (32
// digits, then the port) prints it: each 32-bit word as it lies in memory,
// then the port, all in hexadecimal.
std::optional<std::pair<AddressWords, std::uint16_t>> parse_proc_address(const std::string& text) {
  auto colon = text.find(':');
  if ((colon != 8 && colon != 32) || text.size() != colon + 5) return std::nullopt;
  try {
    AddressWords words{};
    for (std::size_t i = 0; i * 8 < colon; ++i) {
      words[i] = static_cast<std::uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
    }
    return std::make_pair(words, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The same question answered from /proc/net/tcp or /proc/net/tcp6, a table
// of every TCP socket of the family: slower, for kernels without the
// diagnostics interface. A kernel without IPv6 has no such sockets.
TcpLookup proc_net_tcp_lookup(int family, const sockaddr_in& own, const sockaddr_in& peer, TcpRole role) {
  const char* path = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (family == AF_INET6 && ::access(path, F_OK) != 0 && errno == ENOENT) return std::optional<TcpSocketRecord>();
  auto table = read_file(path);
  if (!table) return Error{std::string("Failed to read ") + path + ": " + table.error().message};
  const bool listening = role == TcpRole::kListener;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    auto local = parse_proc_address(local_text);
    auto remote = parse_proc_address(remote_text);
    int state_number = 0;
    try {
      state_number = std::stoi(state, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (!local || !remote || !role_matches(role, state_number)) continue;
    if (local->second != ntohs(own.sin_port) || remote->second != ntohs(peer.sin_port)) continue;
    if (!stands_at(family, remote->first, peer.sin_addr.s_addr, listening)) continue;
    if (!stands_at(family, local->first, own.sin_addr.s_addr, listening)) continue;
    return std::optional<TcpSocketRecord>(TcpSocketRecord{static_cast<uid_t>(uid), static_cast<ino_t>(inode)});
  }
  return std::optional<TcpSocketRecord>();
}

TcpLookup tcp_lookup(const sockaddr_in& own, const sockaddr_in& peer, TcpRole role) {
  for (int family : {AF_INET, AF_INET6}) {
    auto found = sock_diag_lookup(family, own, peer, role);
    if (!found) found = proc_net_tcp_lookup(family, own, peer, role);
    if (!found || *found) return found;
  }
  return std::optional<TcpSocketRecord>();
}

}  // namespace

Result<std::optional<SocketOwner>> Socket::peer_owner() const {
  sockaddr_in own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return errno_error("Failed to get the connection's addresses", errno);
  }
  if (own.sin_family != AF_INET || peer.sin_family != AF_INET) return Error{"Failed to find the owner: not IPv4"};
  // The peer's socket is the one whose own address is our peer address. Once
  // its process has closed it, it lingers without an inode (FIN-WAIT-2 and
  // TIME-WAIT keep no user), and later it is gone: either way it is closed.
  auto found = tcp_lookup(peer, own, TcpRole::kConnection);
  if (!found) return found.error();
  if (!*found || (*found)->inode == 0) return std::optional<SocketOwner>();
  return std::optional<SocketOwner>(SocketOwner{UserId{std::to_string((*found)->uid)}, std::nullopt});
}

bool peer_owner_known_at_accept() { return true; }

Result<SocketOwner> listening_socket_owner(const std::string& address) {
  sockaddr_in own{};
  if (!parse_ipv4_address(address, own)) return Error{"Failed to read the address " + address};
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  auto found = tcp_lookup(own, nobody, TcpRole::kListener);
  if (!found) return found.error();
  if (!*found) return Error{"Failed to find the socket: the system knows none at that address"};
  if ((*found)->inode == 0) return Error{"Failed to find the socket's owner: it is already closed"};
  return SocketOwner{UserId{std::to_string((*found)->uid)}, std::nullopt};
}

// ---- Directory change notifications ---------------------------------------

Result<DirWatch> DirWatch::watch(const std::vector<WatchedDir>& dirs) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return errno_error("Failed to watch for changes", errno);
  DirWatch watch;
  watch.handles_.push_back(fd);
  // Entries made, deleted or renamed, and files written and closed (a pulse
  // file edited in place); the directory itself going away ends the watch.
  // Where a database lives, also every write, for the commits into its log.
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const auto& [dir, only_entry, database] : dirs) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), database.empty() ? kMask : kMask | IN_MODIFY);
    if (wd < 0) return errno_error("Failed to watch " + dir.string() + " for changes", errno);
    watch.filters_.push_back(Filter{wd, only_entry, database});
  }
  return watch;
}

DirWatch::DirWatch(DirWatch&& other) noexcept
    : handles_(std::exchange(other.handles_, {})), filters_(std::exchange(other.filters_, {})), lost_(other.lost_) {}

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept {
  if (this != &other) {
    close();
    handles_ = std::exchange(other.handles_, {});
    filters_ = std::exchange(other.filters_, {});
    lost_ = other.lost_;
  }
  return *this;
}

DirWatch::~DirWatch() { close(); }

void DirWatch::close() {
  for (auto handle : std::exchange(handles_, {})) ::close(static_cast<int>(handle));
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

bool DirWatch::consume_changes() {
  const int fd = static_cast<int>(handles_.front());
  bool counts = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      constexpr std::uint32_t kEnds = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
      if (event->mask & kEnds) lost_ = true;
      // Events lost to a full queue (IN_Q_OVERFLOW) and the end of a watch
      // count whatever the entry.
      if (event->mask & (IN_Q_OVERFLOW | kEnds)) {
        counts = true;
        continue;
      }
      auto filter = std::find_if(filters_.begin(), filters_.end(),
                                 [event](const Filter& f) { return f.wd == event->wd; });
      if (filter == filters_.end()) {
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
  const int fd = handles_.empty() ? -1 : static_cast<int>(handles_.front());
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
    const bool changed = (p[1].revents & POLLIN) != 0 && consume_changes();
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return WaitEnd::kSocket;
    if (changed) return WaitEnd::kChange;
    if (p[1].revents & (POLLHUP | POLLERR)) return WaitEnd::kError;
    // Only changes of entries nobody here watches for: wait on.
  }
}

}  // namespace mav::platform
