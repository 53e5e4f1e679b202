// The web client's protocol layer against the real relay-server and relay-client, over TCP
// (the byte stream a WebSocket carries is the same). Uses port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../src/protocol/sodium.js';
import { textEncoder, toHex } from '../src/protocol/bytes.js';
import {
  generateIdentity, parseIdentityFile, formatIdentityFile, parseContactsFile, formatContactsFile,
} from '../src/protocol/keyFiles.js';
import { makeInitial, generateKeyExchange, proofHolds } from '../src/protocol/handshake.js';
import { ACTION_LOGIN, ACTION_REGISTER } from '../src/protocol/records.js';
import { MessageCounters, MemoryCounterStore } from '../src/protocol/counters.js';
import { Contacts } from '../src/protocol/contacts.js';
import { interpret, personalBody, broadcastBody } from '../src/protocol/messages.js';
import { findProofThreads } from './support/proofThreads.js';
import {
  binariesPresent, backgroundClient, connect, runClient, startServer, tempDir, waitFor,
} from './support/relay.js';
import { skipUnlessRequired } from './support/required.js';

const sodium = await sodiumReady();
const skip = skipUnlessRequired(binariesPresent ? false : 'relay-server and relay-client are not built (set RELAY_SERVER and RELAY_CLIENT)');

function countOf(text, needle) {
  return text.split(needle).length - 1;
}

async function keygen(dir, file) {
  const result = await runClient(dir, ['keygen', '--identity', file]);
  assert.equal(result.status, 0, result.err);
  return parseIdentityFile(fs.readFileSync(path.join(dir, file), 'utf8'));
}

function as(file, args) {
  return [...args, '--identity', file, '--server-config', 'configuration.toml'];
}

async function newCounters() {
  return MessageCounters.open(new MemoryCounterStore(), new Set(), sodium.randombytes_buf);
}

test('registration with a proof of work found on every core, then a login', { skip, timeout: 240000 }, async () => {
  const dir = tempDir();
  const server = await startServer(dir);
  try {
    const me = generateIdentity();
    const kx = generateKeyExchange();
    const started = Date.now();
    const proved = await findProofThreads(makeInitial(me.publicKey, kx.publicKey, ACTION_REGISTER));
    assert.ok(proofHolds(proved));
    const registered = await connect(me, server.serverKey, ACTION_REGISTER, { provedInitial: proved, kx });
    registered.close();
    await registered.waitClosed();
    console.log(`# proof found in ${Date.now() - started} ms`);
    const accounts = fs.readFileSync(path.join(dir, 'accounts.bin'));
    assert.ok(accounts.includes(Buffer.from(me.publicKey)), 'the account is saved');
    const again = await connect(me, server.serverKey, ACTION_LOGIN);
    assert.ok(again.session.isOpen);
    again.close();
    // A registration without its proof is refused.
    await assert.rejects(connect(generateIdentity(), server.serverKey, ACTION_REGISTER));
    // A login of an unknown account is refused.
    await assert.rejects(connect(generateIdentity(), server.serverKey, ACTION_LOGIN));
  } finally {
    await server.stop();
  }
});

test('personal messages both ways with relay-client, and broadcasts', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  const server = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey] });
  const listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
  try {
    await waitFor(() => countOf(server.out(), ' ended handshake') >= 1, 10000, "bob's session");
    // Sent in 5-byte pieces: the server takes the stream however it is cut.
    const web = await connect(alice, server.serverKey, ACTION_LOGIN, { split: 5 });
    const counters = await newCounters();
    const contacts = new Contacts([{ name: 'bob', key: toHex(bob.publicKey) }]);
    const text = 'hello bob, from the browser \u00e9\u202e';
    const { to, body } = await personalBody(text, alice, toHex(bob.publicKey), counters);
    web.session.sendPersonal(to, body);
    await listener.waitFor('from the browser');
    const got = listener.lines()[0];
    assert.equal(got.from, toHex(alice.publicKey));
    assert.equal(got.kind, 'personal');
    assert.equal(got.verified, 'verified');
    assert.equal(got.text, 'hello bob, from the browser \u00e9\u202e');
    assert.ok(listener.out.includes('from the browser \u00e9\\u202e'), 'escaped in the JSON line');
    assert.ok(Math.abs(Date.parse(got.sent) - Date.now()) < 60000, `sent ${got.sent}`);
    // The body never passed the relay in clear.
    assert.equal(server.out().replace(/ /g, '').includes(Buffer.from('from the browser').toString('hex')), false);

    const reply = await runClient(dir, as('bob.toml', ['send', '--to', toHex(alice.publicKey), 'hi alice, from the terminal']));
    assert.equal(reply.status, 0, reply.err);
    const packet = await web.waitPacket();
    const shown = interpret(packet, alice, contacts, counters);
    assert.equal(shown.kind, 'personal');
    assert.equal(shown.verdict, 'verified');
    assert.equal(shown.name, 'bob');
    assert.equal(shown.text, 'hi alice, from the terminal');
    assert.ok(Math.abs(shown.sent.getTime() - Date.now()) < 60000);
    assert.equal(interpret(packet, alice, contacts, counters), null, 'a copy is dropped');

    web.session.sendBroadcast(broadcastBody('hello everyone'));
    await listener.waitFor('hello everyone');
    assert.equal(listener.lines()[1].kind, 'broadcast');
    const shout = await runClient(dir, as('bob.toml', ['broadcast', 'shouted from the terminal']));
    assert.equal(shout.status, 0, shout.err);
    const heard = interpret(await web.waitPacket((p) => p !== packet), alice, contacts, counters);
    assert.equal(heard.kind, 'broadcast');
    assert.equal(heard.text, 'shouted from the terminal');
    web.close();
  } finally {
    await listener.stop();
    await server.stop();
  }
});

test('relay-client reads the identity file the web client exports, and the other way', { skip }, async () => {
  const dir = tempDir();
  const mine = generateIdentity();
  fs.writeFileSync(path.join(dir, 'web.toml'), formatIdentityFile(mine), { mode: 0o600 });
  const result = await runClient(dir, ['contacts', 'list', '--identity', 'web.toml']);
  assert.equal(result.status, 0, result.err);
  const theirs = await keygen(dir, 'cli.toml');
  assert.equal(fs.readFileSync(path.join(dir, 'cli.toml'), 'utf8'), formatIdentityFile(theirs), 'byte for byte');
  // Contacts files too.
  for (const [name, key] of [['zed', toHex(mine.publicKey)], ['amy', 'ab'.repeat(32)]]) {
    const added = await runClient(dir, ['contacts', 'add', name, key, '--identity', 'cli.toml']);
    assert.equal(added.status, 0, added.err);
  }
  const written = fs.readFileSync(path.join(dir, 'cli.contacts.toml'), 'utf8');
  assert.deepEqual(parseContactsFile(written), [{ name: 'amy', key: 'ab'.repeat(32) }, { name: 'zed', key: toHex(mine.publicKey) }]);
  assert.equal(formatContactsFile(parseContactsFile(written)), written, 'byte for byte');
  fs.writeFileSync(path.join(dir, 'web.contacts.toml'), formatContactsFile([{ name: 'cli', key: toHex(theirs.publicKey) }]));
  const listed = await runClient(dir, ['contacts', 'list', '--identity', 'web.toml']);
  assert.match(listed.out, new RegExp(`cli.*${toHex(theirs.publicKey)}`));
});

test('messages that waited in the mailbox arrive at login with the time they were sent', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  const server = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], tables: '\n[mailbox]\nenabled = true\n' });
  try {
    const counters = await newCounters();
    const contacts = new Contacts();
    for (const text of ['first while away', 'second while away']) {
      const sent = await runClient(dir, as('bob.toml', ['send', '--to', toHex(alice.publicKey), text]));
      assert.equal(sent.status, 0, sent.err);
    }
    await new Promise((r) => setTimeout(r, 300));
    const web = await connect(alice, server.serverKey, ACTION_LOGIN);
    await web.waitPacket((p) => true);
    await waitFor(() => web.packets.length >= 2, 10000, 'both waiting messages');
    const shown = web.packets.map((p) => interpret(p, alice, contacts, counters));
    assert.deepEqual(shown.map((s) => s.text), ['first while away', 'second while away']);
    for (const s of shown) {
      assert.equal(s.verdict, 'verified');
      assert.ok(s.sent && s.sent.getTime() <= Date.now() && Date.now() - s.sent.getTime() < 60000);
    }
    // The same bodies delivered again (as after a broken connection) are refused by counter.
    for (const p of web.packets) assert.equal(interpret(p, alice, contacts, counters), null);
    web.close();

    // And the other way: bob's relay-client logs in later and reads the web client's message.
    const { to, body } = await personalBody('waited for you', alice, toHex(bob.publicKey), counters);
    const again = await connect(alice, server.serverKey, ACTION_LOGIN);
    again.session.sendPersonal(to, body);
    await new Promise((r) => setTimeout(r, 300));
    again.close();
    const listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
    try {
      await listener.waitFor('waited for you');
      assert.equal(listener.lines()[0].verified, 'verified');
    } finally {
      await listener.stop();
    }
  } finally {
    await server.stop();
  }
});
