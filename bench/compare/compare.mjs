// Side-by-side figures of the daemon and the official MCP TypeScript SDK
// server (ts_server.mjs, with the daemon's own tool list), driven by one
// client in this process over loopback, phase by phase and server by server
// in turn, so that both see the same machine at the same time:
//   - tools/list and tools/call p50 with one client; tools/call both of a
//     tool that asks the NAS (two requests to the fake NAS per call) and of
//     one that asks it nothing (the peer's tool does no work at all);
//   - tools/list requests per second with 16 clients;
//   - server CPU (utime+stime of /proc/<pid>/stat) per tools/list, and per
//     GET /tessel-healthz for the daemon;
//   - resident memory idle and after the run has sent 100,000 requests;
//   - with --prod, a second daemon in the production runtime (the NAS
//     address from the getcfg stand-in, no NAS_URL, sessions from the util
//     stand-in): tools/list and tools/call p50 and CPU, and healthz CPU.
// The daemon runs in the development runtime against the fake NAS, which
// serves the development fixture (what scripts/dev.sh shows); a call whose
// tool reports a failure stops the run rather than being counted. It
// admits 60 requests per second from one client address, so every client
// moves to a fresh loopback source address (127.1.x.y) after 50 requests;
// the TypeScript server gets the same client.
//
// Usage: node compare.mjs --tessel <bin> --fakenas <bin> [--quick] [--prod] [--tool NAME]
//          [--local-tool NAME] [--daemon-env NAME=VALUE,...] [--no-peer]
// --daemon-env sets variables for the daemons only (say, to try allocator
// settings); --no-peer leaves the TypeScript server out.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { daemonEnvironment, writeListenerSettings } from '../../tests/interop/daemonfiles.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const doublesDir = join(root, 'tests', 'doubles');

const args = process.argv.slice(2);
const opt = name => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const flag = name => args.includes(name);
const tesselPath = resolve(opt('--tessel') ?? '');
const fakenasPath = resolve(opt('--fakenas') ?? '');
const quick = flag('--quick');
const withProd = flag('--prod');
const callTool = opt('--tool') ?? 'get_system_info';
// A tool that answers from the daemon's own system-monitor database.
const localTool = opt('--local-tool') ?? 'query_load_avg';
const daemonEnv = Object.fromEntries((opt('--daemon-env') ?? '').split(',').filter(Boolean).map(kv => {
  const i = kv.indexOf('=');
  return [kv.slice(0, i), kv.slice(i + 1)];
}));
const withPeer = !flag('--no-peer');

// Request counts: the full run sends 100,000 requests to each server before
// the second memory reading; the quick one is a smoke run.
const N = quick
  ? { warm: 100, seq: 400, conc: 3000, health: 2000, total: 10000 }
  : { warm: 500, seq: 4000, conc: 30000, health: 20000, total: 100000 };

const sleep = ms => new Promise(r => setTimeout(r, ms));
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// --- child processes, each in its own group, all killed on exit

const children = new Set();
function startChild(cmd, argv, opts) {
  const child = spawn(cmd, argv, { ...opts, detached: true });
  child.exited = new Promise(res => child.on('exit', (code, signal) => { children.delete(child); res({ code, signal }); }));
  children.add(child);
  return child;
}
function killGroup(child, signal) { try { process.kill(-child.pid, signal); } catch { /* gone */ } }
process.on('exit', () => { for (const c of children) killGroup(c, 'SIGKILL'); });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

function firstLine(child, re, what) {
  return new Promise((res, rej) => {
    const rl = createInterface({ input: child.stdout });
    rl.on('line', line => { const m = re.exec(line); if (m) res(m); });
    child.on('exit', code => rej(new Error(`${what} exited early with ${code}`)));
  });
}

function portFree(port) {
  return new Promise(res => {
    const s = net.createServer();
    s.on('error', () => res(false));
    s.listen(port, '0.0.0.0', () => s.close(() => res(true)));
  });
}

async function eventually(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond().catch(() => false)) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(200);
  }
}

// --- /proc readings

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);  // utime, stime (fields 14 and 15)
}
function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}
function anonMiB(pid) {
  const m = /RssAnon:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}
function threads(pid) {
  const m = /Threads:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// --- the client: keep-alive connections from rotating source addresses

let nextAddr = 0;
function sourceAddress() {
  const n = nextAddr++ % 65000;
  return `127.1.${(n >> 8) & 255}.${(n & 255) || 1}`;
}

class Conn {
  constructor(target) {
    this.target = target;
    this.used = 0;
    this.session = undefined;
    this.agent = undefined;
  }
  rotate() {
    if (this.agent && this.used < 50) return;
    this.agent?.destroy();
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: sourceAddress() });
    this.used = 0;
  }
  request(method, path, body) {
    this.rotate();
    this.used++;
    const t = this.target;
    const headers = { ...t.headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers.Accept = 'application/json, text/event-stream';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    if (this.session) headers['Mcp-Session-Id'] = this.session;
    return new Promise((res, rej) => {
      const req = http.request({ host: '127.0.0.1', port: t.port, method, path, headers, agent: this.agent }, r => {
        const parts = [];
        r.on('data', d => parts.push(d));
        r.on('end', () => res({ status: r.statusCode, headers: r.headers, body: Buffer.concat(parts).toString('utf8') }));
      });
      req.on('error', rej);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }
  async rpc(method, params) {
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method, ...(params ? { params } : {}) });
    const r = await this.request('POST', this.target.path, body);
    if (r.status !== 200) throw new Error(`${this.target.name} ${method}: HTTP ${r.status} ${r.body.slice(0, 300)}`);
    // An answer as JSON, or as an event stream whose data line holds it.
    const sse = (r.headers['content-type'] ?? '').startsWith('text/event-stream');
    const msg = JSON.parse(sse ? r.body.split('\n').filter(l => l.startsWith('data:')).pop().slice(5) : r.body);
    if (msg.error) throw new Error(`${this.target.name} ${method}: ${JSON.stringify(msg.error)}`);
    return { msg, headers: r.headers };
  }
  async open() {
    const init = await this.rpc('initialize', {
      protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'compare', version: '1' },
    });
    this.session = init.headers['mcp-session-id'];
    const note = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
    await this.request('POST', this.target.path, note);
    return this;
  }
  close() { this.agent?.destroy(); }
}

const listCall = c => c.rpc('tools/list');
// A tool's failure is an answer too, but a cheaper one: the comparison
// counts only calls that did their work.
const callOf = name => async c => {
  const r = await c.rpc('tools/call', { name, arguments: {} });
  if (r.msg.result?.isError) throw new Error(`${c.target.name} ${name}: ${JSON.stringify(r.msg.result).slice(0, 300)}`);
  return r;
};
const toolCall = callOf(callTool);
const localCall = callOf(localTool);
const healthz = async c => {
  const r = await c.request('GET', '/tessel-healthz');
  if (r.status !== 204) throw new Error(`healthz: ${r.status}`);
};

function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }

// n requests one after the other: latencies in ms and server CPU per request in µs.
async function sequential(target, n, op) {
  const c = await new Conn(target).open();
  for (let i = 0; i < 20; i++) await op(c);
  const lat = new Float64Array(n);
  const cpu0 = cpuTicks(target.pid);
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await op(c);
    lat[i] = Number(process.hrtime.bigint() - t0) / 1e6;
  }
  const cpu = (cpuTicks(target.pid) - cpu0) / TICK;
  c.close();
  target.sent += n + 22;
  lat.sort();
  return { p50: pct(lat, 0.5), p99: pct(lat, 0.99), cpuUs: (cpu / n) * 1e6 };
}

// n requests from k clients at once: requests per second and CPU per request.
async function concurrent(target, k, n, op) {
  const conns = await Promise.all(Array.from({ length: k }, () => new Conn(target).open()));
  let left = n;
  const cpu0 = cpuTicks(target.pid);
  const t0 = process.hrtime.bigint();
  await Promise.all(conns.map(async c => { while (left-- > 0) await op(c); }));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = (cpuTicks(target.pid) - cpu0) / TICK;
  for (const c of conns) c.close();
  target.sent += n + 2 * k;
  return { rps: n / secs, cpuUs: (cpu / n) * 1e6 };
}

// --- the servers

const work = mkdtempSync(join(os.tmpdir(), 'tessel-compare-'));
const admin = { NAS_PASSWORD: 'admin' };

function manage(socketPath, method, path, { headers = {}, body } = {}) {
  return new Promise((res, rej) => {
    const req = http.request({ socketPath, method, path, headers, timeout: 60000 }, r => {
      const parts = [];
      r.on('data', d => parts.push(d));
      r.on('end', () => res({ status: r.statusCode, body: Buffer.concat(parts).toString('utf8') }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: timed out`)));
    req.on('error', rej);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function startDaemon(name, runtime) {
  const dir = join(work, name);
  const sysroot = join(dir, 'sysroot');
  const cwd = join(dir, 'work');
  mkdirSync(cwd, { recursive: true });
  execFileSync('sh', [join(doublesDir, 'make-sysroot.sh'), sysroot]);
  // The development fixture (what scripts/dev.sh serves), so that the tool
  // called has NAS figures to answer with.
  const state = join(dir, 'fakenas-state.json');
  writeFileSync(state, readFileSync(join(doublesDir, 'fakenas', 'dev_fixture.json'), 'utf8')
    .replaceAll('@NAS_PASSWORD@', admin.NAS_PASSWORD));
  const nas = startChild(fakenasPath, ['--listen', '127.0.0.1:0', '--state', state,
                                       '--sessions-file', join(sysroot, 'standin', 'sessions')],
                         { stdio: ['ignore', 'pipe', 'ignore'] });
  const nasPort = Number((await firstLine(nas, /^listening (\d+)$/, 'fakenas'))[1]);
  const settings = await writeListenerSettings(cwd);
  const env = daemonEnvironment({ runtime, sysroot, cwd, doublesDir, nasPort, extra: daemonEnv });
  const socket = join(cwd, 'tessel.sock');
  const out = openSync(join(dir, 'daemon.log'), 'a');
  const child = startChild(tesselPath, ['daemon', '--loglevel', 'warn', '--runtime', runtime, '--listen', socket],
                           { cwd, env, stdio: ['ignore', out, out] });
  let ended = false;
  child.exited.then(() => { ended = true; });
  await eventually(async () => ended || (await manage(socket, 'GET', '/api/_/health')).status === 200, 120000,
                   `${name} management API`);
  if (ended) throw new Error(`${name} ended early; see ${join(dir, 'daemon.log')}`);
  const created = await manage(socket, 'POST', '/api/v1/certificates', {
    headers: { ...admin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ type: 'secret', permissions: ['nasstatus'], description: 'compare' }),
  });
  if (created.status !== 200) throw new Error(`${name}: credential: ${created.status} ${created.body}`);
  const cred = JSON.parse(created.body).data;
  const got = await manage(socket, 'GET', `/api/v1/certificates/${cred}`, { headers: admin });
  const secret = JSON.parse(got.body).data?.secret ?? /"secret":"([^"]*)"/.exec(got.body)?.[1];
  if (!secret) throw new Error(`${name}: no secret in ${got.body.slice(0, 300)}`);
  const target = {
    name, pid: child.pid, port: settings.httpPort, path: '/mcp', tool: callTool, sent: 0,
    headers: { Authorization: `Bearer ${secret}` },
  };
  await eventually(async () => (await new Conn(target).request('GET', '/tessel-healthz')).status === 204, 120000,
                   `${name} MCP listener`);
  return target;
}

async function startTs(toolsFile) {
  const child = startChild(process.execPath, [join(here, 'ts_server.mjs'), toolsFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = Number((await firstLine(child, /^listening (\d+)$/, 'ts_server'))[1]);
  return { name: 'ts', pid: child.pid, port, path: '/mcp', tool: callTool, sent: 0, headers: {} };
}

// --- the run

const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');

async function main() {
  if (!existsSync(tesselPath) || !existsSync(fakenasPath)) throw new Error('usage: --tessel <bin> --fakenas <bin>');
  if (!(await portFree(8088))) throw new Error('port 8088 (the development runtime\'s management listener) is taken');
  const tessel = await startDaemon('tessel', 'development');
  const first = await new Conn(tessel).open();
  const tools = (await listCall(first)).msg.result.tools;
  first.close();
  tessel.sent += 3;
  for (const name of [callTool, localTool]) {
    if (!tools.some(t => t.name === name)) throw new Error(`no tool ${name}: ${tools.map(t => t.name).join(',')}`);
  }
  const toolsFile = join(work, 'tools.json');
  writeFileSync(toolsFile, JSON.stringify(tools));
  const ts = withPeer ? await startTs(toolsFile) : undefined;
  const prod = withProd ? await startDaemon('tessel-prod', 'production') : undefined;
  const servers = ts ? [tessel, ts] : [tessel];
  console.log(`${tools.length} tools; calls: ${callTool}, ${localTool}; ${quick ? 'quick' : 'full'} run; ${os.cpus().length} CPUs`);

  await sleep(2000);
  const rows = {};
  for (const s of servers) rows[s.name] = { idle: rssMiB(s.pid), idleAnon: anonMiB(s.pid), idleThreads: threads(s.pid) };
  if (prod) rows.prod = { idle: rssMiB(prod.pid) };

  // Each phase runs on every server in turn before the next phase begins.
  for (const s of servers) await sequential(s, N.warm, listCall);
  for (const s of servers) Object.assign(rows[s.name], { list: await sequential(s, N.seq, listCall) });
  for (const s of servers) Object.assign(rows[s.name], { call: await sequential(s, N.seq, toolCall) });
  for (const s of servers) Object.assign(rows[s.name], { local: await sequential(s, N.seq, localCall) });
  for (const s of servers) Object.assign(rows[s.name], { conc: await concurrent(s, 16, N.conc, listCall) });
  rows.tessel.health = await sequential(tessel, N.health, healthz);
  // The production runtime (the one a NAS runs) keeps each user's
  // administrator flag with the NAS session; the development runtime asks
  // the NAS on every request.
  if (prod) {
    await sequential(prod, N.warm, listCall);
    rows.prod.list = await sequential(prod, N.seq, listCall);
    rows.prod.call = await sequential(prod, N.seq, toolCall);
    rows.prod.local = await sequential(prod, N.seq, localCall);
    rows.prod.health = await sequential(prod, N.health, healthz);
  }
  // Up to the total, half tools/list and half tools/call from 16 clients,
  // then the memory reading.
  for (const s of servers) {
    const left = Math.max(0, N.total - s.sent);
    if (left > 0) await concurrent(s, 16, Math.floor(left / 2), listCall);
    if (left > 1) await concurrent(s, 16, left - Math.floor(left / 2), toolCall);
    await sleep(1000);
    rows[s.name].after = rssMiB(s.pid);
    rows[s.name].afterAnon = anonMiB(s.pid);
    rows[s.name].afterThreads = threads(s.pid);
  }

  const t = rows.tessel;
  const none = { p50: NaN, p99: NaN, cpuUs: NaN, rps: NaN };
  const r = rows.ts ?? { list: none, call: none, local: none, conc: none, idle: NaN, after: NaN, idleAnon: NaN, afterAnon: NaN, idleThreads: '-', afterThreads: '-' };
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : '-');
  const lines = [
    ['tools/list p50, one client (ms)', t.list.p50, r.list.p50, 3],
    ['tools/list p99, one client (ms)', t.list.p99, r.list.p99, 3],
    [`tools/call p50, one client (ms)`, t.call.p50, r.call.p50, 3],
    [`tools/call p99, one client (ms)`, t.call.p99, r.call.p99, 3],
    [`tools/call p50 of ${localTool} (no NAS request) (ms)`, t.local.p50, r.local.p50, 3],
    ['tools/list throughput, 16 clients (/s)', t.conc.rps, r.conc.rps, 0],
    ['server CPU per tools/list, one client (µs)', t.list.cpuUs, r.list.cpuUs, 0],
    ['server CPU per tools/list, 16 clients (µs)', t.conc.cpuUs, r.conc.cpuUs, 0],
    ['server CPU per tools/call (µs)', t.call.cpuUs, r.call.cpuUs, 0],
    [`server CPU per tools/call of ${localTool} (µs)`, t.local.cpuUs, r.local.cpuUs, 0],
    ['daemon CPU per GET /tessel-healthz (µs)', t.health.cpuUs, NaN, 1],
    ['resident memory idle (MiB)', t.idle, r.idle, 1],
    [`resident memory after ${N.total} requests (MiB)`, t.after, r.after, 1],
    ['of which anonymous (heap, stacks) idle (MiB)', t.idleAnon, r.idleAnon, 1],
    [`of which anonymous after ${N.total} requests (MiB)`, t.afterAnon, r.afterAnon, 1],
    ['threads idle / after', `${t.idleThreads} / ${t.afterThreads}`, `${r.idleThreads} / ${r.afterThreads}`],
  ];
  if (prod) {
    lines.push(['production: tools/list p50, one client (ms)', rows.prod.list.p50, r.list.p50, 3]);
    lines.push(['production: tools/call p50, one client (ms)', rows.prod.call.p50, r.call.p50, 3]);
    lines.push([`production: tools/call p50 of ${localTool} (ms)`, rows.prod.local.p50, r.local.p50, 3]);
    lines.push(['production: server CPU per tools/list, one client (µs)', rows.prod.list.cpuUs, r.list.cpuUs, 0]);
    lines.push(['production: server CPU per tools/call (µs)', rows.prod.call.cpuUs, r.call.cpuUs, 0]);
    lines.push([`production: server CPU per tools/call of ${localTool} (µs)`, rows.prod.local.cpuUs, r.local.cpuUs, 0]);
    lines.push(['production: CPU per GET /tessel-healthz (µs)', rows.prod.health.cpuUs, NaN, 1]);
    lines.push(['production: resident memory idle (MiB)', rows.prod.idle, NaN, 1]);
  }
  console.log('');
  console.log('| figure | tessel | TypeScript SDK | tessel / TS |');
  console.log('|---|---|---|---|');
  for (const [name, a, b, d] of lines) {
    if (typeof a === 'string') console.log(`| ${name} | ${a} | ${b} | |`);
    else console.log(`| ${name} | ${fmt(a, d)} | ${fmt(b, d)} | ${ratio(a, b)} |`);
  }
  if (prod) console.log(`\nproduction tools/list p50 / development: ${ratio(rows.prod.list.p50, t.list.p50)}`);
  console.log('\nPython SDK server: not measured (no Debian package; the Python package index is out of reach here).');
}

try {
  await main();
  rmSync(work, { recursive: true, force: true });
  process.exit(0);
} catch (e) {
  console.error(`compare: ${e.stack ?? e}`);
  console.error(`compare: work folder kept: ${work}`);
  process.exit(1);
}
