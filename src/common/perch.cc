/*
 * Turns an agent id into the paths of its perch, and a pulse file's path into those of its
 * sidecars. Every Perch is built by named from the kPerchNames table; the public functions differ
 * in what they check first. perch_at checks the id, perch_for also checks the directory through
 * check_perch, and the perch_or_stop pair throws FatalError where those return an error. The
 * marker functions work on the paths of a finished Perch, and home_entries walks the same table to
 * list them.
 */
#include "common/perch.h"

#include <fmt/format.h>

#include "base/text.h"
#include "common/sqlite_db.h"
#include "platform/fs.h"

namespace mav {
namespace {

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
  // Appends to the file name itself, where the / operator would start a new component: a.json with
  // .lock gives a.json.lock, keeping the .json.
  path += std::string(suffix);
  return path;
}

// Every name in a perch, the one list both the Perch and home_entries are
// made from.
struct PerchName {
  // A pointer to member, so one loop can fill or read the fields of any Perch without naming them.
  std::filesystem::path Perch::*member;
  const char* name;
  EntryKind kind;
};
// A new path field in Perch needs a row here: without one, named leaves it empty and home_entries
// does not list it.
constexpr PerchName kPerchNames[] = {
    {&Perch::ready, "ready", EntryKind::kFile},
    {&Perch::idle_ready, ".idle-ready", EntryKind::kFile},
    {&Perch::stop, ".stop", EntryKind::kFile},
    {&Perch::has_messages, ".has-messages", EntryKind::kFile},
    {&Perch::agent_lock, ".agent-lock", EntryKind::kFile},
    {&Perch::spool, "spool.db", EntryKind::kFile},
    {&Perch::info, "info.json", EntryKind::kFile},
    {&Perch::info_temp, "info.json.tmp", EntryKind::kFile},
    {&Perch::status, "status", EntryKind::kFile},
    {&Perch::inbox, "inbox", EntryKind::kDirectory},
};

// Does not check the id, so callers that take one from outside validate it first.
Perch named(std::filesystem::path dir, std::string_view id) {
  Perch perch;
  perch.id = std::string(id);
  for (const auto& entry : kPerchNames) perch.*entry.member = dir / entry.name;
  // Moved only after the loop, which still joins every name to dir.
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
  // perch_at has only checked the id, so the directory is checked here before anyone gets the
  // paths.
  if (auto own = check_perch(perch->dir); !own) throw FatalError(own.error().message);
  return std::move(*perch);
}

Perch perch_or_stop(std::string_view id) {
  auto perch = perch_for(id);
  if (!perch) throw FatalError(perch.error().message);
  return std::move(*perch);
}

// The files are named below the path that held gives, and dir becomes that path too; only the id
// is carried over from the old Perch.
Perch perch_through(const Perch& perch, const platform::HeldDir& held) { return named(held.through(), perch.id); }

bool is_idle_ready(const Perch& perch) { return path_exists(perch.idle_ready); }
void set_idle_ready(const Perch& perch) { touch_file(perch.idle_ready); }
void clear_idle_ready(const Perch& perch) { remove_file(perch.idle_ready); }
void mark_has_messages(const Perch& perch) { touch_file(perch.has_messages); }
bool stop_requested(const Perch& perch) { return path_exists(perch.stop); }
void clear_stop(const Perch& perch) { remove_file(perch.stop); }
Status request_stop(const Perch& perch) { return platform::write_private_file(perch.stop, ""); }

Result<std::filesystem::path> pulse_file_in(const std::filesystem::path& pulses, std::string_view id) {
  // The id becomes part of a file name, so it is validated before it is joined to the directory.
  if (auto valid = validate_agent_id(id); !valid) return valid.error();
  return pulses / utf8_path(std::string(id) + ".json");
}

std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file) {
  return with_suffix(pulse_file, ".lock");
}

std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file) {
  // A bare file name has no parent path, so the current directory is written out: a.json gives
  // ./a.json.tmp.
  auto dir = pulse_file.has_parent_path() ? pulse_file.parent_path() : std::filesystem::path(".");
  auto name = pulse_file.filename().string();
  // A path without a file name, or with one that is not valid UTF-8, gets a fixed name in the same
  // directory instead of one derived from it.
  if (!pulse_file.has_filename() || !is_valid_utf8(name)) return dir / "new_alarm.json.tmp";
  return dir / (name + ".tmp");
}

std::filesystem::path crash_record_path(const std::filesystem::path& pulse_file) {
  return with_suffix(pulse_file, ".firing");
}

std::filesystem::path crash_record_temp_path(const std::filesystem::path& pulse_file) {
  // Built on the crash record's own path, so the suffixes stack: a.json gives a.json.firing.tmp.
  return with_suffix(crash_record_path(pulse_file), ".tmp");
}

std::filesystem::path malformed_aside_path(const std::filesystem::path& pulse_file, int n) {
  // The first has no number and counting shows from the second on: .malformed, then .malformed-2,
  // then .malformed-3.
  return with_suffix(pulse_file, n == 1 ? std::string(".malformed") : fmt::format(".malformed-{}", n));
}

// Each directory comes before the entries inside it, so a caller going through the list in order
// meets the parent first.
std::vector<HomeEntry> home_entries(const std::filesystem::path& home, std::string_view id) {
  const auto yalorium = home / kYaloriumName;
  const auto pulses = home / kPulsesName;
  const auto registry = yalorium / kRegistryName;
  // Uses named and not perch_at, so there is no error to handle and the perch's entries are listed
  // whatever the id is.
  const auto perch = named(yalorium / utf8_path(id), id);
  std::vector<HomeEntry> out = {
      {yalorium, EntryKind::kDirectory}, {pulses, EntryKind::kDirectory}, {registry, EntryKind::kFile}};
  for (auto& companion : sqlite::database_companions(registry)) out.push_back({std::move(companion), EntryKind::kFile});
  out.push_back({perch.dir, EntryKind::kDirectory});
  for (const auto& entry : kPerchNames) out.push_back({perch.*entry.member, entry.kind});
  for (auto& companion : sqlite::database_companions(perch.spool)) {
    out.push_back({std::move(companion), EntryKind::kFile});
  }
  // pulse_file_in validates the id, and its refusal is what leaves the pulse entries out for a bad
  // one.
  if (auto pulse_file = pulse_file_in(pulses, id)) {
    for (auto path : {*pulse_file, pulse_lock_path(*pulse_file), pulse_temp_path(*pulse_file),
                      crash_record_path(*pulse_file), crash_record_temp_path(*pulse_file),
                      malformed_aside_path(*pulse_file, 1), malformed_aside_path(*pulse_file, 2)}) {
      out.push_back({std::move(path), EntryKind::kFile});
    }
  }
  return out;
}

}  // namespace mav
