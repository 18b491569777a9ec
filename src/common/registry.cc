/*
 * Keeps one row per agent id in a SQLite table, so that an agent's address can be looked up by id.
 * The functions that take a path open the database, run one prepared statement and hand back the
 * first error they meet. Registering and unregistering also have overloads on an open connection,
 * which hold the statement work that the path forms and `Registration` share.
 */
#include "common/registry.h"

#include "common/console.h"
#include "common/yalorium.h"
#include "platform/process.h"

namespace mav {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
// `id` is the primary key, so registering an id that already has a row replaces that row instead
// of failing.
constexpr const char* kRegister = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUnregister = "DELETE FROM agents WHERE id = ?1";
// If a row read with pid 41 has since been replaced by one with pid 57, this matches nothing, and
// deleting no rows still counts as success.
constexpr const char* kUnregisterRow = "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND started = ?3";
constexpr const char* kList = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr const char* kFind = "SELECT id, address, pid, started FROM agents WHERE id = ?1";

// The column numbers follow the order in kList and kFind, so a change to either SELECT must be
// matched here.
AgentRow row_of(const sqlite::Statement& query) {
  return {query.text_column(0), query.text_column(1), static_cast<std::uint32_t>(query.int64_column(2)),
          query.text_column(3)};
}

}  // namespace

Result<sqlite::Db> open_registry(const std::filesystem::path& yalorium) {
  // Rows describe live processes, rewritten by every agent's start; after a
  // power loss those processes are gone too, so a commit need not wait for
  // the disk.
  auto db = sqlite::Db::open(yalorium / kRegistryName, sqlite::Sync::kNormal);
  if (!db) return db.error();
  // Run on every open, so a lookup in a new registry finds an empty table, not an error. It leaves
  // an existing table as it is, so a changed column list would not reach it.
  if (auto created = db->exec(kCreateTable); !created) return created.error();
  return db;
}

Status register_agent(sqlite::Db& registry, std::string_view id, std::string_view address) {
  auto insert = registry.prepare(kRegister);
  if (!insert) return insert.error();
  // The pid is the calling process's own, so an agent has to register itself.
  return insert->bind(1, id)
      .bind(2, address)
      .bind(3, static_cast<std::int64_t>(platform::current_pid()))
      .bind(4, pacific_timestamp())
      .run();
}

Status unregister_agent(sqlite::Db& registry, std::string_view id) {
  auto remove = registry.prepare(kUnregister);
  if (!remove) return remove.error();
  return remove->bind(1, id).run();
}

Status register_agent(const std::filesystem::path& yalorium, std::string_view id, std::string_view address) {
  auto db = open_registry(yalorium);
  if (!db) return db.error();
  return register_agent(*db, id, address);
}

Status unregister_agent(const std::filesystem::path& yalorium, std::string_view id) {
  auto db = open_registry(yalorium);
  if (!db) return db.error();
  // An agent unregisters on its way to a delivery, which must not wait for a
  // checkpoint's syncs; every agent's start registers, and that close
  // empties a long log.
  db->keep_log_at_close();
  return unregister_agent(*db, id);
}

Result<Registration> Registration::add(const std::filesystem::path& yalorium, std::string_view id,
                                       std::string_view address) {
  auto registry = open_registry(yalorium);
  if (!registry) return Error{"Failed to register address: " + registry.error().message};
  if (auto registered = register_agent(*registry, id, address); !registered) {
    return Error{"Failed to register address: " + registered.error().message};
  }
  registry->empty_log_if_long();
  // Built only once the row is written, so a failed `add` leaves the caller nothing to remove.
  Registration registration;
  registration.yalorium_ = yalorium;
  registration.id_ = std::string(id);
  if (sqlite::connections_may_stay_open()) {
    // Registrations empty a long log; this connection only removes the row,
    // on the way to a delivery, and its close must not wait for a checkpoint.
    registry->keep_log_at_close();
    registration.kept_ = std::move(*registry);
  }
  return registration;
}

void Registration::remove() {
  if (removed_) return;
  // Set before the delete is tried, so a failed delete is not repeated, and `removed()` tells only
  // that removal was attempted.
  removed_ = true;
  if (kept_) {
    (void)unregister_agent(*kept_, id_);
  } else {
    (void)unregister_agent(yalorium_, id_);
  }
}

Status unregister_agent_row(const std::filesystem::path& yalorium, const AgentRow& row) {
  auto db = open_registry(yalorium);
  if (!db) return db.error();
  auto remove = db->prepare(kUnregisterRow);
  if (!remove) return remove.error();
  return remove->bind(1, row.id).bind(2, static_cast<std::int64_t>(row.pid)).bind(3, row.started).run();
}

Result<std::vector<AgentRow>> list_agents(const std::filesystem::path& yalorium) {
  auto db = open_registry(yalorium);
  if (!db) return db.error();
  auto query = db->prepare(kList);
  if (!query) return query.error();
  std::vector<AgentRow> rows;
  for (;;) {
    auto row = query->step();
    if (!row) return row.error();
    // A false step is the end of the rows; an error part-way drops those already gathered.
    if (!*row) return rows;
    rows.push_back(row_of(*query));
  }
}

Result<std::optional<AgentRow>> find_agent(const std::filesystem::path& yalorium, std::string_view id) {
  auto db = open_registry(yalorium);
  if (!db) return db.error();
  auto query = db->prepare(kFind);
  if (!query) return query.error();
  // The primary key allows at most one match, so one step is enough.
  auto row = query->bind(1, id).step();
  if (!row) return row.error();
  // An unknown id is a success holding an empty optional, distinct from a failed read.
  if (!*row) return std::optional<AgentRow>();
  return std::optional<AgentRow>(row_of(*query));
}

}  // namespace mav
