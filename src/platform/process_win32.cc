// Win32 implementation of process.h: Toolhelp snapshots, CreateProcessW,
// console control events.
#include <windows.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/lock.h"
#include "platform/process.h"
#include "platform/win32_util.h"
#include "platform/win_command_line.h"

namespace mav::platform {

namespace {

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

std::string agent_executable_name() { return "yalo.exe"; }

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

bool standard_output_has_room(std::size_t bytes) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  return bytes <= 4096 && ::GetFileType(out) == FILE_TYPE_DISK;
}

void use_binary_stdio() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void guard_standard_streams() {}

Result<UserId> current_user() { return token_user(::GetCurrentProcess()); }

}  // namespace mav::platform
