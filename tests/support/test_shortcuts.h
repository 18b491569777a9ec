// Shortcuts over the product's API for tests, benches, scenarios and fuzz
// targets, which name an agent by its id where the product holds its Perch:
// the perch's markers and paths by id in the home's yalorium (or a given
// one), and a pulse file written whole under its lock. Nothing in src/ calls
// these; each is a line over a function that it does call.
//
// Thread-safety: as the functions they call; any thread may call any one.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "yalo/pulse.h"

namespace mav {

// The perch of `id` in the home's yalorium (perch_or_stop: a bad id is a
// fatal stop).
bool is_idle_ready(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);
void mark_has_messages(std::string_view id);
std::filesystem::path info_json_path(std::string_view id);
std::filesystem::path ready_path(std::string_view id);
std::filesystem::path idle_ready_path(std::string_view id);

// The same in a given yalorium.
bool stop_requested(std::string_view id, const std::filesystem::path& yalorium);
void clear_stop(std::string_view id, const std::filesystem::path& yalorium);

// Replaces the pulse file by one holding `entries`, under its lock, as a
// writer that does not keep a firing's crash record would.
Status save_pulses(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

}  // namespace mav
