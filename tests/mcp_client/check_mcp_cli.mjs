// Drives `yalo mcp` with the official MCP Inspector in CLI mode: tools/list
// with --strict reports no schema portability error or warning, and every tool is called
// once, each answering a tool result (stop_agent, with no agent running, and
// release_held and discard_held, with nothing held, the isError ones).
//
// Usage: node check_mcp_cli.mjs <path of yalo>
// Exit 0 when every check passes; otherwise the failed check on stderr.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const yalo = process.argv[2];
if (!yalo) {
  console.error("usage: node check_mcp_cli.mjs <path of yalo>");
  process.exit(2);
}
const inspector = join(dirname(fileURLToPath(import.meta.url)), "node_modules", ".bin", "mcp-inspector");
const home = mkdtempSync(join(tmpdir(), "mav-mcp-inspector-"));
// The Inspector passes the server only the variables given with -e.
const env = { ...process.env, HOME: home, npm_config_update_notifier: "false" };

function inspect(args) {
  const run = spawnSync(inspector, ["--cli", "-e", `MAV_HOME=${home}`, yalo, "mcp", "--agent", "a", ...args],
                        { env, encoding: "utf8", timeout: 60000 });
  if (run.error) throw run.error;
  return run;
}

function fail(what) {
  throw new Error(what);
}

try {
  const listed = inspect(["--method", "tools/list", "--strict"]);
  // With nothing to report, --strict prints nothing.
  if (listed.status !== 0 || /warning|error/i.test(listed.stderr)) {
    fail(`tools/list --strict ended ${listed.status}:\n${listed.stderr}`);
  }
  const names = JSON.parse(listed.stdout).tools.map((tool) => tool.name).sort();
  const calls = [
    ["send_message", ["to=b", "text=hello"], false],
    ["set_alarm", ["when=+1h", "message=stand-up"], false],
    ["list_alarms", [], false],
    ["cancel_alarms", ["match=stand-up"], false],
    ["peek_messages", ["agent=b"], false],
    ["message_history", ["agent=b", "limit=5"], false],
    ["list_agents", [], false],
    ["held_messages", [], false],
    ["release_held", ["all=true"], true],
    ["discard_held", ["index=1"], true],
    ["stop_agent", [], true],
  ];
  const called = calls.map(([name]) => name).sort();
  if (JSON.stringify(names) !== JSON.stringify(called)) fail(`tools/list gave ${names}, the check calls ${called}`);
  for (const [name, args, isError] of calls) {
    const toolArgs = args.length ? ["--tool-arg", ...args] : [];
    const run = inspect(["--method", "tools/call", "--tool-name", name, ...toolArgs]);
    // The Inspector prints the result and ends 5 on one with isError.
    const answered = run.status === (isError ? 5 : 0) && Boolean(JSON.parse(run.stdout).isError) === isError;
    if (!answered) fail(`${name} ended ${run.status}: ${run.stdout}\n${run.stderr}`);
  }
  console.log("mcp inspector check: ok");
} catch (error) {
  console.error(`mcp inspector check: ${error.message}`);
  process.exitCode = 1;
} finally {
  rmSync(home, { recursive: true, force: true });
}
