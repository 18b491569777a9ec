// The `yalo` executable: the agent and its companion commands.
#include "platform/process.h"
#include "yalo/cli.h"

int main(int argc, char** argv) {
  mav::platform::use_binary_stdio();
  mav::platform::guard_standard_streams();
  return mav::run_cli(argc, argv);
}
