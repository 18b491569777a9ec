// Stock SQLite clients beside a running agent: Debian's `sqlite3` command
// reads, writes, checks, checkpoints, vacuums and backs up the agent's spool
// and the registry while the agent runs, as a user looking at the files
// would. Whatever it does, the agent's later pulses and frames are stored,
// each exactly once, and both databases stay sound. (A client that closes
// last checkpoints and deletes the log, so an agent whose locks were gone
// kept writing into a deleted log and lost everything after the look.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "spool_probe.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::wait_until;

// The `sqlite3` command on PATH, or absent.
std::optional<std::filesystem::path> sqlite3_command() {
  auto path = platform::get_env("PATH");
  if (!path) return std::nullopt;
  std::istringstream dirs(*path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class StockClient : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto found = sqlite3_command();
    if (!found) GTEST_SKIP() << "the sqlite3 command is not on PATH (Debian package sqlite3)";
    sqlite3_ = *found;
    yalorium_ = yalorium_dir();
    out_dir_ = root_ / "out";
    std::filesystem::create_directories(out_dir_);
  }

  // Runs the stock client on `database` with `args` after it; its standard
  // output, or a failure of the test when it does not end well.
  std::string client(const std::filesystem::path& database, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-bail", database.string()};
    all.insert(all.end(), args.begin(), args.end());
    Child run(sqlite3_, all, {}, out_dir_);
    auto code = run.wait(30s);
    EXPECT_EQ(code, std::optional<int>(0)) << "sqlite3 " << args.back() << ": " << run.err();
    return run.out();
  }

  // A busy host: the agent keeps what it takes in the spool. The agent marks
  // itself idle right after registering, so the mark is taken away only once
  // it is there: an agent left idle would hand the first message to its host
  // and end.
  std::unique_ptr<Child> start_agent() {
    auto agent = testing::start_ready_agent(id_, {"msg", "--poll-ms", "50"}, out_dir_, {}, testing::RowOf::kThisProcess);
    clear_idle_ready(id_);
    return agent;
  }

  std::filesystem::path spool() const { return perch_at(yalorium_, id_)->spool; }
  std::filesystem::path registry() const { return yalorium_ / kRegistryName; }

  // How many rows of the spool hold exactly `body`.
  int stored(const std::string& body) {
    int n = 0;
    for (const auto& row : testing::all_spool_rows(spool())) n += row.body == body ? 1 : 0;
    return n;
  }

  // How often the pulse `text` was fired into the spool.
  int fired(const std::string& text) { return testing::fired_counts(testing::all_spool_rows(spool()))[text]; }

  std::string id_ = "looked-at";
  std::filesystem::path sqlite3_;
  std::filesystem::path yalorium_;
  std::filesystem::path out_dir_;
};

TEST_F(StockClient, LooksAtTheSpoolAndTheRegistryLoseNothing) {
  struct Case {
    const char* what;
    bool on_spool;  // else the registry
    std::vector<std::string> args;
  };
  const std::string backup = (root_ / "backup.db").string();
  const std::vector<Case> cases = {
      {"spool: a read-only query", true, {"SELECT count(*) FROM messages"}},
      {"spool: an INSERT", true, {"INSERT INTO messages (from_id, body, created_at) VALUES ('cli', 'by hand', 1)"}},
      {"spool: integrity_check", true, {"PRAGMA integrity_check"}},
      {"spool: wal_checkpoint(TRUNCATE)", true, {"PRAGMA wal_checkpoint(TRUNCATE)"}},
      {"spool: VACUUM", true, {"VACUUM"}},
      {"spool: .backup", true, {".backup '" + backup + "'"}},
      {"registry: a read-only query", false, {"SELECT count(*) FROM agents"}},
      {"registry: an INSERT", false, {"INSERT INTO agents VALUES ('by-hand', '127.0.0.1:1', 1, 'x')"}},
      {"registry: integrity_check", false, {"PRAGMA integrity_check"}},
      {"registry: wal_checkpoint(TRUNCATE)", false, {"PRAGMA wal_checkpoint(TRUNCATE)"}},
      {"registry: VACUUM", false, {"VACUUM"}},
      {"registry: .backup", false, {".backup '" + backup + "'"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto agent = start_agent();
    // A first pulse and frame before the look, so that the agent has
    // written through the connections it holds.
    for (std::string when : {"before", "after"}) {
      if (when == "after") client(c.on_spool ? spool() : registry(), c.args);
      auto pulse = "pulse " + when + " " + std::to_string(++n);
      auto frame = "frame " + when + " " + std::to_string(n);
      ASSERT_TRUE(add_pulse(id_, static_cast<std::int64_t>(now_secs()), pulse));
      auto sent = testing::run_yalo({"send", id_, frame, "--from", "peer"});
      EXPECT_EQ(sent.err, "sent\n") << when;
      EXPECT_TRUE(wait_until([&] { return stored(frame) >= 1 && fired(pulse) >= 1; }, 10s))
          << "the pulse and the frame sent " << when << " the look are not in the spool";
      EXPECT_EQ(stored(frame), 1) << when;
      EXPECT_EQ(fired(pulse), 1) << when;
    }
    for (const auto& database : {spool(), registry()}) {
      EXPECT_EQ(client(database, {"PRAGMA integrity_check"}), "ok\n") << database;
    }
    std::filesystem::remove(ready_path(id_));
    EXPECT_EQ(agent->wait(), std::optional<int>(0)) << agent->err();
  }
}

}  // namespace
}  // namespace mav
