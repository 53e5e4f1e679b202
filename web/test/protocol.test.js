// The protocol layer on its own: layouts, sealing, the stream reader, personal bodies,
// freshness, the key files, safe text, and acknowledging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sodiumReady } from '../src/protocol/sodium.js';
import { concatBytes, fromHex, loadBE32, loadBE64, textEncoder, toHex } from '../src/protocol/bytes.js';
import * as handshake from '../src/protocol/handshake.js';
import { ProofSearcher, randomizeProof } from '../src/protocol/proofOfWork.js';
import { Channel } from '../src/protocol/channel.js';
import { encodePacket, decodePacket } from '../src/protocol/packet.js';
import { StreamReader, FrameTooLarge } from '../src/protocol/streamReader.js';
import { sealPersonal, openPersonal, sentTime, MAX_PERSONAL_TEXT } from '../src/protocol/personal.js';
import { CounterWindow, ReceiveState, STRANGER_DEVICES, DEVICES_PER_CONTACT } from '../src/protocol/receiveState.js';
import { MessageCounters, MemoryCounterStore } from '../src/protocol/counters.js';
import { formatIdentityFile, generateIdentity, parseIdentityFile, parseContactsFile, formatContactsFile } from '../src/protocol/keyFiles.js';
import { Contacts } from '../src/protocol/contacts.js';
import { displayText, escapeHostile } from '../src/protocol/safeText.js';
import { interpret } from '../src/protocol/messages.js';
import { Session } from '../src/protocol/session.js';
import { acknowledgeBody, decodeStatus } from '../src/protocol/delivery.js';
import * as R from '../src/protocol/records.js';

const sodium = await sodiumReady();

test('the request is 213 bytes holding a signed 101-byte Initial sealed to the server', () => {
  const server = sodium.crypto_box_keypair();
  const id = generateIdentity();
  const prepared = handshake.prepareRequest(id, server.publicKey, R.ACTION_LOGIN);
  assert.equal(prepared.bytes.length, 213);
  const opened = sodium.crypto_box_seal_open(prepared.bytes, server.publicKey, server.privateKey);
  assert.equal(opened.length, 165);
  const initial = opened.subarray(0, 101);
  assert.deepEqual(initial.subarray(0, 32), id.publicKey);
  assert.deepEqual(initial.subarray(32, 64), prepared.kx.publicKey);
  assert.equal(loadBE32(initial, 96), 1);
  assert.equal(initial[100], 0);
  assert.ok(sodium.crypto_sign_verify_detached(opened.subarray(101), initial, id.publicKey));
});

test('the reply opens under the server key and both sides agree on the session keys', () => {
  const server = sodium.crypto_box_keypair();
  const kx = handshake.generateKeyExchange();
  const ephemeral = sodium.crypto_kx_keypair();
  const response = new Uint8Array(36);
  response.set(ephemeral.publicKey);
  response[35] = 1;
  const nonce = sodium.randombytes_buf(24);
  const reply = concatBytes(nonce, sodium.crypto_box_easy(response, nonce, kx.publicKey, server.privateKey));
  assert.equal(reply.length, 76);
  const opened = handshake.openReply(reply, server.publicKey, kx);
  assert.deepEqual(opened.serverKxKey, ephemeral.publicKey);
  assert.equal(opened.version, 1);
  const keys = handshake.clientSessionKeys(kx, opened.serverKxKey);
  const serverKeys = sodium.crypto_kx_server_session_keys(ephemeral.publicKey, ephemeral.privateKey, kx.publicKey);
  assert.deepEqual(keys.tx, serverKeys.sharedRx);
  assert.deepEqual(keys.rx, serverKeys.sharedTx);
  const other = sodium.crypto_box_keypair();
  assert.equal(handshake.openReply(reply, other.publicKey, kx), null);
});

test('the searcher finds the proof where it lies, and it holds for its record only', () => {
  // A record whose proof was found once with this searcher: counter 20231893 (little-endian
  // in the proof's first 8 bytes) gives a digest with three leading zero bytes.
  const initial = new Uint8Array(101);
  for (let i = 0; i < 101; i++) initial[i] = (i * 37 + 11) & 255;
  assert.equal(handshake.proofHolds(initial), false);
  const searcher = new ProofSearcher(initial, 20231893 - 6000, 1);
  const found = searcher.run(10000);
  searcher.free();
  assert.ok(found);
  assert.equal(new DataView(found.buffer).getBigUint64(64, true), 20231893n);
  assert.ok(handshake.proofHolds(found));
  assert.deepEqual(found.subarray(0, 64), initial.subarray(0, 64));
  assert.deepEqual(found.subarray(72), initial.subarray(72));
  const digest = sodium.crypto_generichash(32, found);
  assert.deepEqual([...digest.subarray(0, 3)], [0, 0, 0]);
  const changed = found.slice();
  changed[100] ^= 1;
  assert.equal(handshake.proofHolds(changed), false);
  // Interleaved searchers cover the same values between them.
  const other = new ProofSearcher(initial, 20231893 % 4, 4);
  other.next = 20231893 - 4 * 100;
  assert.ok(other.run(200));
  other.free();
  // The random part is filled once per search, leaving the rest alone.
  const randomized = randomizeProof(initial);
  assert.deepEqual(randomized.subarray(0, 72), initial.subarray(0, 72));
  assert.deepEqual(randomized.subarray(96), initial.subarray(96));
});

test('frames are length-prefixed XChaCha20-Poly1305 under counter nonces', () => {
  const keys = { rx: sodium.randombytes_buf(32), tx: sodium.randombytes_buf(32) };
  const mine = new Channel(keys);
  const theirs = new Channel({ rx: keys.tx, tx: keys.rx });
  const key = sodium.randombytes_buf(32);
  for (let i = 0; i < 300; i++) {
    const body = textEncoder.encode(`message ${i}`);
    const frame = mine.sealFrame(R.TYPE_PERSONAL, key, body);
    assert.equal(loadBE32(frame, 0), frame.length - 4);
    const packet = theirs.openFrame(frame.subarray(4));
    assert.equal(packet.type, R.TYPE_PERSONAL);
    assert.deepEqual(packet.key, key);
    assert.deepEqual(packet.body, body);
  }
  // Nonce 0 is all zeros; the next is 1 in the first byte (little-endian, as sodium_increment).
  const fresh = new Channel(keys);
  const frame = fresh.sealFrame(R.TYPE_BROADCAST, new Uint8Array(32), new Uint8Array([7]));
  const packet = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, frame.subarray(4), null, new Uint8Array(24), keys.tx);
  assert.deepEqual(decodePacket(packet).body, new Uint8Array([7]));
  const second = fresh.sealFrame(R.TYPE_BROADCAST, new Uint8Array(32), new Uint8Array([8]));
  const nonce1 = new Uint8Array(24);
  nonce1[0] = 1;
  assert.ok(sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, second.subarray(4), null, nonce1, keys.tx));
  assert.throws(() => fresh.sealFrame(R.TYPE_BROADCAST, new Uint8Array(32), new Uint8Array(R.MAX_BODY_SIZE + 1)), RangeError);
  assert.ok(fresh.sealFrame(R.TYPE_BROADCAST, new Uint8Array(32), new Uint8Array(R.MAX_BODY_SIZE)));
  // A frame that does not open uses up its nonce too.
  assert.equal(theirs.openFrame(new Uint8Array(40)), null);
});

test('packets: type, key, big-endian length, body', () => {
  const key = new Uint8Array(32).fill(9);
  const bytes = encodePacket(161, key, new Uint8Array([1, 2, 3]));
  assert.equal(toHex(bytes.subarray(0, 1)), 'a1');
  assert.equal(toHex(bytes.subarray(33, 37)), '00000003');
  assert.deepEqual(decodePacket(bytes).body, new Uint8Array([1, 2, 3]));
  assert.equal(decodePacket(bytes.subarray(0, 39)), null);
  assert.equal(decodePacket(new Uint8Array(10)), null);
});

test('the stream reader takes any splitting of the stream', () => {
  const frames = [new Uint8Array(0), new Uint8Array([1]), sodium.randombytes_buf(2048), sodium.randombytes_buf(300)];
  const reply = sodium.randombytes_buf(76);
  const stream = concatBytes(reply, ...frames.map((f) => {
    const out = new Uint8Array(4 + f.length);
    new DataView(out.buffer).setUint32(0, f.length);
    out.set(f, 4);
    return out;
  }));
  for (const split of [1, 2, 3, 5, 76, 77, 1000, stream.length]) {
    const reader = new StreamReader();
    const got = [];
    let gotReply = null;
    for (let at = 0; at < stream.length; at += split) {
      reader.push(stream.subarray(at, at + split));
      if (!gotReply) gotReply = reader.take(76);
      if (gotReply) for (let f = reader.nextFrame(); f; f = reader.nextFrame()) got.push(f);
    }
    assert.deepEqual(gotReply, reply, `split ${split}`);
    assert.deepEqual(got, frames, `split ${split}`);
    assert.equal(reader.pending, 0);
  }
  const reader = new StreamReader();
  reader.push(new Uint8Array([0, 0, 8, 1]));
  assert.throws(() => reader.nextFrame(), FrameTooLarge);
});

function identities() {
  return { alice: generateIdentity(), bob: generateIdentity() };
}

test('personal version 3: sealed header, direction and stamp', () => {
  const { alice, bob } = identities();
  const stamp = { device: 0x5c0e2a9b71d3f604n, counter: 1718000000000042n };
  const body = sealPersonal(textEncoder.encode('hello bob'), alice, bob.publicKey, stamp);
  assert.equal(body[0], 3);
  assert.equal(body.length, 121 + 9);
  const opened = openPersonal(body, bob, alice.publicKey);
  assert.equal(new TextDecoder().decode(opened.text), 'hello bob');
  assert.equal(opened.verdict, 'verified');
  assert.deepEqual(opened.stamp, stamp);
  assert.equal(sentTime(opened.stamp).toISOString(), '2024-06-10T06:13:20.000Z');
  // Handed back to alice as if bob sent it: the box opens, the header says otherwise.
  assert.equal(openPersonal(body, alice, bob.publicKey).verdict, 'reflected');
  const carol = generateIdentity();
  assert.equal(openPersonal(body, carol, alice.publicKey), null);
  assert.throws(() => sealPersonal(new Uint8Array(MAX_PERSONAL_TEXT + 1), alice, bob.publicKey, stamp), RangeError);
  assert.equal(MAX_PERSONAL_TEXT, 1874);
});

test('personal versions 2 and 1 still open', () => {
  const { alice, bob } = identities();
  const a = sodium.crypto_sign_ed25519_sk_to_curve25519(alice.secretKey);
  const b = sodium.crypto_sign_ed25519_pk_to_curve25519(bob.publicKey);
  const plain = new Uint8Array(72 + 2);
  plain.set(alice.publicKey, 0);
  plain.set(bob.publicKey, 32);
  new DataView(plain.buffer).setBigUint64(64, 77n);
  plain.set([104, 105], 72);
  const nonce = sodium.randombytes_buf(24);
  const v2 = concatBytes(new Uint8Array([2]), nonce, sodium.crypto_box_easy(plain, nonce, b, a));
  const opened = openPersonal(v2, bob, alice.publicKey);
  assert.deepEqual(opened.stamp, { device: 0n, counter: 77n });
  assert.equal(opened.verdict, 'verified');
  assert.equal(sentTime(opened.stamp), null);
  const v1 = concatBytes(nonce, sodium.crypto_box_easy(new Uint8Array([104, 105]), nonce, b, a));
  const old = openPersonal(v1, bob, alice.publicKey);
  assert.equal(old.verdict, 'unverified');
  assert.deepEqual(old.text, new Uint8Array([104, 105]));
});

test('a counter window takes each counter once, in any order among the newest 16', () => {
  const w = new CounterWindow();
  for (let c = 100n; c < 120n; c++) assert.ok(w.accept(c));
  assert.equal(w.accept(110n), false);
  assert.equal(w.accept(103n), false, 'below the window');
  assert.ok(w.accept(200n));
  assert.ok(w.accept(150n), 'out of order, above the floor');
  assert.equal(w.accept(150n), false);
  w.raiseFloor(300n);
  assert.equal(w.accept(250n), false);
  assert.ok(w.accept(301n));
});

test('receive state: devices judged apart, strangers bounded, contacts kept', () => {
  const contact = 'aa'.repeat(32);
  const state = new ReceiveState(new Set([contact]));
  assert.ok(state.accept(contact, 1n, 10n));
  assert.ok(state.accept(contact, 2n, 10n), 'another device is another sequence');
  assert.equal(state.accept(contact, 1n, 10n), false);
  for (let i = 0; i < STRANGER_DEVICES + 10; i++) state.accept(i.toString(16).padStart(64, '0'), 1n, 5n);
  assert.equal(state.accept(contact, 1n, 10n), false, 'a contact is never pushed out by strangers');
  for (let d = 3n; d < 3n + BigInt(DEVICES_PER_CONTACT); d++) state.accept(contact, d, 1n);
  assert.ok(state.size <= STRANGER_DEVICES + DEVICES_PER_CONTACT);
});

test('receive state: a stranger made a contact keeps its window through stranger traffic', () => {
  const sender = 'bb'.repeat(32);
  const forgotten = [];
  const state = new ReceiveState(new Set(), { onForget: (s, d) => forgotten.push(`${s}:${d}`) });
  assert.ok(state.accept(sender, 1n, 10n));
  state.setContact(sender, true);
  for (let i = 0; i < STRANGER_DEVICES + 10; i++) state.accept(i.toString(16).padStart(64, '0'), 1n, 5n);
  assert.equal(state.accept(sender, 1n, 10n), false, 'the old message is still refused');
  assert.ok(!forgotten.includes(`${sender}:1`));
  assert.equal(state.strangersByUse.size, STRANGER_DEVICES);

  // Removed again: back among strangers, where it is bounded like any other.
  state.setContact(sender, false);
  assert.equal(state.contactsByUse.size, 0);
  assert.equal(state.strangersByUse.size, STRANGER_DEVICES);
  assert.equal(state.accept(sender, 1n, 10n), false);
  for (let i = 0; i < STRANGER_DEVICES; i++) state.accept(`c${i.toString(16).padStart(63, '0')}`, 1n, 5n);
  assert.ok(forgotten.includes(`${sender}:1`));
  assert.equal(state.size, STRANGER_DEVICES);
});

test('counters: stamps grow, a copy is refused, floors outlast a restart', async () => {
  const store = new MemoryCounterStore();
  const counters = await MessageCounters.open(store, new Set(), sodium.randombytes_buf);
  const first = await counters.next();
  const second = await counters.next();
  assert.notEqual(first.device, 0n);
  assert.equal(second.device, first.device);
  assert.ok(second.counter > first.counter);
  const now = BigInt(Date.now()) * 1000n;
  assert.ok(first.counter > now - 10_000_000n && first.counter < now + 10_000_000n, 'the clock in microseconds');
  const sender = 'bb'.repeat(32);
  assert.ok(counters.accept(sender, { device: 9n, counter: 500n }));
  assert.equal(counters.accept(sender, { device: 9n, counter: 500n }), false);
  const again = await MessageCounters.open(store, new Set(), sodium.randombytes_buf);
  assert.equal(again.accept(sender, { device: 9n, counter: 500n }), false, 'after a restart');
  assert.equal(again.accept(sender, { device: 9n, counter: 499n }), false);
  assert.ok(again.accept(sender, { device: 9n, counter: 501n }));
  const third = await again.next();
  assert.equal(third.device, first.device);
  assert.ok(third.counter > second.counter);
});

test('counters: what is stored keeps the receive bounds by recency, and forgotten devices leave it', async () => {
  const store = new MemoryCounterStore();
  const contact = 'aa'.repeat(32);
  const stranger = (i) => `d${i.toString(16).padStart(63, '0')}`;
  const counters = await MessageCounters.open(store, new Set([contact]), sodium.randombytes_buf);
  for (let d = 1n; d <= BigInt(DEVICES_PER_CONTACT) + 2n; d++) counters.accept(contact, { device: d, counter: 100n });
  counters.accept(contact, { device: 1n, counter: 200n }); // device 1 heard from again: kept
  for (let i = 0; i < STRANGER_DEVICES + 5; i++) counters.accept(stranger(i), { device: 1n, counter: 100n });
  const rowsOf = (sender) => [...store.seen.keys()].filter((k) => k.startsWith(sender));
  assert.equal(rowsOf(contact).length, DEVICES_PER_CONTACT);
  assert.ok(rowsOf(contact).some((k) => k.endsWith(':0000000000000001')));
  assert.ok(!rowsOf(contact).some((k) => k.endsWith(':0000000000000002')), 'the stalest device left');
  assert.equal(store.seen.size, DEVICES_PER_CONTACT + STRANGER_DEVICES);
  assert.equal(rowsOf(stranger(0)).length, 0);
  assert.equal(rowsOf(stranger(5)).length, 1);

  // A store holding more than the bounds (written before they were kept) is cut down at
  // start, least recently heard from first.
  const old = new MemoryCounterStore();
  for (let i = 0; i < STRANGER_DEVICES + 50; i++) old.saveSeen(stranger(i), 1n, 100n);
  const reopened = await MessageCounters.open(old, new Set(), sodium.randombytes_buf);
  assert.equal(old.seen.size, STRANGER_DEVICES);
  assert.equal([...old.seen.keys()].filter((k) => k.startsWith(stranger(49))).length, 0);
  assert.equal(reopened.accept(stranger(50), { device: 1n, counter: 100n }), false);
});

test('messages: personal, broadcast, reflected, replayed and binary', async () => {
  const { alice, bob } = identities();
  const counters = await MessageCounters.open(new MemoryCounterStore(), new Set(), sodium.randombytes_buf);
  const contacts = new Contacts([{ name: 'alice', key: toHex(alice.publicKey) }]);
  const stamp = { device: 1n, counter: BigInt(Date.now()) * 1000n };
  const body = sealPersonal(textEncoder.encode('hi \u001b[2J\u202e'), alice, bob.publicKey, stamp);
  const packet = { type: 161, key: alice.publicKey, body };
  const shown = interpret(packet, bob, contacts, counters);
  assert.equal(shown.kind, 'personal');
  assert.equal(shown.name, 'alice');
  assert.equal(shown.text, 'hi \\x1b[2J\\u202e');
  assert.ok(shown.sent instanceof Date);
  assert.equal(interpret(packet, bob, contacts, counters), null, 'the same again is dropped');
  const mine = sealPersonal(textEncoder.encode('mine'), bob, alice.publicKey, stamp);
  assert.equal(interpret({ type: 161, key: alice.publicKey, body: mine }, bob, contacts, counters).reflected, true);
  const broadcast = interpret({ type: 161, key: alice.publicKey, body: textEncoder.encode('hello all') }, bob, contacts, counters);
  assert.equal(broadcast.kind, 'broadcast');
  assert.equal(broadcast.verdict, null);
  const binary = interpret({ type: 161, key: alice.publicKey, body: new Uint8Array([0xff, 0xfe]) }, bob, contacts, counters);
  assert.equal(binary.kind, 'binary');
  assert.equal(binary.text, '2 bytes that are not text');
});

test('identity files: what relay-client writes, read back; damaged ones refused', () => {
  const id = generateIdentity();
  const text = formatIdentityFile(id);
  const back = parseIdentityFile(text);
  assert.deepEqual(back.publicKey, id.publicKey);
  assert.deepEqual(back.secretKey, id.secretKey);
  const quoted = `# mine\n[keys]\npublic = "${toHex(id.publicKey)}"  # key\nprivate = "${toHex(id.secretKey).toUpperCase()}"\n`;
  assert.deepEqual(parseIdentityFile(quoted).publicKey, id.publicKey);
  const other = generateIdentity();
  assert.throws(() => parseIdentityFile(`[keys]\npublic = "${toHex(other.publicKey)}"\nprivate = "${toHex(id.secretKey)}"\n`), /does not belong/);
  assert.throws(() => parseIdentityFile('[keys]\npublic = "00"\nprivate = "11"\n'), /64 and private 128/);
  assert.throws(() => parseIdentityFile('hello'), /not an identity file/);
  assert.throws(() => parseIdentityFile('[other]\na = "b"\n'), /needs \[keys\]/);
});

test('contacts: names, keys, the relay-client file', () => {
  const key = 'ab'.repeat(32);
  const contacts = new Contacts();
  contacts.add('bob', key);
  assert.throws(() => contacts.add('bob', 'cd'.repeat(32)), /exists already/);
  assert.throws(() => contacts.add('carol', key.toUpperCase()), /contact bob already/);
  assert.throws(() => contacts.add('<img>', 'cd'.repeat(32)), /not a contact name/);
  assert.throws(() => contacts.add('x'.repeat(33), 'cd'.repeat(32)), /not a contact name/);
  assert.equal(contacts.resolve('bob'), key);
  assert.equal(contacts.resolve('CD'.repeat(32)), 'cd'.repeat(32));
  assert.throws(() => contacts.resolve('nobody'), /neither a contact/);
  const file = formatContactsFile(contacts.list());
  assert.deepEqual(parseContactsFile(file), [{ name: 'bob', key }]);
  assert.ok(contacts.remove('bob'));
  assert.equal(contacts.nameOf(key), null);
});

test('key files: __proto__, constructor and prototype are refused and nothing is polluted', () => {
  const id = generateIdentity();
  const keys = `public = "${toHex(id.publicKey)}"\nprivate = "${toHex(id.secretKey)}"\n`;
  const key = 'ab'.repeat(32);
  for (const name of ['__proto__', 'constructor', 'prototype']) {
    assert.throws(() => parseIdentityFile(`[${name}]\n${keys}`), /not allowed/);
    assert.throws(() => parseIdentityFile(`[keys]\n${keys}[contacts]\n${name} = "${key}"\n`), /not allowed/);
    assert.throws(() => parseContactsFile(`[${name}]\nbob = "${key}"\n`), /not allowed/);
    assert.throws(() => parseContactsFile(`[contacts]\n${name} = "${key}"\n`), /not allowed/);
    assert.throws(() => parseContactsFile(`[contacts]\n"${name}" = "${key}"\n`), /not allowed/);
    assert.throws(() => new Contacts().add(name, key), /not a contact name/);
  }
  for (const probe of [{}, Object.prototype]) {
    assert.equal(probe.public, undefined);
    assert.equal(probe.bob, undefined);
    assert.equal(Object.prototype.hasOwnProperty.call(probe, 'contacts'), false);
  }
  // Without a header of that name the tables still read as before.
  assert.deepEqual(parseContactsFile(`[contacts]\nbob = "${key}"\n`), [{ name: 'bob', key }]);
});

test('safe text: controls and bidi escaped, line feeds kept, non-UTF-8 named', () => {
  assert.equal(escapeHostile('a\u001b]0;x\u0007b\u009b\u2066c\nd\te\u007f'), 'a\\x1b]0;x\\x07b\\u009b\\u2066c\nd\te\\x7f');
  assert.equal(displayText(new Uint8Array([0xc3, 0x28]), true).text, '2 bytes, personal, not text');
  assert.equal(displayText(textEncoder.encode('<b>fine</b> ünïcode'), false).text, '<b>fine</b> ünïcode');
});

// A session over a fake transport, and the server's side of it: the reply to feed it, the
// server's channel for frames to it, and what the client sent after its request, opened.
function sessionWithServer(handlers, options) {
  const server = sodium.crypto_box_keypair();
  const prepared = handshake.prepareRequest(generateIdentity(), server.publicKey, R.ACTION_LOGIN);
  const sent = [];
  const session = new Session(prepared, server.publicKey, { send: (b) => sent.push(b), close() {} }, handlers, options);
  session.start();
  const request = sodium.crypto_box_seal_open(sent[0], server.publicKey, server.privateKey);
  const clientKx = request.subarray(32, 64);
  const eph = sodium.crypto_kx_keypair();
  const response = new Uint8Array(36);
  response.set(eph.publicKey);
  const nonce = sodium.randombytes_buf(24);
  const reply = concatBytes(nonce, sodium.crypto_box_easy(response, nonce, clientKx, server.privateKey));
  const keys = sodium.crypto_kx_server_session_keys(eph.publicKey, eph.privateKey, clientKx);
  const serverChannel = new Channel({ rx: keys.sharedRx, tx: keys.sharedTx });
  let opened = 1;
  // Each frame once: opening uses up the server's receiving nonce.
  const fromClient = () => sent.splice(opened).map((frame) => serverChannel.openFrame(frame.subarray(4)));
  return { session, reply, serverChannel, fromClient };
}

test('a session over a fake transport: handshake, frames both ways, split anyhow', () => {
  const received = [];
  let opened = false;
  const { session, reply, serverChannel, fromClient } = sessionWithServer({
    onOpen: () => { opened = true; },
    onPacket: (p) => received.push(p),
  });
  const sender = sodium.randombytes_buf(32);
  const stream = concatBytes(reply,
    serverChannel.sealFrame(161, sender, textEncoder.encode('one')),
    serverChannel.sealFrame(161, sender, textEncoder.encode('two')));
  for (let i = 0; i < stream.length; i += 7) session.feed(stream.subarray(i, i + 7));
  assert.ok(opened);
  assert.deepEqual(received.map((p) => new TextDecoder().decode(p.body)), ['one', 'two']);
  session.sendBroadcast(textEncoder.encode('up'));
  const up = fromClient().at(-1);
  assert.equal(up.type, R.TYPE_BROADCAST);
  assert.deepEqual(up.body, textEncoder.encode('up'));
  session.close();
});

test('delivery: ACKNOWLEDGE bodies, and STATUS bodies with the malformed refused', () => {
  assert.equal(toHex(acknowledgeBody(0)), '0000000000000000');
  assert.equal(toHex(acknowledgeBody(0x0102030405060708n)), '0102030405060708');
  assert.equal(toHex(acknowledgeBody(65)), '0000000000000041');
  const bob = sodium.randombytes_buf(32);
  const cases = [
    // name, first (8) | count (4) | outcome (1), expected [first, count, outcome] or null
    ['the first, stored', '0000000000000001' + '00000001' + '02', [1n, 1, 'stored']],
    ['a run, big-endian', '0102030405060708' + '00010203' + '03', [0x0102030405060708n, 0x10203, 'unknown']],
    ['live', '0000000000000002' + '00000001' + '01', [2n, 1, 'live']],
    ['full', '0000000000000002' + '00000001' + '04', [2n, 1, 'full']],
    ['unavailable', '0000000000000002' + '00000001' + '05', [2n, 1, 'unavailable']],
    ['not kept', '0000000000000002' + '00000001' + '06', [2n, 1, 'notKept']],
    ['up to the last ordinal', 'fffffffffffffffe' + '00000002' + '01', [0xfffffffffffffffen, 2, 'live']],
    ['empty', '', null],
    ['12 bytes', '0000000000000001' + '00000001', null],
    ['14 bytes', '0000000000000001' + '00000001' + '0200', null],
    ['count 0', '0000000000000001' + '00000000' + '01', null],
    ['ordinal 0', '0000000000000000' + '00000001' + '01', null],
    ['outcome 0', '0000000000000001' + '00000001' + '00', null],
    ['outcome 7', '0000000000000001' + '00000001' + '07', null],
    ['past the last ordinal', 'ffffffffffffffff' + '00000002' + '01', null],
  ];
  for (const [name, wire, expected] of cases) {
    const status = decodeStatus(bob, fromHex(wire, wire.length / 2));
    if (expected === null) {
      assert.equal(status, null, name);
      continue;
    }
    assert.deepEqual([status.first, status.count, status.outcome], expected, name);
    assert.deepEqual(status.recipient, bob, name);
    assert.equal(status.reached, expected[2] === 'live' || expected[2] === 'stored', name);
  }
});

// Timers the test fires by hand.
function handTimers() {
  const pending = new Map();
  let next = 1;
  return {
    pending,
    setTimeout(fn, ms) { pending.set(next, { fn, ms }); return next++; },
    clearTimeout(id) { pending.delete(id); },
    fire() {
      const due = [...pending.values()];
      pending.clear();
      for (const { fn } of due) fn();
    },
  };
}

test('a session acknowledges: 0 first, then what it handled after 100 ms or 64 messages, and at close', () => {
  const timers = handTimers();
  const handled = [];
  const statuses = [];
  const { session, reply, serverChannel, fromClient } = sessionWithServer({
    onPacket: (p) => handled.push(new TextDecoder().decode(p.body)),
    onStatus: (s) => statuses.push(s),
    onOpen: () => session.sendBroadcast(textEncoder.encode('hello')),
  }, { timers });
  const counts = (packets) => packets.map((p) => {
    assert.equal(p.type, R.TYPE_ACKNOWLEDGE);
    assert.deepEqual(p.key, new Uint8Array(32));
    return Number(loadBE64(p.body, 0));
  });
  const bob = sodium.randombytes_buf(32);
  const message = (text) => serverChannel.sealFrame(R.TYPE_RECEIVED, bob, textEncoder.encode(text));

  session.feed(reply);
  const first = fromClient();
  assert.deepEqual(counts(first.slice(0, 1)), [0], 'the first frame, before anything the page sends');
  assert.equal(first[1].type, R.TYPE_BROADCAST);

  session.feed(concatBytes(
    message('one'),
    serverChannel.sealFrame(R.TYPE_STATUS, bob, fromHex('0000000000000001' + '00000001' + '03', 13)),
    serverChannel.sealFrame(R.TYPE_STATUS, bob, fromHex('0000000000000001' + '00000000' + '03', 13)),
    serverChannel.sealFrame(7, bob, textEncoder.encode('no such type')),
    message('two')));
  assert.deepEqual(handled, ['one', 'two'], 'STATUS packets are no messages');
  assert.deepEqual(statuses.map((s) => [s.first, s.count, s.outcome]), [[1n, 1, 'unknown']]);
  assert.deepEqual(fromClient(), [], 'not owed yet');
  assert.deepEqual([...timers.pending.values()].map((t) => t.ms), [100]);
  timers.fire();
  assert.deepEqual(counts(fromClient()), [2], 'STATUS packets are not counted');

  const burst = [];
  for (let i = 0; i < 70; i++) burst.push(message(`burst ${i}`));
  session.feed(concatBytes(...burst));
  assert.deepEqual(counts(fromClient()), [66], 'at once when 64 are owed');
  assert.equal(timers.pending.size, 1, 'the rest after the delay');
  session.close();
  assert.deepEqual(counts(fromClient()), [72], 'and all of it before a clean close');
  assert.equal(timers.pending.size, 0);
});
