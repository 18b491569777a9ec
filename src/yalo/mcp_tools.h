// The tools `yalo mcp` offers: each operation of operation_table, its input
// schema made from its arguments, and the server's entry point. `own_agent` (the
// --agent of `yalo mcp`) is the default `agent` of every tool and the sender
// of `send_message`; without it, `agent` is required.
//
// Thread-safety: the table is built once and read only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "yalo/mcp_server.h"

namespace mav {

std::vector<mcp::Tool> agent_tools(const std::optional<std::string>& own_agent);

// Serves MCP on standard input and output until end of input; returns the
// process exit code.
int run_mcp(const std::optional<std::string>& own_agent);

}  // namespace mav
