// An idle agent leaves the file system alone: watched with inotify while it
// idles, neither its perch nor the home sees a file created, deleted or
// renamed. (Before the write-ahead log was kept between connections, every
// spool connection of the idle loop created and deleted two files.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"
#include "common/perch.h"
#include "common/yalorium.h"
#include "test_shortcuts.h"
#include "test_support.h"
#include "yalo/pulse_crash_record.h"
#include "yalo/pulse_file.h"

namespace mav {
namespace {

using namespace std::chrono_literals;

// The names of create, delete and rename events seen on `dirs` during `span`.
std::vector<std::string> namespace_events(const std::vector<std::filesystem::path>& dirs,
                                          std::chrono::milliseconds span) {
  std::vector<std::string> seen;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return {"inotify_init1 failed"};
  for (const auto& dir : dirs) {
    if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
      seen.push_back("cannot watch " + dir.string());
    }
  }
  auto end = std::chrono::steady_clock::now() + span;
  alignas(inotify_event) char buffer[4096];
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
    auto n = ::read(fd, buffer, sizeof buffer);
    for (char* at = buffer; n > 0 && at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      seen.push_back(std::string(event->mask & IN_CREATE ? "create " : event->mask & IN_DELETE ? "delete " : "rename ") +
                     (event->len > 0 ? event->name : ""));
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return seen;
}

class IdleAgent : public testing::TempHome {};

TEST_F(IdleAgent, CreatesDeletesAndRenamesNothingWhileIdle) {
  const std::string id = "quiet";
  testing::Child agent(testing::yalo_exe(), {"poll", id, "msg", "--poll-ms", "50"}, {}, root_);
  ASSERT_TRUE(testing::wait_until([&] { return testing::agent_ready(id); })) << agent.err();
  // Forty iterations of the idle loop, each of which opens the spool.
  auto events = namespace_events({home_, yalorium_dir(), perch_dir(id)}, 2s);
  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
  EXPECT_FALSE(agent.wait(0ms).has_value()) << agent.err();
  remove_file(ready_path(id));
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

// The longest id an agent takes leaves room for every file named after it:
// the firing record is written. The pulse file's rewrite is kept from
// happening (a directory where its temporary file goes), so the record
// stays behind to be seen instead of being removed with the firing.
class LongestId : public testing::TempHome {};

TEST_F(LongestId, AgentWritesItsFiringRecord) {
  const std::string id(kLongestAgentId, 'x');
  ASSERT_TRUE(validate_agent_id(id));
  ASSERT_TRUE(add_pulse(id, static_cast<std::int64_t>(now_secs()) - 1, "due"));
  const auto pulse_file = pulse_file_path(id);
  const auto temp = pulse_temp_path(pulse_file);
  std::filesystem::create_directories(temp / "inside");
  testing::Child agent(testing::yalo_exe(), {"poll", id, "msg"}, {}, root_);
  auto fired = [&] {
    auto rows = spool_history(id, yalorium_dir(), std::nullopt);
    return rows && rows->size() == 1 && rows->front().row.body.find("TIMED PULSE") != std::string::npos;
  };
  ASSERT_TRUE(testing::wait_until(fired)) << agent.err();
  EXPECT_TRUE(std::filesystem::exists(crash_record_path(pulse_file))) << agent.err();
  EXPECT_EQ(agent.err().find("Failed to write firing record"), std::string::npos) << agent.err();
  remove_file(ready_path(id));
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace
}  // namespace mav
