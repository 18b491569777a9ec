// The example host loop (examples/host_loop.py) against the built `yalo`: two
// agents, each served by the example; a message from one to the other and a
// pulse each reach their host exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "common/agent_record.h"
#include "common/yalorium.h"
#include "platform/process.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::run_yalo;
using testing::wait_until;
using namespace std::chrono_literals;

class HostExample : public testing::TempHome {
 protected:
  std::unique_ptr<Child> start_host(const std::string& id) {
    return std::make_unique<Child>(MAV_PYTHON3, std::vector<std::string>{MAV_HOST_EXAMPLE, id, "--yalo",
                                                                         testing::yalo_exe().string()},
                                   std::map<std::string, std::string>{}, root_);
  }

  // Its agent is running and reachable.
  static bool listening(const std::string& id) {
    auto row = find_agent(yalorium_dir(), id);
    return row && *row && platform::process_alive((*row)->pid);
  }

  // Stops the agent behind a host: the request is repeated, since one made
  // while the host acts between two runs may find no agent to take it.
  static std::optional<int> stop(const std::string& id, Child& host) {
    std::optional<int> code;
    wait_until([&] {
      if (listening(id)) (void)run_yalo({"stop", id});
      code = host.wait(200ms);
      return code.has_value();
    });
    return code;
  }

  // The host's JSON lines.
  static std::vector<nlohmann::json> acted(const Child& host) {
    std::vector<nlohmann::json> items;
    auto out = host.out();
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
      items.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    }
    return items;
  }

  static std::size_t count(const std::vector<nlohmann::json>& items, const std::string& kind) {
    return std::count_if(items.begin(), items.end(), [&](const auto& item) { return item["kind"] == kind; });
  }
};

TEST_F(HostExample, MessageAndPulseEachReachTheirHostOnce) {
  auto alice = start_host("alice");
  auto bob = start_host("bob");
  ASSERT_TRUE(wait_until([&] { return listening("alice") && listening("bob"); })) << alice->err() << bob->err();

  auto sent = run_yalo({"send", "bob", "hello bob\nsecond line", "--from", "alice"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  auto pulsed = run_yalo({"pulse", "alice", "+2", "stretch"});
  ASSERT_EQ(pulsed.code, 0) << pulsed.err;

  ASSERT_TRUE(wait_until([&] { return count(acted(*bob), "message") == 1; })) << bob->out() << bob->err();
  ASSERT_TRUE(wait_until([&] { return count(acted(*alice), "pulse") == 1; })) << alice->out() << alice->err();

  EXPECT_EQ(stop("alice", *alice), 0) << alice->err();
  EXPECT_EQ(stop("bob", *bob), 0) << bob->err();
  // Everything each host acted on, up to its end.
  EXPECT_EQ(acted(*bob), (std::vector<nlohmann::json>{
                             {{"agent", "bob"}, {"kind", "message"}, {"from", "alice"}, {"text", "hello bob\nsecond line"}}}));
  auto at_alice = acted(*alice);
  ASSERT_EQ(at_alice.size(), 1u) << alice->out();
  EXPECT_EQ(at_alice[0]["agent"], "alice");
  EXPECT_EQ(at_alice[0]["kind"], "pulse");
  EXPECT_EQ(at_alice[0]["from"], "alice");
  auto text = at_alice[0]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("TIMED PULSE (", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("): stretch")) << text;
}

}  // namespace
}  // namespace mav
