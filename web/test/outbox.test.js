// What becomes of my texts between the composer and the server: what goes again after a
// broken connection, and what Retry sends after the server dropped a text. No server: a
// connection that records what it is handed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sodiumReady } from '../src/protocol/sodium.js';
import { fromHex, toHex } from '../src/protocol/bytes.js';
import { generateIdentity } from '../src/protocol/keyFiles.js';
import { MessageCounters, MemoryCounterStore } from '../src/protocol/counters.js';
import { personalBody } from '../src/protocol/messages.js';
import { TYPE_PERSONAL } from '../src/protocol/records.js';
import { Conversations } from '../src/app/conversations.js';
import { Outbox } from '../src/app/outbox.js';
import { app } from '../src/app/state.js';

const sodium = await sodiumReady();

// A connection that numbers the PERSONAL packets it is handed from 1, as a session does.
function connection() {
  const sent = [];
  return {
    online: true,
    sent,
    send(type, key, body) {
      sent.push({ type, key: toHex(key), body: toHex(body) });
      return sent.length;
    },
  };
}

async function setUp() {
  const me = generateIdentity();
  const bob = toHex(generateIdentity().publicKey);
  Object.assign(app, {
    identity: me,
    counters: await MessageCounters.open(new MemoryCounterStore(), new Set(), sodium.randombytes_buf),
    conversations: new Conversations(null, () => false),
    connection: connection(),
  });
  app.outbox = new Outbox();
  const { body, copy, stamp } = await personalBody('hello', me, bob, app.counters);
  const entry = {
    conversation: bob, id: `${toHex(me.publicKey)}:${stamp.device}:${stamp.counter}`, mine: true, elsewhere: false,
    from: toHex(me.publicKey), text: 'hello', binary: false, sent: Number(stamp.counter / 1000n), received: Date.now(),
    device: stamp.device.toString(), counter: stamp.counter.toString(), version: 4, verdict: 'verified', mark: null,
    readOwed: false, body: toHex(body), copy: toHex(copy),
  };
  app.conversations.add(entry);
  app.outbox.add(entry);
  return { bob, entry, first: app.connection.sent[0] };
}

test('outbox: a text the connection broke under before its STATUS goes again, the same bytes', async () => {
  const { bob, entry, first } = await setUp();
  assert.equal(first.key, bob);
  app.outbox.offline();
  app.connection = connection();
  app.outbox.online();
  assert.equal(entry.state, 'sending');
  assert.deepEqual(app.connection.sent[0], first);
});

test('outbox: Retry of a text the server dropped seals it again under a new stamp, which receipts name', async () => {
  const { bob, entry, first } = await setUp();
  const old = { id: entry.id, device: entry.device, counter: entry.counter };
  app.outbox.status({ first: 1n, count: 1, outcome: 'unknown', recipient: fromHex(bob, 32) });
  assert.equal(entry.state, 'failed');
  // A receipt or another text from this device since: a higher counter than the dropped one.
  await app.counters.next();
  await app.outbox.retry(entry);
  const again = app.connection.sent.at(-2);
  assert.equal(again.type, TYPE_PERSONAL);
  assert.equal(again.key, bob);
  assert.notEqual(again.body, first.body);
  assert.equal(entry.state, 'sending');
  assert.equal(entry.device, old.device);
  assert.ok(BigInt(entry.counter) > BigInt(old.counter) + 1n);
  assert.notEqual(entry.id, old.id);
  // The same place in the conversation, known by the new stamp only.
  const c = app.conversations.get(bob);
  assert.deepEqual(c.messages, [entry]);
  assert.equal(c.byId.get(entry.id), entry);
  assert.equal(c.byId.has(old.id), false);
  assert.equal(app.conversations.knowsSent(bob, BigInt(old.device), BigInt(old.counter)), false);
  // The new bytes are what the server sees again if the connection breaks now.
  const resent = app.connection.sent.length;
  app.outbox.offline();
  app.outbox.online();
  assert.equal(app.connection.sent[resent].body, again.body);
  // Receipts name the new stamp.
  assert.deepEqual(app.conversations.mark(bob, 'delivered', [{ device: BigInt(entry.device), counter: BigInt(entry.counter) }]), [entry]);
});

test('outbox: against a server without STATUS, a receipt settles a text, which is not sent again', async () => {
  const { bob, entry } = await setUp();
  const changed = app.conversations.mark(bob, 'delivered', [{ device: BigInt(entry.device), counter: BigInt(entry.counter) }]);
  assert.deepEqual(changed, [entry]);
  assert.equal(entry.state, 'delivered');
  assert.equal(entry.body, null);
  assert.equal(entry.copy, null);
  app.outbox.offline();
  app.connection = connection();
  app.outbox.online();
  assert.deepEqual(app.connection.sent, []);
});
