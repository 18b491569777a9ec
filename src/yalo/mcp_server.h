// The Model Context Protocol server of `yalo mcp`: newline-delimited JSON-RPC
// 2.0 over standard input and output, the lifecycle (initialize, version
// negotiation, ping) and tool dispatch with argument checking. What the tools
// do is given as a table (mcp_tools.h); this module knows only the protocol.
//
// Standard output carries protocol messages only, one line each, flushed as
// written; diagnostics go to standard error.
//
// Thread-safety: one session per thread; the tool table is read only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mav::mcp {

using Json = nlohmann::ordered_json;

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// Protocol revisions spoken, newest first; an initialize asking for another
// is answered with the newest, and the client decides whether to go on.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// The longest input line read; a longer one is answered with an error and
// skipped without being kept. A frame's text may hold 16 MiB, which JSON
// escaping can double.
inline constexpr std::size_t kMaxLineBytes = 2 * 16 * 1024 * 1024 + 64 * 1024;

// What a tool returns: its structured result, or the "Failed to ..." text of
// an operation that failed (reported as a tool result with isError, not as a
// protocol error, so the model sees it).
// `invalid_arguments` is for what the schema cannot say (exactly one of three
// fields, a well-formed agent id): it is answered as a protocol error, as a
// schema mismatch is.
struct ToolOutcome {
  Json structured;
  std::optional<std::string> failure;
  std::optional<std::string> invalid_arguments;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json input_schema;
  Json output_schema;
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  // Called with arguments already checked against `input_schema`.
  std::function<ToolOutcome(const Json& arguments)> call;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

// The state of one client connection.
struct Session {
  bool initialized = false;
  std::string protocol_version;
};

// Handles one input line (without its line feed) and returns the line to
// answer with, if any (notifications and responses get none).
std::optional<std::string> handle_line(Session& session, const std::vector<Tool>& tools, const ServerInfo& info,
                                       std::string_view line);

// Why `arguments` does not match `schema` (naming the field), or nothing when
// it does. Knows the subset of JSON Schema the tools use: object, string,
// integer, boolean (one type or a list of them), required, additionalProperties
// false, minimum, minLength.
std::optional<std::string> schema_mismatch(const Json& schema, const Json& arguments);

// Reads lines from `in` until end of input, answering each on standard
// output. Returns the exit code: 0 at end of input, 1 when standard output
// cannot be written.
int serve(std::FILE* in, const std::vector<Tool>& tools, const ServerInfo& info);

}  // namespace mav::mcp
