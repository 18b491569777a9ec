// Drives `yalo mcp` with the official MCP TypeScript SDK client, as an MCP
// host would: lists the tools, calls every one (the SDK checks each
// structuredContent against the tool's outputSchema), and checks end to end
// that an alarm set through the server fires into a running agent's spool,
// that a message reaches a running idle agent's standard output, and that a
// cancelled alarm never fires. Then what a client may send by mistake: a
// line nested 100,000 deep, half a UTF-16 surrogate pair, arguments the tool
// cannot take (told as a tool result the model reads), and a ping while a
// send waits on an agent that does not read.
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

// Raw lines to a server of its own, input then ended: its answers, parsed.
function rawSession(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(yalo, ["mcp"], { env, stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.on("error", reject);
    child.on("exit", (code, signal) => {
      if (code !== 0) return reject(new Error(`yalo mcp ended with ${code ?? signal}`));
      resolve(out.split("\n").filter((line) => line).map((line) => JSON.parse(line)));
    });
    child.stdin.end(lines.map((line) => line + "\n").join(""));
  });
}

async function checkMistakes(client) {
  const initialize = JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "1" } } });
  const deep = `{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_agents","arguments":{"x":${"[".repeat(100000)}`;
  const answers = await rawSession([initialize, deep, "[".repeat(100000), '{"jsonrpc":"2.0","id":2,"method":"ping"}']);
  const byId = (id) => answers.find((answer) => answer.id === id);
  if (answers.length !== 4 || byId(1)?.error?.code !== -32600 || byId(2)?.result === undefined) {
    fail(`deep nesting gave ${JSON.stringify(answers)}`);
  }
  if (answers.some((answer) => "id" in answer && answer.id === null)) fail("a reply carried id null");

  // What JSON.stringify writes for half an emoji.
  const half = await call(client, "set_alarm", { when: "+1h", message: "half \ud83d" });
  if (half.message !== "half \ufffd") fail(`a lone surrogate gave ${JSON.stringify(half)}`);
  await call(client, "cancel_alarms", { match: "half" });

  // Arguments the tool cannot take: the model reads why and what to send.
  for (const [name, args, says] of [
    ["set_alarm", { when: 300, message: "x" }, "now is epoch"],
    ["set_alarm", { when: "soon", message: "x" }, "+10m"],
    ["send_message", { to: "b", text: 5 }, "arguments.text must be a string"],
    ["send_message", { text: "x" }, "arguments.to is required"],
    ["message_history", { limit: 0 }, "arguments.limit must be at least 1"],
    ["list_alarms", { agent: "a/b" }, "path separator"],
  ]) {
    const result = await client.callTool({ name, arguments: args });
    const text = result.content?.[0]?.text ?? "";
    if (!result.isError || !text.includes(says)) fail(`${name} ${JSON.stringify(args)} gave ${JSON.stringify(result)}`);
  }
  // Not a call of a tool this server has: a protocol error.
  const unknown = await client.callTool({ name: "no_such_tool", arguments: {} }).then(
    () => "answered", (error) => String(error.code));
  if (unknown !== "-32602") fail(`an unknown tool gave ${unknown}`);
  const typo = await call(client, "send_message", { to: "bb", text: "typo" });
  if (typo.known_agent !== false) fail(`a send to an unknown agent gave ${JSON.stringify(typo)}`);
}

// A send to an agent that does not read (held with SIGSTOP) waits, and ping
// is answered meanwhile.
async function checkPingDuringAStalledSend(client) {
  const c = startAgent("c");
  await waitFor("agent c to serve", () => serving("c"));
  process.kill(c.child.pid, "SIGSTOP");
  try {
    let sendEnded = false;
    const send = client.callTool({ name: "send_message", arguments: { to: "c", text: "to a stopped agent" } })
      .finally(() => (sendEnded = true));
    // The send's line goes out first: a server that answers in turn would
    // answer the ping only after the send's wait.
    await client.ping();
    if (sendEnded) fail("the ping was answered only after the send ended");
    const result = await send;
    if (result.isError || result.structuredContent.outcome !== "queued") fail(`the send gave ${JSON.stringify(result)}`);
  } finally {
    process.kill(c.child.pid, "SIGCONT");
  }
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
  const expected = ["cancel_alarms", "discard_held", "held_messages", "list_agents", "list_alarms", "message_history",
                    "peek_messages", "release_held", "send_message", "set_alarm", "stop_agent"];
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
  const startedAt = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;
  if (!listed.agents.every((agent) => startedAt.test(agent.started_at))) fail(`started_at in ${JSON.stringify(listed)}`);

  // Nothing is held here: the list is empty, and a release or discard says
  // that it found nothing.
  const held = await call(client, "held_messages", {});
  if (held.agent !== "a" || held.held.length !== 0) fail(`held_messages gave ${JSON.stringify(held)}`);
  for (const [name, args] of [["release_held", { all: true }], ["discard_held", { index: 1 }]]) {
    const result = await client.callTool({ name, arguments: args });
    if (!result.isError || !result.content?.[0]?.text?.includes("has no held frame")) {
      fail(`${name} ${JSON.stringify(args)} gave ${JSON.stringify(result)}`);
    }
  }

  // A message to a running idle agent reaches its standard output.
  const sent = await call(client, "send_message", { to: "b", text: "hello from the sdk" });
  if (!["sent", "queued"].includes(sent.outcome)) fail(`send_message gave ${JSON.stringify(sent)}`);
  await waitFor("agent b to deliver the message", () => b.stdout.includes("__REPLY_TO__:a\nhello from the sdk"));

  await checkMistakes(client);
  await checkPingDuringAStalledSend(client);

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
