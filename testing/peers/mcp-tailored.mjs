// A small streamable-HTTP MCP server on the SDK for tests. Modes (first argument):
//   bearer   - every request needs "Authorization: Bearer t1"; one tool "whoami" that reports the
//              headers it received (names lower-cased) as JSON text.
//   paging   - tools/list hands out 7 tools three at a time through cursors.
//   repeat   - tools/list always answers with the same next cursor (a broken server).
//   silent   - accepts connections and never answers.
//   redirect - every request is redirected (307) to a second listener on another port that
//              records whether it saw an Authorization header (GET /seen answers "yes" or "no").
// Every request's headers are also logged to standard error as JSON lines.
import http from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const mode = process.argv[2] || "paging";

function makeServer(headers) {
  const server = new Server({ name: "tailored", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const schema = { type: "object", properties: { text: { type: "string" } } };
    if (mode === "paging") {
      const all = Array.from({ length: 7 }, (_, i) => ({ name: `tool${i + 1}`, description: `工具 ${i + 1}`, inputSchema: schema }));
      const start = req.params?.cursor ? Number(req.params.cursor) : 0;
      const page = all.slice(start, start + 3);
      const next = start + 3 < all.length ? String(start + 3) : undefined;
      return next ? { tools: page, nextCursor: next } : { tools: page };
    }
    if (mode === "repeat") {
      return { tools: [{ name: "again", inputSchema: schema }], nextCursor: "same" };
    }
    return { tools: [{ name: "whoami", description: "", inputSchema: schema }] };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    return { content: [{ type: "text", text: JSON.stringify(headers) }] };
  });
  return server;
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => resolve(data ? JSON.parse(data) : undefined));
  });
}

let sawAuth = "no";
const main = http.createServer(async (req, res) => {
  process.stderr.write(JSON.stringify({ method: req.method, url: req.url, headers: req.headers }) + "\n");
  if (mode === "silent") return; // never answers
  if (mode === "redirect") {
    if (req.url === "/seen") {
      res.end(sawAuth);
      return;
    }
    const port = globalThis.otherServer.address().port;
    res.writeHead(307, { Location: `http://127.0.0.1:${port}/mcp` }).end();
    return;
  }
  if (mode === "bearer" && req.headers.authorization !== "Bearer t1") {
    res.writeHead(401, { "Content-Type": "application/json" }).end(JSON.stringify({ error: "invalid_token" }));
    return;
  }
  const body = req.method === "POST" ? await readBody(req) : undefined;
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  const server = makeServer(req.headers);
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
// The second listener starts after the main one, so the first port reported is the main one.
main.listen(0, () => {
  if (mode !== "redirect") return;
  const other = http.createServer((req, res) => {
    if (req.headers.authorization) sawAuth = "yes";
    res.writeHead(404).end();
  });
  other.listen(0);
  globalThis.otherServer = other;
});
