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
import { interpret, personalBody, receiptBody, broadcastBody } from '../src/protocol/messages.js';
import { hex64 } from '../src/protocol/bytes.js';
import { openPersonal } from '../src/protocol/personal.js';
import { plainV3, sealRaw } from './support/personalBodies.js';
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
    // listen's delivered receipt for the text above comes too, at its own pace.
    const packet = await web.waitPacket((p) => openPersonal(p.body, alice, p.key)?.kind === 'text');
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
    const heard = interpret(await web.waitPacket((p) => !openPersonal(p.body, alice, p.key)), alice, contacts, counters);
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

// What a Node client made of a packet, as [kind, what that kind carries].
function gist(shown) {
  if (!shown) return null;
  if (shown.refused) return ['refused', shown.refused];
  if (shown.kind === 'copy') return ['copy', shown.copyTo, shown.text];
  if (shown.pairs) return [shown.kind, shown.pairs];
  return [shown.kind, shown.text];
}

const stampJson = (stamp) => ({ device: hex64(stamp.device), counter: String(stamp.counter) });
const stampKey = (peer, { device, counter }) => `${peer}:${device}:${counter}`;

// A Node client as the page is one: everything that arrives interpreted in order, and the
// texts it knows as its own (sent by it, or learnt from a copy) for receipts to name.
async function webDevice(identity, serverKey, contactList) {
  const client = await connect(identity, serverKey, ACTION_LOGIN);
  const device = {
    client,
    identity,
    hex: toHex(identity.publicKey),
    counters: await newCounters(),
    contacts: new Contacts(contactList),
    known: new Set(),
    shown: [], // [{ shown, taken }], in arrival order; shown is null for what was dropped
    update() {
      while (this.shown.length < client.packets.length) {
        const shown = interpret(client.packets[this.shown.length], identity, this.contacts, this.counters, {
          knowsSent: (peer, dev, counter) => this.known.has(stampKey(peer, { device: dev, counter })),
        });
        if (shown?.kind === 'copy') this.known.add(stampKey(shown.copyTo, shown.stamp));
        this.shown.push({ shown, taken: false });
      }
    },
    // The first shown packet not taken yet that matches.
    async take(predicate, what) {
      const found = await waitFor(() => {
        this.update();
        return this.shown.find((s) => !s.taken && s.shown && predicate(s.shown));
      }, 10000, what).catch((error) => {
        const seen = this.shown.map((s) => JSON.stringify(gist(s.shown), (_, v) => (typeof v === 'bigint' ? String(v) : v)));
        throw new Error(`${error.message}; ${this.hex.slice(0, 8)} saw ${seen.join(', ')}`);
      });
      found.taken = true;
      return found.shown;
    },
    async send(text, toHex) {
      const sent = await personalBody(text, identity, toHex, this.counters);
      client.session.sendPersonal(sent.to, sent.body);
      client.session.sendPersonal(identity.publicKey, sent.copy);
      this.known.add(stampKey(toHex, sent.stamp));
      return sent;
    },
  };
  return device;
}

test('every kind of version 4 body, made by relay-client and read by the web client, and the other way', { skip, timeout: 180000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  const [aliceHex, bobHex] = [toHex(alice.publicKey), toHex(bob.publicKey)];
  const server = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey] });
  const added = await runClient(dir, as('bob.toml', ['contacts', 'add', 'alice', aliceHex]));
  assert.equal(added.status, 0, added.err);
  const sessions = () => countOf(server.out(), ' ended handshake');
  let listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
  let chat = null;
  let web = {};
  try {
    await waitFor(() => sessions() >= 1, 10000, "bob's listen");
    // Alice on the web client; and bob's account on the web client too, as his other device.
    web = {
      alice: await webDevice(alice, server.serverKey, [{ name: 'bob', key: bobHex }]),
      bob: await webDevice(bob, server.serverKey, [{ name: 'alice', key: aliceHex }]),
    };
    const lineWith = async (predicate, what) => {
      await waitFor(() => listener.lines().some(predicate), 10000, `listen's ${what} (err: ${listener.err})`);
      return listener.lines().find(predicate);
    };

    // relay-client to the web client: a text, and its copy on bob's other device.
    const fromTerminal = await runClient(dir, as('bob.toml', ['send', '--to', 'alice', 'from the terminal']));
    assert.equal(fromTerminal.status, 0, fromTerminal.err);
    const text = await web.alice.take((s) => s.kind === 'personal', 'the text');
    assert.deepEqual([text.text, text.version, text.name], ['from the terminal', 4, 'bob']);
    const copy = await web.bob.take((s) => s.kind === 'copy', 'the copy');
    assert.deepEqual(gist(copy), ['copy', aliceHex, 'from the terminal']);
    assert.deepEqual(copy.stamp, text.stamp, "a copy carries its text's stamp");
    const terminalStamp = text.stamp;

    // The web client's text: listen shows it with its stamp, and sends a delivered receipt.
    const toBob = await web.alice.send('from the browser', bobHex);
    const line = await lineWith((l) => l.text === 'from the browser', 'text');
    assert.deepEqual([line.kind, line.version, line.device, line.counter, line.verified, line.name],
      ['personal', 4, hex64(toBob.stamp.device), String(toBob.stamp.counter), 'verified', 'alice']);
    const delivered = await web.alice.take((s) => s.kind === 'delivered', 'the delivered receipt');
    assert.deepEqual([delivered.pairs, delivered.version], [[toBob.stamp], 4]);

    // The web client's receipts, as listen prints them; bob's web client, which learnt the
    // text from its copy, takes them too.
    for (const kind of ['delivered', 'read']) {
      const receipt = await receiptBody(kind, [terminalStamp], alice, bobHex, web.alice.counters);
      web.alice.client.session.sendPersonal(bob.publicKey, receipt.body);
      const got = await lineWith((l) => l.kind === kind, kind);
      assert.deepEqual([got.from, got.covers, got.version], [aliceHex, [stampJson(terminalStamp)], 4], kind);
      assert.deepEqual((await web.bob.take((s) => s.kind === kind, kind)).pairs, [terminalStamp]);
    }
    // A copy made by bob's web client, as listen prints it.
    const otherDevice = await web.bob.send("from bob's browser", aliceHex);
    const copied = await lineWith((l) => l.text === "from bob's browser", 'copy');
    assert.deepEqual([copied.kind, copied.to, copied.from, copied.counter], ['copy', aliceHex, bobHex, String(otherDevice.stamp.counter)]);
    assert.equal((await web.alice.take((s) => s.text === "from bob's browser", 'the text from bob\'s browser')).kind, 'personal');

    // A receipt for a text bob's listen does not know (another device of his may have sent
    // it while listen was away) is let go without a word; a version 3 body from alice after
    // her version 4 ones is refused, one line. Both go in order, so once the refusal is
    // printed the receipt was dealt with.
    const refusals = () => countOf(listener.err, 'relay-client: refused');
    const before = refusals();
    const [errBefore, linesBefore] = [listener.err.length, listener.lines().length];
    const unknownReceipt = await receiptBody('read', [{ device: 5n, counter: 5n }], alice, bobHex, web.alice.counters);
    const downgraded = sealRaw(3, plainV3(alice.publicKey, bob.publicKey, await web.alice.counters.next(), textEncoder.encode('old, after new')), alice, bob.publicKey);
    for (const body of [unknownReceipt.body, downgraded]) web.alice.client.session.sendPersonal(bob.publicKey, body);
    await waitFor(() => refusals() >= before + 1, 10000, `the refusal (err: ${listener.err})`);
    const errLines = listener.err.slice(errBefore).split('\n').filter((l) => l.trim() !== '');
    assert.equal(errLines.length, 1, `one stderr line, the refusal: ${errLines.join(' | ')}`);
    assert.match(errLines[0], /relay-client: refused/);
    assert.deepEqual(listener.lines().slice(linesBefore), [], 'no stdout line for either');
    assert.ok(!listener.out.includes('old, after new'));
    await listener.stop();
    listener = null;

    // Read receipts come from chat --read-receipts, for what it showed (a read receipt says
    // delivered too).
    const running = sessions();
    chat = backgroundClient(dir, as('bob.toml', ['chat', '--read-receipts']));
    await waitFor(() => sessions() > running, 10000, "bob's chat");
    const forYou = await web.alice.send('for your eyes', bobHex);
    await chat.waitFor('for your eyes');
    const read = await web.alice.take((s) => s.kind === 'read', `chat's read receipt (chat: ${chat.out} ${chat.err})`);
    assert.deepEqual(read.pairs, [forYou.stamp]);

    // The web client refuses a version 3 body from bob now that he sends version 4.
    const old = sealRaw(3, plainV3(bob.publicKey, alice.publicKey, { device: 1n, counter: 1n }, textEncoder.encode('old')), bob, alice.publicKey);
    web.bob.client.session.sendPersonal(alice.publicKey, old);
    const refused = await web.alice.take((s) => s.refused, 'the refusal');
    assert.match(refused.refused, /a version 3 body from an account that sends version 4/);
    // Each device dropped the copies it made itself.
    for (const device of [web.alice, web.bob]) {
      device.update();
      assert.ok(!device.shown.some((s) => s.shown?.kind === 'copy' && s.shown.stamp.device === device.counters.device), device.hex);
    }
  } finally {
    web.alice?.client.close();
    web.bob?.client.close();
    await listener?.stop();
    await chat?.stop();
    await server.stop();
  }
});
