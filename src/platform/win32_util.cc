// Helpers shared by the Win32 implementations of the platform headers.
#include "platform/win32_util.h"

#include <sddl.h>

#include "base/text.h"

namespace mav::platform {

std::wstring wide(std::string_view utf8) {
  std::u16string units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::optional<std::string> narrow(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// Names the system hands out (process images) are shown even when they hold
// an unpaired surrogate: that unit becomes U+FFFD.
std::string narrow_lossy(std::wstring_view text) {
  std::u16string units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto unit = static_cast<char16_t>(text[i]);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      units.push_back(unit);
      units.push_back(static_cast<char16_t>(text[++i]));
    } else if (high || low) {
      units.push_back(u'\uFFFD');
    } else {
      units.push_back(unit);
    }
  }
  return utf16_to_utf8(units).value_or(std::string());
}

std::wstring wide_path(const std::filesystem::path& path) { return path.wstring(); }

// The system's own description of a Win32 or Winsock error code.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    std::wstring_view message(buffer, n);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.')) {
      message.remove_suffix(1);
    }
    text = narrow_lossy(message);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) return "error " + std::to_string(code);
  return text + " (error " + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

SOCKET to_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// 1 when the socket is ready (or has hung up or failed, which the next call on
// it reports), 0 on time-out, -1 when the wait itself failed.
int poll_one(SOCKET s, SHORT events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int rc = ::WSAPoll(&p, 1, timeout_ms);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  if (p.revents & POLLNVAL) {
    ::WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
}

// The user of a process token, as its SID's string form.
Result<UserId> token_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
    return Error{"Failed to open the process token: " + last_error_text()};
  }
  HandleCloser token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size == 0 ? sizeof(TOKEN_USER) : size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    return Error{"Failed to read the token's user: " + last_error_text()};
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return Error{"Failed to write the user's SID as text: " + last_error_text()};
  }
  auto name = narrow(text);
  ::LocalFree(text);
  if (!name) return Error{"Failed to write the user's SID as text"};
  return UserId{*name};
}

}  // namespace mav::platform
