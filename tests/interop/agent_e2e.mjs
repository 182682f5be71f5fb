// The desktop agent end to end: two real `tessel` daemons, each with its own
// fake NAS, working folder, TESSEL_SYSROOT and MCP ports, issue certificate
// credentials over their management sockets; both bundles are unpacked into
// one configuration home; the official MCP TypeScript SDK client starts the
// bundle's agent program over stdio, lists the merged tools, calls a tool on
// one NAS, on both and on an unknown alias, and receives the relayed
// notifications/tools/list_changed when a credential is updated.
//
// The development runtime holds TCP port 8088 for its management listener,
// so only one development daemon fits on a machine: daemon "nas-a" runs in
// the production runtime with the NAS tool stand-ins (./util, getcfg), and
// "nas-b" in the development runtime when port 8088 is free, else in the
// production runtime as well.
//
// Usage: node agent_e2e.mjs <tessel> <brimlet> <fakenas>
// Exits 77 (skipped) when the SDK is not installed.
import { spawn, execFileSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, renameSync,
  rmSync, statSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { daemonEnvironment, freePort, writeListenerSettings } from './daemonfiles.mjs';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('SKIPPED: @modelcontextprotocol/sdk is not installed; run scripts/npm-setup.sh');
  process.exit(77);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { ToolListChangedNotificationSchema } = await import('@modelcontextprotocol/sdk/types.js');

const [tesselPath, brimletPath, fakenasPath] = process.argv.slice(2).map(p => p && resolve(p));
if (!tesselPath || !brimletPath || !fakenasPath) {
  console.error('usage: node agent_e2e.mjs <tessel> <brimlet> <fakenas>');
  process.exit(2);
}
const doublesDir = resolve(here, '..', 'doubles');

// Generous: a loaded 2-core CI machine running sanitizer builds.
const START_WAIT = 180000;
const CALL_WAIT = 120000;
const STOP_WAIT = 60000;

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

async function eventually(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond().catch(() => false)) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(250);
  }
}

// --- child processes: each in a process group of its own, all killed on exit

const children = new Set();
function startChild(cmd, args, opts) {
  const child = spawn(cmd, args, { ...opts, detached: true });
  child.exited = new Promise(res => child.on('exit', (code, signal) => {
    children.delete(child);
    res({ code, signal });
  }));
  children.add(child);
  return child;
}
function killGroup(child, signal) {
  try { process.kill(-child.pid, signal); } catch { /* already gone */ }
}
process.on('exit', () => { for (const c of children) killGroup(c, 'SIGKILL'); });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));


// Whether port 8088 (the development runtime's management listener) can be
// bound on every address.
function devPortFree() {
  return new Promise(res => {
    const s = net.createServer();
    s.on('error', () => res(false));
    s.listen(8088, '0.0.0.0', () => s.close(() => res(true)));
  });
}

// One exchange with a daemon's management server over its unix socket.
function manage(socketPath, method, path, { headers = {}, body } = {}) {
  return new Promise((res, rej) => {
    const req = http.request({ socketPath, method, path, headers, timeout: CALL_WAIT }, r => {
      const parts = [];
      r.on('data', d => parts.push(d));
      r.on('end', () => res({ status: r.statusCode, headers: r.headers, body: Buffer.concat(parts) }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: timed out`)));
    req.on('error', rej);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function httpsStatus(port, path) {
  return new Promise(res => {
    const req = https.request({ host: '127.0.0.1', port, path, rejectUnauthorized: false, timeout: 10000 },
                              r => { r.resume(); res(r.statusCode); });
    req.on('timeout', () => req.destroy());
    req.on('error', () => res(0));
    req.end();
  });
}

async function fakeNasRequest(port, method, path, body) {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {}, body,
  });
  return { status: r.status, text: await r.text() };
}

const work = mkdtempSync(join(os.tmpdir(), 'agent-e2e-'));
const fixture = JSON.parse(readFileSync(join(doublesDir, 'fakenas', 'nasstatus_fixture.json'), 'utf8'));
const admin = { NAS_PASSWORD: 'admin' };

// Starts a fake NAS whose host name tells the two apart in tool results.
async function startFakeNas(dir, name, sessionsFile) {
  const child = startChild(fakenasPath, ['--listen', '127.0.0.1:0', '--sessions-file', sessionsFile],
                           { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await withTimeout(new Promise((res, rej) => {
    const rl = createInterface({ input: child.stdout });
    rl.on('line', line => { const m = /^listening (\d+)$/.exec(line); if (m) res(Number(m[1])); });
    child.on('exit', code => rej(new Error(`fakenas exited early with ${code}`)));
  }), START_WAIT, 'fakenas start');
  const state = structuredClone(fixture);
  state.hostname = `${name}-host`;
  state.nasstatus.sysinfo.hostname = `${name}-host`;
  const r = await fakeNasRequest(port, 'POST', '/__fake/state', JSON.stringify(state));
  if (r.status !== 200 && r.status !== 204) throw new Error(`fakenas state: ${r.status} ${r.text}`);
  return { child, port };
}

// Lays out and starts one daemon; resolves once its management API and its
// HTTPS MCP listener answer. runtime: "production" or "development".
async function startDaemon(name, runtime) {
  const dir = join(work, `${name}-${runtime}`);
  const sysroot = join(dir, 'sysroot');
  const cwd = join(dir, 'work');
  mkdirSync(cwd, { recursive: true });
  execFileSync('sh', [join(doublesDir, 'make-sysroot.sh'), sysroot]);
  const nas = await startFakeNas(dir, name, join(sysroot, 'standin', 'sessions'));

  const settings = await writeListenerSettings(cwd);
  const env = daemonEnvironment({ runtime, sysroot, cwd, doublesDir, nasPort: nas.port });
  // The agent build the daemon puts into bundles.
  const agentDir = runtime === 'production' ? join(cwd, 'brimlet') : join(cwd, 'build', 'brimlet', 'dist');
  mkdirSync(agentDir, { recursive: true });
  copyFileSync(brimletPath, join(agentDir, 'brimlet_linux_amd64'));
  chmodSync(join(agentDir, 'brimlet_linux_amd64'), 0o755);

  const socket = join(cwd, 'tessel.sock');
  const logFile = join(dir, 'daemon.log');
  const out = openSync(logFile, 'a');
  const child = startChild(tesselPath, ['daemon', '--loglevel', 'info', '--runtime', runtime, '--listen', socket],
                           { cwd, env, stdio: ['ignore', out, out] });
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  let ended = false;
  child.exited.then(() => { ended = true; });
  await eventually(async () => ended || (await manage(socket, 'GET', '/api/_/health')).status === 200, START_WAIT,
                   `${name} management API`);
  if (ended) return { name, runtime, ended: true, log, nas };
  await eventually(async () => (await httpsStatus(settings.httpsPort, '/tessel-healthz')) === 204, START_WAIT,
                   `${name} HTTPS listener`);
  return { name, runtime, child, socket, settings, log, nas, dir };
}

// Creates a certificate credential and unpacks its bundle into the home as
// folder `name` with alias `name` (both daemons run on this machine, so both
// bundles name the same host; two real NAS would have two names).
async function issueBundle(d, home) {
  const created = await manage(d.socket, 'POST', '/api/v1/certificates', {
    headers: { ...admin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ type: 'certificate', permissions: ['nasstatus'], description: `agent e2e ${d.name}` }),
  });
  check(`${d.name}: credential created`, created.status === 200, `${created.status} ${created.body}`);
  if (created.status !== 200) throw new Error(`${d.name}: no credential`);
  const cert = JSON.parse(created.body.toString()).data;
  const zip = await manage(d.socket, 'GET',
                           `/api/v1/certificates/${cert}?os=linux&arch=amd64&server_url=${encodeURIComponent('https://127.0.0.1')}`,
                           { headers: admin });
  check(`${d.name}: bundle downloaded`, zip.status === 200 && zip.headers['content-type'] === 'application/zip',
        `${zip.status} ${zip.headers['content-type']} ${zip.body.subarray(0, 300)}`);
  if (zip.status !== 200) throw new Error(`${d.name}: no bundle`);
  const zipFile = join(d.dir, 'bundle.zip');
  writeFileSync(zipFile, zip.body);
  const staging = join(d.dir, 'bundle');
  execFileSync('unzip', ['-q', '-o', zipFile, '-d', staging]);
  const folders = readdirSync(staging, { withFileTypes: true }).filter(e => e.isDirectory());
  check(`${d.name}: bundle holds one daemon folder and the agent`,
        folders.length === 1 && existsSync(join(staging, 'tessel')), readdirSync(staging).join(','));
  const folder = join(staging, folders[0].name);
  const config = JSON.parse(readFileSync(join(folder, 'config.json'), 'utf8'));
  check(`${d.name}: config.json names the HTTPS listener`,
        config.host === `https://127.0.0.1:${d.settings.httpsPort}`, JSON.stringify(config));
  for (const f of ['ca.cert', 'client.cert', 'client.key']) {
    check(`${d.name}: ${f} unpacked read-only`, (statSync(join(folder, f)).mode & 0o777) === 0o400);
  }
  config.alias = d.name;
  chmodSync(join(folder, 'config.json'), 0o600);
  writeFileSync(join(folder, 'config.json'), JSON.stringify(config));
  renameSync(folder, join(home, d.name));
  const agent = join(home, 'tessel');
  if (existsSync(agent)) rmSync(agent);
  renameSync(join(staging, 'tessel'), agent);
  check(`${d.name}: agent program executable`, (statSync(agent).mode & 0o777) === 0o755);
  return cert;
}

// The merged fan-out object of a tools/call answer through the agent.
function merged(result) {
  const text = result?.content?.[0]?.text;
  try { return JSON.parse(text); } catch { return undefined; }
}

const daemons = [];
let client;
let agentStderr = '';
try {
  daemons.push(await startDaemon('nas-a', 'production'));
  // nas-b: development when port 8088 is free; a daemon of a parallel test may
  // take it first, then production.
  let b;
  for (let attempt = 0; attempt < 3 && !b; attempt++) {
    if (!(await devPortFree())) break;
    const d = await startDaemon('nas-b', 'development');
    if (!d.ended) b = d;
    else console.log(`nas-b: development daemon ended early (port 8088?):\n${d.log()}`);
  }
  daemons.push(b ?? await startDaemon('nas-b', 'production'));
  console.log(`daemons: ${daemons.map(d => `${d.name} (${d.runtime})`).join(', ')}`);
  for (const d of daemons) check(`${d.name}: started`, !d.ended, d.log?.());

  const home = join(work, 'home');
  mkdirSync(home);
  const certs = {};
  for (const d of daemons) certs[d.name] = await issueBundle(d, home);

  const transport = new StdioClientTransport({
    command: join(home, 'tessel'), args: ['--confighome', home], env: { ...process.env }, stderr: 'pipe',
  });
  transport.stderr?.on('data', d => { agentStderr += d; });
  client = new Client({ name: 'agent-e2e', version: '1.0.0' });
  let listChanged = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => { listChanged++; });
  const errors = [];
  client.onerror = e => errors.push(e);
  await withTimeout(client.connect(transport), CALL_WAIT, 'agent connect');

  const tools = (await client.listTools(undefined, { timeout: CALL_WAIT })).tools;
  const byName = Object.fromEntries(tools.map(t => [t.name, t]));
  check('tools/list merges the daemons\' tools', !!byName.get_system_info && !!byName.list_bundlos,
        JSON.stringify(Object.keys(byName)));
  check('tools/list has list_managed_nas', !!byName.list_managed_nas);
  const sys = byName.get_system_info?.inputSchema;
  check('daemon tools carry the nas argument',
        sys?.properties?.nas?.type === 'array' && sys?.required?.includes('nas'), JSON.stringify(sys));

  const call = (name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: CALL_WAIT });
  const managed = merged(await call('list_managed_nas', {}));
  check('list_managed_nas names both daemons',
        JSON.stringify(managed) === JSON.stringify(daemons.map(d => ({
          name: d.name, serverURL: `https://127.0.0.1:${d.settings.httpsPort}`,
        }))), JSON.stringify(managed));

  const one = merged(await call('get_system_info', { nas: ['nas-a'] }));
  check('a call on one NAS reaches only that NAS',
        one && Object.keys(one).join() === 'nas-a' && JSON.stringify(one['nas-a']).includes('nas-a-host') &&
        !JSON.stringify(one).includes('nas-b-host'), JSON.stringify(one)?.slice(0, 2000));

  const both = merged(await call('get_system_info', { nas: ['nas-a', 'nas-b'] }));
  check('a call on both NAS merges both answers',
        both && Object.keys(both).sort().join() === 'nas-a,nas-b' &&
        JSON.stringify(both['nas-a']).includes('nas-a-host') && JSON.stringify(both['nas-b']).includes('nas-b-host') &&
        !both['nas-a'].error && !both['nas-b'].error, JSON.stringify(both)?.slice(0, 2000));

  const unknown = merged(await call('get_system_info', { nas: ['nope'] }));
  check('a call on an unknown alias names it',
        JSON.stringify(unknown) === JSON.stringify({ nope: { error: 'client nope not found' } }),
        JSON.stringify(unknown));

  // Updating nas-b's credential makes that daemon announce a changed tool
  // list; the agent relays it. The daemon's event stream may open a little
  // after the first calls: update again until the notification arrives.
  const before = listChanged;
  const end = Date.now() + START_WAIT;
  const b0 = daemons[1];
  while (listChanged === before && Date.now() < end) {
    const put = await manage(b0.socket, 'PUT', `/api/v1/certificates/${certs[b0.name]}`, {
      headers: { ...admin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ permissions: ['nasstatus'], description: `agent e2e ${b0.name}` }),
    });
    if (put.status !== 200) {
      check('credential update', false, `${put.status} ${put.body}`);
      break;
    }
    for (let i = 0; i < 20 && listChanged === before; i++) await sleep(250);
  }
  check('notifications/tools/list_changed relayed after a credential update', listChanged > before);
  const again = (await client.listTools(undefined, { timeout: CALL_WAIT })).tools;
  check('tools/list after the notification', again.some(t => t.name === 'get_system_info'));
  check('no transport errors', errors.length === 0, errors.map(String).join('; '));
} catch (e) {
  check('agent end-to-end run', false, e?.stack ?? String(e));
} finally {
  if (client) await withTimeout(client.close(), STOP_WAIT, 'agent stop').catch(e => check('agent stops', false, e));
  if (failed > 0 && agentStderr) console.log(`--- agent stderr\n${agentStderr}`);
  const agentLog = join(work, 'home', 'tesselagent.log');
  if (failed > 0 && existsSync(agentLog)) console.log(`--- agent log\n${readFileSync(agentLog, 'utf8')}`);
  for (const d of daemons) {
    if (!d.child) continue;
    killGroup(d.child, 'SIGTERM');
    const { code, signal } = await withTimeout(d.child.exited, STOP_WAIT, `${d.name} stop`).catch(() => {
      killGroup(d.child, 'SIGKILL');
      return { code: -1, signal: 'SIGKILL' };
    });
    check(`${d.name}: daemon stops cleanly`, code === 0, `code=${code} signal=${signal}`);
    if (failed > 0) console.log(`--- ${d.name} (${d.runtime}) log\n${d.log()}`);
  }
  for (const c of [...children]) {
    killGroup(c, 'SIGTERM');
    await withTimeout(c.exited, STOP_WAIT, 'fakenas stop').catch(() => killGroup(c, 'SIGKILL'));
  }
  if (failed === 0) rmSync(work, { recursive: true, force: true });
  else console.log(`work folder kept: ${work}`);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
