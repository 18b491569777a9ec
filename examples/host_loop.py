#!/usr/bin/env python3
"""A host loop for one mav agent, using only `yalo` and the perch's marker files.

    examples/host_loop.py <id> [--yalo PATH] [--trigger-secs N]

Runs `yalo poll <id> host` again and again. Each run ends when the agent hands
over something to act on; this host acts by printing one JSON line per item on
standard output (a real host hands the text to its session instead, in act()):

    {"agent": "bob", "kind": "message", "from": "alice", "text": "hello"}
    {"agent": "bob", "kind": "pulse", "from": "bob", "text": "TIMED PULSE (...): stretch"}
    {"agent": "bob", "kind": "trigger", "from": null, "text": "PULSE_TRIGGER (...)"}

It ends with 0 once the agent has been stopped (`yalo stop <id>`, Ctrl-C), and
with the agent's exit code when a run fails. docs/host-integration.md explains
each step.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

REPLY_PREFIX = "__REPLY_TO__:"
TRIGGER_PREFIX = "PULSE_TRIGGER ("


def home_dir():
    """Where yalo keeps its files: the same rule as yalo's own."""
    env = os.environ
    if env.get("MAV_HOME"):
        return Path(env["MAV_HOME"])
    if env.get("LOCALAPPDATA"):
        return Path(env["LOCALAPPDATA"]) / "mav"
    if "USERPROFILE" in env:
        return Path(env["USERPROFILE"]) / "AppData" / "Local" / "mav"
    if env.get("XDG_DATA_HOME"):
        return Path(env["XDG_DATA_HOME"]) / "mav"
    return Path.home() / ".local" / "share" / "mav"


def run_agent(yalo, agent_id, trigger_secs):
    """One run of the agent: its standard output until it ends, and its exit code.

    Status lines go to standard error, which passes through to ours."""
    command = [yalo, "poll", agent_id, "host"]
    if trigger_secs is not None:
        command += ["--trigger-secs", str(trigger_secs)]
    with subprocess.Popen(command, stdout=subprocess.PIPE) as agent:
        output = agent.stdout.read()
        code = agent.wait()
    return code, output.decode("utf-8", errors="replace")


def items_of(agent_id, output):
    """Splits one run's output into the things it delivered.

    A line "__REPLY_TO__:<sender>" starts a message from that sender (from the
    agent itself: a timed pulse) and the lines up to the next such line are its
    body; "PULSE_TRIGGER (...)" stands alone; lines before any sender line form
    one message without sender. A body line that itself begins with one of
    these prefixes cannot be told apart, so a host should show the session the
    text rather than trust the split."""
    items = []
    current = None
    lines = output.split("\n")
    if lines[-1] == "":
        lines.pop()  # every delivery but an immediate one ends with a line feed
    for line in lines:
        if line.startswith(TRIGGER_PREFIX):
            items.append({"kind": "trigger", "from": None, "text": line})
            current = None
        elif line.startswith(REPLY_PREFIX):
            sender = line[len(REPLY_PREFIX):]
            current = {"kind": "pulse" if sender == agent_id else "message", "from": sender, "text": None}
            items.append(current)
        elif current is None:
            current = {"kind": "message", "from": None, "text": line}
            items.append(current)
        else:
            current["text"] = line if current["text"] is None else current["text"] + "\n" + line
    for item in items:
        if item["text"] is None:
            item["text"] = ""
    return items


def act(agent_id, item):
    """What the session does with one delivery; here, one JSON line."""
    print(json.dumps({"agent": agent_id, **item}), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("id", help="the agent's id")
    parser.add_argument("--yalo", default="yalo", help="the yalo executable (default: yalo on the PATH)")
    parser.add_argument("--trigger-secs", type=int, default=300,
                        help="end each run after this many seconds with PULSE_TRIGGER (default 300)")
    args = parser.parse_args()
    perch = home_dir() / "yalorium" / args.id
    idle_marker = perch / ".idle-ready"

    while True:
        code, output = run_agent(args.yalo, args.id, args.trigger_secs)
        if code != 0:
            # 1: another agent holds the perch, the listener could not start or
            # a hand-off failed; 2: a usage error or a deferred hand-off.
            print(f"host: yalo poll {args.id} ended with exit code {code}", file=sys.stderr)
            return code
        if not (perch / "ready").exists():
            return 0  # stopped: a stop deletes `ready`, a delivery leaves it
        # Busy: messages that arrive now wait in the spool.
        idle_marker.unlink(missing_ok=True)
        for item in items_of(args.id, output):
            act(args.id, item)
        # Idle again: the next run delivers what waits, or whatever comes first.
        idle_marker.touch()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)  # Ctrl-C reached the agent too, which stopped
