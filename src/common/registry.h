// The agent registry: the SQLite file ".registry" in `yalorium` with the
// table `agents` (id, address, pid, started), one row per listening agent.
// Every function opens its own connection and closes it before returning,
// except those given an open one (`registry`), which run on it.
//
// Thread-safety: any thread of any process; SQLite arbitrates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/sqlite_db.h"

namespace mav {

struct AgentRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
  std::string started;
};

Result<sqlite::Db> open_registry(const std::filesystem::path& yalorium);
Status register_agent(const std::filesystem::path& yalorium, std::string_view id, std::string_view address);
Status unregister_agent(const std::filesystem::path& yalorium, std::string_view id);
// On a connection the caller keeps; registering leaves the log as it is.
Status register_agent(sqlite::Db& registry, std::string_view id, std::string_view address);
Status unregister_agent(sqlite::Db& registry, std::string_view id);
// Every row, ordered by id.
Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& yalorium);
Result<std::optional<AgentRow>> find_agent(const std::filesystem::path& yalorium, std::string_view id);

}  // namespace mav
