#include "yalo/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/listener.h"
#include "common/peer_trust.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/yalorium.h"
#include "platform/platform.h"
#include "yalo/new_alarm.h"
#include "yalo/poll.h"
#include "yalo/version.h"

namespace mav {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;
constexpr int kConnectTimeoutMs = 1000;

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

void require_valid_id(const std::string& id) {
  if (auto valid = validate_agent_id(id); !valid) throw UsageError{valid.error().message};
}

void require_utf8(const std::string& text, const char* what) {
  if (!is_valid_utf8(text)) throw UsageError{fmt::format("Failed to accept {}: it is not valid UTF-8", what)};
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int print_lines(const std::string& out) {
  if (auto written = write_stdout(out); !written) {
    return failure("Failed to write to standard output: " + written.error().message);
  }
  return 0;
}

}  // namespace

// "<epoch>" (may be negative) or "+<n>", "+<n>s", "+<n>m", "+<n>h" from now.
std::optional<std::int64_t> parse_when(std::string_view text, std::int64_t now) {
  if (text.empty() || text[0] != '+') return parse_int64(text);
  text.remove_prefix(1);
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
    text.remove_suffix(1);
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  auto n = parse_int64(text);
  std::int64_t seconds = 0;
  std::int64_t epoch = 0;
  if (!n || __builtin_mul_overflow(*n, unit, &seconds) || __builtin_add_overflow(now, seconds, &epoch)) {
    return std::nullopt;
  }
  return epoch;
}

namespace {

int cmd_pulse(const std::string& id, const std::string& when, const std::string& message) {
  require_valid_id(id);
  require_utf8(message, "the message");
  auto epoch = parse_when(when, unix_now_secs());
  if (!epoch) throw UsageError{fmt::format("Failed to read <when> \"{}\": expected an epoch second or +N[s|m|h]", when)};
  if (auto added = add_pulse(id, *epoch, message); !added) return failure(added.error().message);
  return 0;
}

int cmd_peek(const std::string& id) {
  require_valid_id(id);
  // A look at an agent nothing is kept for leaves no trace: no home, perch
  // or spool is made for it.
  if (!existing_perch_dir(id)) return 0;
  auto rows = peek_undelivered(id, yalorium_dir());
  if (!rows) return failure("Failed to read the spool: " + rows.error().message);
  std::string out;
  for (const auto& row : *rows) {
    nlohmann::ordered_json line = {
        {"id", row.id}, {"from_id", row.from_id}, {"body", row.body}, {"created_at", row.created_at}};
    out += compact(line) + "\n";
  }
  return print_lines(out);
}

// The port may have passed to another user's process since the agent took
// it: only a listener of this user, held by the registered process where the
// system tells the process, is written to.
bool listener_is_agents(const AgentRow& row) {
  auto judged = judge_socket_owner(platform::current_user(), platform::listening_socket_owner(row.address), row.pid);
  if (judged.trust == Trust::kOwn) return true;
  if (trace_enabled()) print_plain_error("[TRUST] not sending to " + row.address + ": " + judged.reason + "\n");
  return false;
}

int cmd_send(const std::string& id, const std::string& text, const std::string& from) {
  require_valid_id(id);
  if (!from.empty()) require_valid_id(from);
  require_utf8(text, "the message");
  auto yalorium = yalorium_dir();
  auto row = find_agent(yalorium, id);
  // A killed agent leaves its row behind, and the port it names may belong to
  // another process by now: only a living agent gets the frame; for any other
  // the message waits in the spool for the agent's next start.
  if (row && *row && process_alive((*row)->pid) && listener_is_agents(**row)) {
    if (send_frame((*row)->address, delivery_text(from, text), kConnectTimeoutMs)) {
      print_plain_error("sent\n");
      return 0;
    }
  }
  if (auto queued = enqueue(id, from, text, yalorium); !queued) {
    return failure("Failed to queue the message: " + queued.error().message);
  }
  print_plain_error("queued\n");
  return 0;
}

int cmd_list() {
  auto rows = list_agents(yalorium_dir());
  if (!rows) return failure("Failed to read the registry: " + rows.error().message);
  std::string out;
  for (const auto& row : *rows) {
    nlohmann::ordered_json line = {{"id", row.id},
                                   {"address", row.address},
                                   {"pid", row.pid},
                                   {"started", row.started},
                                   {"alive", process_alive(row.pid)}};
    out += compact(line) + "\n";
  }
  return print_lines(out);
}

// Running: its info.json names a living process, or the registry holds a row
// for it whose process lives (a killed agent leaves its row behind).
bool agent_running(const std::string& id, const std::filesystem::path& perch) {
  if (auto pid = read_info_pid(perch); pid && process_alive(*pid)) return true;
  auto row = find_agent(yalorium_dir(), id);
  return row && *row && process_alive((*row)->pid);
}

int cmd_stop(const std::string& id) {
  require_valid_id(id);
  auto perch = perch_dir(id);
  if (!path_exists(perch)) return failure(fmt::format("Failed to request a stop: no perch for agent {}", id));
  // A marker left for an agent that does not run would end the next agent
  // started for this perch at once.
  if (!agent_running(id, perch)) return failure(fmt::format("Failed to request a stop: agent {} is not running", id));
  // The write's own result: the agent may see the marker and remove it
  // before a later look at the path would find it.
  if (auto written = platform::write_private_file(perch / ".stop", ""); !written) {
    return failure(fmt::format("Failed to request a stop of agent {}: {}", id, written.error().message));
  }
  return 0;
}

nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string pulse_line(std::size_t index, const PendingPulse& pulse) {
  nlohmann::ordered_json line = {{"index", index},
                                 {"epoch", pulse.epoch},
                                 {"due", or_null(local_iso_time_of(pulse.epoch))},
                                 {"message", pulse.message},
                                 {"purpose", or_null(pulse.purpose)}};
  return compact(line) + "\n";
}

int cmd_pulses(const std::string& id) {
  require_valid_id(id);
  if (!existing_pulses_dir()) return 0;
  auto pulses = list_pulses(id);
  if (!pulses) return failure(pulses.error().message);
  std::string out;
  for (std::size_t i = 0; i < pulses->size(); ++i) out += pulse_line(i + 1, (*pulses)[i]);
  return print_lines(out);
}

// What `yalo cancel` removes: exactly one of an index, a text or everything.
struct CancelArgs {
  std::string index;
  std::string match;
  bool all = false;
  bool match_given = false;
};

PulseSelector cancel_selector(const CancelArgs& args) {
  if (args.all) return [](std::size_t, const PendingPulse&) { return true; };
  if (args.match_given) {
    return [text = args.match](std::size_t, const PendingPulse& p) { return p.message.find(text) != std::string::npos; };
  }
  auto index = parse_uint64(args.index);
  if (!index || *index == 0) {
    throw UsageError{fmt::format("Failed to read <index> {}: expected a position from 1 as 'yalo pulses' prints it",
                                 compact(args.index))};
  }
  return [wanted = *index](std::size_t position, const PendingPulse&) { return position == wanted; };
}

std::string nothing_cancelled(const std::string& id, const CancelArgs& args) {
  if (args.all) return fmt::format("Failed to cancel: agent {} has no pending pulse", id);
  if (args.match_given) {
    return fmt::format("Failed to cancel: no pending pulse of agent {} contains {}", id, compact(args.match));
  }
  return fmt::format("Failed to cancel: agent {} has no pending pulse at index {}", id, args.index);
}

int cmd_cancel(const std::string& id, const CancelArgs& args) {
  require_valid_id(id);
  int given = (args.index.empty() ? 0 : 1) + (args.match_given ? 1 : 0) + (args.all ? 1 : 0);
  if (given != 1) throw UsageError{"Failed to read what to cancel: give one of <index>, --match <text> or --all"};
  if (args.match_given) {
    require_utf8(args.match, "the --match text");
    if (args.match.empty()) throw UsageError{"Failed to read --match: the text is empty (use --all for every pulse)"};
  }
  auto select = cancel_selector(args);
  std::vector<std::size_t> positions;  // of the removed pulses, as `yalo pulses` printed them
  auto removed = cancel_pulses(id, [&](std::size_t position, const PendingPulse& pulse) {
    if (!select(position, pulse)) return false;
    positions.push_back(position);
    return true;
  });
  if (!removed) return failure("Failed to cancel: " + removed.error().message);
  if (removed->empty()) return failure(nothing_cancelled(id, args));
  std::string out;
  for (std::size_t i = 0; i < removed->size(); ++i) out += pulse_line(positions[i], (*removed)[i]);
  return print_lines(out);
}

int cmd_history(const std::string& id, std::optional<std::int64_t> limit) {
  require_valid_id(id);
  if (!existing_perch_dir(id)) return 0;
  auto rows = spool_history(id, yalorium_dir(), limit);
  if (!rows) return failure("Failed to read the spool: " + rows.error().message);
  std::string out;
  for (const auto& [row, delivered] : *rows) {
    nlohmann::ordered_json line = {{"id", row.id},
                                   {"from_id", row.from_id},
                                   {"body", row.body},
                                   {"created_at", row.created_at},
                                   {"delivered", delivered}};
    out += compact(line) + "\n";
  }
  return print_lines(out);
}

int cmd_poll(const PollArgs& args) {
  require_valid_id(args.id);
  auto outcome = run_poll(args);
  if (outcome.exit_code) end_process(*outcome.exit_code);
  return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"yalo: the mav agent runtime.\n"
               "An agent owns a perch under $MAV_HOME/yalorium, keeps its messages in a spool, fires timed\n"
               "pulses into it and delivers queued messages on standard output when its perch is idle.",
               "yalo"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Describe every command");

  PollArgs poll;
  auto* poll_cmd = app.add_subcommand("poll", "Run the agent for <id> until it delivers, stops or hands off");
  poll_cmd->add_option("id", poll.id, "Agent id (names its perch, spool and pulse file)")->required();
  poll_cmd->add_option("mode", poll.mode, "Free mode text recorded in info.json and status")->required();
  poll_cmd->add_flag("--live", poll.live, "Start in live mode");
  poll_cmd->add_flag("--psyche", poll.psyche, "Start in psyche mode (wins over --live)");
  poll_cmd->add_flag("--force", poll.force, "Skip the duplicate check and always reset the perch");
  poll_cmd->add_option("--poll-ms", poll.poll_ms, "Longest single wait in milliseconds")
      ->default_val(500)
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{INT_MAX}));
  poll_cmd->add_option("--session-id", poll.session_id, "Host session id (default: $YALO_SESSION_ID or a new id)");
  poll_cmd->add_option("--trigger-secs", poll.trigger_secs, "End with PULSE_TRIGGER after this many seconds")
      ->check(CLI::NonNegativeNumber);

  std::string id, when, message, text, from;
  auto* pulse_cmd = app.add_subcommand("pulse", "Add a timed pulse for an agent");
  pulse_cmd->add_option("id", id, "Agent id")->required();
  pulse_cmd->add_option("when", when, "Epoch second (may be negative) or +N, +Ns, +Nm, +Nh from now")->required();
  pulse_cmd->add_option("message", message, "Pulse text")->required();

  auto* peek_cmd = app.add_subcommand("peek", "Print an agent's undelivered messages as JSON lines (marks nothing)");
  peek_cmd->add_option("id", id, "Agent id")->required();

  auto* send_cmd = app.add_subcommand("send", "Send a message to an agent, or queue it when it does not listen");
  send_cmd->add_option("id", id, "Recipient agent id")->required();
  send_cmd->add_option("text", text, "Message text")->required();
  send_cmd->add_option("--from", from, "Sender agent id, for replies");

  auto* list_cmd = app.add_subcommand("list", "Print the registered agents as JSON lines");
  auto* stop_cmd = app.add_subcommand("stop", "Ask an agent to stop (creates .stop in its perch)");
  stop_cmd->add_option("id", id, "Agent id")->required();

  auto* pulses_cmd = app.add_subcommand("pulses", "Print an agent's pending pulses as JSON lines, in file order");
  pulses_cmd->add_option("id", id, "Agent id")->required();

  CancelArgs cancel;
  auto* cancel_cmd = app.add_subcommand(
      "cancel", "Remove pending pulses (<index>, --match <text> or --all) and print them as JSON lines");
  cancel_cmd->add_option("id", id, "Agent id")->required();
  cancel_cmd->add_option("index", cancel.index,
                         "Position from 1, as 'yalo pulses' prints it (it shifts when an earlier pulse fires)");
  cancel_cmd->add_option("--match", cancel.match, "Cancel every pulse whose message contains this text");
  cancel_cmd->add_flag("--all", cancel.all, "Cancel every pending pulse");

  std::int64_t limit = 0;
  auto* history_cmd = app.add_subcommand(
      "history", "Print an agent's messages, delivered or waiting, newest first, as JSON lines (marks nothing)");
  history_cmd->add_option("id", id, "Agent id")->required();
  auto* limit_opt = history_cmd->add_option("--limit", limit, "Print at most N messages")
                        ->check(CLI::Range(std::int64_t{1}, std::numeric_limits<std::int64_t>::max()));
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
    if (poll_cmd->parsed()) return cmd_poll(poll);
    if (pulse_cmd->parsed()) return cmd_pulse(id, when, message);
    if (peek_cmd->parsed()) return cmd_peek(id);
    if (send_cmd->parsed()) return cmd_send(id, text, from);
    if (list_cmd->parsed()) return cmd_list();
    if (stop_cmd->parsed()) return cmd_stop(id);
    if (pulses_cmd->parsed()) return cmd_pulses(id);
    if (cancel_cmd->parsed()) {
      cancel.match_given = cancel_cmd->count("--match") > 0;
      return cmd_cancel(id, cancel);
    }
    if (history_cmd->parsed()) {
      return cmd_history(id, limit_opt->count() > 0 ? std::optional<std::int64_t>(limit) : std::nullopt);
    }
  } catch (const UsageError& e) {
    return usage_error(e.message);
  } catch (const FatalError& e) {
    return failure(e.what());
  }
  return usage_error("no command given");
}

}  // namespace mav
