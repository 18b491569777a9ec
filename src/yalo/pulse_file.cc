#include "yalo/pulse_file.h"

#include <fmt/format.h>

#include "base/text.h"
#include "common/console.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/whole_file.h"
#include "yalo/pulse_crash_record.h"

namespace mav {
namespace {

using json = nlohmann::ordered_json;

// add_pulse keeps every element as read and printing a value recurses once
// per level, so a file nested deeply enough would overflow the stack of
// whoever appends to it. Far beyond the two levels this system writes, such
// a file counts as malformed.
constexpr std::size_t kMaxNesting = 128;

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The file's top-level array; absent when there is no file or its text is
// not a JSON array in UTF-8 (malformed: it holds no pulses). An error when a
// file exists but cannot be read.
Result<std::optional<json>> read_pulse_array(const std::filesystem::path& path) {
  if (!path_exists(path)) return std::optional<json>{};
  // Through the platform: on Windows a read that meets a concurrent
  // replacement waits it out instead of failing.
  auto text = platform::read_file(path);
  if (!text) return Error{"Failed to read pulse file " + path.string() + ": " + text.error().message};
  if (!is_valid_utf8(*text) || nested_deeper_than(*text, kMaxNesting)) return std::optional<json>{};
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::optional<json>{};
  return std::optional<json>{std::move(parsed)};
}

// The agent keeps when and what only: its rewrite of the file leaves the
// purposes out, and the cache it compares with the file never holds one.
std::vector<PulseEntry> entries_of(const json& array) {
  std::vector<PulseEntry> out;
  for (const auto& element : array) {
    if (auto entry = pulse_from_json(element)) out.push_back({entry->epoch, std::move(entry->message), std::nullopt});
  }
  return out;
}

// Writes the text to the temporary sibling and renames it over the file,
// both flushed: a writer's change is what a user asked for, and a rename that
// reached the disk before its content would leave a file with every pulse
// gone. The caller holds the sidecar lock.
Status replace_contents(const std::filesystem::path& path, std::string_view text) {
  return platform::replace_whole_file(path, pulse_temp_path(path), text, platform::Flush::kContentAndRename);
}

// True when a file at the path holds at least one byte.
bool holds_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// For the commands that show or change pulses: a file with text but no array
// of pulses is reported, not shown as holding none.
Status refuse_malformed(const std::filesystem::path& path, const std::optional<json>& array) {
  if (array || !holds_text(path)) return Status::Ok();
  return Error{"Failed to read pulse file " + path.string() + ": it holds no JSON array of pulses"};
}

json array_of(const std::vector<PulseEntry>& entries) {
  json array = json::array();
  for (const auto& e : entries) array.push_back(pulse_to_json(e));
  return array;
}

// The text of `entries`; "[]" should they not serialise.
std::string text_of(const std::vector<PulseEntry>& entries) {
  try {
    return pulse_file_text(array_of(entries));
  } catch (const json::exception&) {
    return "[]";
  }
}

// The caller holds the sidecar lock.
Status write_pulse_array(const std::filesystem::path& path, const json& array) {
  std::string text;
  try {
    text = pulse_file_text(array);
  } catch (const json::exception& e) {
    return Error{std::string("Failed to serialize pulse file: ") + e.what()};
  }
  if (auto replaced = replace_contents(path, text); !replaced) {
    return Error{"Failed to write pulse file " + path.string() + ": " + replaced.error().message};
  }
  return Status::Ok();
}

// For the writers other than the firing agent, whose change keeps every other
// element of the file: a firing cut short after reading the version they
// replace left pulses in it that the spool holds already, and they keep them,
// so the firing's record moves on to the new version. Should that fail, the
// record no longer matches the file and those pulses fire again: a repeat,
// never a loss. The caller holds the sidecar lock.
Status write_keeping_crash_record(const std::filesystem::path& path, const json& array) {
  auto replaced_version = platform::file_signature(path);
  if (auto written = write_pulse_array(path, array); !written) return written;
  auto record = load_crash_record(path);
  if (record && *record && (*record)->file == replaced_version) {
    (*record)->file = platform::file_signature(path);
    (void)save_crash_record(path, **record);
  }
  return Status::Ok();
}

}  // namespace

std::filesystem::path pulse_file_path(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) throw FatalError(valid.error().message);
  return pulse_file_in(pulses_dir(), id).value();
}

std::string pulse_file_text(const json& array) {
  if (array.empty()) return "[]";
  return array.dump(2);
}

Status add_pulse(std::string_view id, std::int64_t epoch, std::string_view message) {
  auto path = pulse_file_path(id);
  auto lock = lock_pulse_file(path);
  if (!lock) return lock.error();
  auto existing = read_pulse_array(path);
  if (!existing) return existing.error();
  if (!*existing) {
    if (auto kept = set_aside_malformed(path); !kept) return kept;
  }
  json array = existing->value_or(json::array());
  // The purpose is the message itself, for the commands that list pulses.
  array.push_back(pulse_to_json({epoch, std::string(message), std::string(message)}));
  // A malformed file, now set aside, is replaced: no record follows it.
  return *existing ? write_keeping_crash_record(path, array) : write_pulse_array(path, array);
}

LoadedPulses load_pulses(const std::filesystem::path& path) {
  LoadedPulses loaded;
  if (!path_exists(path)) return loaded;
  loaded.modified = platform::file_signature(path);
  auto array = read_pulse_array(path);
  if (!array) {
    loaded.unreadable = true;
  } else if (*array) {
    loaded.entries = entries_of(**array);
  }
  return loaded;
}

Result<std::vector<PulseEntry>> list_pulses(std::string_view id) {
  const auto path = pulse_file_path(id);
  auto array = read_pulse_array(path);
  if (!array) return array.error();
  if (auto readable = refuse_malformed(path, *array); !readable) return readable.error();
  std::vector<PulseEntry> pulses;
  if (!*array) return pulses;
  for (const auto& element : **array) {
    if (auto pulse = pulse_from_json(element)) pulses.push_back(std::move(*pulse));
  }
  return pulses;
}

Result<std::vector<PulseEntry>> cancel_pulses(std::string_view id, const PulseSelector& select) {
  auto path = pulse_file_path(id);
  auto lock = lock_pulse_file(path);
  if (!lock) return Error{"Failed to lock pulse file " + path.string() + ": " + lock.error().message};
  auto array = read_pulse_array(path);
  if (!array) return array.error();
  if (auto readable = refuse_malformed(path, *array); !readable) return readable.error();
  std::vector<PulseEntry> removed;
  if (!*array) return removed;
  json kept = json::array();
  std::size_t position = 0;
  for (const auto& element : **array) {
    auto pulse = pulse_from_json(element);
    if (pulse && select(++position, *pulse)) {
      removed.push_back(std::move(*pulse));
    } else {
      kept.push_back(element);
    }
  }
  if (removed.empty()) return removed;
  if (auto written = write_keeping_crash_record(path, kept); !written) return written.error();
  return removed;
}

// The writers other than the firing agent (`yalo pulse`, `yalo cancel`, a
// producer) wait for the lock as long as it takes, in the system's queue of
// waiters: a bounded wait polls, and among busy writers a poller can lose
// every turn to those that block, so a pulse would be refused although
// nothing is stuck.
Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& path) {
  return platform::FileLock::acquire(pulse_lock_path(path));
}

Result<std::optional<platform::FileLock>> lock_pulse_file_within(const std::filesystem::path& path,
                                                                 std::chrono::milliseconds wait) {
  return platform::FileLock::acquire_within(pulse_lock_path(path), wait);
}

Result<std::optional<std::vector<PulseEntry>>> read_pulses(const std::filesystem::path& path) {
  auto array = read_pulse_array(path);
  if (!array) return array.error();
  if (!*array) return std::optional<std::vector<PulseEntry>>{};
  return std::optional<std::vector<PulseEntry>>{entries_of(**array)};
}

Status set_aside_malformed(const std::filesystem::path& path) {
  if (!holds_text(path)) return Status::Ok();
  constexpr int kMostAsides = 1000;
  for (int n = 1; n <= kMostAsides; ++n) {
    auto aside = malformed_aside_path(path, n);
    if (path_exists(aside)) continue;
    if (auto moved = platform::replace_file(path, aside); !moved) {
      return Error{"Failed to keep the malformed pulse file " + path.string() + " aside: " + moved.error().message};
    }
    print_warning(fmt::format("Pulse file {} held no JSON array of pulses; its text is kept in {}", path.string(),
                              aside.string()));
    return Status::Ok();
  }
  return Error{"Failed to keep the malformed pulse file " + path.string() + " aside: " +
               std::to_string(kMostAsides) + " files of that kind are there already"};
}

Status write_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
  return write_pulse_array(path, array_of(entries));
}

Status stage_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
  return platform::write_new_private_file(pulse_temp_path(path), text_of(entries));
}

// The content before the rename, or the file could keep its new name
// without it, and the rename before the firing record goes: a power loss
// then finds either the old file with its record or the new one.
Status put_staged_in_place(const std::filesystem::path& path) {
  return platform::rename_into_place(pulse_temp_path(path), path, platform::Flush::kContentAndRename);
}

void discard_staged(const std::filesystem::path& path) { remove_file(pulse_temp_path(path)); }

}  // namespace mav
