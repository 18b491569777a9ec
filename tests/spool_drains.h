// The drains the spool's tests look through: the texts the host would get
// (drain_deliverable, drain_all) and the rows with their times
// (drain_with_times). The product drains rows (drain_rows) and writes the
// texts itself; these shapes are for checking a spool's content in one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.h"

namespace mav {

struct TimedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const TimedMessage&) const = default;
};

inline Result<std::vector<std::string>> drained_texts(std::string_view id, const std::filesystem::path& yalorium,
                                                      DrainScope scope) {
  auto rows = drain_rows(id, yalorium, scope);
  if (!rows) return rows.error();
  std::vector<std::string> texts;
  for (const auto& r : *rows) texts.push_back(delivery_text(r.from_id, r.body));
  return texts;
}

inline Result<std::vector<std::string>> drain_deliverable(std::string_view id, const std::filesystem::path& yalorium) {
  return drained_texts(id, yalorium, DrainScope::kDeliverable);
}

inline Result<std::vector<std::string>> drain_all(std::string_view id, const std::filesystem::path& yalorium) {
  return drained_texts(id, yalorium, DrainScope::kAll);
}

inline Result<std::vector<TimedMessage>> drain_with_times(std::string_view id, const std::filesystem::path& yalorium) {
  auto rows = drain_rows(id, yalorium, DrainScope::kAll);
  if (!rows) return rows.error();
  std::vector<TimedMessage> out;
  for (auto& r : *rows) out.push_back({std::move(r.from_id), std::move(r.body), r.created_at});
  return out;
}

}  // namespace mav
