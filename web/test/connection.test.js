// The page's connection over a stand-in WebSocket and fetch: no server, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sodiumReady } from '../src/protocol/sodium.js';
import { toHex } from '../src/protocol/bytes.js';
import { generateKeyExchange, makeInitial } from '../src/protocol/handshake.js';
import { generateIdentity } from '../src/protocol/keyFiles.js';
import { ACTION_REGISTER } from '../src/protocol/records.js';
import { Connection, LONGEST_RETRY_MS, nextLookMs } from '../src/app/connection.js';

const sodium = await sodiumReady();

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static made = [];

  constructor(url) {
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    this.sent = [];
    this.listeners = [];
    FakeSocket.made.push(this);
  }

  addEventListener(type, fn) {
    if (type === 'open') this.listeners.push(fn);
  }

  send(bytes) {
    this.sent.push(bytes);
  }

  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
    for (const fn of this.listeners) fn();
  }

  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.();
  }
}
globalThis.WebSocket = FakeSocket;

const server = sodium.crypto_box_keypair();
const serverKeyText = toHex(server.publicKey);

// fetch answers /server-key only when the test lets it.
let releaseFetch = [];
globalThis.fetch = () => new Promise((resolve) => {
  releaseFetch.push(() => resolve({ ok: true, status: 200, text: async () => serverKeyText }));
});
function answerFetches() {
  const waiting = releaseFetch;
  releaseFetch = [];
  for (const answer of waiting) answer();
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

function makeConnection(options = {}) {
  FakeSocket.made = [];
  const states = [];
  const connection = new Connection(generateIdentity(), {
    onState: (state, detail) => states.push({ state, ...detail }),
    onPacket: () => {},
  }, { url: 'ws://relay.test/relay', ...options });
  return { connection, states };
}

function actionOf(requestBytes) {
  const opened = sodium.crypto_box_seal_open(requestBytes, server.publicKey, server.privateKey);
  return opened[100];
}

test('logging out while the server key is fetched ends offline and opens no socket', async () => {
  const { connection, states } = makeConnection();
  const started = connection.start();
  connection.stop();
  answerFetches();
  await started;
  await settle();
  assert.equal(FakeSocket.made.length, 0);
  assert.equal(states.at(-1).state, 'offline');
});

test('a second connect while the first waits leaves one socket, and logging out closes it', async () => {
  const { connection } = makeConnection();
  const first = connection.start();
  connection.retryNow(); // the 'online' event or 'Reconnect now' during the wait
  answerFetches();
  await first;
  await settle();
  assert.equal(FakeSocket.made.length, 1);
  FakeSocket.made[0].open();
  connection.retryNow();
  await settle();
  assert.equal(FakeSocket.made.length, 1, 'a connection under way is not started again');
  connection.stop();
  assert.ok(FakeSocket.made.every((s) => s.readyState === FakeSocket.CLOSED));
  assert.equal(connection.online, false);
});

test('closed before the reply: refused for a new identity, retried slowly for a known one', async () => {
  const fresh = makeConnection({ serverKey: server.publicKey });
  await fresh.connection.start();
  FakeSocket.made[0].open();
  FakeSocket.made[0].close();
  assert.equal(fresh.states.at(-1).state, 'refused');
  fresh.connection.stop();

  const known = makeConnection({ serverKey: server.publicKey, known: true });
  await known.connection.start();
  FakeSocket.made[0].open();
  FakeSocket.made[0].close();
  const last = known.states.at(-1);
  assert.equal(last.state, 'waiting');
  assert.ok(last.retryInMs >= 0.8 * LONGEST_RETRY_MS);
  known.connection.stop();
});

test('a registration whose socket never opened is tried again as a registration', async () => {
  const { connection, states } = makeConnection({ serverKey: server.publicKey });
  const kx = generateKeyExchange();
  const initial = makeInitial(connection.identity.publicKey, kx.publicKey, ACTION_REGISTER);
  await connection.start({ initial, kx });
  FakeSocket.made[0].close(); // the server was not reached
  assert.equal(states.at(-1).state, 'waiting');
  connection.retryNow();
  await settle();
  assert.equal(FakeSocket.made.length, 2);
  FakeSocket.made[1].open();
  assert.equal(actionOf(FakeSocket.made[1].sent[0]), ACTION_REGISTER);
  // Reached and closed unanswered: the server refused it.
  FakeSocket.made[1].close();
  assert.equal(states.at(-1).state, 'refused');
  connection.stop();
});

test('nothing is sent unless the socket is open', async () => {
  const { connection } = makeConnection({ serverKey: server.publicKey });
  await connection.start();
  FakeSocket.made[0].open();
  // Pretend the handshake finished, then the socket starts closing before its close event.
  connection.session.state = 'open';
  connection.session.channel = { sealFrame: () => new Uint8Array(1) };
  connection.send(1, new Uint8Array(32), new Uint8Array(1));
  assert.equal(FakeSocket.made[0].sent.length, 2);
  FakeSocket.made[0].readyState = FakeSocket.CLOSING;
  assert.throws(() => connection.send(1, new Uint8Array(32), new Uint8Array(1)), /not connected/);
  assert.equal(FakeSocket.made[0].sent.length, 2);
  connection.stop();
});

test('looks for a server that went away: every 3 s at first, backing off to the retry delay', () => {
  const waits = [];
  let previous = null;
  for (let i = 0; i < 6; i++) {
    previous = nextLookMs(previous, 32000);
    waits.push(previous);
  }
  assert.deepEqual(waits, [3000, 6000, 12000, 24000, 32000, 32000]);
  assert.equal(nextLookMs(3000, 1000), 3000, 'never more often than every 3 s');
});
