// The real relay-server and relay-client for interop and browser tests: a server in a
// temporary directory on port 8081 (callers hold the port's lock), optionally with its
// [websocket] port on a free loopback port serving dist/, Node clients over plain TCP that
// carry the same byte stream a WebSocket does, and relay-client runs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sodium } from '../../src/protocol/sodium.js';
import { fromHex, toHex } from '../../src/protocol/bytes.js';
import { prepareRequest } from '../../src/protocol/handshake.js';
import { Session } from '../../src/protocol/session.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const serverPath = process.env.RELAY_SERVER ?? path.join(repo, 'build/relay-server');
export const clientPath = process.env.RELAY_CLIENT ?? path.join(repo, 'build/relay-client');
export const binariesPresent = fs.existsSync(serverPath) && fs.existsSync(clientPath);
export const PORT = 8081;
export const distDir = path.join(repo, 'web/dist');

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'relay-web-'));
}

// accounts.bin: a little-endian count, then 97-byte records (name 64, key 32, state 1).
export function writeAccounts(dir, keys) {
  const file = Buffer.alloc(4 + keys.length * 97);
  file.writeUInt32LE(keys.length, 0);
  keys.forEach((key, i) => {
    const at = 4 + i * 97;
    file.write('Nickname', at, 'latin1');
    Buffer.from(key).copy(file, at + 64);
  });
  fs.writeFileSync(path.join(dir, 'accounts.bin'), file);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function canConnect(port = PORT) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// A loopback port nobody listens on now (the kernel's choice; free again once closed).
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// config: the whole configuration.toml of an earlier start, to start the same server again
// (with the same web port). web: serve the page and /relay from the server's own
// [websocket] port, with dist/ as its web_root.
export async function startServer(dir, { accounts = [], tables = '', config = null, web = false } = {}) {
  if (!config) {
    const pair = sodium().crypto_sign_keypair();
    config = `[keys]\npublic = "${toHex(pair.publicKey)}"\nprivate = "${toHex(pair.privateKey)}"\n${tables}`;
    if (web) config += `\n[websocket]\nlisten = "127.0.0.1:${await freePort()}"\nweb_root = ${JSON.stringify(distDir)}\n`;
  }
  const webPort = Number(/\[websocket\]\nlisten = "127\.0\.0\.1:(\d+)"/.exec(config)?.[1] ?? 0);
  fs.writeFileSync(path.join(dir, 'configuration.toml'), config);
  const keys = { publicKey: fromHex(/public = "([0-9a-f]{64})"/.exec(config)[1], 32) };
  if (accounts.length) writeAccounts(dir, accounts);
  const out = fs.openSync(path.join(dir, 'server.out'), 'w');
  const err = fs.openSync(path.join(dir, 'server.err'), 'w');
  const child = spawn(serverPath, [], { cwd: dir, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  let exited = false;
  child.on('exit', () => { exited = true; });
  const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
  const line = await waitFor(() => {
    if (exited) throw new Error(`relay-server ended: ${read('server.err')}`);
    return /server pubkey\s+([0-9a-f]{64})/.exec(read('server.out'));
  }, 20000, 'the server key line');
  await waitFor(() => canConnect(), 10000, 'the port to accept');
  if (webPort) await waitFor(() => canConnect(webPort), 10000, 'the web port to accept');
  // Another server on the port would answer too: ours must have bound it.
  await sleep(100);
  if (exited || /listener error/.test(read('server.err'))) {
    child.kill('SIGKILL');
    throw new Error(`relay-server could not listen: ${read('server.err')}`);
  }
  const serverKey = fromHex(line[1], 32);
  // The line and the configuration agree: the client may take either.
  if (toHex(sodium().crypto_sign_ed25519_pk_to_curve25519(keys.publicKey)) !== line[1]) {
    throw new Error('server key line does not match configuration.toml');
  }
  return {
    serverKey,
    dir,
    config,
    url: webPort ? `http://127.0.0.1:${webPort}/` : null,
    out: () => read('server.out'),
    err: () => read('server.err'),
    async stop() {
      if (exited) return;
      child.kill('SIGTERM');
      await waitFor(() => exited, 5000, 'the server to stop').catch(() => child.kill('SIGKILL'));
    },
  };
}

// A Node client on the protocol layer. `split` sends every write in pieces of that many
// bytes, as a WebSocket client may.
export function connect(identity, serverKey, action, { provedInitial = null, kx = null, split = 0 } = {}) {
  const prepared = prepareRequest(identity, serverKey, action, provedInitial, kx);
  const socket = net.connect(PORT, '127.0.0.1');
  socket.setNoDelay(true);
  const client = {
    packets: [],
    closed: null,
    socket,
    session: null,
    waitPacket(predicate = () => true, timeoutMs = 10000) {
      return waitFor(() => client.packets.find(predicate), timeoutMs, 'a packet');
    },
    waitClosed(timeoutMs = 10000) {
      return waitFor(() => client.closed, timeoutMs, 'the connection to close');
    },
    close() {
      socket.end();
    },
  };
  const transport = {
    send(bytes) {
      if (!split) {
        socket.write(bytes);
        return;
      }
      for (let at = 0; at < bytes.length; at += split) socket.write(bytes.subarray(at, at + split));
    },
    close() { socket.destroy(); },
  };
  return new Promise((resolve, reject) => {
    const session = new Session(prepared, serverKey, transport, {
      onOpen: () => resolve(client),
      onPacket: (packet) => client.packets.push(packet),
      onClose: (reason, { handshakeDone }) => {
        client.closed = reason;
        if (!handshakeDone) reject(new Error(reason));
      },
    });
    client.session = session;
    socket.on('connect', () => session.start());
    socket.on('data', (chunk) => session.feed(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.length)));
    socket.on('error', () => {});
    socket.on('close', () => session.ended());
  });
}

export function runClient(dir, args, timeoutMs = 30000) {
  return new Promise((resolve) => {
    const child = spawn(clientPath, args, { cwd: dir });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, out, err });
    });
  });
}

// A relay-client that keeps running (listen --json): its output so far, and waits on it.
export function backgroundClient(dir, args) {
  const child = spawn(clientPath, args, { cwd: dir });
  const tool = { out: '', err: '' };
  child.stdout.on('data', (d) => { tool.out += d; });
  child.stderr.on('data', (d) => { tool.err += d; });
  tool.waitFor = (text, timeoutMs = 10000) => waitFor(() => tool.out.includes(text), timeoutMs, `"${text}" from relay-client (out: ${tool.out} err: ${tool.err})`);
  tool.lines = () => tool.out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  tool.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.on('close', resolve);
    child.kill('SIGTERM');
  });
  return tool;
}

export { waitFor, sleep };
