// A tiny MCP server over stdio that misbehaves on purpose, for the tests of our command transport.
// It answers the handshake and lists two tools, then, by mode (the first argument):
//   long-line   exits at once when a request line grows past 64 KiB, while it is still being sent
//   deaf        stops reading its input after the tool list (a writer to it blocks on a full pipe)
//   slow        answers "slow" calls never; "echo" calls at once
// In every mode it ignores the end of its input and SIGTERM, so only SIGKILL ends it, and it
// writes its pid to the file named by the second argument when one is given.
'use strict';
const fs = require('fs');

const mode = process.argv[2] || 'slow';
if (process.argv[3]) fs.writeFileSync(process.argv[3], String(process.pid));
process.on('SIGTERM', () => {});

const tools = [
  { name: 'echo', description: 'Echoes its text.', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'slow', description: 'Never answers.', inputSchema: { type: 'object' } },
];

function send(msg) {
  fs.writeSync(1, JSON.stringify(msg) + '\n');
}

function handle(msg) {
  if (msg.id === undefined) return;
  if (msg.method === 'initialize') {
    send({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: msg.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'stubborn', version: '1' } } });
  } else if (msg.method === 'tools/list') {
    send({ jsonrpc: '2.0', id: msg.id, result: { tools } });
    if (mode === 'deaf') {
      // Never read again; stay alive.
      process.stdin.pause();
      process.stdin.removeAllListeners('data');
    }
  } else if (msg.method === 'tools/call') {
    if (msg.params.name === 'slow') return;
    send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: String((msg.params.arguments || {}).text || '') }] } });
  } else {
    send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
}

let buf = '';
process.stdin.on('data', (chunk) => {
  buf += chunk.toString('utf8');
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl).trim();
    buf = buf.slice(nl + 1);
    if (line) handle(JSON.parse(line));
  }
  if (mode === 'long-line' && buf.length > 64 * 1024) process.exit(0);
});
process.stdin.on('end', () => {});
setInterval(() => {}, 1 << 30);
