// Drives the daemon's MCP server object (zuveve_interop_server) with the
// official MCP TypeScript SDK client over its routes: /mcp and /proxy with
// the streamable-HTTP transport and /sse with the SSE transport, over HTTP
// with a real secret ("Authorization: Bearer <secret>") and over HTTPS with
// a client certificate issued by the daemon's CA (Node's https agent). Each
// initializes, lists the caller's tools, calls a tool, meets a refusal as
// an isError result, and receives tools/list_changed after the object's
// NotifyPermissionUpdated.
//
// Usage: node zuveve.mjs <path to zuveve_interop_server>
// Exits 77 (skipped) when the SDK is not installed.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { Readable } from 'node:stream';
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
  console.error('usage: node zuveve.mjs <zuveve_interop_server>');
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

const server = spawn(serverPath, ['--heartbeat-ms', '300'], { stdio: ['pipe', 'pipe', 'inherit'] });
const serverExit = new Promise(resolve => server.on('exit', (code, signal) => resolve({ code, signal })));
const announced = {};
await withTimeout(new Promise((resolve, reject) => {
  const rl = createInterface({ input: server.stdout });
  rl.on('line', line => {
    const m = /^(SECRET|CERTDIR|TLSPORT|PORT) (.+)$/.exec(line);
    if (m) announced[m[1]] = m[2];
    if (announced.PORT) resolve();
  });
  server.on('exit', code => reject(new Error(`server exited early with ${code}`)));
}), 60000, 'server start');
const base = `http://127.0.0.1:${announced.PORT}`;
const tlsBase = `https://127.0.0.1:${announced.TLSPORT}`;
const userAuth = { Authorization: `Bearer ${announced.SECRET}` };

// A fetch over node:https with an agent that presents the client
// certificate and trusts only the daemon's CA (the server certificate names
// no address, so only the host-name check is left out).
function httpsFetch(agent) {
  return (input, init = {}) => new Promise((resolve, reject) => {
    const url = new URL(input instanceof Request ? input.url : String(input));
    const headers = Object.fromEntries(new Headers(init.headers ?? {}).entries());
    const req = https.request(url, { method: init.method ?? 'GET', headers, agent, signal: init.signal }, res => {
      const h = new Headers();
      for (const [k, v] of Object.entries(res.headers)) {
        for (const one of Array.isArray(v) ? v : [v]) h.append(k, one);
      }
      const empty = res.statusCode === 204 || res.statusCode === 304;
      if (empty) res.resume();
      resolve(new Response(empty ? null : Readable.toWeb(res), { status: res.statusCode, statusText: res.statusMessage,
                                                                 headers: h }));
    });
    req.on('error', reject);
    if (init.body !== undefined && init.body !== null) req.write(init.body);
    req.end();
  });
}
const certDir = announced.CERTDIR;
const ca = readFileSync(join(certDir, 'ca.cert'));
const certAgent = new https.Agent({
  ca, cert: readFileSync(join(certDir, 'client.cert')), key: readFileSync(join(certDir, 'client.key')),
  checkServerIdentity: () => undefined, keepAlive: true,
});
const noCertAgent = new https.Agent({ ca, checkServerIdentity: () => undefined });
const certFetch = httpsFetch(certAgent);

async function exercise(label, transport, description = 'Interop laptop') {
  const client = new Client({ name: 'zuveve-interop', version: '1.0.0' });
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
  check(`${label}: tools/list shows only the caller's tools`, JSON.stringify(names) === '["noop"]', JSON.stringify(names));
  check(`${label}: tool schema`, tools.tools[0]?.inputSchema?.properties?.text?.type === 'string',
        JSON.stringify(tools.tools[0]));

  const noop = await client.callTool({ name: 'noop', arguments: { text: 'hi <&>' } });
  check(`${label}: tools/call`, noop.content?.[0]?.text === 'noop done for alice: hi <&>' && !noop.isError,
        JSON.stringify(noop));

  const admin = await client.callTool({ name: 'admin_only', arguments: {} });
  check(`${label}: admin refusal is an isError result`,
        admin.isError === true && admin.content?.length === 1 &&
        admin.content[0].text === 'this tool is only available for admin group', JSON.stringify(admin));

  const write = await client.callTool({ name: 'needs_write', arguments: { password: 'x' } });
  check(`${label}: permission refusal is an isError result`,
        write.isError === true &&
        write.content?.[0]?.text === `Credential ${description} does not have permission for tool needs_write`,
        JSON.stringify(write));

  // The stream may open after connect() returns: announce until it arrives.
  let got = false;
  listChanged.then(() => { got = true; });
  for (let i = 0; i < 100 && !got; i++) {
    server.stdin.write('notify\n');
    await sleep(200);
  }
  check(`${label}: notifications/tools/list_changed after NotifyPermissionUpdated`, got);

  await sleep(1000);  // heartbeats pass; the session still serves
  const again = await client.listTools();
  check(`${label}: session survives heartbeats`, again.tools.length === 1);
  check(`${label}: no transport errors`, errors.length === 0, errors.map(String).join('; '));

  if (transport.terminateSession) await transport.terminateSession();
  await client.close();
}

try {
  const health = await fetch(`${base}/tessel-healthz`);
  check('healthz answers 204 without a credential', health.status === 204 && (await health.text()) === '');
  const anon = await fetch(`${base}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                            body: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' });
  check('no credential: 401', anon.status === 401 && (await anon.text()) === '{"error":"credential not valid"}');
  const wrong = await fetch(`${base}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json',
                                                                       Authorization: 'Bearer not-the-secret' },
                                             body: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' });
  check('wrong secret: 401', wrong.status === 401);
  const noCert = await httpsFetch(noCertAgent)(`${tlsBase}/mcp`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' });
  check('HTTPS without a client certificate: 401', noCert.status === 401);

  await exercise('streamable /mcp', new StreamableHTTPClientTransport(new URL(`${base}/mcp`),
                                                                     { requestInit: { headers: userAuth } }));
  await exercise('streamable /proxy', new StreamableHTTPClientTransport(new URL(`${base}/proxy`),
                                                                        { requestInit: { headers: userAuth } }));
  await exercise('sse', new SSEClientTransport(new URL(`${base}/sse`), { requestInit: { headers: userAuth } }));
  await exercise('https streamable /mcp, client certificate',
                 new StreamableHTTPClientTransport(new URL(`${tlsBase}/mcp`), { fetch: certFetch }),
                 'Interop certificate');
  await exercise('https streamable /proxy, client certificate',
                 new StreamableHTTPClientTransport(new URL(`${tlsBase}/proxy`), { fetch: certFetch }),
                 'Interop certificate');
  await exercise('https sse, client certificate',
                 new SSEClientTransport(new URL(`${tlsBase}/sse`), { fetch: certFetch }), 'Interop certificate');
} catch (e) {
  check('interop run', false, e?.stack ?? String(e));
} finally {
  certAgent.destroy();
  noCertAgent.destroy();
  server.kill('SIGTERM');
  const { code, signal } = await withTimeout(serverExit, 30000, 'server stop').catch(() => {
    server.kill('SIGKILL');
    return { code: -1, signal: 'SIGKILL' };
  });
  check('server stops cleanly', code === 0, `code=${code} signal=${signal}`);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
