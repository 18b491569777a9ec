#include "yalo/poll.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "common/console.h"
#include "common/held.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "base/text.h"
#include "common/agent_record.h"
#include "common/handoff.h"
#include "common/perch.h"
#include "platform/kill_point.h"
#include "platform/faults.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/poller.h"
#include "platform/whole_file.h"
#include "yalo/pulse_firing.h"
#include "yalo/version.h"

namespace mav {
namespace {

using Clock = std::chrono::steady_clock;
using Signature = std::optional<platform::FileSignature>;

// Everything start-up prepares for the loop.
struct Agent {
  explicit Agent(const PollArgs& a) : args(a) {}
  const PollArgs& args;
  std::filesystem::path yalorium;
  Perch perch;
  std::uint32_t own_pid = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // The perch as checked, held open: every file of `perch` is reached
  // through it. Declared before the spool and the presence, which use it to
  // their end.
  std::optional<platform::HeldDir> perch_held;
  // The agent's own spool: its kept connection and whether it changed.
  // Declared before the presence, whose listener stores the frames still
  // waiting at its close through it.
  std::optional<Spool> spool;
  // Its listener and registry row, from the moment it is reachable.
  std::optional<Presence> presence;
  std::filesystem::path pulse_path;
  // The pulse directory as checked, held open: pulse_path reaches the file
  // through it.
  std::optional<platform::HeldDir> pulses_held;
  std::vector<PulseEntry> pulse_cache;
  FiringRetry firing_retry;
  Signature last_signature;
  // The pulse file's signature when the cache was read from it, while the
  // cache is still what was read; the firing then need not read it again.
  Signature cache_read_as;
  // The cache was read anew from a changed pulse file in this iteration.
  bool pulses_reloaded = false;
  std::optional<Clock::time_point> trigger_at;
  std::optional<Clock::time_point> spool_deadline;
  std::string session_id;
  // Started as a hand-off child: it runs the installed executable already.
  bool handoff_child = false;
  // The perch's lock, held from before anything in the perch is touched until
  // the agent ends or hands off.
  std::optional<platform::FileLock> perch_lock;
  // The loop's one wait: on the listener, and, while it watches, on a marker
  // that appears or goes in the perch, a commit into the spool or the pulse
  // file replaced, instead of learning of files at the slice's end. Without
  // a watch the loop learns of files once a slice, as it always could.
  platform::Poller poller;
  // When the loop next looks at everything, whatever woke it: at least once
  // a slice, also while changes keep waking it before the slice's end.
  Clock::time_point full_pass_at;
  // Never watched (MAV_FAULT_NO_WATCH, for tests and benches).
  bool watch_refused = false;
  // The system refused the last try (no instances or watches left): the
  // loop waits whole slices and tries again once this has passed.
  std::optional<Clock::time_point> watch_retry_at;
  // A watched directory was missing, and its nearest ancestor is watched
  // for it in its place until it is back.
  std::vector<std::filesystem::path> watch_missing;
  // Tries the system is made to refuse (MAV_FAULT_WATCH_REFUSALS, for tests).
  std::uint64_t watch_faults = 0;
  // The spool's log as an idle agent last found nothing new in the spool,
  // and when to look again at a log written since (see look_again_soon).
  Signature log_seen;
  std::optional<Clock::time_point> look_again_at;
  int looks_again = 0;
};

std::chrono::milliseconds poll_slice(const PollArgs& args) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(args.poll_ms, INT_MAX));
}

// A loop step either lets the iteration go on or ends `run_poll`.
using StepResult = std::optional<PollOutcome>;

// A connection's mark for storing its frame once, absent where the
// addresses could not be read (the frame is then stored without one).
const ConnectionMark* known_mark(const ConnectionMark& mark) { return mark.key.empty() ? nullptr : &mark; }

PollOutcome exit_with(int code) {
  std::fflush(stdout);
  return PollOutcome{code};
}

PollOutcome leave_loop() {
  std::fflush(stdout);
  return PollOutcome{};
}

void trace(const std::string& line) {
  if (trace_enabled()) print_plain_error(line);
}

std::string signature_debug(const Signature& sig) {
  if (!sig) return "None";
  return fmt::format("Some(mtime_ns={}, size={}, file={}:{})", sig->mtime_ns, sig->size, sig->volume, sig->file_id);
}

// The exit code of an agent whose delivery could not be written.
constexpr int kDeliveryFailed = 1;

std::string delivery_output(const std::vector<SpoolRow>& rows) {
  std::string out;
  for (const auto& row : rows) out.append(delivery_text(row.from_id, row.body)).append("\n");
  return out;
}

// The kill points of one delivery path (see kill_point.h).
struct DeliveryPoints {
  KillPoint selected;
  KillPoint written;
  KillPoint marked;
};
constexpr DeliveryPoints kIdleDelivery{KillPoint::kIdleSelected, KillPoint::kIdleWritten, KillPoint::kIdleMarked};
constexpr DeliveryPoints kStartupDelivery{KillPoint::kStartupSelected, KillPoint::kStartupWritten,
                                          KillPoint::kStartupMarked};
// A frame delivered at once was chosen when it was stored.
constexpr DeliveryPoints kFrameDelivery{KillPoint::kFrameAnswered, KillPoint::kFrameWritten, KillPoint::kFrameMarked};
constexpr DeliveryPoints kTimerDelivery{KillPoint::kTimerSelected, KillPoint::kTimerWritten, KillPoint::kTimerMarked};

PollOutcome terminate(Agent& agent);

// Writes a delivery made of the undelivered `rows` (and whatever `output`
// adds after them) and only then marks the rows delivered: an agent that
// dies between the two delivers them again at its next start, so a host may
// see part of a delivery twice but never loses one. A delivery that did not
// reach standard output is no delivery: its rows stay undelivered, and the
// agent ends with an error instead of reporting success, or as stopped when
// an interrupt or termination ended a write the host did not read. Nothing
// when the delivery was made: the caller goes on (start-up) or leaves.
std::optional<PollOutcome> deliver(Agent& agent, const std::vector<SpoolRow>& rows, const std::string& output,
                                   const DeliveryPoints& points) {
  kill_point(points.selected);
  if (auto written = write_stdout(output, *agent.stop_flag); !written) {
    if (agent.stop_flag->load()) {
      remove_file(agent.perch.ready);
      return terminate(agent);
    }
    print_warning(fmt::format("Failed to deliver to standard output: {}; {} queued messages stay in the spool",
                              written.error().message, rows.size()));
    return exit_with(kDeliveryFailed);
  }
  kill_point(points.written);
  if (auto marked = agent.spool->mark_delivered(rows); !marked) {
    print_warning(fmt::format("Failed to mark {} delivered messages in the spool, so they come again: {}", rows.size(),
                              marked.error().message));
  }
  kill_point(points.marked);
  return std::nullopt;
}

PollOutcome deliver_and_leave(Agent& agent, const std::vector<SpoolRow>& rows, const std::string& output,
                              const DeliveryPoints& points) {
  if (auto failed = deliver(agent, rows, output, points)) return *failed;
  return leave_loop();
}

// ---- Start-up -------------------------------------------------------------

// How long a start that finds the perch's lock held waits for the holder's
// pid to appear in the lock file (it writes it right after taking the lock;
// until then the file is empty or names a former holder).
constexpr auto kHolderPidWait = std::chrono::seconds(2);

// The perch lock a hand-off parent passed on, as its handle's text.
std::optional<std::string> handed_lock(const Agent& agent) {
  if (!agent.handoff_child) return std::nullopt;
  return platform::get_env(kHandoffPerchLockVariable);
}

// Takes the perch's lock: one agent per perch, also for starts at the same
// moment, which the record check cannot tell apart. Absent when another agent
// holds it, with that agent's pid in `other_pid` (0 when it never showed).
// A perch where the lock cannot be made at all (a broken store) starts
// without it, as it always did: the steps that need the perch report what is
// wrong with it.
// From here on every file of the perch (info.json, the markers, the lock,
// the spool) is reached through the directory that was checked, held open
// as the pulse directory is: a rename above the perch later cannot lead a
// read or a write elsewhere. A perch that cannot be made stays named by its
// path, as such a perch always started: each use reports what is wrong.
void hold_perch(Agent& agent) {
  (void)platform::create_private_dirs(agent.perch.dir);
  auto held = platform::HeldDir::open(agent.perch.dir);
  if (held) {
    agent.perch = perch_through(agent.perch, *held);
    agent.perch_held.emplace(std::move(*held));
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(agent.perch.dir, ec))) {
    throw FatalError(held.error().message);
  }
}

std::optional<platform::FileLock> claim_perch(const Agent& agent, bool& held_elsewhere, std::uint32_t& other_pid) {
  held_elsewhere = false;
  (void)platform::create_private_dirs(agent.perch.dir);
  const auto& lock_path = agent.perch.agent_lock;
  if (auto passed = handed_lock(agent)) {
    auto adopted = platform::adopt_lock_file(*passed, lock_path, std::to_string(agent.own_pid));
    if (adopted) {
      kill_point(KillPoint::kHandoffLockPassed);
      return std::move(*adopted);
    }
    trace(fmt::format("[POLL-DEBUG] the parent's perch lock was not adopted: {}\n", adopted.error().message));
  }
  const auto give_up = Clock::now() + kHolderPidWait;
  for (;;) {
    auto taken = platform::try_lock_file(lock_path, std::to_string(agent.own_pid));
    if (!taken) return std::nullopt;
    if (auto* lock = std::get_if<platform::FileLock>(&*taken)) return std::move(*lock);
    held_elsewhere = true;
    auto holder = parse_uint64(std::get<platform::LockHeldElsewhere>(*taken).holder_text);
    bool valid = holder && *holder <= UINT32_MAX;
    other_pid = valid ? static_cast<std::uint32_t>(*holder) : 0;
    if ((valid && platform::process_alive(other_pid)) || Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool is_duplicate(const Agent& agent, std::uint32_t& other_pid) {
  if (agent.args.force || !path_exists(agent.perch.info) || is_handoff_child()) return false;
  auto recorded = read_info_pid(agent.perch.info);
  if (!recorded || *recorded == agent.own_pid || !platform::process_alive(*recorded)) return false;
  other_pid = *recorded;
  return true;
}

void reset_perch(const Agent& agent) {
  const auto& inbox = agent.perch.inbox;
  if (auto made = platform::create_private_dirs(inbox); !made) fatal("Failed to create perch/inbox", made.error().message);
  // A link in its place would have the clean-up below delete files of
  // another directory.
  if (auto own = platform::check_private_dir(inbox, platform::Link::kRefuse); !own) {
    fatal("Failed to use perch/inbox " + inbox.string(), own.error().message);
  }
  remove_file(agent.perch.ready);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    // Only message files; whatever else is there (links, directories) is
    // not the agent's to delete.
    std::error_code kind;
    if (it->path().extension() == ".msg" && it->is_regular_file(kind) && !it->is_symlink(kind)) remove_file(it->path());
  }
  if (auto written = platform::write_private_file(agent.perch.ready, ""); !written) {
    fatal("Failed to create ready file", written.error().message);
  }
  print_status(kCheckMark, fmt::format("READY:{} ({})", agent.args.id, kVersionLabel));
}

std::string choose_session_id(const PollArgs& args) {
  if (args.session_id) return *args.session_id;
  if (auto from_env = platform::get_env("YALO_SESSION_ID")) return *from_env;
  return generate_id();
}

PerchState choose_state(const Agent& agent) {
  if (agent.args.psyche) return PerchState::kPsyche;
  if (agent.args.live) return PerchState::kLive;
  if (auto text = platform::read_file(agent.perch.info)) {
    auto previous = parse_info(*text);
    if (previous && previous->state == PerchState::kLive) return PerchState::kLive;
  }
  return PerchState::kListener;
}

void write_record(const Agent& agent, const std::string& session_id, PerchState state) {
  auto info = InfoJson::create(agent.args.id, agent.args.mode, agent.own_pid, session_id, state, find_host_pid());
  auto text = serialize_info(info);
  if (!text) throw FatalError(text.error().message);
  // Replaced whole, flushed: a reader never sees half a record, and a power
  // loss leaves the old one or this one.
  if (auto written = platform::replace_whole_file(agent.perch.info, agent.perch.info_temp, *text,
                                                  platform::Flush::kContentAndRename);
      !written) {
    fatal("Failed to write info.json", written.error().message);
  }
}

std::string senders_text(const std::vector<SpoolRow>& messages) {
  std::set<std::string> senders;
  for (const auto& m : messages) {
    if (!m.from_id.empty()) senders.insert(m.from_id);
  }
  if (senders.empty()) return "anonymous";
  std::string text;
  for (const auto& s : senders) text.append(text.empty() ? "" : ", ").append(s);
  // A raw frame's first line names any sender it likes, control characters
  // included; the rows keep it as received, the status line does not.
  return escape_controls(text);
}

std::optional<PollOutcome> initial_drain(Agent& agent) {
  // A spool made before the drain has a stamp to take: the loop's first
  // looks into an unchanged spool are then skipped.
  agent.spool->hold();
  auto drained = agent.spool->drain_if_changed(DrainScope::kAll, Marking::kAfterWrite);
  if (!drained || drained->empty()) return std::nullopt;
  mark_info_busy(agent.perch.info);
  clear_idle_ready(agent.perch);
  if (drained->size() > 1) {
    print_status(kCheckMark,
                 fmt::format("DRAIN:{} queued messages (senders: {})", drained->size(), senders_text(*drained)));
  }
  return deliver(agent, *drained, delivery_output(*drained), kStartupDelivery);
}

void fire_due_pulses(Agent& agent);

void startup_pulse_scan(Agent& agent) {
  auto loaded = load_pulses(agent.pulse_path);
  agent.pulse_cache = std::move(loaded.entries);
  // The signature read before the content: a change made since then is seen
  // as one by the first iteration. A file that could not be read is not
  // taken as seen, so the first iteration reads it again.
  agent.last_signature = loaded.unreadable ? std::nullopt : loaded.modified;
  agent.cache_read_as = agent.last_signature;
  fire_due_pulses(agent);
}

// ---- Iteration ------------------------------------------------------------

void watch_pulse_file(Agent& agent) {
  auto current = platform::file_signature(agent.pulse_path);
  if (current == agent.last_signature) return;
  trace(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", signature_debug(agent.last_signature),
                    signature_debug(current)));
  auto loaded = load_pulses(agent.pulse_path);
  trace(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", loaded.entries.size()));
  if (loaded.unreadable) {
    // The pulses it holds are still to come: keep the cache and read the
    // file again at the next iteration, instead of remembering it as seen.
    agent.last_signature = std::nullopt;
    return;
  }
  agent.pulse_cache = std::move(loaded.entries);
  agent.last_signature = loaded.modified ? loaded.modified : current;
  agent.cache_read_as = loaded.modified;
  agent.pulses_reloaded = true;
}

// Pulses just read from a changed file that are due already ("+0") fire
// without waiting: the wait would hold them for a whole slice, as only
// future seconds end it. Once per change, and not before a refused firing's
// pause has passed, so pulses that stay due cannot spin the loop.
bool fire_without_waiting(Agent& agent, Clock::time_point now) {
  if (!std::exchange(agent.pulses_reloaded, false) || !may_fire(agent.firing_retry, now)) return false;
  const auto now_second = static_cast<std::int64_t>(now_secs());
  return std::any_of(agent.pulse_cache.begin(), agent.pulse_cache.end(),
                     [&](const PulseEntry& e) { return e.epoch <= now_second; });
}

StepResult check_pulse_trigger(Agent& agent) {
  if (!agent.trigger_at || Clock::now() < *agent.trigger_at) return std::nullopt;
  auto stamp = pacific_timestamp();
  clear_idle_ready(agent.perch);
  agent.presence->close(Closing::kRetire);
  if (auto written = write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp), *agent.stop_flag); !written) {
    if (agent.stop_flag->load()) return terminate(agent);
    print_warning(fmt::format("Failed to deliver to standard output: {}", written.error().message));
    return exit_with(kDeliveryFailed);
  }
  return leave_loop();
}

StepResult check_delivery_timer(Agent& agent) {
  if (!agent.spool_deadline) return std::nullopt;
  const auto& id = agent.args.id;
  if (is_idle_ready(agent.perch)) {
    agent.spool_deadline.reset();
    return std::nullopt;
  }
  auto pending = agent.spool->count_pending();
  if ((pending ? *pending : 1) == 0) {
    agent.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *agent.spool_deadline) return std::nullopt;
  print_status(kCheckMark, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", id));
  auto drained = agent.spool->drain(DrainScope::kAll, Marking::kAfterWrite);
  clear_idle_ready(agent.perch);
  agent.presence->close(Closing::kRetire);
  if (!drained) return leave_loop();
  return deliver_and_leave(agent, *drained, delivery_output(*drained), kTimerDelivery);
}

PollOutcome terminate(Agent& agent) {
  if (agent.presence) agent.presence->close(Closing::kUnregister);
  print_status(kHeavyCross, fmt::format("TERMINATED:{}", agent.args.id));
  return exit_with(0);
}

HandoffSettings handoff_settings(const Agent& agent) {
  HandoffSettings settings{agent.session_id, agent.args.mode, agent.args.poll_ms, std::nullopt, std::nullopt};
  if (agent.perch_lock) settings.perch_lock = agent.perch_lock->handle_text();
  if (agent.trigger_at) {
    // Rounded up: the child's trigger never comes before the parent's would.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*agent.trigger_at - Clock::now()).count();
    settings.trigger_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0));
  }
  return settings;
}

PollOutcome hand_off(Agent& agent, const std::filesystem::path& target) {
  const auto& id = agent.args.id;
  if (platform::get_env("YALO_UNDER_WRAPPER")) {
    print_plain_error(fmt::format("HANDOFF_DEFER:{}\n", id));
    agent.presence->close(Closing::kAbandon);
    return exit_with(2);
  }
  print_status(kCheckMark, fmt::format("HANDOFF:{} target={}", id, escape_controls(target.string())));
  agent.presence->close(Closing::kUnregister);
  remove_file(agent.perch.ready);
  // The child is the perch's agent from now on. It inherits the perch's
  // lock and adopts it, and this process keeps its own hold until the child
  // ends: the lock never lapses between the two, so a start meanwhile is
  // refused, never the child.
  std::fflush(stdout);
  auto code = mav::spawn_and_wait(target, handoff_args(id, agent.args.live, agent.args.psyche),
                             handoff_environment(platform::environment(), handoff_settings(agent)),
                             agent.perch_lock ? &*agent.perch_lock : nullptr,
                             [] { kill_point(KillPoint::kHandoffChildStarted); });
  if (!code) {
    print_warning(fmt::format("HANDOFF_FAILED:{} {}", id, escape_controls(code.error().message)));
    return exit_with(1);
  }
  return exit_with(*code);
}

// An interrupt or a termination, which may come between two waits and so
// end none: looked at in every pass.
StepResult check_stop_flag(Agent& agent) {
  if (!agent.stop_flag->load()) return std::nullopt;
  remove_file(agent.perch.ready);
  return terminate(agent);
}

StepResult check_stop_and_handoff(Agent& agent) {
  if (auto end = check_stop_flag(agent)) return end;
  if (!path_exists(agent.perch.ready)) return terminate(agent);
  if (stop_requested(agent.perch)) {
    clear_stop(agent.perch);
    remove_file(agent.perch.ready);
    return terminate(agent);
  }
  // A hand-off child was started as the installed executable, so it has
  // nothing newer to hand off to; asking again would chain children without
  // end wherever the installed path never equals the running file (a
  // launcher script that execs the real executable, for one).
  if (agent.handoff_child) return std::nullopt;
  if (auto target = handoff_target()) return hand_off(agent, *target);
  return std::nullopt;
}

// Hands the rows queued before the stored frame (row `frame_row`) and then
// the frame exactly as received to the host, and only then marks them all
// delivered: an agent killed while its write blocks on a host that does not
// read leaves them undelivered, and its next start delivers them.
PollOutcome deliver_at_once(Agent& agent, std::int64_t frame_row, const std::string& raw) {
  auto waiting = agent.spool->undelivered_before(frame_row);
  auto rows = waiting ? std::move(*waiting) : std::vector<SpoolRow>{};
  clear_idle_ready(agent.perch);
  agent.presence->close(Closing::kRetire);
  auto output = delivery_output(rows) + raw;
  rows.push_back(SpoolRow{frame_row, {}, {}, 0});
  return deliver_and_leave(agent, rows, output, kFrameDelivery);
}

// The largest id a row can have: every undelivered row is below it.
constexpr std::int64_t kAfterEveryRow = std::numeric_limits<std::int64_t>::max();

// A frame for an idle host whose delivery can be written at once without
// waiting for the host to read: written first, then stored and marked
// delivered (with the rows still waiting, written before it) in one commit,
// and only then answered. The host has it one commit sooner, and the message
// costs one synced commit instead of two. An agent killed after the write
// and before the commit resets the connection, so the sender queues the
// message and the host gets it again (at least once, as with any death
// between a write and its mark); killed after the commit, the sender's copy
// finds the connection's receipt and adds nothing. Absent when the write
// would have to wait: the frame is then stored and answered first, so a host
// that reads late never holds up the sender's answer.
std::optional<PollOutcome> deliver_before_storing(Agent& agent, const IncomingMessage& incoming, const std::string& raw) {
  auto waiting = agent.spool->undelivered_before(kAfterEveryRow);
  if (!waiting) return std::nullopt;
  auto output = delivery_output(*waiting) + raw;
  if (!platform::standard_output_has_room(output.size())) return std::nullopt;
  auto& listener = agent.presence->listener();
  const auto mark = listener.unanswered_mark();
  // Answered here, after the commit, not by the listener's close below.
  auto connection = listener.take_unanswered();
  clear_idle_ready(agent.perch);
  agent.presence->close(Closing::kRetire);
  if (auto written = write_stdout(output, *agent.stop_flag); !written) {
    // Not delivered: the frame joins the rows that stay for the next start,
    // as one stored before the write would have.
    auto stored = agent.spool->store(incoming.reply_to, incoming.body, known_mark(mark));
    if (stored) {
      connection.close_orderly();
    } else {
      connection.abort();
    }
    if (auto end = check_stop_flag(agent)) return end;
    print_warning(fmt::format("Failed to deliver to standard output: {}; {} queued messages stay in the spool",
                              written.error().message, waiting->size() + (stored ? 1 : 0)));
    return exit_with(kDeliveryFailed);
  }
  kill_point(KillPoint::kFrameWrittenFirst);
  // The host has the message: the sender hears it was taken even when the
  // spool could not record that, or it would queue a second copy.
  if (auto recorded = agent.spool->record_delivered(incoming.reply_to, incoming.body,
                                                    known_mark(mark), *waiting);
      !recorded) {
    print_warning(fmt::format("Failed to record a delivered message in the spool, so the {} messages delivered "
                              "with it come again: {}",
                              waiting->size(), recorded.error().message));
  }
  kill_point(KillPoint::kFrameRecorded);
  connection.close_orderly();
  return leave_loop();
}

// How long after a refusal by the system the loop tries to watch again.
constexpr auto kWatchRetry = std::chrono::seconds(2);

// The perch (with its spool, whose commits wake the loop) and the pulse
// file's directory, every agent's, of which only this agent's file wakes it.
// The pulse directory is watched by its path, and so is its name in the
// directory above: a removed directory that the agent still holds open
// gives no notice of its own end, and one made again must wake the loop
// (see keep_pulse_dir).
std::vector<platform::WatchedDir> wanted_watches(const Agent& agent) {
  const auto pulses_dir = agent.pulses_held ? agent.pulses_held->dir() : agent.pulse_path.parent_path();
  using platform::Source;
  return {{Source::kPerch, agent.perch.dir, {}, agent.perch.spool.filename().string()},
          {Source::kPulseFile, pulses_dir, agent.pulse_path.filename().string()},
          {Source::kPulseFile, pulses_dir.parent_path(), pulses_dir.filename().string()}};
}

// A pulse directory deleted under the agent is held anew once it is made
// again (and passes the same checks as at start-up), so that pulses written
// there are read and fired; until then the old one stays held. One renamed
// away stays the one held: the agent reads pulses only from the directory
// it checked.
void keep_pulse_dir(Agent& agent) {
  if (!agent.pulses_held || !agent.pulses_held->deleted()) return;
  auto again = platform::HeldDir::open(agent.pulses_held->dir());
  if (!again) {
    trace(fmt::format("[POLL-DEBUG] pulse directory not held anew: {}\n", again.error().message));
    return;
  }
  trace("[POLL-DEBUG] pulse directory made again, held anew\n");
  const auto name = agent.pulse_path.filename();
  agent.pulse_path = again->below(name);
  agent.pulses_held.emplace(std::move(*again));
  agent.last_signature.reset();
  agent.poller.unwatch();
}

// `wanted` where its directory is there; else its nearest ancestor that is,
// watched for the entry on the way back to it, so that the directory made
// again wakes the loop (which then watches it itself).
platform::WatchedDir present_or_stand_in(const platform::WatchedDir& wanted, bool& missing) {
  std::error_code ec;
  missing = !std::filesystem::is_directory(wanted.dir, ec);
  if (!missing) return wanted;
  auto below = wanted.dir;
  auto above = below.parent_path();
  while (above != below && !std::filesystem::is_directory(above, ec)) {
    below = above;
    above = above.parent_path();
  }
  return {wanted.source, above, below.filename().string()};
}

bool all_present(const std::vector<std::filesystem::path>& dirs) {
  std::error_code ec;
  return std::all_of(dirs.begin(), dirs.end(), [&](const auto& d) { return std::filesystem::is_directory(d, ec); });
}

Status try_watch(Agent& agent, const std::vector<platform::WatchedDir>& dirs) {
  if (agent.watch_faults > 0) {
    --agent.watch_faults;
    agent.poller.unwatch();
    return Error{"Failed to watch for changes: refused (MAV_FAULT_WATCH_REFUSALS)"};
  }
  return agent.poller.watch(dirs);
}

// Watches the perch and the pulse file's directory, anew once a watched
// directory went away or a missing one is back. Only a refusal by the system
// makes the loop wait whole slices, and only until its next try. True when
// it watched anew: what changed meanwhile went unreported.
bool keep_watching(Agent& agent) {
  if (agent.watch_refused) return false;
  auto& poller = agent.poller;
  if (poller.watching() && !poller.lost() && !(!agent.watch_missing.empty() && all_present(agent.watch_missing))) {
    return false;
  }
  if (!poller.watching() && agent.watch_retry_at && Clock::now() < *agent.watch_retry_at) return false;
  poller.unwatch();
  std::vector<platform::WatchedDir> dirs;
  std::vector<std::filesystem::path> missing;
  for (const auto& wanted : wanted_watches(agent)) {
    bool gone = false;
    dirs.push_back(present_or_stand_in(wanted, gone));
    if (gone) missing.push_back(wanted.dir);
  }
  auto made = try_watch(agent, dirs);
  if (made) {
    if (std::exchange(agent.watch_retry_at, std::nullopt)) {
      trace("[POLL-DEBUG] change notifications again, waiting for changes\n");
    }
    for (const auto& dir : missing) {
      trace(fmt::format("[POLL-DEBUG] {} is missing, watching for it to come back\n", dir.string()));
    }
    agent.watch_missing = std::move(missing);
    return true;
  }
  // A directory that went away meanwhile is no refusal: the next
  // iteration watches what is there then.
  std::error_code ec;
  if (std::any_of(dirs.begin(), dirs.end(), [&](const auto& d) { return !std::filesystem::is_directory(d.dir, ec); })) {
    return false;
  }
  if (!agent.watch_retry_at) {
    trace(fmt::format("[POLL-DEBUG] no change notifications, waiting whole slices: {}\n", made.error().message));
  }
  agent.watch_retry_at = Clock::now() + kWatchRetry;
  return false;
}

StepResult receive(Agent& agent) {
  auto raw = agent.presence->listener().accept_one();
  if (!raw) return std::nullopt;
  kill_point(KillPoint::kFrameRead);
  auto incoming = parse_reply_to(*raw);
  // The sender hears that its message was taken only once the spool holds
  // it, also when it goes to the host at once: a host that reads late then
  // delays the delivery but never the answer, so the sender cannot give up
  // and queue a copy of a message that is being delivered. A message the
  // spool did not take is refused, so its sender queues it. Whether it goes
  // to the host at once is decided before the answer, as the sender may
  // change the perch's state as soon as it has it.
  const bool idle = is_idle_ready(agent.perch);
  if (idle) {
    if (auto end = deliver_before_storing(agent, incoming, *raw)) return *end;
  }
  const auto& mark = agent.presence->listener().unanswered_mark();
  auto stored = agent.spool->store(incoming.reply_to, incoming.body, known_mark(mark));
  if (stored) kill_point(KillPoint::kFrameStored);
  agent.presence->listener().answer(stored.ok());
  if (!stored) return std::nullopt;
  if (idle) return deliver_at_once(agent, *stored, *raw);
  kill_point(KillPoint::kFrameAnswered);
  if (!agent.spool_deadline) agent.spool_deadline = Clock::now() + agent.args.delivery_timer;
  return std::nullopt;
}

// Pulses the spool refused stay due in the cache and the file; they are
// tried again once the pause since the last failed attempt has passed.
void fire_due_pulses(Agent& agent) {
  auto now = Clock::now();
  if (!may_fire(agent.firing_retry, now)) return;
  trace(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", agent.pulse_cache.size()));
  auto drained = drain_due_into_cache(agent.pulse_cache, agent.args.id, agent.pulse_path,
                                      agent.spool ? &*agent.spool : nullptr, agent.cache_read_as);
  update_firing_retry(agent.firing_retry, drained.spool_failed, poll_slice(agent.args), now);
  // The loop's own rewrite must not look like another writer's change.
  if (drained.fired > 0 || drained.rewritten) {
    agent.last_signature = drained.rewritten;
    agent.cache_read_as.reset();
  }
}

StepResult deliver_if_idle(Agent& agent) {
  if (!is_idle_ready(agent.perch)) return std::nullopt;
  auto drained = agent.spool->drain_if_changed(DrainScope::kDeliverable, Marking::kAfterWrite);
  if (!drained) return std::nullopt;
  if (drained->empty()) {
    agent.spool_deadline.reset();
    return std::nullopt;
  }
  clear_idle_ready(agent.perch);
  agent.presence->close(Closing::kRetire);
  return deliver_and_leave(agent, *drained, delivery_output(*drained), kIdleDelivery);
}

// How often an idle agent looks again at a spool whose log was written
// while its commit count stayed the same; the pauses double from 1 ms.
constexpr int kLooksAgain = 10;

// A writer's commit reaches the log's file (which wakes the agent) a moment
// before the log's index, from which the spool's commit count is read: a
// look in between finds nothing new. So an idle agent whose log changed
// while its spool seemed not to looks again shortly, a few times, instead
// of a slice later; a log that stays so (a writer killed inside its commit)
// is taken as seen after the last look.
void look_again_soon(Agent& agent) {
  agent.look_again_at.reset();
  if (!is_idle_ready(agent.perch)) return;
  auto log = platform::file_signature(agent.perch.spool.string() + "-wal");
  if (log == agent.log_seen || agent.looks_again >= kLooksAgain) {
    agent.log_seen = log;
    agent.looks_again = 0;
    return;
  }
  agent.look_again_at = Clock::now() + std::chrono::milliseconds(1 << agent.looks_again++);
}

std::string instant_debug(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("Instant({}.{:09}s)", ns / 1'000'000'000, ns % 1'000'000'000);
}

// What a watch made anew may have missed: every file the loop looks at.
constexpr auto kUnreported = platform::Woke(platform::Source::kPerch).add(platform::Source::kPulseFile);

// Does the work that what woke the loop asks for. A pass whose wait reached
// its deadline or failed (an interrupt, for one) cannot know what changed
// and looks at everything.
StepResult act_on(Agent& agent, platform::Woke woke) {
  using platform::Source;
  const bool everything = woke.by(Source::kDeadline) || woke.by(Source::kError);
  if (everything) agent.full_pass_at = Clock::now() + poll_slice(agent.args);
  if (woke.by(Source::kListener)) {
    if (auto end = receive(agent)) return end;
  }
  // A changed pulse file is read once, right after the wait it ended, so
  // that a pulse due at once fires in this pass rather than after another
  // wait; the firing takes what was read.
  if (everything || woke.by(Source::kPulseFile)) {
    watch_pulse_file(agent);
    fire_due_pulses(agent);
  }
  const bool perch = everything || woke.by(Source::kPerch);
  if (perch || woke.by(Source::kListener)) {
    if (auto end = deliver_if_idle(agent)) return end;
    look_again_soon(agent);
  }
  if (auto end = check_pulse_trigger(agent)) return end;
  if (perch || (agent.spool_deadline && Clock::now() >= *agent.spool_deadline)) {
    if (auto end = check_delivery_timer(agent)) return end;
  }
  if (perch) return check_stop_and_handoff(agent);
  return check_stop_flag(agent);
}

PollOutcome loop(Agent& agent) {
  // The first pass looks at the perch: a stop, a hand-off or a message that
  // came while the agent started.
  platform::Woke woke(platform::Source::kPerch);
  agent.full_pass_at = Clock::now() + poll_slice(agent.args);
  for (;;) {
    // Watching before the looks below: a change made after them ends the
    // wait, also where the watch had to be made anew.
    keep_pulse_dir(agent);
    if (keep_watching(agent)) woke.add(kUnreported);
    if (auto end = act_on(agent, woke)) return *end;
    auto next = next_due_epoch(agent.pulse_cache);
    const auto now = Clock::now();
    auto deadline = wait_deadline(now, std::chrono::system_clock::now(), agent.args.poll_ms, next);
    if (fire_without_waiting(agent, now)) deadline = now;
    // Refused by the system, the wait ends for the next try as well.
    if (!agent.poller.watching() && agent.watch_retry_at) {
      deadline = std::min(deadline, std::max(now, *agent.watch_retry_at));
    }
    if (agent.look_again_at) deadline = std::min(deadline, std::max(now, *agent.look_again_at));
    // Only a pulse's second is worth a wait that ends on time to the
    // microsecond; the end of a slice is not.
    auto exactness =
        deadline < now + poll_slice(agent.args) ? platform::Exactness::kExact : platform::Exactness::kLoose;
    deadline = std::min(deadline, std::max(now, agent.full_pass_at));
    trace(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n",
                      next ? fmt::format("Some({})", *next) : "None", instant_debug(Clock::now())));
    woke = agent.poller.wait(deadline, exactness);
    if (agent.args.iterations != nullptr) ++*agent.args.iterations;
  }
}

}  // namespace

Presence::Presence(Listener listener, Registration row, std::filesystem::path info)
    : listener_(std::move(listener)), row_(std::move(row)), info_(std::move(info)) {}

Presence::~Presence() { close(Closing::kRetire); }

void Presence::close(Closing how) {
  if (closed_) return;
  closed_ = true;
  if (how != Closing::kAbandon) row_.remove();
  listener_.close();
  if (how == Closing::kRetire) mark_info_busy(info_);
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

bool is_handoff_child() { return platform::get_env("YALO_HANDOFF_CHILD").has_value(); }

bool started_by_handoff(const EnvironmentList& environment) {
  // Compared exactly, name and value: Windows looks names up without regard
  // to letter case, so a lookup would take an inherited variant for it.
  return std::any_of(environment.begin(), environment.end(),
                     [](const auto& pair) { return pair.first == "MAV_TRAMPOLINE_GUARD" && pair.second == "1"; });
}

bool install_stop_handler(const std::shared_ptr<std::atomic<bool>>& flag) {
  // The handler may fire at any moment until the process ends, so the first
  // flag is kept alive for good.
  static auto* keep_alive = new std::shared_ptr<std::atomic<bool>>();
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  *keep_alive = flag;
  return platform::install_interrupt_handler(flag.get());
}

Clock::time_point wait_deadline(Clock::time_point now, std::chrono::system_clock::time_point wall_now,
                                std::uint64_t poll_ms, std::optional<std::int64_t> next_epoch) {
  using std::chrono::nanoseconds;
  const auto slice = std::chrono::milliseconds(std::min<std::uint64_t>(poll_ms, INT_MAX));
  const auto cap = now + slice;
  if (!next_epoch) return cap;
  const auto wall_ns = std::chrono::duration_cast<nanoseconds>(wall_now.time_since_epoch()).count();
  const std::int64_t wall_secs = wall_ns / 1'000'000'000 - (wall_ns % 1'000'000'000 < 0 ? 1 : 0);
  std::int64_t whole = 0;
  if (__builtin_sub_overflow(*next_epoch, wall_secs, &whole)) return *next_epoch < wall_secs ? now : cap;
  // Beyond the slice (far epochs included) the slice bounds the wait; long
  // past, the pulse is due. Both keep the nanoseconds below from overflowing.
  if (whole > slice.count() / 1000 + 1) return cap;
  if (whole < 0) return now;
  const nanoseconds left{*next_epoch * 1'000'000'000 - wall_ns};
  if (left.count() <= 0) return now;
  return std::min(cap, now + left);
}

Clock::time_point wait_deadline(std::uint64_t poll_ms, std::optional<std::int64_t> next_epoch) {
  return wait_deadline(Clock::now(), std::chrono::system_clock::now(), poll_ms, next_epoch);
}

namespace {

// The value of the variable spelt exactly `name`.
std::optional<std::string> exact_variable(const EnvironmentList& environment, std::string_view name) {
  for (const auto& [n, value] : environment) {
    if (n == name) return value;
  }
  return std::nullopt;
}

}  // namespace

PollArgs with_handoff_settings(const PollArgs& args, const EnvironmentList& environment) {
  PollArgs out = args;
  if (!started_by_handoff(environment)) return out;
  if (auto mode = exact_variable(environment, kHandoffModeVariable)) out.mode = *mode;
  if (auto text = exact_variable(environment, kHandoffPollMsVariable)) {
    auto ms = parse_uint64(*text);
    if (ms && *ms >= 1 && *ms <= INT_MAX) out.poll_ms = *ms;
  }
  if (auto text = exact_variable(environment, kHandoffTriggerMsVariable)) {
    if (auto ms = parse_uint64(*text)) out.trigger_ms = *ms;
  }
  return out;
}

PollOutcome run_poll(const PollArgs& given) {
  // The one check of the id: everything after names files through the perch.
  auto perch = perch_or_stop(given.id);
  const auto environment = platform::environment();
  const PollArgs args = with_handoff_settings(given, environment);
  Agent agent{args};
  agent.handoff_child = started_by_handoff(environment);
  agent.yalorium = perch.dir.parent_path();
  agent.perch = std::move(perch);
  hold_perch(agent);
  agent.own_pid = platform::current_pid();
  agent.spool.emplace(agent.perch, args.unchanged_spool_recheck);

  std::uint32_t other_pid = 0;
  bool held_elsewhere = false;
  agent.perch_lock = claim_perch(agent, held_elsewhere, other_pid);
  // A forced start runs whoever holds the lock, as it skips the record check.
  if ((held_elsewhere && !args.force) || is_duplicate(agent, other_pid)) {
    print_warning(fmt::format("DUPLICATE:{} already has an active listener (pid {})", args.id, other_pid));
    return exit_with(1);
  }
  if (!path_exists(agent.perch.ready) || args.force) reset_perch(agent);
  agent.session_id = choose_session_id(args);
  write_record(agent, agent.session_id, choose_state(agent));

  agent.stop_flag = std::make_shared<std::atomic<bool>>(false);
  (void)install_stop_handler(agent.stop_flag);
  (void)platform::write_private_file(agent.perch.status,
                                     fmt::format("STATUS:{} pid={} mode={}", args.id, agent.own_pid, args.mode));
  if (auto failed = initial_drain(agent)) return *failed;
  // The pulse directory is made now, before a peer or a watcher can see the
  // agent ready: from then on an idle agent creates nothing.
  agent.pulse_path = pulse_file_path(args.id);
  // From here on the pulse file is reached through the directory that was
  // checked, so a rename above the home later cannot hand the agent pulses
  // from elsewhere nor have it write them there.
  // A pulse directory that is no directory at all stays named by its path:
  // each use of the file reports what is wrong, as it always did.
  auto pulses_held = platform::HeldDir::open(agent.pulse_path.parent_path());
  std::error_code ec;
  if (pulses_held) {
    agent.pulse_path = pulses_held->below(agent.pulse_path.filename());
    agent.pulses_held.emplace(std::move(*pulses_held));
  } else if (std::filesystem::is_directory(std::filesystem::symlink_status(agent.pulse_path.parent_path(), ec))) {
    throw FatalError(pulses_held.error().message);
  }

  // Frames still waiting when the listener closes go to the agent's own
  // spool; its next start delivers them with the initial drain.
  Spool* spool = &*agent.spool;
  auto store_in_spool = [spool](const std::string& frame, const ConnectionMark& mark) -> Status {
    auto incoming = parse_reply_to(frame);
    auto stored = spool->store(incoming.reply_to, incoming.body, known_mark(mark));
    if (!stored) return stored.error();
    return Status::Ok();
  };
  // Frames whose sender closed before its user could be found wait aside
  // until the user releases them ('yalo release').
  auto hold_aside = [spool](const std::string& frame) {
    auto held = hold_frame_from_closed_peer(*spool, frame);
    if (held) kill_point(KillPoint::kHeldStored);
    return held;
  };
  auto listener = Listener::start(store_in_spool, hold_aside);
  if (!listener) {
    print_warning(fmt::format("Failed to bind: {}", listener.error().message));
    return exit_with(1);
  }
  auto row = Registration::add(agent.yalorium, args.id, listener->address());
  if (!row) {
    print_warning(fmt::format("Failed to bind: {}", row.error().message));
    return exit_with(1);
  }
  agent.presence.emplace(std::move(*listener), std::move(*row), agent.perch.info);
  agent.poller.add_listener(agent.presence->listener().socket());
  if (faults::no_watch()) {
    trace("[POLL-DEBUG] change notifications refused (MAV_FAULT_NO_WATCH), waiting whole slices\n");
    agent.watch_refused = true;
  }
  agent.watch_faults = faults::watch_refusals();
  // Watching before the agent shows itself idle: whoever acts on that may
  // change a file at once, and the change must end the first wait.
  keep_watching(agent);
  set_idle_ready(agent.perch);
  if (args.trigger_ms) {
    auto ms = std::min<std::uint64_t>(*args.trigger_ms, 100ULL * 365 * 24 * 3600 * 1000);
    agent.trigger_at = Clock::now() + std::chrono::milliseconds(ms);
  } else if (args.trigger_secs) {
    auto secs = std::min<std::uint64_t>(*args.trigger_secs, 100ULL * 365 * 24 * 3600);
    agent.trigger_at = Clock::now() + std::chrono::seconds(secs);
  }
  startup_pulse_scan(agent);
  agent.log_seen = platform::file_signature(agent.perch.spool.string() + "-wal");
  return loop(agent);
}

}  // namespace mav
