// What the Linux implementations of the platform headers share: errno as
// text, a wait on one descriptor, and the open of a file of the user's own
// that refuses links, FIFOs and devices. Internal to src/platform.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace mav::platform {

std::string errno_text(int err);

Error errno_error(const std::string& what, int err);

// 1 when `fd` is ready for `events` (or has hung up or failed, which the
// next call on it reports), 0 on time-out, -1 when the wait itself failed.
int poll_one(int fd, short events, int timeout_ms);

// Opens a regular file of the agent's own, never through a symbolic link
// and never waiting: O_NONBLOCK keeps the open of a FIFO from hanging, and
// the file found is then refused unless it is a regular file (with one name
// only when `writing`). The descriptor is returned in blocking mode.
Result<int> open_plain(const std::filesystem::path& path, int flags, bool writing);

}  // namespace mav::platform
