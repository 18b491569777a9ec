// The agent registry: the SQLite file ".registry" in `yalorium` with the
// table `agents` (id, address, pid, started), one row per listening agent.
// Every function opens its own connection and closes it before returning,
// except those given an open one (`registry`), which run on it, and an
// agent's `Registration`, which may keep the one it registered with.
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
// Deletes `row` only as it was read: a row the same id has written since
// (a new agent's) stays.
Status unregister_agent_row(const std::filesystem::path& yalorium, const AgentRow& row);
// Every row, ordered by id.
Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& yalorium);
Result<std::optional<AgentRow>> find_agent(const std::filesystem::path& yalorium, std::string_view id);

// A running agent's own row, from `add` until `remove`. Where connections may
// stay open (POSIX), it keeps the connection it registered with, so removing
// the row on the way to a delivery is one statement instead of a first
// connection's setup (SQLite rebuilding its shared index from the log);
// elsewhere the removal opens its own, so a running agent never keeps the
// home from being deleted. Dropping a Registration leaves the row.
class Registration {
 public:
  // Writes the row, or the error text "Failed to register address: ...".
  static Result<Registration> add(const std::filesystem::path& yalorium, std::string_view id,
                                  std::string_view address);
  // Deletes the row, the first time only, ignoring failures: a row left
  // behind names a process that is gone, which its readers check.
  void remove();
  bool removed() const { return removed_; }

 private:
  Registration() = default;
  std::filesystem::path yalorium_;
  std::string id_;
  std::optional<sqlite::Db> kept_;
  bool removed_ = false;
};

}  // namespace mav
