/*
 * Each helper taking an id resolves it to a perch first, then hands that perch to the overload of
 * the same name or returns one of its paths.
 */
#include "test_shortcuts.h"

#include "common/perch.h"
#include "yalo/pulse_file.h"

namespace mav {

// The argument is now a perch, so the call picks the other overload instead of recursing.
bool is_idle_ready(std::string_view id) { return is_idle_ready(perch_or_stop(id)); }
void set_idle_ready(std::string_view id) { set_idle_ready(perch_or_stop(id)); }
void clear_idle_ready(std::string_view id) { clear_idle_ready(perch_or_stop(id)); }
void mark_has_messages(std::string_view id) { mark_has_messages(perch_or_stop(id)); }
std::filesystem::path info_json_path(std::string_view id) { return perch_or_stop(id).info; }
std::filesystem::path ready_path(std::string_view id) { return perch_or_stop(id).ready; }
std::filesystem::path idle_ready_path(std::string_view id) { return perch_or_stop(id).idle_ready; }

bool stop_requested(std::string_view id, const std::filesystem::path& yalorium) {
  return stop_requested(perch_or_stop(yalorium, id));
}

void clear_stop(std::string_view id, const std::filesystem::path& yalorium) { clear_stop(perch_or_stop(yalorium, id)); }

Status save_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
  // Held until return, so the write happens under it; when locking fails, nothing is written.
  auto lock = lock_pulse_file(path);
  if (!lock) return lock.error();
  return write_pulses(path, entries);
}

}  // namespace mav
