// Drives mcp_interop_server with the official MCP TypeScript SDK client over
// both HTTP transports: initialize, tools/list, tools/call, an isError
// result, an unknown tool, heartbeat pings, and tools/list_changed.
//
// Usage: node interop.mjs <path to mcp_interop_server>
// Exits 77 (skipped) when the SDK is not installed.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('SKIPPED: @modelcontextprotocol/sdk is not installed; run scripts/npm-setup.sh');
  process.exit(77);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { SSEClientTransport } = await import('@modelcontextprotocol/sdk/client/sse.js');
const { ToolListChangedNotificationSchema } = await import('@modelcontextprotocol/sdk/types.js');

const serverPath = process.argv[2];
if (!serverPath) {
  console.error('usage: node interop.mjs <mcp_interop_server>');
  process.exit(2);
}

let passed = 0;
let failed = 0;
function check(name, cond, detail = '') {
  if (cond) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name} ${detail}`);
  }
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function withTimeout(promise, ms, what) {
  let timer;
  const t = new Promise((_, rej) => { timer = setTimeout(() => rej(new Error(`timed out: ${what}`)), ms); });
  try { return await Promise.race([promise, t]); } finally { clearTimeout(timer); }
}

// Start the server with a short heartbeat so the clients meet pings.
const server = spawn(serverPath, ['--heartbeat-ms', '300'], { stdio: ['ignore', 'pipe', 'inherit'] });
const serverExit = new Promise(resolve => server.on('exit', (code, signal) => resolve({ code, signal })));
const port = await withTimeout(new Promise((resolve, reject) => {
  const rl = createInterface({ input: server.stdout });
  rl.on('line', line => { const m = /^PORT (\d+)$/.exec(line); if (m) resolve(Number(m[1])); });
  server.on('exit', code => reject(new Error(`server exited early with ${code}`)));
}), 60000, 'server start');
const base = `http://127.0.0.1:${port}`;

async function exercise(label, transport) {
  const client = new Client({ name: 'interop', version: '1.0.0' });
  let notified;
  const listChanged = new Promise(resolve => { notified = resolve; });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => notified());
  const errors = [];
  client.onerror = e => errors.push(e);

  await withTimeout(client.connect(transport), 30000, `${label} connect`);
  const info = client.getServerVersion();
  check(`${label}: initialize names the server`, info?.name === 'ruzivirar/everything' && info?.version === '1.0.0',
        JSON.stringify(info));
  check(`${label}: tools capability announces listChanged`, client.getServerCapabilities()?.tools?.listChanged === true,
        JSON.stringify(client.getServerCapabilities()));

  const tools = await client.listTools();
  const names = tools.tools.map(t => t.name);
  check(`${label}: tools/list`, JSON.stringify(names) === '["echo","fail"]', JSON.stringify(names));

  const echo = await client.callTool({ name: 'echo', arguments: { text: 'hi <&> é' } });
  check(`${label}: tools/call`, echo.content?.[0]?.text === 'hi <&> é' && !echo.isError, JSON.stringify(echo));

  const fail = await client.callTool({ name: 'fail', arguments: {} });
  check(`${label}: isError result`, fail.isError === true && fail.content?.[0]?.text === 'tool failed on purpose',
        JSON.stringify(fail));

  let unknownCode;
  try { await client.callTool({ name: 'no_such_tool', arguments: {} }); } catch (e) { unknownCode = e.code; }
  check(`${label}: unknown tool is an invalid-params error`, unknownCode === -32602, String(unknownCode));

  // The stream may open after connect() returns: announce until it arrives.
  let got = false;
  listChanged.then(() => { got = true; });
  for (let i = 0; i < 100 && !got; i++) {
    await fetch(`${base}/trigger-list-changed`, { method: 'POST' });
    await sleep(200);
  }
  check(`${label}: notifications/tools/list_changed`, got);

  // Several heartbeats later the session still serves (pings were answered).
  await sleep(1000);
  const again = await client.listTools();
  check(`${label}: session survives heartbeats`, again.tools.length === 2);
  check(`${label}: no transport errors`, errors.length === 0, errors.map(String).join('; '));

  if (transport.terminateSession) await transport.terminateSession();
  await client.close();
}

try {
  await exercise('streamable', new StreamableHTTPClientTransport(new URL(`${base}/mcp`)));
  await exercise('proxy route', new StreamableHTTPClientTransport(new URL(`${base}/proxy`)));
  await exercise('sse', new SSEClientTransport(new URL(`${base}/sse`)));
} catch (e) {
  check('interop run', false, e?.stack ?? String(e));
} finally {
  server.kill('SIGTERM');
  const { code, signal } = await withTimeout(serverExit, 30000, 'server stop').catch(() => {
    server.kill('SIGKILL');
    return { code: -1, signal: 'SIGKILL' };
  });
  check('server stops cleanly', code === 0, `code=${code} signal=${signal}`);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
