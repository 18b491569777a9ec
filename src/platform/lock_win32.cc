// Win32 implementation of lock.h: LockFileEx on a sidecar, and a file opened
// without write sharing for the lock that passes to a child.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/win32_util.h"

namespace mav::platform {

// SQLite's Windows file system locks with LockFileEx, whose locks belong to
// the handle: another handle of the file closed in this process drops none.
bool file_locks_belong_to_handles() { return true; }

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  HANDLE file = ::CreateFileW(wide_path(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{"Failed to open lock file: " + last_error_text()};
  // The whole range, so every holder contends for the same bytes. Locks
  // belong to the handle: another handle, in this process or another, waits.
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    auto text = last_error_text();
    ::CloseHandle(file);
    return Error{"Failed to lock: " + text};
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

// Must take the very lock that acquire takes, or the two would not exclude
// each other.
Result<std::optional<FileLock>> FileLock::acquire_within(const std::filesystem::path& lock_path,
                                                         std::chrono::milliseconds wait) {
  HANDLE file = ::CreateFileW(wide_path(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{"Failed to open lock file: " + last_error_text()};
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
      return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(file)));
    }
    DWORD err = ::GetLastError();
    auto now = std::chrono::steady_clock::now();
    if ((err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) || now >= give_up) {
      ::CloseHandle(file);
      if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return Error{"Failed to lock: " + error_text(err)};
      return std::optional<FileLock>{};
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

namespace {
void release_lock(std::intptr_t handle) {
  if (handle == -1) return;
  auto file = reinterpret_cast<HANDLE>(handle);
  // Unlocked explicitly: the release that closing implies may come later.
  OVERLAPPED at{};
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(file);
}
}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release_lock(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release_lock(handle_); }

Result<std::variant<FileLock, LockHeldElsewhere>> try_lock_file(const std::filesystem::path& path,
                                                               std::string_view holder_text) {
  // The lock is the handle itself: opened for writing without write sharing,
  // so another would-be holder's open, which asks to write, fails at once
  // with a sharing violation, while readers, who share writing, still read
  // the holder's text. The sharing ends the moment the handle is closed,
  // also by the end of a killed process, unlike a LockFileEx lock, whose
  // release may come later; and without security attributes the handle is
  // not inheritable, so no child keeps it.
  HANDLE file = ::CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION) return Error{"Failed to open " + path.string() + ": " + error_text(err)};
    LockHeldElsewhere held;
    if (auto text = read_file(path, 256)) held.holder_text = std::move(*text);
    return std::variant<FileLock, LockHeldElsewhere>(std::move(held));
  }
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  DWORD written = 0;
  if (!::WriteFile(file, holder_text.data(), static_cast<DWORD>(holder_text.size()), &written, nullptr) ||
      written != holder_text.size() || !::SetEndOfFile(file)) {
    return Error{"Failed to write " + path.string() + ": " + last_error_text()};
  }
  return std::variant<FileLock, LockHeldElsewhere>(std::move(lock));
}

std::string FileLock::handle_text() const { return std::to_string(static_cast<std::uint64_t>(handle_)); }

Result<FileLock> adopt_lock_file(std::string_view handle_text, const std::filesystem::path& path,
                                 std::string_view holder_text) {
  auto number = parse_uint64(handle_text);
  if (!number || *number == 0) return Error{"Failed to adopt the lock: not a handle"};
  auto file = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*number));
  // The inherited handle is the lock itself (the parent's open without write
  // sharing): it must be an open of the very file at `path`.
  BY_HANDLE_FILE_INFORMATION held{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &held)) {
    return Error{"Failed to adopt the lock: handle " + std::string(handle_text) + " is not a file"};
  }
  HandleCloser named(::CreateFileW(wide_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION at_path{};
  if (named.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(named.get(), &at_path) ||
      held.dwVolumeSerialNumber != at_path.dwVolumeSerialNumber || held.nFileIndexHigh != at_path.nFileIndexHigh ||
      held.nFileIndexLow != at_path.nFileIndexLow) {
    return Error{"Failed to adopt the lock: handle " + std::string(handle_text) + " is not " + path.string()};
  }
  // Later children must not keep it.
  ::SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  DWORD written = 0;
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !::WriteFile(file, holder_text.data(), static_cast<DWORD>(holder_text.size()), &written, nullptr) ||
      written != holder_text.size() || !::SetEndOfFile(file)) {
    return Error{"Failed to write " + path.string() + ": " + last_error_text()};
  }
  return lock;
}

}  // namespace mav::platform
