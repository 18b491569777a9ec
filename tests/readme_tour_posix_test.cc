// The README's first tour, run as written: the ```sh block under "## A first
// tour", by bash in a scratch directory with the built yalo first on the
// PATH. What the tour shows (the waiting message, the pending pulse, the
// history) must be what the commands print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "test_support.h"

namespace mav {
namespace {

using testing::Child;
using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

// The first ```sh block after the tour's heading; empty when there is none.
std::string tour_block(const std::string& readme) {
  auto heading = readme.find("\n## A first tour\n");
  if (heading == std::string::npos) return {};
  auto open = readme.find("\n```sh\n", heading);
  if (open == std::string::npos) return {};
  open += 7;
  auto close = readme.find("\n```\n", open);
  if (close == std::string::npos) return {};
  return readme.substr(open, close - open + 1);
}

// The JSON lines of the tour's output whose `key` holds `text`.
int lines_with(const std::string& out, const std::string& key, const std::string& text) {
  int found = 0;
  std::size_t start = 0;
  for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (!line.is_discarded() && line.is_object() && line.value(key, "") == text) ++found;
  }
  return found;
}

class ReadmeTour : public testing::TempHome {};

TEST_F(ReadmeTour, RunsAsWritten) {
  auto block = tour_block(read_file(MAV_README));
  ASSERT_FALSE(block.empty()) << "no ```sh block under \"## A first tour\" in " << MAV_README;
  auto script = root_ / "tour.sh";
  write_file(script, "set -eu\ncd '" + root_.string() + "'\n" + block);
  auto path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  // The tour's scratch home (mktemp) is made inside this test's directory.
  Child tour("/bin/bash", {script.string()},
             {{"PATH", testing::yalo_exe().parent_path().string() + ":" + path}, {"TMPDIR", root_.string()}}, root_);
  auto code = tour.wait(60s);
  if (!code) tour.kill();
  ASSERT_TRUE(code.has_value()) << "the tour did not end within a minute\n" << tour.out() << tour.err();
  ASSERT_EQ(*code, 0) << tour.out() << tour.err();

  auto out = tour.out();
  // peek and history each print the message once; pulses prints the pulse.
  EXPECT_EQ(lines_with(out, "body", "hello from the tour"), 2) << out;
  EXPECT_EQ(lines_with(out, "message", "stand-up"), 1) << out;
  EXPECT_NE(tour.err().find("sent"), std::string::npos) << tour.err();
  // Stopped, not delivered: nothing reached the host's output.
  EXPECT_EQ(read_file(root_ / "demo.out"), "");
}

}  // namespace
}  // namespace mav
