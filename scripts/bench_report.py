#!/usr/bin/env python3
"""Turns the JSON output of mav_bench (Google Benchmark) into one Markdown
table, docs/performance.md: each mav figure beside its reference from the
same run (bench/reference_bench.cc, or a stated bound) and the ratio.

Usage: bench_report.py [-o OUT] [--cmake-cache FILE] RUN.json [RUN.json ...]

A run made with --benchmark_repetitions contributes the median of its
repetitions (report_aggregates_only); a run made once contributes its single
result. Standard library only, so that `make bench` needs nothing beyond
python3.
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# The poll slice every whole-agent bench runs its agents with; a pulse that
# comes due is fired at the latest when the slice it falls in ends.
POLL_SLICE_MS = 500.0
POLL_ALLOWANCE_MS = 100.0


class Result:
    def __init__(self, record, repetitions):
        self.record = record
        self.repetitions = repetitions

    @property
    def error(self):
        if self.record.get("error_occurred"):
            return self.record.get("error_message", "error")
        return None

    def seconds(self):
        """Wall time per iteration, in seconds."""
        return self.record["real_time"] * UNIT_SECONDS[self.record.get("time_unit", "ns")]

    def cpu_seconds(self):
        """CPU time of the timing thread per iteration, in seconds."""
        return self.record["cpu_time"] * UNIT_SECONDS[self.record.get("time_unit", "ns")]

    def counter(self, name):
        return self.record.get(name)


def load_runs(paths):
    """Results by run name, and the context of each file."""
    results = {}
    contexts = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        contexts.append((path, data.get("context", {})))
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") != "median":
                    continue
                results[name] = Result(b, b.get("repetitions", 1))
            elif name not in results or results[name].repetitions == 1:
                # A failed benchmark has no aggregates; its iteration record
                # carries the error.
                results[name] = Result(b, 1)
    return results, contexts


def find(results, pattern):
    for name, result in results.items():
        if re.match(pattern, name):
            return name, result
    return None, None


# --- formatting ------------------------------------------------------------

def fmt_seconds(s):
    if s is None:
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if abs(s) >= scale:
            return f"{sig3(s / scale)} {unit}"
    return f"{sig3(s / 1e-9)} ns"


def sig3(x):
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    if abs(x) >= 1:
        return f"{x:.2f}"
    return f"{x:.3g}"


def fmt_value(kind, v):
    if v is None:
        return "—"
    if kind == "s":
        return fmt_seconds(v)
    if kind == "%":
        return f"{v:.3g} %"
    if kind == "ms":
        return fmt_seconds(v * 1e-3)
    if kind == "us":
        return fmt_seconds(v * 1e-6)
    if kind == "KiB":
        return f"{v / 1024:.1f} MiB" if v >= 1024 else f"{v:.0f} KiB"
    return sig3(v)


def ratio_text(a, b):
    if a is None or b is None:
        return "—"
    if b == 0:
        return "n/a (reference is 0)"
    r = a / b
    return f"{r:.2f}×" if r < 10 else f"{r:.0f}×"


# --- figures ---------------------------------------------------------------
# A figure reader takes a Result and returns (primary value, kind, detail):
# the primary value is what the ratio compares; the detail (e.g. the p99) is
# shown beside it.

def wall_time(result):
    return result.seconds(), "s", f"CPU {fmt_seconds(result.cpu_seconds())}"


def counters_us(median, p99):
    def read(result):
        m, p = result.counter(median), result.counter(p99)
        if m is None:
            return None, "s", "counter missing"
        detail = f"p99 {fmt_seconds(p * 1e-6)}" if p is not None else ""
        return m * 1e-6, "s", detail
    return read


def counters_ms(p50, p99, extra=()):
    def read(result):
        m, p = result.counter(p50), result.counter(p99)
        if m is None:
            return None, "s", "counter missing"
        parts = [f"p99 {fmt_seconds(p * 1e-3)}"] if p is not None else []
        for name, label in extra:
            v = result.counter(name)
            if v is not None:
                count = f"{v:.0f}" if float(v).is_integer() else sig3(v)
                parts.append(f"{label} {fmt_seconds(v * 1e-3) if name.endswith('_ms') else count}")
        return m * 1e-3, "s", ", ".join(parts)
    return read


def p99_first(median, p99, unit):
    """The p99 as the figure compared, the median beside it; `unit` turns the
    counters into seconds."""
    def read(result):
        m, p = result.counter(median), result.counter(p99)
        if p is None:
            return None, "s", "counter missing"
        return p * unit, "s", (f"median {fmt_seconds(m * unit)}" if m is not None else "")
    return read


def p99_ms(result):
    p = result.counter("p99_ms")
    return (p * 1e-3 if p is not None else None), "s", ""


def counter(name, kind, detail=None):
    """A counter of the given kind; `detail` = (counter, label, kind) shown beside it."""
    def read(result):
        text = ""
        if detail and result.counter(detail[0]) is not None:
            text = f"{detail[1]} {fmt_value(detail[2], result.counter(detail[0]))}"
        return result.counter(name), kind, text
    return read


# Each row: label, the mav benchmark (pattern and reader), the reference
# (pattern and reader, or a constant bound), the statistic the ratio uses,
# and what the reference is.
ROWS = [
    {
        "label": "Enqueue one message (`enqueue`: open, pragmas, schema check, INSERT, close)",
        "mav": (r"^BM_Enqueue$", wall_time),
        "ref": (r"^BM_RefEnqueue\b", wall_time),
        "stat": "mean per call",
        "ref_label": "raw sqlite3: open + same pragmas + INSERT + close",
    },
    {
        "label": "Enqueue one message, against `enqueue` as it was (goal: at most 0.6×)",
        "mav": (r"^BM_Enqueue$", wall_time),
        "ref": (r"^BM_RefEnqueueBefore\b", wall_time),
        "stat": "mean per call",
        "ref_label": "the former form, raw sqlite3: SQLite's default log (created and deleted by every connection), three schema statements, INSERT, close, marker file",
    },
    {
        "label": "Enqueue one message, against the previous step (log kept, emptied by every close)",
        "mav": (r"^BM_Enqueue$", wall_time),
        "ref": (r"^BM_RefEnqueueEmptiedAtClose\b", wall_time),
        "stat": "mean per call",
        "ref_label": "raw sqlite3: log kept and emptied by a checkpoint at every close, INSERT, close, marker file",
    },
    {
        "label": "Enqueue one message, against the floor of a durable write (goal: at most 2×)",
        "mav": (r"^BM_Enqueue$", wall_time),
        "ref": (r"^BM_RefKeptOpenInsert\b", wall_time),
        "stat": "mean per call",
        "ref_label": "raw sqlite3: one INSERT committed on a connection kept open (one sync)",
    },
    {
        "label": "Enqueue one message into a running agent's spool (the agent holds it open), against the floor of a durable write",
        "mav": (r"^BM_EnqueueWhileAgentHoldsSpool\b", wall_time),
        "ref": (r"^BM_RefKeptOpenInsert\b", wall_time),
        "stat": "mean per call",
        "ref_label": "raw sqlite3: one INSERT committed on a connection kept open (one sync)",
    },
    {
        "label": "10,000 enqueues into one spool: the last thousand against the first",
        "mav": (r"^BM_Enqueue10kFlat\b", counter("last_1k_us", "us", ("last_1k_cpu_us", "CPU", "us"))),
        "ref": (r"^BM_Enqueue10kFlat\b", counter("first_1k_us", "us", ("first_1k_cpu_us", "CPU", "us"))),
        "stat": "mean per call",
        "ref_label": "the first thousand of the same run",
    },
    {
        "label": "Register an agent (`register_agent`)",
        "mav": (r"^BM_RegisterAgent\b", counters_us("median_us", "p99_us")),
        "ref": (r"^BM_RefRegister\b", counters_us("median_us", "p99_us")),
        "stat": "median per call",
        "ref_label": "raw sqlite3: open + same pragmas + INSERT OR REPLACE + close",
    },
    {
        "label": "Unregister an agent (`unregister_agent`)",
        "mav": (r"^BM_UnregisterAgent\b", counters_us("median_us", "p99_us")),
        "ref": (r"^BM_RefUnregister\b", counters_us("median_us", "p99_us")),
        "stat": "median per call",
        "ref_label": "raw sqlite3: open + same pragmas + DELETE + close",
    },
    {
        "label": "Drain 10,000 queued rows (`drain_all`, one transaction)",
        "mav": (r"^BM_DrainAll10kOneTransaction\b", wall_time),
        "ref": (r"^BM_RefDrain10kOneTransaction\b", wall_time),
        "stat": "time per drain",
        "ref_label": "raw sqlite3: SELECT + one UPDATE per row in one transaction",
    },
    {
        "label": "Drain 10,000 rows, per-row autocommit (raw SQLite, not a mav path: what the transaction saves)",
        "mav": (r"^BM_DrainAll10kPerRowAutocommit\b", wall_time),
        "ref": (r"^BM_RefDrain10kOneTransaction\b", wall_time),
        "stat": "time per drain",
        "ref_label": "raw sqlite3 drain in one transaction (as above)",
    },
    {
        "label": "Load a pulse file of 10,000 pulses (`load_pulses`)",
        "mav": (r"^BM_LoadPulses10k\b", wall_time),
        "ref": (r"^BM_RefParsePulses10k\b", wall_time),
        "stat": "time per load",
        "ref_label": "read the same file + nlohmann ordered_json parse + entries",
    },
    {
        "label": "Next due second over 10,000 pulses (`next_due_epoch`)",
        "mav": (r"^BM_NextDueEpoch10k\b", wall_time),
        "ref": (r"^BM_RefNextDueScan10k\b", wall_time),
        "stat": "time per call",
        "ref_label": "plain loop over an array of the 10,000 epochs",
    },
    {
        "label": "Frame round trip, 16 B (peer connect → `wait_for_message` text)",
        "mav": (r"^BM_FrameRoundTrip/16/", counters_us("median_us", "p99_us")),
        "ref": (r"^BM_RefFrameRoundTrip/16/", counters_us("median_us", "p99_us")),
        "stat": "median",
        "ref_label": "raw loopback sockets: connect, write length + payload, accept, read",
    },
    {
        "label": "Frame round trip, 64 KiB",
        "mav": (r"^BM_FrameRoundTrip/65536/", counters_us("median_us", "p99_us")),
        "ref": (r"^BM_RefFrameRoundTrip/65536/", counters_us("median_us", "p99_us")),
        "stat": "median",
        "ref_label": "raw loopback sockets, 64 KiB payload",
    },
    {
        "label": "Owner check of one accepted connection (`peer_owner` + `judge_socket_owner`)",
        "mav": (r"^BM_PeerOwnerCheck\b", counters_us("median_us", "p99_us")),
        "ratio_on": lambda result: counters_us("median_us", "p99_us")(result),
        "bound": 0.2e-3,
        "stat": "median",
        "ref_label": "goal: 0.2 ms per accepted connection, not measured",
    },
    {
        "label": "Frame to delivery on an idle agent's standard output (`yalo poll`, \"ping\")",
        "mav": (r"^BM_FrameToDelivery\b", counters_ms("p50_ms", "p99_ms")),
        "ref": (r"^BM_RefFrameRoundTrip/4/", counters_us("median_us", "p99_us")),
        "stat": "median",
        "ref_label": "floor: raw loopback round trip of the same 4-byte payload",
    },
    {
        "label": "Frame to delivery on an idle agent's standard output, against the floor of a taken message (goal: p99 at most 1.5 ms)",
        "mav": (r"^BM_FrameToDelivery\b", p99_first("p50_ms", "p99_ms", 1e-3)),
        "ref": (r"^BM_RefFrameThenKeptOpenCommit\b", p99_first("median_us", "p99_us", 1e-6)),
        "stat": "p99 (median beside)",
        "ref_label": "floor: loopback connect and 4-byte frame, one INSERT committed on a connection kept open, close seen by the sender (one thread)",
    },
    {
        "label": "The sender's receipt: frame written → the agent's close seen by `send_frame` (goal: p99 at most 1.5 ms)",
        "mav": (r"^BM_FrameToDelivery\b", p99_first("confirm_p50_ms", "confirm_p99_ms", 1e-3)),
        "ref": (r"^BM_RefFrameThenKeptOpenCommit\b", p99_first("median_us", "p99_us", 1e-6)),
        "stat": "p99 (median beside)",
        "ref_label": "the same floor",
    },
    {
        "label": "Pulse due → fired, 50 pulses, one agent, poll 500 ms",
        "mav": (r"^BM_PulseDueToFired\b", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "ratio_on": p99_ms,
        "bound": POLL_SLICE_MS * 1e-3,
        "stat": "p50 shown; ratio on p99",
        "ref_label": "theoretical bound: one poll slice (500 ms), not measured",
    },
    {
        "label": "50 agents at once: pulse due → fired, poll 500 ms",
        "mav": (r"^BM_FiftyAgentsPulseLatency\b",
                counters_ms("p50_ms", "p99_ms", (("max_ms", "max"), ("samples", "samples"), ("missed", "missed")))),
        "ratio_on": p99_ms,
        "bound": POLL_SLICE_MS * 1e-3,
        "stat": "p50 shown; ratio on p99",
        "ref_label": f"theoretical bound: one poll slice (500 ms; allowed: slice + {POLL_ALLOWANCE_MS:.0f} ms)",
    },
    {
        "label": "50 agents at once: pulse due → fired, against the floor of the durable writes (goal: p50 at most 15 ms, p99 at most 60 ms)",
        "mav": (r"^BM_FiftyAgentsPulseLatency\b", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "ref": (r"^BM_RefFiftyDurableWritesAtOnce\b", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "stat": "p50",
        "ref_label": "floor: 50 processes woken at the due second, each syncing a 4 KiB append (the row's commit), then writing and syncing a small file (the pulse file)",
    },
    {
        "label": "Pulse due → fired among 50 running agents, each agent's pulse due in a second of its own, so the other 49 wait while one fires (goal: p50 at most 15 ms, p99 at most 60 ms)",
        "mav": (r"^BM_PulsesBesideFiftyAgents\b",
                counters_ms("p50_ms", "p99_ms", (("max_ms", "max"), ("samples", "samples"), ("missed", "missed")))),
        "ref": (r"^BM_PulseDueToFired\b", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "stat": "p50",
        "ref_label": "the same delay for one agent running alone (the row above)",
    },
    {
        "label": "`yalo poll` exec → READY line (goal: median at most 8 ms)",
        "mav": (r"^BM_PollExecToReady\b", counters_ms("p50_ms", "p99_ms")),
        "ref": (r"^BM_RefExecToLine\b", counters_ms("p50_ms", "p99_ms")),
        "stat": "median",
        "ref_label": "floor: the bench binary started again, up to a line it writes at start",
    },
    {
        "label": "`yalo poll` exec → ready to serve: registry row written and `.idle-ready` made (goal: median at most 5 ms)",
        "mav": (r"^BM_PollExecToServing\b", counters_ms("p50_ms", "p99_ms")),
        "ref": (r"^BM_RefExecToLine\b", counters_ms("p50_ms", "p99_ms")),
        "stat": "median",
        "ref_label": "floor: the bench binary started again, up to a line it writes at start",
    },
    {
        "label": "`yalo --version`, exec → exit: what every command pays before its own work (goal: at most 2× `true`)",
        "mav": (r"^BM_VersionExec\b", counters_ms("p50_ms", "p99_ms")),
        "ref": (r"^BM_RefTrueExec/linked:0/", counters_ms("p50_ms", "p99_ms")),
        "stat": "median",
        "ref_label": "`true` (/bin/true), exec → exit, started the same way",
    },
    {
        "label": "`yalo --version` (linked statically), exec → exit, against a C++ program loading the shared libraries a dynamically linked yalo would load",
        "mav": (r"^BM_VersionExec\b", counters_ms("p50_ms", "p99_ms")),
        "ref": (r"^BM_RefTrueExec/linked:1/", counters_ms("p50_ms", "p99_ms")),
        "stat": "median",
        "ref_label": "floor of a dynamically linked yalo: a C++ program linked with the shared C++ runtime, SQLite and fmt that prints one line (bench/floor)",
    },
    {
        "label": "`.idle-ready` made with a message queued → the message on the agent's standard output, poll 500 ms (goal: p99 at most 10 ms)",
        "mav": (r"^BM_FileChangeToAction/change:0/watched:1/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "ref": (r"^BM_FileChangeToAction/change:0/watched:0/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "stat": "median (p99 beside)",
        "ref_label": "the same agent with change notifications refused (MAV_FAULT_NO_WATCH): the file seen when the slice ends",
    },
    {
        "label": "`.stop` made → the agent's exit, poll 500 ms (goal: p99 at most 10 ms)",
        "mav": (r"^BM_FileChangeToAction/change:1/watched:1/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "ref": (r"^BM_FileChangeToAction/change:1/watched:0/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "stat": "median (p99 beside)",
        "ref_label": "the same agent with change notifications refused (MAV_FAULT_NO_WATCH): the file seen when the slice ends",
    },
    {
        "label": "`ready` deleted → the agent's exit, poll 500 ms (goal: p99 at most 10 ms)",
        "mav": (r"^BM_FileChangeToAction/change:2/watched:1/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "ref": (r"^BM_FileChangeToAction/change:2/watched:0/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "stat": "median (p99 beside)",
        "ref_label": "the same agent with change notifications refused (MAV_FAULT_NO_WATCH): the file seen when the slice ends",
    },
    {
        "label": "`yalo pulse <id> +0` run → the pulse's row in the spool, poll 500 ms (goal: p99 at most 20 ms)",
        "mav": (r"^BM_FileChangeToAction/change:3/watched:1/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "ref": (r"^BM_FileChangeToAction/change:3/watched:0/", counters_ms("p50_ms", "p99_ms", (("max_ms", "max"),))),
        "stat": "median (p99 beside)",
        "ref_label": "the same agent with change notifications refused (MAV_FAULT_NO_WATCH): the file seen when the slice ends",
    },
    {
        "label": "`yalo mcp` tools/call round trip: `list_alarms` of an agent with 10 pending pulses, on a running server (100 calls)",
        "mav": (r"^BM_McpListAlarmsRoundTrip\b", counters_ms("p50_ms", "p99_ms")),
        "ref": (r"^BM_CliPulsesRun\b", counters_ms("p50_ms", "p99_ms")),
        "stat": "median",
        "ref_label": "the same listing through the command line: `yalo pulses`, exec to exit",
    },
    {
        "label": "Idle agent CPU over 60 s (`yalo poll`, poll 500 ms)",
        "mav": (r"^BM_IdleAgent\b", counter("cpu_percent", "%", ("cpu_ms", "CPU time", "ms"))),
        "ref": (r"^BM_RefIdleFloor\b", counter("cpu_percent", "%", ("cpu_ms", "CPU time", "ms"))),
        "stat": "share of one core",
        "ref_label": "floor: a process of the bench binary waiting on a loopback socket in 500 ms slices",
    },
    {
        "label": "Busy agent with one message queued, CPU over 60 s (`yalo poll`, poll 500 ms, no `.idle-ready`)",
        "mav": (r"^BM_BusyAgentWithQueue\b", counter("cpu_percent", "%", ("cpu_ms", "CPU time", "ms"))),
        "ref": (r"^BM_IdleAgent\b", counter("cpu_percent", "%", ("cpu_ms", "CPU time", "ms"))),
        "stat": "share of one core",
        "ref_label": "the idle agent above, with nothing queued",
    },
    {
        "label": "Idle agent resident memory (after 60 s)",
        "mav": (r"^BM_IdleAgent\b", counter("rss_kib", "KiB", ("peak_rss_kib", "peak", "KiB"))),
        "ref": (r"^BM_RefIdleFloor\b", counter("rss_kib", "KiB", ("peak_rss_kib", "peak", "KiB"))),
        "stat": "VmRSS",
        "ref_label": "floor: the same waiting process",
    },
]


def figure_cell(result, reader):
    if result is None:
        return None, "not run"
    if result.error:
        return None, f"error: {result.error}"
    value, kind, detail = reader(result)
    text = fmt_value(kind, value)
    if detail:
        text += f" ({detail})"
    if result.repetitions > 1:
        text += f" [median of {result.repetitions}]"
    return value, text


def ok(result):
    return result is not None and not result.error


def build_rows(results):
    used = set()
    lines = []
    for row in ROWS:
        ref = None
        name, mav = find(results, row["mav"][0])
        if name:
            used.add(name)
        mav_value, mav_text = figure_cell(mav, row["mav"][1])
        if "bound" in row:
            ref_value = row["bound"]
            ref_text = fmt_seconds(ref_value) + " (bound)"
            if mav is not None and not mav.error:
                mav_value = row["ratio_on"](mav)[0]
        else:
            ref_name, ref = find(results, row["ref"][0])
            if ref_name:
                used.add(ref_name)
            ref_value, ref_text = figure_cell(ref, row["ref"][1])
        ratio = ratio_text(mav_value, ref_value)
        # Under load the wall-clock ratio of CPU-bound work drifts with the
        # scheduler; the CPU-time ratio beside it does not.
        if row["mav"][1] is wall_time and "bound" not in row and ok(mav) and ok(ref):
            ratio += f" (CPU {ratio_text(mav.cpu_seconds(), ref.cpu_seconds())})"
        lines.append((row["label"], row["stat"], mav_text, row["ref_label"], ref_text, ratio))
    # Whatever else ran (a benchmark added later) is listed without a
    # reference rather than left out.
    for name, result in sorted(results.items()):
        if name in used or name.startswith("BM_Ref"):
            continue
        _, text = figure_cell(result, wall_time)
        lines.append((f"`{name}`", "time per iteration", text, "none yet", "—", "—"))
    return lines


# --- machine facts ---------------------------------------------------------

def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def core_count():
    try:
        return len(os.sched_getaffinity(0))  # what nproc prints
    except AttributeError:
        return os.cpu_count()


def load_now():
    try:
        with open("/proc/loadavg", encoding="utf-8") as f:
            return " / ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def temp_filesystem():
    """The file system of the temporary directory, where every bench writes:
    the SQLite figures wait on its syncs."""
    tmp = os.path.realpath(tempfile.gettempdir())
    best = ("", "unknown")
    try:
        with open("/proc/mounts", encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                mount, fstype = parts[1], parts[2]
                if (tmp == mount or tmp.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best[0]):
                    best = (mount, fstype)
    except OSError:
        pass
    return f"{tmp} on {best[1]} (mounted at {best[0] or '?'})"


def cmake_facts(path):
    facts = {}
    if not path or not os.path.exists(path):
        return facts
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^(CMAKE_BUILD_TYPE|CMAKE_CXX_COMPILER):[A-Z]+=(.*)$", line.strip())
            if m:
                facts[m.group(1)] = m.group(2)
    compiler = facts.get("CMAKE_CXX_COMPILER")
    if compiler:
        try:
            out = subprocess.run([compiler, "--version"], capture_output=True, text=True, check=False).stdout
            facts["compiler"] = out.splitlines()[0] if out else compiler
        except OSError:
            facts["compiler"] = compiler
    return facts


def git_revision():
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                             check=False).stdout.strip()
        changed = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                                 text=True, check=False).stdout.strip()
        # The binary is built from the work tree, which may hold edits not
        # yet committed; say so rather than claim the revision alone.
        if rev and changed:
            rev += " plus uncommitted changes in the work tree"
        return rev or "unknown"
    except OSError:
        return "unknown"


# --- output ----------------------------------------------------------------

def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def render(results, contexts, cmake):
    first = contexts[0][1] if contexts else {}
    date = first.get("date") or datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    repeated = sorted({r.repetitions for r in results.values() if r.repetitions > 1})
    out = []
    out.append("# Performance")
    out.append("")
    out.append("Written by `make bench` (scripts/bench_report.py) from one run of `mav_bench` on this machine; "
               "every reference figure comes from the same run. Regenerate with `make bench`.")
    out.append("")
    out.append(f"- Date: {date}")
    out.append(f"- Cores (nproc): {core_count()}; CPU: {cpu_model()}")
    loads = "; ".join(
        f"{os.path.basename(path)}: {' / '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))}"
        for path, ctx in contexts if ctx.get("load_avg"))
    out.append(f"- Load average (1 / 5 / 15 min) at the start of each pass: {loads or 'unknown'}; "
               f"at the end: {load_now()}. Other builds shared the machine when the load is above the core "
               "count; the wall-clock figures are then noisy, and the ratios, both sides being measured under "
               "the same load, are the steadier reading.")
    build = cmake.get("CMAKE_BUILD_TYPE", "Release")
    out.append(f"- Build: `release` preset (CMake {build}), {cmake.get('compiler', 'g++')}, revision {git_revision()}; "
               f"Google Benchmark library build type: {first.get('library_build_type', 'unknown')} "
               "(Debian's package; it affects only the harness)")
    out.append(f"- Temporary files: {temp_filesystem()}; every SQLite commit waits for its sync there")
    if repeated:
        out.append(f"- The short benchmarks ran {', '.join(map(str, repeated))} times and show the median of the "
                   "repetitions; the rest ran once, each over many samples of its own (percentiles as counters)")
    out.append("")
    out.append("| Measurement | Statistic | mav | Reference (same run) | Reference figure | Ratio mav / reference |")
    out.append("| --- | --- | --- | --- | --- | --- |")
    for line in build_rows(results):
        out.append("| " + " | ".join(cell(c) for c in line) + " |")
    out.append("")
    out.append("Reading the table: a ratio of 1× means mav's operation costs what the bare SQLite or socket work "
               "costs; above 1×, what mav's own layers add (schema statements and marker files on every spool "
               "open, validation, the frame time limit, process and file-watching work of the agent). For the "
               "pulse latencies the reference is not measured: it is the bound the design promises, one poll "
               "slice, and the ratio is the 99th percentile over that bound (≤ 1× keeps the promise; the load "
               f"test allows the slice plus {POLL_ALLOWANCE_MS:.0f} ms). Frame to delivery and idle CPU/memory "
               "are compared with floors: the least any process must spend, not an equivalent implementation.")
    out.append("")
    out.append("The benchmarks: bench/spool_bench.cc, bench/pulse_bench.cc, bench/listener_bench.cc, "
               "bench/agent_bench.cc, bench/load_bench.cc; the references: bench/reference_bench.cc.")
    out.append("")
    return "\n".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs", nargs="+", help="Google Benchmark JSON output files")
    parser.add_argument("-o", "--out", default="-", help="output Markdown file (default: standard output)")
    parser.add_argument("--cmake-cache", help="CMakeCache.txt of the build, for the build type and compiler")
    args = parser.parse_args(argv)
    results, contexts = load_runs(args.runs)
    if not results:
        print("bench_report: no benchmark results in " + ", ".join(args.runs), file=sys.stderr)
        return 1
    text = render(results, contexts, cmake_facts(args.cmake_cache))
    if args.out == "-":
        sys.stdout.write(text)
    else:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"bench_report: wrote {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
