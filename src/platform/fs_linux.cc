// Linux implementation of fs.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fs.h"
#include "platform/posix_util.h"

namespace mav::platform {

char path_separator() { return '/'; }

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

namespace {
constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";
}  // namespace

bool reaches_through_held_dir(const std::filesystem::path& path) {
  return std::string_view(path.native()).substr(0, kOwnDescriptors.size()) == kOwnDescriptors;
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
  std::filesystem::path through = std::string(kOwnDescriptors) + std::to_string(fd);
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

}  // namespace mav::platform
