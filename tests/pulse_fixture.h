// The shared ground of the pulse file and firing tests: a temporary home
// with the agent "ada", its pulse file, and the pulses fired into its spool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/perch.h"
#include "common/spool.h"
#include "common/yalorium.h"
#include "test_support.h"
#include "yalo/pulse.h"

namespace mav::testing {

using Strings = std::vector<std::string>;
using Entries = std::vector<PulseEntry>;

inline std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

// The file text add_pulse writes for one new pulse.
inline std::string one_pulse_text(std::int64_t epoch, const std::string& message) {
  return "[\n  {\n    \"epoch\": " + std::to_string(epoch) + ",\n    \"message\": \"" + message +
         "\",\n    \"purpose\": \"" + message + "\"\n  }\n]";
}

class Pulses : public TempHome {
 protected:
  std::filesystem::path file() const { return pulse_file_in(home_ / kPulsesName, "ada").value(); }

  // The messages of the "TIMED PULSE" rows in the agent's spool, oldest first.
  Strings fired_messages(const std::string& id = "ada") {
    auto rows = peek_undelivered(id, yalorium_dir());
    EXPECT_TRUE(rows) << rows.error().message;
    Strings messages;
    if (!rows) return messages;
    for (const auto& r : *rows) {
      if (r.body.rfind("TIMED PULSE (", 0) != 0) continue;
      EXPECT_EQ(r.from_id, id) << "a pulse is a message from the agent to itself";
      auto colon = r.body.find("): ");
      messages.push_back(colon == std::string::npos ? r.body : r.body.substr(colon + 3));
    }
    return messages;
  }
};

}  // namespace mav::testing
