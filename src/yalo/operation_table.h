// Every operation a host runs on agents from outside, declared once: its
// command, its MCP tool, its arguments with their types and help, its help
// texts and what runs it on each front end. The command line (cli) makes its
// subcommands from this table and the MCP server (mcp_tools) its tool list,
// so an operation is added here and nowhere else.
//
// Both front ends check each argument with check_argument before a handler
// runs; a handler gets the arguments as one JSON object keyed by their names.
// Each operation has a handler per front end because their answers differ in
// form: JSON lines and an exit code on the command line, one structured
// result on MCP (paged where a reply could grow without bound).
//
// Commands that are no operation on an agent from outside (`poll` runs one,
// `mcp` serves this table, `doctor` examines the home) are the command
// line's own, in cli.
//
// Thread-safety: the table is built once and read only; its handlers may run
// on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "yalo/mcp_server.h"

namespace mav::ops {

using Json = nlohmann::ordered_json;

enum class ArgType {
  kAgentId,   // an agent id, checked as every store checks it
  kText,      // UTF-8 text; never empty on the tool
  kWhen,      // when a pulse is due, in the forms each front end reads
  kPosition,  // a position from 1, as a listing numbers it
  kCount,     // a positive number of rows
  kRowId,     // a spool row id from 0: a page's cursor
  kFlag,      // true when given
};

struct Argument {
  std::string name;      // the tool's property and the handler's key
  std::string spelling;  // on the command line: "id" (positional) or "--from"; empty: the tool's only
  ArgType type = ArgType::kText;
  // On the command line; on the tool too, unless the server's agent stands in.
  bool required = false;
  // The tool's default is the server's own agent (`yalo mcp --agent`).
  bool defaults_to_own_agent = false;
  std::string help;       // on the command line
  std::string tool_help;  // on the tool (empty: `help`)
  // Told on the tool when the server has no agent of its own to stand in.
  std::string help_without_own_agent;
  // kText: what an error calls it ("the message"); kPosition: the command
  // whose listing numbers it ("pulses").
  std::string label;
  // Members added to the tool's schema of the type ({"maximum": 500}).
  Json tool_schema_extra = Json::object();
};

// What a command prints and how it ends, written out by cli.
struct CommandOutcome {
  std::string out;                          // standard output
  std::string notice;                       // standard error, as is
  std::string warning;                      // standard error, as a warning
  std::optional<std::string> failure;       // exit 1, told as a warning
  std::optional<std::string> usage_error;   // exit 2
};

struct Operation {
  std::string command;  // `yalo <command>`
  std::string help;     // its line in `yalo --help`
  std::string tool;     // its MCP tool
  std::string title;
  std::string description;
  std::vector<Argument> arguments;
  Json output_schema;
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  std::function<CommandOutcome(const Json& args)> run_command;
  std::function<mcp::ToolOutcome(const Json& args)> run_tool;
};

// In the order `yalo --help` lists them.
const std::vector<Operation>& operation_table();

// What both front ends check of an argument's value before any handler
// runs; the error does not name the argument (each front end names it its
// own way).
Status check_argument(const Argument& argument, const Json& value);

// The command line's text of a kPosition argument, read.
Result<std::uint64_t> read_position(const Argument& argument, const std::string& text);

}  // namespace mav::ops
