// Direct looks into an agent's stores for the fault and load tests: every
// row of a spool, delivered or not (the agent marks rows delivered whenever
// its perch is idle or it starts, and those rows still count), the texts of
// fired pulses, and SQLite's own integrity check of a database file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"

namespace mav::testing {

struct StoredRow {
  std::string from_id;
  std::string body;
  bool delivered = false;
};

// Every row of the spool file, oldest first; empty while the file or its
// table does not exist yet. Never creates the file.
inline std::vector<StoredRow> all_spool_rows(const std::filesystem::path& spool_db) {
  std::vector<StoredRow> rows;
  if (!path_exists(spool_db)) return rows;
  auto db = sqlite::Db::open(spool_db);
  if (!db) return rows;
  auto history = spool_history(*db, std::nullopt);
  if (!history) return rows;
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    rows.push_back({it->row.from_id, it->row.body, it->delivered});
  }
  return rows;
}

// The pulse text of a fired pulse's body "TIMED PULSE (<time>): <text>", or
// absent for any other body.
inline std::optional<std::string> fired_pulse_text(const std::string& body) {
  static constexpr std::string_view kPrefix = "TIMED PULSE (";
  if (body.rfind(kPrefix, 0) != 0) return std::nullopt;
  auto end = body.find("): ", kPrefix.size());
  if (end == std::string::npos) return std::nullopt;
  return body.substr(end + 3);
}

// How often each pulse text was fired into the rows.
inline std::map<std::string, int> fired_counts(const std::vector<StoredRow>& rows) {
  std::map<std::string, int> counts;
  for (const auto& row : rows) {
    if (auto text = fired_pulse_text(row.body)) ++counts[*text];
  }
  return counts;
}

// "ok", or what `PRAGMA integrity_check` (or opening the file) reports.
inline std::string integrity_of(const std::filesystem::path& db_file) {
  if (!path_exists(db_file)) return "missing: " + db_file.string();
  auto db = sqlite::Db::open(db_file);
  if (!db) return "cannot open: " + db.error().message;
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return "cannot check: " + check.error().message;
  std::string report;
  for (;;) {
    auto row = check->step();
    if (!row) return "check failed: " + row.error().message;
    if (!*row) break;
    report += (report.empty() ? "" : "; ") + check->text_column(0);
  }
  return report;
}

}  // namespace mav::testing
