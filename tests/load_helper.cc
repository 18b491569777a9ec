// A pulse producer for the load tests, so that many pulses can come from a few
// processes instead of one process each:
//
//   load_helper pulses <id> <count> <prefix>
//
// adds <count> pulses "<prefix>-<i>" to the agent's pulse file through the
// same add_pulse that `yalo pulse` uses, as fast as the file's lock allows.
// Their due times cycle through one second ago, now and two seconds ahead, so
// the agent fires some at once while others wait in its cache. Exits 0 when
// every pulse was added, else 1 after one line naming the first failure.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "yalo/pulse_file.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "pulses") {
    std::fprintf(stderr, "usage: load_helper pulses <id> <count> <prefix>\n");
    return 2;
  }
  const std::string id = argv[2];
  const auto count = mav::parse_uint64(argv[3]);
  const std::string prefix = argv[4];
  if (!count) {
    std::fprintf(stderr, "load_helper: bad count %s\n", argv[3]);
    return 2;
  }
  constexpr std::int64_t kOffsets[] = {-1, 0, 2};
  try {
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto epoch = static_cast<std::int64_t>(mav::now_secs()) + kOffsets[i % 3];
      auto message = prefix + "-" + std::to_string(i);
      if (auto added = mav::add_pulse(id, epoch, message); !added) {
        std::fprintf(stderr, "load_helper: %s: %s\n", message.c_str(), added.error().message.c_str());
        return 1;
      }
    }
  } catch (const mav::FatalError& e) {
    std::fprintf(stderr, "load_helper: %s\n", e.what());
    return 1;
  }
  return 0;
}
