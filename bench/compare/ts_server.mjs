// The peer of the comparison: an MCP server made with the official MCP
// TypeScript SDK (the copy installed for the interoperability test), serving
// streamable HTTP on 127.0.0.1 with one session per client. It lists the
// tools read from a JSON file (the daemon's own tools/list answer, so both
// send the same bytes) and answers every call with a short text, as a
// server with nothing to do would. The transport keeps the SDK's default
// reply form (each answer as a short event stream); its JSON form kept
// memory of every request here (over 1 GiB after 100,000).
//
// Usage: node ts_server.mjs <tools.json>   prints "listening <port>"
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const sdk = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'interop', 'node_modules',
                 '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = rel => import(pathToFileURL(join(sdk, rel)).href);
const { Server } = await load('server/index.js');
const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema, isInitializeRequest } = await load('types.js');

const tools = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function newServer() {
  const server = new Server({ name: 'ts-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async req => ({
    content: [{ type: 'text', text: `ok ${req.params.name}` }],
  }));
  return server;
}

const transports = new Map();

async function readBody(req) {
  const parts = [];
  for await (const chunk of req) parts.push(chunk);
  const text = Buffer.concat(parts).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (!req.url.startsWith('/mcp')) {
      res.writeHead(404).end();
      return;
    }
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid || req.method !== 'POST' || !isInitializeRequest(body)) {
        res.writeHead(sid ? 404 : 400, { 'Content-Type': 'application/json' })
          .end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"no session"},"id":null}');
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: id => transports.set(id, transport),
      });
      transport.onclose = () => { if (transport.sessionId) transports.delete(transport.sessionId); };
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, '127.0.0.1', () => console.log(`listening ${httpServer.address().port}`));
