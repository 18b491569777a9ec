// Win32 implementation of the platform layer.
//
// Texts cross this boundary as UTF-8 and are handed to the system through the
// wide ("W") API; a value the system holds as invalid UTF-16 reads as absent.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/socket_text.h"
#include "platform/win_command_line.h"

namespace mav::platform {
namespace {

// ---- Text and error helpers ------------------------------------------------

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

std::int64_t ticks_of(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// ---- Sockets -------------------------------------------------------------

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // A failure shows up as WSANOTINITIALISED from the first socket call.
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsa_text(int code) { return error_text(static_cast<DWORD>(code)); }

SOCKET to_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// A TCP socket that child processes never inherit: a hand-off child must not
// keep the agent's listening port alive.
SOCKET new_tcp_socket() {
  start_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 refuse the flag; clear the bit by hand.
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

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

bool parse_ipv4_address(const std::string& address, sockaddr_in& out) {
  auto parts = split_host_port(address);
  if (!parts) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = ::htons(parts->port);
  return ::inet_pton(AF_INET, parts->host.c_str(), &out.sin_addr) == 1;
}

// Windows answers a refused connection by sending the SYN again, twice, before
// it gives up (about two seconds even on the loopback); a peer that is gone
// should be known at once.
void fail_fast_on_refusal(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS params{};
  params.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  params.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  // Older systems (and wine) do not know the request; they keep their default.
  (void)::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &params, sizeof params, nullptr, 0, &returned, nullptr, nullptr);
}

// ---- Console interrupts -----------------------------------------------------

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
// The thread writing a delivery to standard output, while it writes: an
// interrupt cancels its blocked write, as a signal would on POSIX.
std::atomic<HANDLE> g_output_writer{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  auto* flag = g_interrupt_flag.load();
  if (flag == nullptr) return FALSE;
  flag->store(true);
  if (HANDLE writer = g_output_writer.load()) ::CancelSynchronousIo(writer);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // For these the system ends the process as soon as the handler returns.
    // Holding it lets the agent's loop see the flag and end the process with
    // its own exit code; the system's time limit still bounds the wait.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

// ---- Environment ----------------------------------------------------------

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wname = wide(name);
  std::wstring buffer(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set to the empty text
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);  // too small: n counts the terminating NUL; the value may grow meanwhile
  }
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_env(const std::string& name) { ::SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entry += text.size() + 1;
    // Names may begin with '=' (the per-drive current directories "=C:=C:\x").
    auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    auto name = narrow(text.substr(0, eq));
    auto value = narrow(text.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::filesystem::path> fallback_home_dir() {
  return Error{"LOCALAPPDATA or USERPROFILE must be set on Windows"};
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto profile = get_env("USERPROFILE")) return std::filesystem::path(wide(*profile));
  return std::nullopt;
}

// ---- Files ----------------------------------------------------------------

char path_separator() { return '\\'; }

std::string agent_executable_name() { return "yalo.exe"; }

std::optional<FileSignature> file_signature(const std::filesystem::path& path) {
  // Opened for attributes only and sharing everything, so that a writer can
  // still replace the file while it is looked at. FILE_FLAG_BACKUP_SEMANTICS
  // lets directories be opened too.
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  FileSignature sig;
  sig.mtime_ns = (ticks_of(info.ftLastWriteTime) - kUnixEpochTicks) * 100;
  sig.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  sig.volume = info.dwVolumeSerialNumber;
  sig.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return sig;
}

namespace {

struct FileIdentity {
  DWORD volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access rights asked: the identity is metadata, readable even where the
  // file's content is not. Reparse points (links) are followed.
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

bool held_files_can_be_deleted() { return false; }

// SQLite's Windows file system locks with LockFileEx, whose locks belong to
// the handle: another handle of the file closed in this process drops none.
bool file_locks_belong_to_handles() { return true; }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = file_identity(a);
  if (!first) return false;
  auto second = file_identity(b);
  return second && *first == *second;
}

// Files and directories take the access rules of the folder they are made in;
// under the user's profile (LOCALAPPDATA) those already keep other users out.
Status create_private_dirs(const std::filesystem::path& dir) {
  auto is_dir = [](const std::filesystem::path& p) {
    DWORD attributes = ::GetFileAttributesW(wide_path(p).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (is_dir(dir)) return Status::Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Drive and share roots ("C:", "\\server\share") cannot be created; only
    // components below them.
    if (part.empty() || partial == partial.root_path() || partial == partial.root_name()) continue;
    if (is_dir(partial)) continue;
    if (::CreateDirectoryW(wide_path(partial).c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && is_dir(partial)) continue;  // made by someone else meanwhile
    return Error{error_text(err)};
  }
  if (!is_dir(dir)) return Error{error_text(ERROR_DIRECTORY)};
  return Status::Ok();
}

namespace {

// One SID-holding part of this process's token (TokenUser or TokenOwner) in
// its buffer; empty when it cannot be read.
std::vector<unsigned char> own_token_part(TOKEN_INFORMATION_CLASS part) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {};
  HandleCloser token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), part, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), part, buffer.data(), size, &size)) return {};
  return buffer;
}

// True when `owner` is this process's user, or the owner its token gives the
// objects it creates (for an elevated administrator the Administrators
// group, which then owns every directory that process made).
bool owned_by_this_user(PSID owner) {
  auto user = own_token_part(TokenUser);
  if (!user.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) return true;
  auto default_owner = own_token_part(TokenOwner);
  return !default_owner.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner.data())->Owner);
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  auto name = narrow(text);
  ::LocalFree(text);
  return name.value_or("an unreadable SID");
}

}  // namespace

// What this covers: the directory's owner, who alone may always rewrite its
// DACL, must be this user. What it does not: the DACL itself is not read, so
// a directory of the user's own that grants others write access (made in a
// shared folder whose inherited rules give "Users" modify rights) passes.
// Directories made under the user's profile (the default home in
// LOCALAPPDATA) inherit access for the user, SYSTEM and Administrators only.
// Links need a privilege to be made, and one in a directory that another user
// owns never gets that far.
Status check_private_dir(const std::filesystem::path& dir, Link link) {
  const auto wide = wide_path(dir);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Status::Ok();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && link == Link::kRefuse) {
    return Error{"it is a link or junction, not a directory"};
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Ok();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Error{"its owner cannot be read: " + error_text(rc)};
  Status verdict = Status::Ok();
  if (owner == nullptr || !owned_by_this_user(owner)) {
    verdict = Error{"it is owned by " + (owner ? sid_text(owner) : std::string("nobody")) + ", not by this user"};
  }
  ::LocalFree(descriptor);
  return verdict;
}

namespace {

// Owners that every default installation trusts with the system's own
// directories: SYSTEM, Administrators and TrustedInstaller (which owns the
// volume root and the system folders).
bool owned_by_the_system(PSID owner) {
  for (auto kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (::CreateWellKnownSid(kind, nullptr, buffer, &size) && ::EqualSid(owner, buffer)) return true;
  }
  PSID trusted_installer = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &trusted_installer)) {
    return false;
  }
  bool same = ::EqualSid(owner, trusted_installer) != FALSE;
  ::LocalFree(trusted_installer);
  return same;
}

// Why another user could change the directory (or file) at `dir`, if one could.
std::optional<std::string> exposure_of(const std::filesystem::path& dir) {
  const auto wide = wide_path(dir);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a link or junction";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return "its owner cannot be read: " + error_text(rc);
  std::optional<std::string> why;
  if (owner == nullptr) {
    why = "it has no owner";
  } else if (!owned_by_this_user(owner) && !owned_by_the_system(owner)) {
    why = "it is owned by " + sid_text(owner) + ", neither the system nor this user";
  }
  ::LocalFree(descriptor);
  return why;
}

}  // namespace

// What this covers: who owns each directory on the way, as the owner alone
// may always rewrite a directory's DACL and so let others rename what lies
// below, and no link or junction on the way. What it does not: the DACLs
// are not read, so a directory of the system's or the user's own that grants
// others write access (a folder made at the volume root, which inherits
// "Authenticated Users: modify") passes; on a default installation the
// profile folders grant access to the user, SYSTEM and Administrators only.
std::vector<Exposure> exposures_on_path(const std::filesystem::path& path) {
  std::vector<Exposure> out;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return out;
  std::filesystem::path partial;
  for (const auto& part : absolute.lexically_normal()) {
    partial /= part;
    if (part.empty() || partial == partial.root_name()) continue;
    DWORD attributes = ::GetFileAttributesW(wide_path(partial).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) break;
    // The volume root may be a mount point of its own.
    if (partial == partial.root_path() && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (auto why = exposure_of(partial)) out.push_back({partial, *why});
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
  }
  return out;
}

Status check_plain_file_unopened(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Status::Ok();
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error{"it is a link"};
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return Error{"it is not a regular file"};
  return Status::Ok();
}

Status check_plain_file(const std::filesystem::path& path) {
  if (auto unopened = check_plain_file_unopened(path); !unopened) return unopened;
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (file.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file.get(), &info) &&
      info.nNumberOfLinks > 1) {
    return Error{"it has " + std::to_string(info.nNumberOfLinks) + " names (hard links)"};
  }
  return Status::Ok();
}

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  HANDLE file = ::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{last_error_text()};
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr)) {
      auto text = last_error_text();
      ::CloseHandle(file);
      return Error{text};
    }
    done += written;
  }
  if (!::CloseHandle(file)) return Error{last_error_text()};
  return Status::Ok();
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  // A link (reparse point) left in the file's place is deleted itself; any
  // other file there is replaced by the creation, as write_private_file does.
  const auto wide = wide_path(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!::DeleteFileW(wide.c_str())) return Error{last_error_text()};
  }
  return write_private_file(path, content);
}

Status ensure_private_file(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{last_error_text()};
  ::CloseHandle(file);
  return Status::Ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto wide_name = wide_path(path);
  // While a writer renames a new version over the file, opening it fails
  // with a sharing violation for a moment; the writer is done within
  // milliseconds, a file held that way for long is reported unreadable.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (;;) {
    // Sharing delete too, so that this reader never makes a writer's rename fail.
    file = ::CreateFileW(wide_name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= give_up) return Error{error_text(err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  HandleCloser closer(file);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, max_bytes - text.size()));
    if (want == 0) return text;
    if (!::ReadFile(file, buffer, want, &got, nullptr)) return Error{error_text(::GetLastError())};
    if (got == 0) return text;
    text.append(buffer, got);
  }
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto from_w = wide_path(from);
  auto to_w = wide_path(to);
  // Windows refuses to replace a file that someone holds open (a reader of the
  // pulse file, a scanner); such holds last milliseconds, so a replacement
  // that meets one is tried again for a short while before it fails, where
  // POSIX would have renamed at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    if (::MoveFileExW(from_w.c_str(), to_w.c_str(), MOVEFILE_REPLACE_EXISTING)) return Status::Ok();
    DWORD err = ::GetLastError();
    bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) return Error{error_text(err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void flush_file_to_disk(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access.
  HandleCloser file(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return;
  ::FlushFileBuffers(file.get());
}

// Windows opens a file relative to a directory handle only through the
// native API (NtCreateFile with a root directory), and holding the directory
// without delete sharing would keep the user from deleting the home while an
// agent runs; so the directory is named by its path, and what this gives on
// POSIX (a rename above it redirects nothing) is not had here.
Result<HeldDir> HeldDir::open(const std::filesystem::path& dir) {
  if (auto own = check_private_dir(dir, Link::kRefuse); !own) {
    return Error{"Failed to use " + dir.string() + ": " + own.error().message};
  }
  return HeldDir(-1, dir, dir);
}

HeldDir::HeldDir(HeldDir&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), dir_(std::move(other.dir_)), through_(std::move(other.through_)) {}

HeldDir& HeldDir::operator=(HeldDir&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  dir_ = std::move(other.dir_);
  through_ = std::move(other.through_);
  return *this;
}

bool HeldDir::deleted() const { return false; }

HeldDir::~HeldDir() = default;

void flush_directory_to_disk(const std::filesystem::path&) {}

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

// ---- Time -----------------------------------------------------------------

LocalTime local_time(std::time_t t) {
  LocalTime out;
  // FILETIME starts in 1601; earlier instants have no local time here.
  if (t < -11644473600LL) return out;
  auto ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(t) * 10000000LL + kUnixEpochTicks);
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utc_file, &utc)) return out;
  // The machine's zone with the daylight-saving rule it has, applied to the
  // given instant (SystemTimeToTzSpecificLocalTimeEx would know past years'
  // rules too, but wine lacks it).
  TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME local = utc;
  bool zoned = ::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
               ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
  if (!zoned) local = utc;
  FILETIME local_file{};
  if (!::SystemTimeToFileTime(&local, &local_file)) local_file = utc_file;
  out.utc_offset_secs = static_cast<std::int32_t>((ticks_of(local_file) - ticks_of(utc_file)) / 10000000LL);

  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int year = local.wYear;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  out.fields.tm_year = year - 1900;
  out.fields.tm_mon = local.wMonth - 1;
  out.fields.tm_mday = local.wDay;
  out.fields.tm_hour = local.wHour;
  out.fields.tm_min = local.wMinute;
  out.fields.tm_sec = local.wSecond;
  out.fields.tm_wday = local.wDayOfWeek;
  out.fields.tm_yday = kDaysBefore[local.wMonth - 1] + local.wDay - 1 + (leap && local.wMonth > 2 ? 1 : 0);
  // Bias is minutes west of UTC for standard time; any other offset is DST.
  out.fields.tm_isdst = zoned && out.utc_offset_secs != -static_cast<std::int32_t>(zone.Bias) * 60 ? 1 : 0;
  return out;
}

// ---- Processes ------------------------------------------------------------

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_alive(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  // A process that has ended can still be opened while anyone holds a handle
  // to it (and under wine for a moment after any exit): only one that has no
  // exit code yet is running.
  DWORD code = 0;
  bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

std::optional<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t count) {
  // The system lists every process at once; the chain is read from that list.
  HandleCloser snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::unordered_map<std::uint32_t, ProcessEntry> by_pid;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry p;
    p.pid = entry.th32ProcessID;
    p.parent_pid = entry.th32ParentProcessID;
    std::wstring_view name(entry.szExeFile, std::size(entry.szExeFile));
    name = name.substr(0, name.find(L'\0'));
    p.name = narrow_lossy(name);
    // A pid listed twice (reused while the list was taken): the later entry counts.
    by_pid[p.pid] = std::move(p);
  }
  std::vector<ProcessEntry> out;
  for (std::uint32_t next = pid; next != 0 && out.size() < count;) {
    bool listed = std::any_of(out.begin(), out.end(), [next](const ProcessEntry& e) { return e.pid == next; });
    auto found = by_pid.find(next);
    if (listed || found == by_pid.end()) break;
    next = found->second.parent_pid;
    out.push_back(found->second);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const FileLock* passed, const std::function<void()>& started) {
  // The child gets exactly the three standard handles (those that exist) and
  // no other inheritable handle this process may hold.
  HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherited;
  for (auto& handle : std_handles) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      handle = nullptr;
      continue;
    }
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(handle);
  }
  if (passed != nullptr) {
    auto lock_handle = reinterpret_cast<HANDLE>(passed->native_handle());
    ::SetHandleInformation(lock_handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(lock_handle);
  }

  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  if (list_size == 0) return Error{"InitializeProcThreadAttributeList size probe failed"};
  std::vector<unsigned char> list_buffer(list_size, 0);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    return Error{"InitializeProcThreadAttributeList init failed"};
  }
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(list);
    return Error{"UpdateProcThreadAttribute failed"};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = inherited.empty() ? sizeof(STARTUPINFOW) : sizeof(STARTUPINFOEXW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_handles[0];
  startup.StartupInfo.hStdOutput = std_handles[1];
  startup.StartupInfo.hStdError = std_handles[2];
  startup.lpAttributeList = inherited.empty() ? nullptr : list;

  const std::u16string command_line = build_command_line(executable, arguments);
  const std::optional<std::u16string> block = build_environment_block(environment);
  std::wstring environment_block;
  if (block) environment_block.assign(block->begin(), block->end());

  DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
  if (!inherited.empty()) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION info{};
  auto create = [&](DWORD creation_flags) {
    // CreateProcessW may write into the command line, so each call gets a fresh copy.
    std::wstring line(command_line.begin(), command_line.end());
    return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, creation_flags,
                            block ? environment_block.data() : nullptr, nullptr, &startup.StartupInfo, &info);
  };
  BOOL created = create(flags);
  DWORD err = created ? ERROR_SUCCESS : ::GetLastError();
  if (!created && err == ERROR_ACCESS_DENIED) {
    // Inside a job that forbids breaking away the child stays in the job.
    created = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    err = created ? ERROR_SUCCESS : ::GetLastError();
  }
  ::DeleteProcThreadAttributeList(list);
  if (!created) return Error{"CreateProcessW failed (err=" + std::to_string(err) + ")"};

  if (passed != nullptr) {
    // Only this child was to get it.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(passed->native_handle()), HANDLE_FLAG_INHERIT, 0);
  }
  if (started) started();
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(info.hProcess, &code)) code = 0;
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

void kill_current_process() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  for (;;) ::Sleep(INFINITE);
}

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  // A parent that started us in a new process group left Ctrl-C switched off
  // for us; the agent wants it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    g_interrupt_flag.store(nullptr);
    return false;
  }
  return true;
}

Status write_standard_output(std::string_view bytes, const std::atomic<bool>& stop) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE self = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  g_output_writer.store(self);
  // Chunks, with the flag read between them, so a cancel that came just
  // before a write is seen at the next one at the latest.
  constexpr std::size_t kChunk = 4096;
  Status result = Status::Ok();
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop.load()) {
      result = Error{"stopped while the reader was not reading"};
      break;
    }
    DWORD written = 0;
    auto size = static_cast<DWORD>(std::min(kChunk, bytes.size() - done));
    if (!::WriteFile(out, bytes.data() + done, size, &written, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED) continue;
      result = Error{"WriteFile failed (err=" + std::to_string(err) + ")"};
      break;
    }
    done += written;
  }
  g_output_writer.store(nullptr);
  if (self != nullptr) ::CloseHandle(self);
  return result;
}

void use_binary_stdio() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void guard_standard_streams() {}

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

bool Socket::valid() const { return to_socket(handle_) != INVALID_SOCKET; }

void Socket::close() {
  if (valid()) ::closesocket(to_socket(std::exchange(handle_, -1)));
}

void Socket::close_orderly() {
  if (!valid()) return;
  linger orderly{0, 0};
  ::setsockopt(to_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&orderly), sizeof orderly);
  close();
}

Result<Socket> Socket::listen_loopback() {
  SOCKET s = new_tcp_socket();
  if (s == INVALID_SOCKET) return Error{wsa_text(::WSAGetLastError())};
  Socket sock(static_cast<std::intptr_t>(s));
  // No other socket may bind the same port with SO_REUSEADDR and take the
  // agent's peers.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    return Error{wsa_text(::WSAGetLastError())};
  }
  if (::listen(s, SOMAXCONN) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  return sock;
}

namespace {

// One end of an IPv4 socket as "a.b.c.d:port", from getsockname or getpeername.
template <class Ask>
Result<std::string> ipv4_end(SOCKET s, Ask ask) {
  sockaddr_storage storage{};
  int len = sizeof storage;
  if (ask(s, reinterpret_cast<sockaddr*>(&storage), &len) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  if (storage.ss_family != AF_INET) return Error{"not an IPv4 address"};
  const auto& addr = reinterpret_cast<const sockaddr_in&>(storage);
  std::uint32_t host = ::ntohl(addr.sin_addr.s_addr);
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF) + ":" +
         std::to_string(::ntohs(addr.sin_port));
}

}  // namespace

Result<std::string> Socket::local_address() const { return ipv4_end(to_socket(handle_), ::getsockname); }

Result<std::string> Socket::peer_address() const { return ipv4_end(to_socket(handle_), ::getpeername); }

WaitOutcome Socket::wait_readable(int timeout_ms) const {
  int rc = poll_one(to_socket(handle_), POLLRDNORM, timeout_ms);
  if (rc < 0) return WaitOutcome::kError;
  return rc == 0 ? WaitOutcome::kTimeout : WaitOutcome::kReady;
}

WaitOutcome Socket::wait_readable_for(std::chrono::nanoseconds timeout) const {
  // Rounded up: a wait that ends before its time-out would wake the caller
  // just short of it.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return wait_readable(static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX)));
}

Result<Socket> Socket::accept() const {
  SOCKET s = ::accept(to_socket(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Error{wsa_text(::WSAGetLastError())};
  // An accepted socket takes most properties of the listening one; making
  // sure it is not inherited costs one call.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // It also takes the event selection a DirWatch keeps on the listening
  // socket, and with it non-blocking mode; both are undone, so every
  // accepted socket reads and writes as a blocking one. Harmless where
  // nothing was selected.
  ::WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  Socket accepted(static_cast<std::intptr_t>(s));
  linger reset{1, 0};
  if (::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset) != 0) {
    // Without it a death could look like a receipt: no connection then.
    return Error{"Failed to arm the connection's reset: " + wsa_text(::WSAGetLastError())};
  }
  return accepted;
}

Result<std::size_t> Socket::read_some(char* buffer, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) const {
  SOCKET s = to_socket(handle_);
  int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    int rc = poll_one(s, POLLRDNORM, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return Error{wsa_text(err)};
    }
    int n = ::recv(s, buffer, chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = ::WSAGetLastError();
    if (err != WSAEINTR && err != WSAEWOULDBLOCK) return Error{wsa_text(err)};
  }
}

Result<Socket> Socket::connect_to(const std::string& address, int timeout_ms) {
  sockaddr_in addr{};
  start_winsock();
  if (!parse_ipv4_address(address, addr)) return Error{"not an IPv4 address: " + address};
  SOCKET s = new_tcp_socket();
  if (s == INVALID_SOCKET) return Error{wsa_text(::WSAGetLastError())};
  Socket sock(static_cast<std::intptr_t>(s));
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  fail_fast_on_refusal(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error{wsa_text(err)};
    // select, not WSAPoll: WSAPoll reports a refused connection differently
    // across Windows versions (not at all before Windows 10 2004, POLLERR
    // alone under wine), while select has always put it in the except set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
    limit.tv_sec = wait_ms / 1000;
    limit.tv_usec = (wait_ms % 1000) * 1000;
    int rc = ::select(0, nullptr, &writable, &failed, &limit);
    if (rc == 0) return Error{"connection timed out"};
    if (rc == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) {
      int so_error = 0;
      int len = sizeof so_error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      return Error{wsa_text(so_error != 0 ? so_error : WSAECONNREFUSED)};
    }
  }
  non_blocking = 0;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  return sock;
}

Status Socket::shutdown_send() const {
  if (::shutdown(to_socket(handle_), SD_SEND) == SOCKET_ERROR) return Error{wsa_text(::WSAGetLastError())};
  return Status::Ok();
}

void Socket::abort() {
  if (!valid()) return;
  linger reset{1, 0};
  ::setsockopt(to_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  close();
}

bool Socket::peer_reset() const {
  SOCKET s = to_socket(handle_);
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err != 0) return true;
  // Only a connection with something to read can be peeked without waiting.
  if (poll_one(s, POLLRDNORM, 0) <= 0) return false;
  char byte = 0;
  return ::recv(s, &byte, 1, MSG_PEEK) == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

Status Socket::write_all(std::string_view bytes) const {
  SOCKET s = to_socket(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX));
    int n = ::send(s, bytes.data() + done, chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return Error{wsa_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Status Socket::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) const {
  SOCKET s = to_socket(handle_);
  // A blocking send waits for room for all it is given: small pieces, each
  // after the socket reports room, keep that wait short.
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t done = 0;
  while (done < bytes.size()) {
    int rc = poll_one(s, POLLWRNORM, timeout_ms_until(deadline));
    if (rc == 0) return Error{"timed out"};
    if (rc < 0) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      return Error{wsa_text(err)};
    }
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, kPiece));
    int n = ::send(s, bytes.data() + done, chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR || err == WSAEWOULDBLOCK) continue;
      return Error{wsa_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// ---- Users and socket owners ------------------------------------------------

namespace {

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

// Process 0 is the idle process, which the table names for sockets that no
// process holds any more (a connection closed by its side).
Result<SocketOwner> owner_of_process(DWORD pid) {
  if (pid == 0) return Error{"Failed to find the socket's owner: no process holds it"};
  HandleCloser process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) {
    return Error{"Failed to open process " + std::to_string(pid) + ": " + last_error_text()};
  }
  auto user = token_user(process.get());
  if (!user) return user.error();
  return SocketOwner{*user, static_cast<std::uint32_t>(pid)};
}

// The system's TCP table of one family (AF_INET or AF_INET6) and the given
// class, rows with their owning process ids. Sockets come and go between the
// size query and the read, so the read is repeated while the table outgrows
// the buffer.
template <class Table>
Result<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
  DWORD size = sizeof(Table);
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < 8; ++attempt) {
    buffer.resize(size);
    DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, table_class, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return Error{"Failed to read the TCP table: " + error_text(rc)};
  }
  return Error{"Failed to read the TCP table: it kept growing"};
}

// Ports lie in the low 16 bits of the table's DWORDs in network order, as in
// sockaddr_in.
bool same_port(DWORD table_port, u_short port) { return static_cast<u_short>(table_port & 0xFFFF) == port; }

}  // namespace

Result<UserId> current_user() { return token_user(::GetCurrentProcess()); }

namespace {

// The process holding one end of a connection, found by that end's own
// address and its peer's, never in a listening row: 0 when no process holds
// it any more (process 0, the idle process: its side closed it), absent when
// no row has it (it is gone).
using ConnectionRow = Result<std::optional<DWORD>>;

// The whole table, not its connections-only class: wine's leaves out
// connections past ESTABLISHED, and a sender that has ended its sending
// direction (as `yalo send` does) is in FIN_WAIT2.
ConnectionRow ipv4_connection_row(const sockaddr_in& local, const sockaddr_in& remote) {
  auto buffer = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_ALL);
  if (!buffer) return buffer.error();
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwState != MIB_TCP_STATE_LISTEN && row.dwLocalAddr == local.sin_addr.s_addr &&
        same_port(row.dwLocalPort, local.sin_port) && row.dwRemoteAddr == remote.sin_addr.s_addr &&
        same_port(row.dwRemotePort, remote.sin_port)) {
      return std::optional<DWORD>(row.dwOwningPid);
    }
  }
  return std::optional<DWORD>();
}

// ::ffff:a.b.c.d, the form under which the IPv6 table lists a dual-mode
// IPv6 socket that talks to an IPv4 address.
bool is_mapped_form(const UCHAR (&address)[16], const in_addr& ipv4) {
  static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address, kPrefix, sizeof kPrefix) == 0 && std::memcmp(address + 12, &ipv4, 4) == 0;
}

// A dual-mode IPv6 socket (one without IPV6_V6ONLY) reaches the IPv4
// loopback port as ::ffff:127.x: any local process can connect so.
ConnectionRow ipv6_connection_row(const sockaddr_in& local, const sockaddr_in& remote) {
  auto buffer = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, TCP_TABLE_OWNER_PID_ALL);
  if (!buffer) {
    // Without an IPv6 stack there is no IPv6 socket to find.
    SOCKET probe = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET && ::WSAGetLastError() == WSAEAFNOSUPPORT) return std::optional<DWORD>();
    if (probe != INVALID_SOCKET) ::closesocket(probe);
    return buffer.error();
  }
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwState != MIB_TCP_STATE_LISTEN && is_mapped_form(row.ucLocalAddr, local.sin_addr) &&
        same_port(row.dwLocalPort, local.sin_port) && is_mapped_form(row.ucRemoteAddr, remote.sin_addr) &&
        same_port(row.dwRemotePort, remote.sin_port)) {
      return std::optional<DWORD>(row.dwOwningPid);
    }
  }
  return std::optional<DWORD>();
}

}  // namespace

Result<std::optional<SocketOwner>> Socket::peer_owner() const {
  sockaddr_in own{}, peer{};
  int own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(to_socket(handle_), reinterpret_cast<sockaddr*>(&own), &own_len) == SOCKET_ERROR ||
      ::getpeername(to_socket(handle_), reinterpret_cast<sockaddr*>(&peer), &peer_len) == SOCKET_ERROR) {
    return Error{"Failed to get the connection's addresses: " + wsa_text(::WSAGetLastError())};
  }
  // The peer's socket is the row whose own address is our peer address: an
  // IPv4 socket's in the IPv4 table, a dual-mode IPv6 socket's in the IPv6
  // table under the mapped addresses. A row that no process holds or no row
  // in either table is a closed end.
  auto row = ipv4_connection_row(peer, own);
  if (row && !*row) row = ipv6_connection_row(peer, own);
  if (!row) return row.error();
  if (!*row || **row == 0) return std::optional<SocketOwner>();
  auto owner = owner_of_process(**row);
  if (!owner) return owner.error();
  return std::optional<SocketOwner>(*owner);
}

bool peer_owner_known_at_accept() {
  // Wine names a socket's process only once that process has moved data
  // through it; Windows names it from the socket's creation.
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return !wine;
}

Result<SocketOwner> listening_socket_owner(const std::string& address) {
  sockaddr_in own{};
  if (!parse_ipv4_address(address, own)) return Error{"Failed to read the address " + address};
  auto buffer = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!buffer) return buffer.error();
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  // A socket listening on every address (0.0.0.0) serves the loopback one too.
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (same_port(row.dwLocalPort, own.sin_port) &&
        (row.dwLocalAddr == own.sin_addr.s_addr || row.dwLocalAddr == INADDR_ANY)) {
      return owner_of_process(row.dwOwningPid);
    }
  }
  return Error{"Failed to find the socket: none listens at " + address};
}

// ---- Directory change notifications ---------------------------------------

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

Result<DirWatch> DirWatch::watch(const std::vector<WatchedDir>& dirs) {
  if (!kWatchOnWindows) return Error{"Failed to watch for changes: not used on Windows"};
  DirWatch watch;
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
    watch.handles_.push_back(reinterpret_cast<std::intptr_t>(handle));
  }
  return watch;
}

DirWatch::DirWatch(DirWatch&& other) noexcept
    : handles_(std::exchange(other.handles_, {})),
      accept_event_(std::exchange(other.accept_event_, 0)),
      selected_socket_(std::exchange(other.selected_socket_, -1)),
      lost_(other.lost_) {}

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept {
  if (this != &other) {
    close();
    handles_ = std::exchange(other.handles_, {});
    accept_event_ = std::exchange(other.accept_event_, 0);
    selected_socket_ = std::exchange(other.selected_socket_, -1);
    lost_ = other.lost_;
  }
  return *this;
}

DirWatch::~DirWatch() { close(); }

void DirWatch::close() {
  for (auto handle : std::exchange(handles_, {})) ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(handle));
  // The socket's selection is left alone: the listener may have closed the
  // socket already and its handle may now be another socket's. The system
  // keeps the event for as long as a selection names it, so closing this
  // handle to it is safe; a socket that keeps the selection still listens
  // (accept undoes it on what it accepts).
  if (accept_event_ != 0) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(std::exchange(accept_event_, 0)));
  selected_socket_ = -1;
}

bool DirWatch::consume_changes() {
  // Every notification already signalled is consumed and the watch re-armed,
  // so a burst of changes ends one wait.
  bool changed = false;
  for (auto handle : handles_) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) continue;
    changed = true;
    if (!::FindNextChangeNotification(h)) lost_ = true;
  }
  return changed;
}

WaitEnd DirWatch::wait(const Socket& socket, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds::zero());
  SOCKET s = to_socket(socket.handle_);
  for (;;) {
    if (!select_accept_event(accept_event_, selected_socket_, s)) return WaitEnd::kError;
    HANDLE accept_event = reinterpret_cast<HANDLE>(accept_event_);
    // Reset before the check, never after: a connection that comes after
    // the check sets the event again and ends the wait below.
    ::WSAResetEvent(accept_event);
    int pending = poll_one(s, POLLRDNORM, 0);
    if (pending < 0) return WaitEnd::kError;
    if (pending > 0) {
      consume_changes();
      return WaitEnd::kSocket;
    }
    std::vector<HANDLE> handles{accept_event};
    for (auto handle : handles_) handles.push_back(reinterpret_cast<HANDLE>(handle));
    DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                        wait_ms_until(deadline));
    if (rc == WAIT_FAILED) return WaitEnd::kError;
    const bool changed = consume_changes();
    if (poll_one(s, POLLRDNORM, 0) > 0) return WaitEnd::kSocket;
    if (changed) return WaitEnd::kChange;
    if (rc == WAIT_TIMEOUT) return WaitEnd::kTimeout;
    // The event was set, but no connection waits (another socket's left
    // over, or one that went away): selected anew, which lets the next
    // connection set it again, and waited on for what is left.
    selected_socket_ = -1;
  }
}

}  // namespace mav::platform
