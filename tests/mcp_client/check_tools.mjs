// Drives `yalo mcp` with the official MCP TypeScript SDK client, as an MCP
// host would: lists the tools, calls every one (the SDK checks each
// structuredContent against the tool's outputSchema), and checks end to end
// that an alarm set through the server fires into a running agent's spool,
// that a message reaches a running idle agent's standard output, and that a
// cancelled alarm never fires.
//
// Usage: node check_tools.mjs <path of yalo>
// Exit 0 when every check passes; otherwise the failed check on stderr.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, unlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const yalo = process.argv[2];
if (!yalo) {
  console.error("usage: node check_tools.mjs <path of yalo>");
  process.exit(2);
}
const home = mkdtempSync(join(tmpdir(), "mav-mcp-sdk-"));
const env = { ...process.env, MAV_HOME: home };
delete env.MAV_TRACE;
const agents = [];
let client;

function fail(what) {
  throw new Error(what);
}

// Waits for `check` to return a true value, trying every 50 ms up to the deadline.
async function waitFor(what, check, seconds = 15) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A running agent with its standard output collected.
function startAgent(id) {
  const child = spawn(yalo, ["poll", id, "listen", "--poll-ms", "100"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const agent = { id, child, stdout: "", stderr: "", exited: false };
  child.stdout.on("data", (chunk) => (agent.stdout += chunk));
  child.stderr.on("data", (chunk) => (agent.stderr += chunk));
  child.on("exit", () => (agent.exited = true));
  agents.push(agent);
  return agent;
}

const perch = (id) => join(home, "yalorium", id);
const serving = (id) => existsSync(join(perch(id), ".idle-ready"));

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) fail(`${name} failed: ${JSON.stringify(result.content)}`);
  if (!result.structuredContent) fail(`${name} returned no structuredContent`);
  return result.structuredContent;
}

async function main() {
  // Agent "a" busy (its perch not idle), so what fires stays in its spool;
  // agent "b" idle, so a message to it is delivered on its standard output.
  const a = startAgent("a");
  await waitFor("agent a to serve", () => serving("a"));
  unlinkSync(join(perch("a"), ".idle-ready"));
  const b = startAgent("b");
  await waitFor("agent b to serve", () => serving("b"));

  const transport = new StdioClientTransport({ command: yalo, args: ["mcp", "--agent", "a"], env, stderr: "inherit" });
  client = new Client({ name: "mav-sdk-check", version: "1.0.0" });
  await client.connect(transport);
  const info = client.getServerVersion();
  if (info?.name !== "mav") fail(`serverInfo.name is ${info?.name}`);

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name).sort();
  const expected = ["cancel_alarms", "list_agents", "list_alarms", "message_history", "peek_messages",
                    "send_message", "set_alarm", "stop_agent"];
  if (JSON.stringify(names) !== JSON.stringify(expected)) fail(`tools/list gave ${names}`);
  for (const tool of tools) {
    if (!tool.outputSchema || !tool.annotations || tool.annotations.openWorldHint !== false) {
      fail(`tool ${tool.name} lacks an outputSchema or its annotations`);
    }
  }

  // An alarm set through the server fires into the running agent's spool.
  // "+1s" may be due within milliseconds (pulses fire on whole seconds), so
  // it may already have fired when the alarms are listed.
  await call(client, "set_alarm", { when: "+1s", message: "stand-up" });
  // Two more: the first is cancelled; the second, due a second later, is the
  // evidence that the first one's time has passed. Seconds of margin before
  // the first, so that a slow (sanitised) build cancels it in time.
  await call(client, "set_alarm", { when: "+5s", message: "never-fires" });
  await call(client, "set_alarm", { when: "+6s", message: "after-the-cancelled-one" });
  const alarms = await call(client, "list_alarms", {});
  const alarmMessages = alarms.alarms.map((alarm) => alarm.message);
  if (!alarmMessages.includes("never-fires") || !alarmMessages.includes("after-the-cancelled-one")) {
    fail(`list_alarms gave ${JSON.stringify(alarms)}`);
  }
  const cancelled = await call(client, "cancel_alarms", { match: "never-fires" });
  if (cancelled.cancelled.length !== 1) fail(`cancel_alarms gave ${JSON.stringify(cancelled)}`);
  const bodies = async () => (await call(client, "peek_messages", {})).messages.map((m) => m.body);
  await waitFor("the alarm set through the server to fire", async () =>
    (await bodies()).some((body) => body.includes("TIMED PULSE") && body.endsWith("stand-up")));
  await waitFor("the alarm after the cancelled one to fire", async () =>
    (await bodies()).some((body) => body.endsWith("after-the-cancelled-one")));
  if ((await bodies()).some((body) => body.includes("never-fires"))) fail("a cancelled alarm fired");
  const history = await call(client, "message_history", { limit: 10 });
  if (history.messages.length < 2) fail(`message_history gave ${JSON.stringify(history)}`);

  const listed = await call(client, "list_agents", {});
  if (!listed.agents.some((agent) => agent.id === "a" && agent.alive)) fail(`list_agents gave ${JSON.stringify(listed)}`);

  // A message to a running idle agent reaches its standard output.
  const sent = await call(client, "send_message", { to: "b", text: "hello from the sdk" });
  if (!["sent", "queued"].includes(sent.outcome)) fail(`send_message gave ${JSON.stringify(sent)}`);
  await waitFor("agent b to deliver the message", () => b.stdout.includes("__REPLY_TO__:a\nhello from the sdk"));

  await call(client, "stop_agent", {});
  await waitFor("agent a to stop", () => a.exited);
}

try {
  await main();
  console.log("mcp sdk check: ok");
} catch (error) {
  console.error(`mcp sdk check: ${error.message}`);
  for (const agent of agents) console.error(`--- agent ${agent.id} stderr:\n${agent.stderr}`);
  process.exitCode = 1;
} finally {
  await client?.close();
  for (const agent of agents) if (!agent.exited) agent.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
