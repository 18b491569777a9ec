// The Model Context Protocol server of `yalo mcp`: newline-delimited JSON-RPC
// 2.0 over standard input and output, the lifecycle (initialize, version
// negotiation, ping) and tool dispatch with argument checking. What the tools
// do is given as a table (mcp_tools.h); this module knows only the protocol.
//
// Standard output carries protocol messages only, one line each, flushed as
// written; diagnostics go to standard error.
//
// Requests are answered as they come, each tools/call on a thread of its own,
// so a call that waits (a send to an agent that does not read) holds up
// neither ping nor the other calls; replies are written whole, one at a time.
//
// Thread-safety: one session per thread; the tool table is read only and its
// calls may run at the same time.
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
// 2025-03-26 is not among them: it asks servers to take JSON-RPC batches,
// which later revisions dropped, and every current client speaks 2025-06-18.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18"};

// From this revision on, arguments a tool cannot take are told as the tool's
// result (isError) so that the model reads them and corrects its call;
// before it, they are JSON-RPC errors.
inline constexpr const char* kToolErrorsSince = "2025-11-25";

// The deepest nesting of arrays and objects a message may hold; a real
// request needs a handful of levels. Bounding it bounds every recursion over
// a client's value (parsing, copying, freeing, writing).
inline constexpr int kMaxDepth = 512;

// How many tools/call may run at once; beyond it, reading waits for one to
// end.
inline constexpr std::size_t kMaxCallsInFlight = 32;

// The longest input line read; a longer one is answered with an error and
// skipped without being kept. A frame's text may hold 16 MiB, which JSON
// escaping can double.
inline constexpr std::size_t kMaxLineBytes = 2 * 16 * 1024 * 1024 + 64 * 1024;

// What a tool returns: its structured result, or the "Failed to ..." text of
// an operation that failed (reported as a tool result with isError, not as a
// protocol error, so the model sees it).
// `invalid_arguments` is for what the schema cannot say (exactly one of three
// fields, a well-formed agent id): it is answered as a schema mismatch is.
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
  // How to use the server, told to the client at initialize (empty: none).
  std::string instructions;
};

// The state of one client connection.
struct Session {
  bool initialized = false;
  std::string protocol_version;
};

// What one input line asks of the server.
struct Dispatch {
  // The line to answer with at once, if any (notifications and responses of
  // the client get none).
  std::optional<std::string> answer;
  // A tools/call to run on its own: returns its answer line.
  std::function<std::string()> call;
  // The id of that call, for a later cancellation to name.
  Json call_id;
  // notifications/cancelled: the id of the request it cancels.
  std::optional<Json> cancels;
};

// Reads one input line (without its line feed); session changes (initialize)
// take effect at once, the work of a tools/call is left to `call`.
Dispatch dispatch_line(Session& session, const std::vector<Tool>& tools, const ServerInfo& info,
                       std::string_view line);

// dispatch_line, with a tools/call run before returning: the line to answer
// with, if any.
std::optional<std::string> handle_line(Session& session, const std::vector<Tool>& tools, const ServerInfo& info,
                                       std::string_view line);

// The id of the request on `line` when one can be read, even from a line that
// is not valid JSON or is cut short: the value of the top-level "id" member,
// when it is a string or an integer.
std::optional<Json> readable_id(std::string_view line);

// Why `arguments` does not match `schema` (naming the field), or nothing when
// it does. Knows the subset of JSON Schema the tools use: object, string,
// integer, boolean (one type, a list of them, or anyOf such schemas), required,
// additionalProperties false, minimum, maximum, minLength, maxLength.
std::optional<std::string> schema_mismatch(const Json& schema, const Json& arguments);

// Reads lines from `in` until end of input, answering each on standard
// output, and waits for the calls still running. Returns the exit code: 0 at
// end of input, 1 when standard output cannot be written.
int serve(std::FILE* in, const std::vector<Tool>& tools, const ServerInfo& info);

}  // namespace mav::mcp
