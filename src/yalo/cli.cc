#include "yalo/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>

#include "common/console.h"
#include "base/text.h"
#include "common/yalorium.h"
#include "platform/faults.h"
#include "yalo/doctor.h"
#include "yalo/mcp_tools.h"
#include "yalo/operation_table.h"
#include "yalo/operations.h"
#include "yalo/poll.h"
#include "yalo/version.h"

namespace mav {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

struct UsageError {
  std::string message;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "yalo: %s (see 'yalo --help')\n", message.c_str());
  return kUsageError;
}

int failure(const std::string& message) {
  print_warning(message);
  return kFailure;
}

int print_lines(const std::string& out) {
  if (auto written = write_stdout(out); !written) {
    return failure("Failed to write to standard output: " + written.error().message);
  }
  return 0;
}

void require(const Status& checked) {
  if (!checked) throw UsageError{checked.error().message};
}

void require_valid_id(const std::string& id) { require(ops::check_agent_id(id)); }

// ---- The commands ----------------------------------------------------------
// Each binds its arguments into a record of its own and returns what runs
// once they are parsed.

using Handler = std::function<int()>;

Handler poll_command(CLI::App& cmd) {
  auto args = std::make_shared<PollArgs>();
  cmd.add_option("id", args->id, "Agent id (names its perch, spool and pulse file)")->required();
  cmd.add_option("mode", args->mode, "Free mode text recorded in info.json and status")->required();
  cmd.add_flag("--live", args->live, "Start in live mode");
  cmd.add_flag("--psyche", args->psyche, "Start in psyche mode (wins over --live)");
  cmd.add_flag("--force", args->force, "Skip the duplicate check and always reset the perch");
  cmd.add_option("--poll-ms", args->poll_ms, "Longest single wait in milliseconds")
      ->default_val(500)
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{INT_MAX}));
  cmd.add_option("--session-id", args->session_id, "Host session id (default: $YALO_SESSION_ID or a new id)");
  cmd.add_option("--trigger-secs", args->trigger_secs, "End with PULSE_TRIGGER after this many seconds")
      ->check(CLI::NonNegativeNumber);
  return [args] {
    require_valid_id(args->id);
    // Both go into info.json, which holds only Unicode text.
    require(ops::check_utf8(args->mode, "the mode"));
    if (args->session_id) require(ops::check_utf8(*args->session_id, "--session-id"));
    // A shorter delivery timer, for tests that must see it run out.
    if (auto timer = faults::delivery_timer()) args->delivery_timer = *timer;
    auto outcome = run_poll(*args);
    if (outcome.exit_code) end_process(*outcome.exit_code);
    return 0;
  };
}

// ---- The operations of operation_table ---------------------------------------
// Each argument is bound as text (a flag as a bool, a count as a number CLI11
// checks), then read into the JSON object the handler takes.

struct BoundArgument {
  const ops::Argument* argument = nullptr;
  CLI::Option* option = nullptr;
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
};

bool is_positional(const ops::Argument& argument) { return argument.spelling.rfind("--", 0) != 0; }

// Given, as the handler sees it: an optional positional left empty, or an
// empty sender, is no value at all.
bool given(const BoundArgument& bound) {
  if (bound.option->count() == 0) return false;
  const auto& argument = *bound.argument;
  if (argument.type == ops::ArgType::kFlag) return bound.flag;
  if (!argument.required && bound.text.empty() &&
      (is_positional(argument) || argument.type == ops::ArgType::kAgentId)) {
    return false;
  }
  return true;
}

// The arguments, checked in the order a mistake is told: ids, then texts,
// then what must be read as a number.
ops::Json handler_arguments(const std::vector<BoundArgument>& bound) {
  for (auto type : {ops::ArgType::kAgentId, ops::ArgType::kText}) {
    for (const auto& b : bound) {
      if (b.argument->type == type && given(b)) require(ops::check_argument(*b.argument, b.text));
    }
  }
  ops::Json args = ops::Json::object();
  for (const auto& b : bound) {
    if (!given(b)) continue;
    const auto& argument = *b.argument;
    switch (argument.type) {
      case ops::ArgType::kFlag:
        args[argument.name] = true;
        break;
      case ops::ArgType::kCount:
      case ops::ArgType::kRowId:
        args[argument.name] = b.count;
        break;
      case ops::ArgType::kPosition: {
        auto position = ops::read_position(argument, b.text);
        if (!position) throw UsageError{position.error().message};
        args[argument.name] = *position;
        break;
      }
      default:
        args[argument.name] = b.text;
    }
  }
  return args;
}

int finish(const ops::CommandOutcome& outcome) {
  if (outcome.usage_error) throw UsageError{*outcome.usage_error};
  if (outcome.failure) return failure(*outcome.failure);
  if (!outcome.warning.empty()) print_warning(outcome.warning);
  if (!outcome.notice.empty()) print_plain_error(outcome.notice);
  return outcome.out.empty() ? 0 : print_lines(outcome.out);
}

Handler operation_command(CLI::App& cmd, const ops::Operation& op) {
  auto bound = std::make_shared<std::vector<BoundArgument>>();
  for (const auto& argument : op.arguments) {
    if (argument.spelling.empty()) continue;
    BoundArgument b;
    b.argument = &argument;
    bound->push_back(std::move(b));
  }
  for (auto& b : *bound) {
    const auto& argument = *b.argument;
    if (argument.type == ops::ArgType::kFlag) {
      b.option = cmd.add_flag(argument.spelling, b.flag, argument.help);
    } else if (argument.type == ops::ArgType::kCount) {
      b.option = cmd.add_option(argument.spelling, b.count, argument.help)
                     ->check(CLI::Range(std::int64_t{1}, std::numeric_limits<std::int64_t>::max()));
    } else {
      b.option = cmd.add_option(argument.spelling, b.text, argument.help);
    }
    if (argument.required) b.option->required();
  }
  return [bound, &op] { return finish(op.run_command(handler_arguments(*bound))); };
}

Handler mcp_command(CLI::App& cmd) {
  auto agent = std::make_shared<std::string>();
  auto* agent_opt = cmd.add_option("--agent", *agent,
                                   "The caller's own agent: default agent of every tool, sender of messages");
  return [agent, agent_opt] {
    if (agent_opt->count() == 0) return run_mcp(std::nullopt);
    require_valid_id(*agent);
    return run_mcp(*agent);
  };
}

struct DoctorArgs {
  std::string id;
  bool fix = false;
  bool json = false;
};

Handler doctor_command(CLI::App& cmd) {
  auto args = std::make_shared<DoctorArgs>();
  auto* id_opt = cmd.add_option("id", args->id, "Look at this agent's perch and registry row only");
  cmd.add_flag("--fix", args->fix,
               "Remove what is provably stale (registry rows of gone processes, markers of a perch no agent "
               "holds) and print each change; messages and pulses are never touched");
  cmd.add_flag("--json", args->json, "Print each check as a JSON line (check, level, message, fix)");
  return [args, id_opt] {
    doctor::Options options;
    if (id_opt->count() > 0) {
      require_valid_id(args->id);
      options.id = args->id;
    }
    options.fix = args->fix;
    auto report = doctor::examine(options);
    std::string out;
    for (const auto& check : report.checks) {
      out += (args->json ? ops::compact(doctor::check_json(check)) : doctor::check_line(check)) + "\n";
    }
    for (const auto& change : report.changes) {
      out += (args->json ? ops::compact(ops::Json{{"fixed", change}}) : "fixed " + escape_controls(change)) + "\n";
    }
    if (int printed = print_lines(out); printed != 0) return printed;
    return doctor::any_failed(report) ? kFailure : 0;
  };
}

// One command of `yalo`: the operations of operation_table between the
// command line's own commands, which act on no agent from outside.
struct Command {
  std::string name;
  std::string help;
  std::function<Handler(CLI::App&)> setup;
};

// The command line's own commands: `poll` runs an agent, `mcp` serves the
// operation table, `doctor` examines the home.
const Command kPoll{"poll", "Run the agent for <id> until it delivers, stops or hands off", poll_command};
const Command kMcp{"mcp", "Serve the agent operations as MCP tools on standard input and output", mcp_command};
const Command kDoctor{"doctor",
                      "Check the home, every perch, the registry, change notifications and the hand-off target; one "
                      "line per check (ok, warn, fail), exit 1 when one fails",
                      doctor_command};

// Every command, in the order `--help` lists them.
const std::vector<const Command*>& commands() {
  static const std::vector<Command> operations = [] {
    std::vector<Command> made;
    for (const auto& op : ops::operation_table()) {
      made.push_back({op.command, op.help, [&op](CLI::App& cmd) { return operation_command(cmd, op); }});
    }
    return made;
  }();
  static const std::vector<const Command*> all = [] {
    std::vector<const Command*> listed = {&kPoll};
    for (const auto& command : operations) listed.push_back(&command);
    listed.push_back(&kMcp);
    listed.push_back(&kDoctor);
    return listed;
  }();
  return all;
}

// The command `word` names. An agent's start (`poll`) is looked up before
// the operation table is built, which it does not need.
const Command* command_named(std::string_view word) {
  for (const Command* own : {&kPoll, &kMcp, &kDoctor}) {
    if (word == own->name) return own;
  }
  for (const Command* command : commands()) {
    if (word == command->name) return command;
  }
  return nullptr;
}

bool asks_for_every_command(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help-all") return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command* command : commands()) names.emplace_back(command->name);
  return names;
}

int run_cli(int argc, char** argv) {
  // Hosts probe the installed version before every session; the answer needs
  // none of the command table the parser would build first.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(kVersionLabel.size()), kVersionLabel.data());
    return 0;
  }
  CLI::App app{"yalo: the mav agent runtime.\n"
               "An agent owns a perch under $MAV_HOME/yalorium, keeps its messages in a spool, fires timed\n"
               "pulses into it and delivers queued messages on standard output when its perch is idle.",
               "yalo"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Describe every command");
  // Each command runs in a process of its own, most of them in a few
  // milliseconds: only the command named first is built, unless the words
  // ask for a listing of every command.
  const Command* named = argc >= 2 && !asks_for_every_command(argc, argv) ? command_named(argv[1]) : nullptr;
  std::vector<std::pair<CLI::App*, Handler>> handlers;
  for (const Command* command : named != nullptr ? std::vector<const Command*>{named} : commands()) {
    auto* cmd = app.add_subcommand(command->name, command->help);
    handlers.emplace_back(cmd, command->setup(*cmd));
  }
  app.set_version_flag("--version", std::string(kVersionLabel), "Print the version and exit");

  // "pulse x -5 msg": a negative epoch is an argument, not an option.
  std::vector<std::string> words;
  for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  try {
    for (const auto& [cmd, run] : handlers) {
      if (cmd->parsed()) return run();
    }
  } catch (const UsageError& e) {
    return usage_error(e.message);
  } catch (const FatalError& e) {
    return failure(e.what());
  }
  return usage_error("no command given");
}

}  // namespace mav
