// A small HTTP server for the browser tests: dist/ with the headers the relay sends for
// its web_root, /server-key, and (when given a relay address) /relay as a WebSocket that
// carries the TCP protocol's byte stream, as the relay's own WebSocket side does.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import crypto from 'node:crypto';

export const PAGE_HEADERS = {
  'Content-Security-Policy': "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
};

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function frame(opcode, payload) {
  const length = payload.length;
  const header = length < 126 ? Buffer.from([0x80 | opcode, length])
    : length < 65536 ? Buffer.from([0x80 | opcode, 126, length >> 8, length & 255])
      : (() => { const h = Buffer.alloc(10); h[0] = 0x80 | opcode; h[1] = 127; h.writeBigUInt64BE(BigInt(length), 2); return h; })();
  return Buffer.concat([header, payload]);
}

// The server's half of RFC 6455 for one connection, joined to a TCP connection to the relay.
function bridge(socket, relayPort) {
  const relay = net.connect(relayPort, '127.0.0.1');
  relay.setNoDelay(true);
  let pending = Buffer.alloc(0);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    try { socket.end(frame(8, Buffer.alloc(0))); } catch { /* gone */ }
    relay.destroy();
  };
  relay.on('data', (chunk) => socket.write(frame(2, chunk)));
  relay.on('close', close);
  relay.on('error', close);
  socket.on('close', close);
  socket.on('error', close);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 15;
      let length = pending[1] & 127;
      let at = 2;
      if (length === 126) { if (pending.length < 4) return; length = pending.readUInt16BE(2); at = 4; }
      else if (length === 127) { if (pending.length < 10) return; length = Number(pending.readBigUInt64BE(2)); at = 10; }
      const masked = pending[1] & 128;
      const maskAt = at;
      if (masked) at += 4;
      if (pending.length < at + length) return;
      const payload = Buffer.from(pending.subarray(at, at + length));
      if (masked) for (let i = 0; i < length; i++) payload[i] ^= pending[maskAt + (i & 3)];
      pending = pending.subarray(at + length);
      if (opcode === 2 || opcode === 0) relay.write(payload);
      else if (opcode === 8) { close(); return; }
      else if (opcode === 9) socket.write(frame(10, payload));
      else if (opcode === 1) { close(); return; } // text is not the protocol
    }
  });
}

// serverKeyHex: what /server-key answers (null: 404). relayPort: where /relay goes (null: 404).
export function startStaticServer(root, { serverKeyHex = null, relayPort = null } = {}) {
  const sockets = new Set();
  const relay = { port: relayPort };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/server-key' && serverKeyHex) {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store', ...PAGE_HEADERS });
      res.end(serverKeyHex);
      return;
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(root, name);
    if (name.includes('..') || name.includes('/') || !fs.existsSync(file)) {
      res.writeHead(404, PAGE_HEADERS);
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', ...PAGE_HEADERS });
    res.end(fs.readFileSync(file));
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  server.on('upgrade', (req, socket) => {
    if (new URL(req.url, 'http://x').pathname !== '/relay' || !relay.port) {
      socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    bridge(socket, relay.port);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        // Where /relay leads from now on (a relay started again elsewhere).
        setRelayPort: (port) => { relay.port = port; },
        close: () => new Promise((done) => { for (const s of sockets) s.destroy(); server.close(() => done()); }),
      });
    });
  });
}
