// The perch: the one place that knows what an agent's directory holds and
// what every file there (and the agent's files in `pulses`) is called. A
// `Perch` is named once from an id, which is checked then and never again;
// everyone else asks it for a path instead of spelling a file name.
//
// The perch `yalorium/<id>/` holds
//   ready          the agent runs (the loop ends when it disappears)
//   .idle-ready    the host waits for input: deliver at once
//   .stop          a stop asked by `yalo stop`, taken and removed by the loop
//   .has-messages  a message was stored since the host last looked
//   .agent-lock    the lock the perch's agent holds for its whole life
//   spool.db       the spool (only the spool module opens it, through SQLite)
//   info.json      the agent record (agent_record / types)
//   status         the start-up status line
//   inbox/         left over from the file inbox; emptied of *.msg at start
// and `pulses/<id>.json` is its pulse file, with the sidecars
//   .lock, .tmp, .firing, .firing.tmp, .malformed[-N]
// beside it.
//
// Marker operations ignore every file-system error, as a missing marker and
// one that could not be read mean the same to their readers.
//
// Thread-safety: a Perch is a plain value; every function may be called from
// any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/yalorium.h"
#include "platform/fs.h"

namespace mav {

enum class EntryKind { kFile, kDirectory };

// One name below the home and what is meant to stand there.
struct HomeEntry {
  std::filesystem::path path;
  EntryKind kind;
};

struct Perch {
  std::string id;
  std::filesystem::path dir;
  std::filesystem::path ready;
  std::filesystem::path idle_ready;
  std::filesystem::path stop;
  std::filesystem::path has_messages;
  std::filesystem::path agent_lock;
  std::filesystem::path spool;
  std::filesystem::path info;
  // Where info.json's next version is written before it replaces it.
  std::filesystem::path info_temp;
  std::filesystem::path status;
  std::filesystem::path inbox;
};

// The perch of `id` inside `yalorium`, named only: the id is checked
// (validate_agent_id), nothing is looked at or created.
Result<Perch> perch_at(const std::filesystem::path& yalorium, std::string_view id);
// The perch of `id` in the home's yalorium (created with the home when
// missing, a failure being a fatal stop), refused when what stands there is
// not this user's alone (check_perch). The perch itself is not created.
Result<Perch> perch_for(std::string_view id);
// The same two with a refusal a fatal stop, for callers that cannot go on
// without the perch.
Perch perch_or_stop(const std::filesystem::path& yalorium, std::string_view id);
Perch perch_or_stop(std::string_view id);
// The perch `perch` with every file reached through `held`, its directory
// held open (platform::HeldDir::below): a rename above the perch afterwards
// cannot lead a read or a write of them elsewhere. The id is not checked
// again.
Perch perch_through(const Perch& perch, const platform::HeldDir& held);

bool is_idle_ready(const Perch& perch);
void set_idle_ready(const Perch& perch);
void clear_idle_ready(const Perch& perch);
void mark_has_messages(const Perch& perch);
bool stop_requested(const Perch& perch);
void clear_stop(const Perch& perch);
// The stop marker's own write result: the agent may take the marker before
// a later look could find it.
Status request_stop(const Perch& perch);

// The pulse file of `id` inside `pulses` ("<id>.json"); a bad id is refused.
Result<std::filesystem::path> pulse_file_in(const std::filesystem::path& pulses, std::string_view id);
// The sidecars of a pulse file, beside it.
std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file);
std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file);
std::filesystem::path crash_record_path(const std::filesystem::path& pulse_file);
std::filesystem::path crash_record_temp_path(const std::filesystem::path& pulse_file);
// Where the `n`th malformed text (counted from 1) is kept aside.
std::filesystem::path malformed_aside_path(const std::filesystem::path& pulse_file, int n);

// Every name the home knows for the agent `id`: the shared directories, the
// registry and its companions, the perch and everything in it, the spool's
// companions, and the pulse file with its sidecars (the first two places a
// malformed text is kept aside). Made from the same lists the functions
// above name them by, so whatever goes over this list (a check, a test)
// covers a name added later by itself. A bad id leaves its pulse files out.
std::vector<HomeEntry> home_entries(const std::filesystem::path& home, std::string_view id);

}  // namespace mav
