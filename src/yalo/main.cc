// The `yalo` executable: the agent and its companion commands.
#include "platform/platform.h"
#include "yalo/cli.h"

int main(int argc, char** argv) {
  mav::platform::use_binary_stdio();
  return mav::run_cli(argc, argv);
}
