/*
 * Gathers findings about the home into one Report, in a fixed order: the home, each perch, the
 * registry, change notifications, then the executables. home_checks acts as the gate, because the
 * perch and registry checks run only when it reports the home usable, while the later checks run
 * in either case. Each check returns a Check instead of printing, and a repair also appends a line
 * to the report's changes. Within a perch, the lock that find_holder takes must outlive
 * marker_check, which may remove files, and is let go before the spool is read.
 */
#include "yalo/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <variant>

#include "base/text.h"
#include "common/agent_record.h"
#include "common/handoff.h"
#include "common/held.h"
#include "common/perch.h"
#include "common/registry.h"
#include "common/sqlite_db.h"
#include "common/yalorium.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/poller.h"
#include "yalo/pulse_file.h"
#include "yalo/version.h"

namespace mav::doctor {
namespace {

// The fix stays empty, which makes check_line and check_json leave that part out.
Check ok(std::string name, std::string message) { return {std::move(name), Level::kOk, std::move(message), {}}; }

Check warn(std::string name, std::string message, std::string fix) {
  return {std::move(name), Level::kWarn, std::move(message), std::move(fix)};
}

// This is the one level that any_failed counts, so a report of warnings alone does not fail.
Check fail(std::string name, std::string message, std::string fix) {
  return {std::move(name), Level::kFail, std::move(message), std::move(fix)};
}

// The separator goes in once something has been written: "ready" and ".idle-ready" become "ready,
// .idle-ready", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// A pulse this many seconds past due while its agent runs did not fire when
// it should have: a firing takes milliseconds once the agent sees the file.
constexpr std::int64_t kOverdueWhileRunningSecs = 60;

// ---- The home ----------------------------------------------------------------

// Every directory on the way to the home that another user could change is
// its own line, so one run shows all there is to mend; the home itself and
// its shared directories follow as one more.
std::vector<Check> home_checks(bool& usable) {
  // Cleared first, so that each early return below keeps examine away from the perches and the
  // registry.
  usable = false;
  std::filesystem::path home;
  try {
    // A home that cannot be named arrives as an exception. It becomes a finding here, so that the
    // checks which need no home still run.
    home = named_home_dir();
  } catch (const FatalError& e) {
    return {fail("home", e.what(), "set MAV_HOME to a directory of yours")};
  }
  const std::string what = platform::get_env("MAV_HOME").value_or("").empty() ? "mav home directory" : "MAV_HOME directory";
  // Tells findings about the home itself from those about a directory above it, and so picks the
  // fix. It relies on home_exposures starting its messages with these words around `what`;
  // rewording them there would give the wrong advice.
  const std::string about_home = "Failed to use " + what + " ";
  std::vector<Check> checks;
  for (const auto& exposure : home_exposures(home, what)) {
    const bool is_home = exposure.message.starts_with(about_home);
    checks.push_back(fail("home", exposure.message,
                          is_home ? "make it yours alone (owned by you, writable by no one else, no links inside the "
                                    "home), or set MAV_HOME to a directory that is"
                                  : "make that directory root's or yours and writable by no one else (or sticky and "
                                    "root's), or set MAV_HOME below a directory that is"));
  }
  // Nothing below an exposed path is looked at, and `usable` is still false.
  if (!checks.empty()) return checks;
  // A home that is not there yet is healthy but leaves nothing to examine, so `usable` stays false
  // although the level is ok. The doctor does not create it.
  if (!path_exists(home)) return {ok("home", home.string() + " does not exist yet; the first command makes it")};
  // Reached only when the way to the home showed no exposure; this looks at the home's own
  // directories.
  if (auto own = check_home_dirs(); !own) {
    return {fail("home", own.error().message,
                 "make it yours alone (owned by you, writable by no one else, no links inside the home), "
                 "or set MAV_HOME to a directory that is")};
  }
  usable = true;
  return {ok("home", home.string() + " is yours alone")};
}

// ---- Perches -----------------------------------------------------------------

// Every id with a perch or a pulse file, in order.
std::vector<std::string> known_ids(const std::filesystem::path& yalorium, const std::filesystem::path& pulses) {
  // The set gives the order and drops duplicates: an id with both a perch and a pulse file comes
  // out once.
  std::set<std::string> ids;
  // A directory that is missing or cannot be read sets this and ends its loop without an
  // exception, so the ids found so far still count.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(yalorium, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // Kept apart from `ec`, so that one entry that cannot be examined does not end the walk.
    std::error_code kind;
    // The registry's files stand beside the perches.
    if (it->is_directory(kind) || it->is_symlink(kind)) {
      // Links get this far too, so that perch_checks can report a linked perch instead of passing
      // over it.
      if (validate_agent_id(name)) ids.insert(name);
    }
  }
  for (std::filesystem::directory_iterator it(pulses, ec), end; !ec && it != end; it.increment(ec)) {
    auto path = it->path();
    // Compares the last extension alone: "a7.json" gives the id "a7", while "a7.json.malformed"
    // ends in ".malformed" and names no id here.
    if (path.extension() != ".json") continue;
    auto id = path.stem().string();
    if (validate_agent_id(id)) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

// Who holds the perch: an agent (with the pid it wrote), or nobody, in which
// case `lock` holds it for the doctor until the fixes are done.
struct Holder {
  // At most one of `held`, `lock` and `error` is set, and none of them when the perch has no lock
  // file. `pid` can be set only together with `held`.
  bool held = false;
  std::optional<std::uint32_t> pid;
  // Holding this keeps agents out of the perch; perch_checks resets it once the markers are dealt
  // with.
  std::optional<platform::FileLock> lock;
  std::optional<std::string> error;
};

// Asks by trying to take the lock, not by believing the pid in a file, so a lock file left by a
// dead process does not count as a running agent.
Holder find_holder(const Perch& perch) {
  Holder holder;
  // No lock file: no agent of this release ever ran here, and none runs.
  if (!path_exists(perch.agent_lock)) return holder;
  // Written empty, so that an agent starting meanwhile waits for the doctor
  // to let go instead of taking it for another agent.
  auto taken = platform::try_lock_file(perch.agent_lock, "");
  if (!taken) {
    holder.error = taken.error().message;
  } else if (auto* lock = std::get_if<platform::FileLock>(&*taken)) {
    holder.lock = std::move(*lock);
  } else {
    holder.held = true;
    // The text comes from the other process and may be empty or no number. The agent then still
    // counts as running, just without a pid. The range test keeps a value such as 4294967296 from
    // being cut down to 0 by the cast.
    auto pid = parse_uint64(std::get<platform::LockHeldElsewhere>(*taken).holder_text);
    if (pid && *pid <= UINT32_MAX) holder.pid = static_cast<std::uint32_t>(*pid);
  }
  return holder;
}

// Either answer, running or not, is healthy; the one thing to warn about is a lock that could not
// be examined.
Check agent_check(const std::string& name, const Holder& holder) {
  if (holder.error) {
    return warn(name, "Failed to examine the agent's lock: " + *holder.error,
                "make .agent-lock in the perch a file of yours, readable and writable");
  }
  if (!holder.held) return ok(name, "no agent runs here");
  return ok(name, holder.pid ? fmt::format("an agent runs here (pid {})", *holder.pid) : "an agent runs here");
}

// The markers of a running agent, left by one that is gone. Only judged when
// nobody holds the perch and its record names no living process (a hand-off
// child takes the lock a moment after its parent let go of it).
Check marker_check(const std::string& name, const Perch& perch, const Holder& holder, bool fix,
                   std::vector<std::string>& changes) {
  // When the lock could not be examined, an agent may well be running, so the markers are left
  // alone in that case too.
  if (holder.held || holder.error) return ok(name, "kept by the running agent");
  auto recorded = read_info_pid(perch.info);
  if (recorded && platform::process_alive(*recorded)) {
    return ok(name, fmt::format("info.json names process {}, which runs (a hand-off under way?)", *recorded));
  }
  // Collected before anything is removed, since the same list words both the warning and the
  // message after a fix.
  std::vector<std::string> stale;
  if (path_exists(perch.ready)) stale.push_back("ready");
  if (path_exists(perch.idle_ready)) stale.push_back(".idle-ready");
  // From here on a recorded pid belongs to a process that has ended, because a living one returned
  // above.
  if (recorded) stale.push_back(fmt::format("info.json of process {}", *recorded));
  if (stale.empty()) return ok(name, "none left behind");
  if (!fix) {
    return warn(name, "left by an agent that is gone: " + joined(stale),
                "run 'yalo doctor --fix' (a host would take the agent for running)");
  }
  // Asked again for each marker, because `stale` holds words for the report and not paths.
  if (path_exists(perch.ready)) {
    remove_file(perch.ready);
    changes.push_back(name + ": removed ready");
  }
  if (path_exists(perch.idle_ready)) {
    remove_file(perch.idle_ready);
    changes.push_back(name + ": removed .idle-ready");
  }
  if (recorded) {
    // As a clean exit leaves it: the record stays, its pid says "BUSY".
    mark_info_busy(perch.info);
    changes.push_back(fmt::format("{}: marked info.json of process {} as ended", name, *recorded));
  }
  // Once mended the level is ok; what was done stays visible in the report's changes.
  return ok(name, "removed what an agent that is gone left: " + joined(stale));
}

// This is advice for a person. spool_check takes no `fix` flag and does not repair the database,
// whatever the options say.
constexpr const char* kSpoolFix =
    "stop the agent, keep a copy of spool.db, recover its rows with 'sqlite3 spool.db .recover' "
    "into a new file and put that in its place";

// Lets SQLite judge the file. quick_check leaves out matching the indexes against their tables, so
// it costs less than a full integrity_check on a large spool.
Check spool_check(const std::string& name, const Perch& perch) {
  if (!path_exists(perch.spool)) return ok(name, "no spool yet");
  auto db = sqlite::Db::open(perch.spool);
  if (!db) return fail(name, "Failed to open spool.db: " + db.error().message, kSpoolFix);
  auto query = db->prepare("PRAGMA quick_check");
  if (!query) return fail(name, "Failed to check spool.db: " + query.error().message, kSpoolFix);
  std::vector<std::string> found;
  // A step has three outcomes: an error, false when the rows are used up, or true with a row to
  // read.
  for (;;) {
    auto row = query->step();
    if (!row) return fail(name, "Failed to check spool.db: " + row.error().message, kSpoolFix);
    if (!*row) break;
    found.push_back(query->text_column(0));
  }
  // A sound database answers with exactly one row, "ok". No row at all, or one row per problem,
  // both count as a failure.
  if (found.size() == 1 && found[0] == "ok") return ok(name, "spool.db passes its integrity check");
  // Quotes the first problem alone, so that a badly damaged file still makes a short finding.
  return fail(name, "spool.db fails its integrity check: " + (found.empty() ? std::string("no answer") : found[0]),
              kSpoolFix);
}

// Held frames are a warning and are left as they are even with `fix`, since releasing or
// discarding them is the user's decision.
Check held_check(const std::string& name, const std::string& id, const std::filesystem::path& yalorium) {
  auto held = list_held(id, yalorium);
  if (!held) {
    // perch_checks runs spool_check just before this one, which is the check "above" that the
    // advice points to.
    return warn(name, "Failed to read the held frames: " + held.error().message, "see the spool check above");
  }
  if (held->empty()) return ok(name, "no frame held aside");
  return warn(name, fmt::format("{} frame(s) held aside wait for a decision", held->size()),
              fmt::format("read them with 'yalo held {0}', then 'yalo release {0} --all' or 'yalo discard {0} --all'",
                          id));
}

Check malformed_check(const std::string& name, const std::string& id, const std::filesystem::path& pulse_file) {
  std::vector<std::string> aside;
  // The full file name is part of the prefix, so "a7.json.malformed" matches the files of a7 but
  // not those of a70.
  auto prefix = pulse_file.filename().string() + ".malformed";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(pulse_file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    auto file = it->path().filename().string();
    if (file.rfind(prefix, 0) == 0) aside.push_back(file);
  }
  // A directory lists its files in no particular order; sorting keeps the report the same from run
  // to run.
  std::sort(aside.begin(), aside.end());
  if (aside.empty()) return ok(name, "no pulse file set aside");
  return warn(name, "pulse files set aside as malformed: " + joined(aside),
              fmt::format("read them in {}, add the pulses they held again with 'yalo pulse {} <when> <message>', "
                          "then delete them",
                          pulse_file.parent_path().string(), id));
}

// Counts the pulses whose time has passed. What that means depends on `running`: a fault to look
// into when an agent holds the perch, and no more than a wait for its next start otherwise.
Check due_check(const std::string& name, const std::string& id, const std::filesystem::path& pulse_file,
                bool running) {
  auto loaded = load_pulses(pulse_file);
  if (loaded.unreadable) {
    return warn(name, "Failed to read " + pulse_file.string(), "make it a file of yours, readable and writable");
  }
  const auto now = unix_now_secs();
  // With now at 1000 and an agent running, the limit is 940: a pulse due at 950 may still be
  // firing, one due at 939 is late. Without an agent, a pulse due at 999 is already late and one
  // due at 1000 is not.
  const auto late_after = running ? now - kOverdueWhileRunningSecs : now;
  std::size_t late = 0;
  std::optional<std::int64_t> oldest;
  for (const auto& pulse : loaded.entries) {
    if (pulse.epoch >= late_after) continue;
    ++late;
    // For the first late pulse value_or compares it with itself. `oldest` is therefore set
    // whenever `late` is above zero, which the dereference further down depends on.
    oldest = std::min(oldest.value_or(pulse.epoch), pulse.epoch);
  }
  if (late == 0) return ok(name, fmt::format("{} pending, none past due", loaded.entries.size()));
  auto message = fmt::format("{} of {} pending pulse(s) past due, the oldest by {} s", late, loaded.entries.size(),
                             now - *oldest);
  if (running) {
    return warn(name, message + ", although the agent runs",
                "look at the perch's status file and run the agent with MAV_TRACE=1");
  }
  return warn(name, message + "; they fire when the agent starts",
              fmt::format("start the agent ('yalo poll {0} <mode>'), or see them with 'yalo pulses {0}' and remove "
                          "them with 'yalo cancel {0} --all'",
                          id));
}

// Runs the checks of one perch in a required order: the id and the directory must pass before
// anything inside is opened, and the holder must be known before markers are judged.
void perch_checks(Report& report, const std::filesystem::path& yalorium, const std::filesystem::path& pulses,
                  const std::string& id, bool fix) {
  const auto name = "perch " + id;
  // An id given on the command line has not been through known_ids, so it may first be refused
  // here.
  auto perch = perch_at(yalorium, id);
  if (!perch) {
    report.checks.push_back(fail(name, perch.error().message, "remove or rename it"));
    return;
  }
  if (auto own = check_perch(perch->dir); !own) {
    report.checks.push_back(fail(name, own.error().message,
                                 "make it yours alone (owned by you, writable by no one else, not a link)"));
    return;
  }
  auto holder = find_holder(*perch);
  report.checks.push_back(agent_check(name + ": agent", holder));
  report.checks.push_back(marker_check(name + ": markers", *perch, holder, fix, report.changes));
  // Let go before the spool is read, so that an agent starting now does not wait for that too.
  // `held` keeps its value and still serves due_check.
  holder.lock.reset();
  report.checks.push_back(spool_check(name + ": spool", *perch));
  // Without a spool there is nothing to list, and spool_check has already reported its absence as
  // ok.
  if (path_exists(perch->spool)) report.checks.push_back(held_check(name + ": held", id, yalorium));
  auto pulse_file = pulse_file_in(pulses, id);
  // With no pulse file path for this id, both pulse checks are left out.
  if (!pulse_file) return;
  report.checks.push_back(malformed_check(name + ": set aside", id, *pulse_file));
  report.checks.push_back(due_check(name + ": pulses", id, *pulse_file, holder.held));
}

// ---- The registry ------------------------------------------------------------

Check registry_check(const std::filesystem::path& yalorium, const std::optional<std::string>& only, bool fix,
                     std::vector<std::string>& changes) {
  if (!path_exists(yalorium / ".registry")) return ok("registry", "no agent registered yet");
  auto rows = list_agents(yalorium);
  if (!rows) {
    return fail("registry", "Failed to read the registry: " + rows.error().message,
                "stop every agent and delete " + (yalorium / ".registry").string() +
                    " (agents register again when they start)");
  }
  std::vector<AgentRow> gone;
  std::size_t looked = 0;
  for (const auto& row : *rows) {
    // With one id asked for, the rows of other agents are neither judged nor removed, even with
    // `fix`.
    if (only && row.id != *only) continue;
    // Counts the rows judged, not the rows present, so an id without a row reports 0 row(s).
    ++looked;
    if (!platform::process_alive(row.pid)) gone.push_back(row);
  }
  if (gone.empty()) return ok("registry", fmt::format("{} row(s), each of a running process", looked));
  // Runs parallel to `gone`: names[i] describes gone[i], and the removal loop relies on it.
  std::vector<std::string> names;
  for (const auto& row : gone) names.push_back(fmt::format("{} (pid {})", row.id, row.pid));
  if (!fix) {
    return warn("registry", "rows of processes that are gone: " + joined(names),
                "run 'yalo doctor --fix' to remove them");
  }
  // One row that cannot be removed does not stop the others. The check then fails, yet the
  // removals that worked are still listed in `changes`.
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < gone.size(); ++i) {
    if (auto removed = unregister_agent_row(yalorium, gone[i]); !removed) {
      failed.push_back(names[i] + ": " + removed.error().message);
    } else {
      changes.push_back("registry: removed the row of " + names[i]);
    }
  }
  if (!failed.empty()) {
    return fail("registry", "Failed to remove rows: " + joined(failed), "stop every agent and delete the registry");
  }
  return ok("registry", "removed the rows of processes that were gone: " + joined(names));
}

// ---- Change notifications ------------------------------------------------------

// Linux's limits on inotify, which every agent's watch counts against;
// elsewhere none of these files exists.
std::string notification_limits() {
  std::vector<std::string> limits;
  for (const char* name : {"max_user_instances", "max_user_watches", "max_queued_events"}) {
    auto text = platform::read_file(std::filesystem::path("/proc/sys/fs/inotify") / name, 64);
    if (!text) continue;
    // The kernel ends the number with a line break, which is trimmed so that it does not land in
    // the middle of the message.
    auto value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    limits.push_back(std::string(name) + " " + value);
  }
  // Starts with its own space, so that callers can append it as it is, whether or not there are
  // limits to show.
  return limits.empty() ? std::string() : " (limits in force: " + joined(limits) + ")";
}

// Sets up a real watch through the same Poller interface instead of judging from the limits, which
// are only added to the message.
Check notification_check(const std::filesystem::path& where) {
  platform::Poller poller;
  auto watch = poller.watch({platform::WatchedDir(platform::Source::kPerch, where)});
  if (!watch) {
    // Not a failure, because agents still notice changes by polling, just later.
    return warn("notifications", "not available: " + watch.error().message + notification_limits(),
                "agents then see markers and pulse files once per poll slice (--poll-ms, 500 ms by default); on "
                "Linux raise fs.inotify.max_user_instances or max_user_watches with sysctl");
  }
  return ok("notifications", "available: agents see markers and pulse files within milliseconds" +
                                 notification_limits());
}

// ---- The executables -----------------------------------------------------------

Check running_check() {
  auto self = platform::current_executable();
  return ok("yalo", fmt::format("this is {} ({})", self ? self->string() : std::string("yalo"), kVersionLabel));
}

// Narrows down step by step: is there a manifest, can it be read, does it name an install, does
// that hold an executable, and is it another one than this. A manifest or install that is there
// but broken warns; having none is healthy.
Check handoff_check() {
  auto manifest_path = plugin_manifest_path();
  if (!manifest_path || !path_exists(*manifest_path)) {
    return ok("hand-off", "no plugin manifest: agents hand off to no other executable");
  }
  auto text = platform::read_file(*manifest_path);
  // Parsing without exceptions yields a discarded value for bad JSON. An unread file leaves a null
  // value that is not discarded, hence the separate test of `text` below.
  auto manifest = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!text || manifest.is_discarded()) {
    return warn("hand-off", "Failed to read " + manifest_path->string(), "reinstall the plugin");
  }
  auto install = install_path_from_manifest(manifest);
  if (!install) return ok("hand-off", manifest_path->string() + " names no install of the plugin: no hand-off");
  auto version = installed_version_from_manifest(manifest).value_or("of no recorded version");
  auto installed = find_installed_yalo();
  if (!installed) {
    return warn("hand-off", fmt::format("the install path {} holds no {}", *install, platform::agent_executable_name()),
                "reinstall the plugin");
  }
  auto self = platform::current_executable();
  // When the running executable cannot be determined, the installed one is taken to be a different
  // one.
  if (self && same_file_path(*installed, *self)) {
    return ok("hand-off", fmt::format("installed {} ({}) is this executable: no hand-off", installed->string(), version));
  }
  return ok("hand-off", fmt::format("an agent hands off to {} ({})", installed->string(), version));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kOk: return "ok";
    case Level::kWarn: return "warn";
    case Level::kFail: return "fail";
  }
  // Reached only by a value outside the enumerators, which is shown as the worst level.
  return "fail";
}

Report examine(const Options& options) {
  Report report;
  bool home_usable = false;
  for (auto& check : home_checks(home_usable)) report.checks.push_back(std::move(check));
  // Stands in when the home cannot be used, so that the notification check still has a directory
  // to watch.
  std::filesystem::path watched = std::filesystem::temp_directory_path();
  if (home_usable) {
    // Needs no catch of its own: home_checks made the same call, and a throw there leaves
    // home_usable false.
    const auto home = named_home_dir();
    const auto yalorium = home / "yalorium";
    const auto pulses = home / "pulses";
    watched = home;
    auto ids = options.id ? std::vector<std::string>{*options.id} : known_ids(yalorium, pulses);
    // An id that left no trace gets a single ok line instead of a row of empty checks. The
    // registry is still searched for it afterwards.
    if (options.id && !path_exists(yalorium / utf8_path(*options.id)) && !path_exists(pulses / utf8_path(*options.id + ".json"))) {
      report.checks.push_back(ok("perch " + *options.id, "no perch and no pulse file: this agent never ran here"));
      ids.clear();
    }
    for (const auto& id : ids) perch_checks(report, yalorium, pulses, id, options.fix);
    report.checks.push_back(registry_check(yalorium, options.id, options.fix, report.changes));
  }
  report.checks.push_back(notification_check(watched));
  report.checks.push_back(running_check());
  report.checks.push_back(handoff_check());
  return report;
}

bool any_failed(const Report& report) {
  return std::any_of(report.checks.begin(), report.checks.end(),
                     [](const Check& check) { return check.level == Level::kFail; });
}

std::string check_line(const Check& check) {
  // The level is padded to four characters, so "ok" takes as much room as "warn" and the names
  // line up. Escaping keeps a line break inside a message from splitting the line.
  auto line = fmt::format("{:<4} {}: {}", level_name(check.level), check.name, escape_controls(check.message));
  if (!check.fix.empty()) line += "; fix: " + escape_controls(check.fix);
  return line;
}

// Keys keep the order given here. The message goes in unescaped, because writing it out as JSON
// escapes control characters anyway.
nlohmann::ordered_json check_json(const Check& check) {
  nlohmann::ordered_json out = {{"check", check.name}, {"level", level_name(check.level)}, {"message", check.message}};
  if (!check.fix.empty()) out["fix"] = check.fix;
  return out;
}

}  // namespace mav::doctor
