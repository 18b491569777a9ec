// What the Win32 implementations of the platform headers share: UTF-8 and
// UTF-16 texts, the system's error texts, a handle closed with its scope,
// file times, a wait on one socket, and the user of a process token.
// Internal to src/platform.
//
// Texts cross the platform boundary as UTF-8 and are handed to the system
// through the wide ("W") API; a value the system holds as invalid UTF-16
// reads as absent.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"

namespace mav::platform {

std::wstring wide(std::string_view utf8);

std::optional<std::string> narrow(std::wstring_view text);

// As narrow, but an unpaired surrogate becomes U+FFFD instead of failing.
std::string narrow_lossy(std::wstring_view text);

std::wstring wide_path(const std::filesystem::path& path);

// The system's own description of a Win32 or Winsock error code.
std::string error_text(DWORD code);

std::string last_error_text();

// Closes a Win32 handle when it goes out of scope.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

std::int64_t ticks_of(const FILETIME& time);

SOCKET to_socket(std::intptr_t handle);

// 1 when the socket is ready (or has hung up or failed, which the next call on
// it reports), 0 on time-out, -1 when the wait itself failed.
int poll_one(SOCKET s, SHORT events, int timeout_ms);

// The user of a process token, as its SID's string form.
Result<UserId> token_user(HANDLE process);

}  // namespace mav::platform
