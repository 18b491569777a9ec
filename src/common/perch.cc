#include "common/perch.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/platform.h"

namespace mav {
namespace {

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

Perch named(std::filesystem::path dir, std::string_view id) {
  Perch perch;
  perch.id = std::string(id);
  perch.ready = dir / "ready";
  perch.idle_ready = dir / ".idle-ready";
  perch.stop = dir / ".stop";
  perch.has_messages = dir / ".has-messages";
  perch.agent_lock = dir / ".agent-lock";
  perch.spool = dir / "spool.db";
  perch.info = dir / "info.json";
  perch.status = dir / "status";
  perch.inbox = dir / "inbox";
  perch.dir = std::move(dir);
  return perch;
}

}  // namespace

Result<Perch> perch_at(const std::filesystem::path& yalorium, std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  return named(yalorium / utf8_path(id), id);
}

Result<Perch> perch_for(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  auto perch = named(yalorium_dir() / utf8_path(id), id);
  if (auto own = check_perch(perch.dir); !own) return own.error();
  return perch;
}

Perch perch_or_stop(const std::filesystem::path& yalorium, std::string_view id) {
  auto perch = perch_at(yalorium, id);
  if (!perch) throw FatalError(perch.error().message);
  if (auto own = check_perch(perch->dir); !own) throw FatalError(own.error().message);
  return std::move(*perch);
}

Perch perch_or_stop(std::string_view id) {
  auto perch = perch_for(id);
  if (!perch) throw FatalError(perch.error().message);
  return std::move(*perch);
}

bool is_idle_ready(const Perch& perch) { return path_exists(perch.idle_ready); }
void set_idle_ready(const Perch& perch) { touch_file(perch.idle_ready); }
void clear_idle_ready(const Perch& perch) { remove_file(perch.idle_ready); }
void mark_has_messages(const Perch& perch) { touch_file(perch.has_messages); }
bool stop_requested(const Perch& perch) { return path_exists(perch.stop); }
void clear_stop(const Perch& perch) { remove_file(perch.stop); }
Status request_stop(const Perch& perch) { return platform::write_private_file(perch.stop, ""); }

bool is_idle_ready(std::string_view id) { return is_idle_ready(perch_or_stop(id)); }
void set_idle_ready(std::string_view id) { set_idle_ready(perch_or_stop(id)); }
void clear_idle_ready(std::string_view id) { clear_idle_ready(perch_or_stop(id)); }
void mark_has_messages(std::string_view id) { mark_has_messages(perch_or_stop(id)); }
std::filesystem::path info_json_path(std::string_view id) { return perch_or_stop(id).info; }
std::filesystem::path ready_path(std::string_view id) { return perch_or_stop(id).ready; }
std::filesystem::path idle_ready_path(std::string_view id) { return perch_or_stop(id).idle_ready; }
std::filesystem::path agent_lock_path(std::string_view id) { return perch_or_stop(id).agent_lock; }

bool stop_requested(std::string_view id, const std::filesystem::path& yalorium) {
  return stop_requested(perch_or_stop(yalorium, id));
}

void clear_stop(std::string_view id, const std::filesystem::path& yalorium) { clear_stop(perch_or_stop(yalorium, id)); }

Result<std::filesystem::path> pulse_file_in(const std::filesystem::path& pulses, std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  return pulses / utf8_path(std::string(id) + ".json");
}

std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file) {
  return with_suffix(pulse_file, ".lock");
}

std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file) {
  auto dir = pulse_file.has_parent_path() ? pulse_file.parent_path() : std::filesystem::path(".");
  auto name = pulse_file.filename().string();
  if (!pulse_file.has_filename() || !is_valid_utf8(name)) return dir / "new_alarm.json.tmp";
  return dir / (name + ".tmp");
}

std::filesystem::path crash_record_path(const std::filesystem::path& pulse_file) {
  return with_suffix(pulse_file, ".firing");
}

std::filesystem::path crash_record_temp_path(const std::filesystem::path& pulse_file) {
  return with_suffix(crash_record_path(pulse_file), ".tmp");
}

std::filesystem::path malformed_aside_path(const std::filesystem::path& pulse_file, int n) {
  return with_suffix(pulse_file, n == 1 ? std::string(".malformed") : fmt::format(".malformed-{}", n));
}

}  // namespace mav
