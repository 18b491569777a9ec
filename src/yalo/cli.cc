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
#include "common/held.h"
#include "base/text.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "yalo/doctor.h"
#include "yalo/mcp_tools.h"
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

template <class Value, class Line>
int print_json_lines(const Result<std::vector<Value>>& values, const Line& line) {
  if (!values) return failure(values.error().message);
  std::string out;
  for (const auto& value : values.value()) out += ops::compact(line(value)) + "\n";
  return print_lines(out);
}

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
    if (auto text = platform::get_env("MAV_DELIVERY_TIMER_MS")) {
      if (auto ms = parse_uint64(*text); ms && *ms > 0 && *ms <= INT_MAX) {
        args->delivery_timer = std::chrono::milliseconds(*ms);
      }
    }
    auto outcome = run_poll(*args);
    if (outcome.exit_code) end_process(*outcome.exit_code);
    return 0;
  };
}

struct PulseArgs {
  std::string id, when, message;
};

Handler pulse_command(CLI::App& cmd) {
  auto args = std::make_shared<PulseArgs>();
  cmd.add_option("id", args->id, "Agent id")->required();
  cmd.add_option("when", args->when, "Epoch second (may be negative) or +N, +Ns, +Nm, +Nh from now")->required();
  cmd.add_option("message", args->message, "Pulse text")->required();
  return [args] {
    require_valid_id(args->id);
    require(ops::check_utf8(args->message, "the message"));
    auto epoch = ops::read_when(args->when, unix_now_secs());
    if (!epoch) throw UsageError{epoch.error().message};
    if (auto added = ops::set_alarm(args->id, *epoch, args->message); !added) return failure(added.error().message);
    return 0;
  };
}

Handler peek_command(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Agent id")->required();
  return [id] {
    require_valid_id(*id);
    return print_json_lines(ops::peek_messages(*id), ops::spool_row_json);
  };
}

struct SendArgs {
  std::string id, text, from;
};

Handler send_command(CLI::App& cmd) {
  auto args = std::make_shared<SendArgs>();
  cmd.add_option("id", args->id, "Recipient agent id")->required();
  cmd.add_option("text", args->text, "Message text")->required();
  cmd.add_option("--from", args->from, "Sender agent id, for replies");
  return [args] {
    require_valid_id(args->id);
    if (!args->from.empty()) require_valid_id(args->from);
    require(ops::check_utf8(args->text, "the message"));
    auto sent = ops::send_message(args->id, args->text, args->from);
    if (!sent) return failure(sent.error().message);
    print_plain_error(std::string(ops::outcome_name(*sent)) + "\n");
    return 0;
  };
}

Handler list_command(CLI::App&) {
  return [] { return print_json_lines(ops::list_registered_agents(), ops::agent_json); };
}

Handler stop_command(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Agent id")->required();
  return [id] {
    require_valid_id(*id);
    if (auto stopped = ops::stop_agent(*id); !stopped) return failure(stopped.error().message);
    return 0;
  };
}

Handler pulses_command(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Agent id")->required();
  return [id] {
    require_valid_id(*id);
    return print_json_lines(ops::list_alarms(*id), ops::pulse_json);
  };
}

// What `yalo cancel` removes: exactly one of an index, a text or everything.
struct CancelArgs {
  std::string id;
  std::string index;
  std::string match;
  bool all = false;
};

ops::CancelChoice cancel_choice(const CancelArgs& args, bool match_given) {
  ops::CancelChoice choice;
  choice.all = args.all;
  if (match_given) choice.match = args.match;
  if (!args.index.empty()) {
    auto index = parse_uint64(args.index);
    if (!index || *index == 0) {
      throw UsageError{fmt::format("Failed to read <index> {}: expected a position from 1 as 'yalo pulses' prints it",
                                   ops::compact(args.index))};
    }
    choice.index = *index;
  }
  return choice;
}

Handler cancel_command(CLI::App& cmd) {
  auto args = std::make_shared<CancelArgs>();
  cmd.add_option("id", args->id, "Agent id")->required();
  cmd.add_option("index", args->index,
                 "Position from 1, as 'yalo pulses' prints it (it shifts when an earlier pulse fires)");
  auto* match = cmd.add_option("--match", args->match, "Cancel every pulse whose message contains this text");
  cmd.add_flag("--all", args->all, "Cancel every pending pulse");
  return [args, match] {
    require_valid_id(args->id);
    int given = (args->index.empty() ? 0 : 1) + (match->count() > 0 ? 1 : 0) + (args->all ? 1 : 0);
    if (given != 1) throw UsageError{"Failed to read what to cancel: give one of <index>, --match <text> or --all"};
    auto choice = cancel_choice(*args, match->count() > 0);
    require(ops::check_cancel_choice(choice));
    return print_json_lines(ops::cancel_alarms(args->id, choice), ops::pulse_json);
  };
}

Handler history_command(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  auto limit = std::make_shared<std::int64_t>(0);
  cmd.add_option("id", *id, "Agent id")->required();
  auto* limit_opt = cmd.add_option("--limit", *limit, "Print at most N messages")
                        ->check(CLI::Range(std::int64_t{1}, std::numeric_limits<std::int64_t>::max()));
  return [id, limit, limit_opt] {
    require_valid_id(*id);
    auto wanted = limit_opt->count() > 0 ? std::optional<std::int64_t>(*limit) : std::nullopt;
    return print_json_lines(ops::message_history(*id, wanted), ops::history_json);
  };
}

// The sender id of a held frame is only what the frame says: nobody could
// tell who wrote it. "claimed_from" says so; "from_id" carries the same
// claim for callers that read the field under its queue's name.
nlohmann::ordered_json held_json(const HeldFrame& frame) {
  return {{"index", frame.index},
          {"claimed_from", frame.from_id},
          {"from_id", frame.from_id},
          {"body", frame.body},
          {"created_at", frame.created_at}};
}

Handler held_command(CLI::App& cmd) {
  auto id = std::make_shared<std::string>();
  cmd.add_option("id", *id, "Agent id")->required();
  return [id] {
    require_valid_id(*id);
    auto frames = list_held(*id, yalorium_dir());
    if (!frames) return failure("Failed to read the held frames: " + frames.error().message);
    return print_json_lines(frames, held_json);
  };
}

// What `yalo release` and `yalo discard` take: one index or every frame.
struct HeldSelection {
  std::string id;
  std::string index;
  bool all = false;
};

using HeldTaker = Result<std::vector<HeldFrame>> (*)(std::string_view, const std::filesystem::path&,
                                                     std::optional<std::size_t>);

// Runs `take` on the selected held frames and prints those it took.
int take_held(const std::string& verb, const HeldSelection& selection, HeldTaker take) {
  const auto& id = selection.id;
  require_valid_id(id);
  if (selection.all == !selection.index.empty()) {
    throw UsageError{fmt::format("Failed to read what to {}: give one of <index> or --all", verb)};
  }
  std::optional<std::size_t> index;
  if (!selection.all) {
    auto parsed = parse_uint64(selection.index);
    if (!parsed || *parsed == 0 || *parsed > SIZE_MAX) {
      throw UsageError{fmt::format("Failed to read <index> {}: expected a position from 1 as 'yalo held' prints it",
                                   ops::compact(selection.index))};
    }
    index = static_cast<std::size_t>(*parsed);
  }
  auto taken = take(id, yalorium_dir(), index);
  if (!taken) return failure(fmt::format("Failed to {}: {}", verb, taken.error().message));
  if (taken->empty()) {
    return failure(selection.all ? fmt::format("Failed to {}: agent {} has no held frame", verb, id)
                                 : fmt::format("Failed to {}: agent {} has no held frame at index {}", verb, id,
                                               selection.index));
  }
  if (verb == "release") {
    // Released, a frame reaches the host as any queued message, under the
    // sender it names; whoever releases it should know that name is unchecked.
    print_warning(fmt::format("RELEASED:{} {} held frame(s) into the queue; their senders are unverified, and the "
                              "host receives each as from the sender it claims",
                              id, taken->size()));
  }
  return print_json_lines(taken, held_json);
}

Handler held_taker_command(CLI::App& cmd, const char* verb, const char* all_help, HeldTaker take) {
  auto selection = std::make_shared<HeldSelection>();
  cmd.add_option("id", selection->id, "Agent id")->required();
  cmd.add_option("index", selection->index, "Position from 1, as 'yalo held' prints it");
  cmd.add_flag("--all", selection->all, all_help);
  return [selection, verb, take] { return take_held(verb, *selection, take); };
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

// One command of `yalo`: a command is added here and nowhere else.
struct Command {
  const char* name;
  const char* help;
  std::function<Handler(CLI::App&)> setup;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"poll", "Run the agent for <id> until it delivers, stops or hands off", poll_command},
      {"pulse", "Add a timed pulse for an agent", pulse_command},
      {"peek", "Print an agent's undelivered messages as JSON lines (marks nothing)", peek_command},
      {"send", "Send a message to an agent, or queue it when it does not listen", send_command},
      {"list", "Print the registered agents as JSON lines", list_command},
      {"stop", "Ask an agent to stop (creates .stop in its perch)", stop_command},
      {"pulses", "Print an agent's pending pulses as JSON lines, in file order", pulses_command},
      {"cancel", "Remove pending pulses (<index>, --match <text> or --all) and print them as JSON lines",
       cancel_command},
      {"history", "Print an agent's messages, delivered or waiting, newest first, as JSON lines (marks nothing)",
       history_command},
      {"held", "Print the frames held aside (their sender closed before its user could be found) as JSON lines",
       held_command},
      {"release", "Move held frames (<index> or --all) into the agent's queue for its next delivery; print them",
       [](CLI::App& cmd) { return held_taker_command(cmd, "release", "Release every held frame", release_held); }},
      {"discard", "Remove held frames (<index> or --all) without delivering them; print them",
       [](CLI::App& cmd) { return held_taker_command(cmd, "discard", "Discard every held frame", discard_held); }},
      {"mcp", "Serve the agent operations as MCP tools on standard input and output", mcp_command},
      {"doctor",
       "Check the home, every perch, the registry, change notifications and the hand-off target; one line "
       "per check (ok, warn, fail), exit 1 when one fails",
       doctor_command},
  };
  return table;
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
  for (const auto& command : commands()) names.emplace_back(command.name);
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
  const Command* named = nullptr;
  if (argc >= 2 && !asks_for_every_command(argc, argv)) {
    for (const auto& command : commands()) {
      if (std::string_view(argv[1]) == command.name) named = &command;
    }
  }
  std::vector<std::pair<CLI::App*, Handler>> handlers;
  for (const auto& command : commands()) {
    if (named != nullptr && named != &command) continue;
    auto* cmd = app.add_subcommand(command.name, command.help);
    handlers.emplace_back(cmd, command.setup(*cmd));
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
