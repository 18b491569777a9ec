#include "yalo/pulse_crash_record.h"

#include <nlohmann/json.hpp>

#include "common/perch.h"
#include "platform/whole_file.h"

namespace mav {
namespace {

using json = nlohmann::ordered_json;

json signature_to_json(const std::optional<platform::FileSignature>& file) {
  if (!file) return nullptr;
  return {{"mtime_ns", file->mtime_ns}, {"size", file->size}, {"volume", file->volume}, {"file_id", file->file_id}};
}

// Throws json::exception for anything but a signature or null.
std::optional<platform::FileSignature> signature_from_json(const json& value) {
  if (value.is_null()) return std::nullopt;
  platform::FileSignature file;
  file.mtime_ns = value.at("mtime_ns").get<std::int64_t>();
  file.size = value.at("size").get<std::uint64_t>();
  file.volume = value.at("volume").get<std::uint64_t>();
  file.file_id = value.at("file_id").get<std::uint64_t>();
  return file;
}

// Absent when a fired pulse lacks its epoch or message; throws
// json::exception when anything else is missing or of the wrong type.
std::optional<CrashRecord> record_from_json(const json& value) {
  CrashRecord record;
  record.file = signature_from_json(value.at("file"));
  record.spool_after = value.at("spool_after").get<std::int64_t>();
  if (!value.at("fired").is_array()) return std::nullopt;
  for (const auto& element : value.at("fired")) {
    auto entry = pulse_from_json(element);
    if (!entry) return std::nullopt;
    record.fired.push_back(std::move(*entry));
  }
  record.rows = value.at("rows").get<std::vector<std::string>>();
  return record;
}

}  // namespace

Status save_crash_record(const std::filesystem::path& pulse_path, const CrashRecord& record) {
  const auto path = crash_record_path(pulse_path);
  std::string text;
  try {
    json fired = json::array();
    for (const auto& entry : record.fired) fired.push_back(pulse_to_json(entry));
    json value = {{"file", signature_to_json(record.file)},
                  {"spool_after", record.spool_after},
                  {"fired", std::move(fired)},
                  {"rows", record.rows}};
    text = value.dump(2);
  } catch (const json::exception& e) {
    return Error{"Failed to write firing record " + path.string() + ": " + e.what()};
  }
  // On the disk before the spool commit it stands for: after a power loss
  // the next firing still tells the firing's rows apart from a firing that
  // never happened.
  auto written =
      platform::replace_whole_file(path, crash_record_temp_path(pulse_path), text, platform::Flush::kContentAndRename);
  if (!written) return Error{"Failed to write firing record " + path.string() + ": " + written.error().message};
  return Status::Ok();
}

Result<std::optional<CrashRecord>> load_crash_record(const std::filesystem::path& pulse_path) {
  const auto path = crash_record_path(pulse_path);
  if (!path_exists(path)) return std::optional<CrashRecord>{};
  auto text = platform::read_file(path);
  if (!text) return Error{"Failed to read firing record " + path.string() + ": " + text.error().message};
  std::string problem = "a fired pulse without its epoch or message";
  try {
    if (auto record = record_from_json(json::parse(*text))) return std::optional<CrashRecord>{std::move(*record)};
  } catch (const json::exception& e) {
    problem = e.what();
  }
  return Error{"Failed to read firing record " + path.string() + ": " + problem};
}

void remove_crash_record(const std::filesystem::path& pulse_path) { remove_file(crash_record_path(pulse_path)); }

}  // namespace mav
