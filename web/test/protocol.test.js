// The protocol layer on its own: layouts, sealing, the stream reader, personal bodies of
// every kind and version, what a receiver refuses, freshness and downgrades, receipts,
// safety numbers, the key files (sealed ones too), history entries, safe text, and
// acknowledging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { sodiumReady } from '../src/protocol/sodium.js';
import { concatBytes, fromHex, loadBE32, loadBE64, textEncoder, toHex } from '../src/protocol/bytes.js';
import * as handshake from '../src/protocol/handshake.js';
import { ProofSearcher, randomizeProof } from '../src/protocol/proofOfWork.js';
import { Channel } from '../src/protocol/channel.js';
import { encodePacket, decodePacket } from '../src/protocol/packet.js';
import { StreamReader, FrameTooLarge } from '../src/protocol/streamReader.js';
import {
  sealText, sealCopy, sealReceipt, openPersonal, sentTime, KIND_TEXT, KIND_DELIVERED, KIND_READ, MAX_PERSONAL_TEXT, MAX_RECEIPT_PAIRS,
} from '../src/protocol/personal.js';
import { CounterWindow, ReceiveState, STRANGER_DEVICES, DEVICES_PER_CONTACT } from '../src/protocol/receiveState.js';
import { MessageCounters, MemoryCounterStore, MAX_V4_MARKS } from '../src/protocol/counters.js';
import { IndexedDbCounterStore } from '../src/app/counterStore.js';
import { Vault } from '../src/app/vault.js';
import { BROADCAST, Conversations, MAX_STRANGERS } from '../src/app/conversations.js';
import {
  formatIdentityFile, formatSealedIdentityFile, generateIdentity, parseIdentityFile, parseContactsFile, formatContactsFile, unsealIdentity,
} from '../src/protocol/keyFiles.js';
import { Contacts } from '../src/protocol/contacts.js';
import { displayText, escapeHostile } from '../src/protocol/safeText.js';
import { interpret, personalBody, receiptBody } from '../src/protocol/messages.js';
import { ReceiptBatcher } from '../src/protocol/receipts.js';
import { safetyNumber, groupSafetyNumber } from '../src/protocol/safetyNumber.js';
import { historyKey, sealEntry, openEntry } from '../src/protocol/history.js';
import { plainV2, plainV3, plainV4, pairsPayload, sealRaw } from './support/personalBodies.js';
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

const STAMP = { device: 0x5c0e2a9b71d3f604n, counter: 1718000000000042n };
const packetFrom = (key, body) => ({ type: R.TYPE_RECEIVED, key, body });

// Two identities; alice's key never starts with the byte 4, so a version 3 plain of hers
// can never pass for a version 4 one.
function identities() {
  let alice = generateIdentity();
  while (alice.publicKey[0] === 4) alice = generateIdentity();
  return { alice, bob: generateIdentity(), carol: generateIdentity() };
}

function rawOpen(body, me, fromKey) {
  return sodium.crypto_box_open_easy(body.subarray(25), body.subarray(1, 25),
    sodium.crypto_sign_ed25519_pk_to_curve25519(fromKey), sodium.crypto_sign_ed25519_sk_to_curve25519(me.secretKey));
}

test('personal version 4: every kind sealed and opened, laid out byte for byte', () => {
  const { alice, bob, carol } = identities();
  const text = textEncoder.encode('hello bob');
  const pairs = [{ device: 1n, counter: 2n }, { device: 0xfffffffffffffffen, counter: 1718000000000001n }];
  const cases = [
    // kind, body, opened by, packet sender, sealed recipient, kind byte, payload, what the kind adds
    ['text', sealText(text, alice, bob.publicKey, STAMP), bob, alice.publicKey, bob.publicKey, 1, text, { text }],
    ['delivered', sealReceipt(KIND_DELIVERED, pairs, alice, bob.publicKey, STAMP), bob, alice.publicKey, bob.publicKey, 2, pairsPayload(pairs), { pairs }],
    ['read', sealReceipt(KIND_READ, pairs.slice(1), alice, bob.publicKey, STAMP), bob, alice.publicKey, bob.publicKey, 3, pairsPayload(pairs.slice(1)), { pairs: pairs.slice(1) }],
    ['copy', sealCopy(text, alice, bob.publicKey, STAMP), alice, alice.publicKey, alice.publicKey, 4, concatBytes(bob.publicKey, text), { copyTo: bob.publicKey, text }],
  ];
  for (const [kind, body, me, fromKey, toKey, kindByte, payload, adds] of cases) {
    assert.equal(body[0], 4, kind);
    assert.equal(body.length, 1 + 24 + 16 + 82 + payload.length, kind);
    assert.deepEqual(rawOpen(body, me, fromKey), plainV4(kindByte, alice.publicKey, toKey, STAMP, payload), kind);
    assert.deepEqual(openPersonal(body, me, fromKey), { version: 4, kind, verdict: 'verified', stamp: STAMP, ...adds }, kind);
    assert.equal(openPersonal(body, carol, fromKey), null, `${kind}: not for carol`);
  }
  // Handed back to alice as if bob sent it: the box opens, the sealed header says otherwise.
  assert.equal(openPersonal(cases[0][1], alice, bob.publicKey).verdict, 'reflected');
  assert.equal(openPersonal(cases[1][1], alice, bob.publicKey).verdict, 'reflected');
  assert.equal(sentTime(STAMP).toISOString(), '2024-06-10T06:13:20.000Z');

  // The longest text's copy fills a packet exactly.
  assert.equal(MAX_PERSONAL_TEXT, 1840);
  assert.equal(sealCopy(new Uint8Array(MAX_PERSONAL_TEXT), alice, bob.publicKey, STAMP).length, R.MAX_BODY_SIZE);
  const tooMany = Array.from({ length: MAX_RECEIPT_PAIRS + 1 }, (_, i) => ({ device: 1n, counter: BigInt(i) }));
  const refusals = [
    ['text too long', () => sealText(new Uint8Array(MAX_PERSONAL_TEXT + 1), alice, bob.publicKey, STAMP), /at most 1840 bytes/],
    ['copy too long', () => sealCopy(new Uint8Array(MAX_PERSONAL_TEXT + 1), alice, bob.publicKey, STAMP), /at most 1840 bytes/],
    ['short key', () => sealText(text, alice, bob.publicKey.subarray(1), STAMP), /recipient key is not a key of 32 bytes/],
    ['no curve point', () => sealText(text, alice, new Uint8Array(32), STAMP), /recipient key is not a valid key/],
    ['copy naming no key', () => sealCopy(text, alice, new Uint8Array(32), STAMP), /sent to is not a valid key/],
    ['receipt of nothing', () => sealReceipt(KIND_DELIVERED, [], alice, bob.publicKey, STAMP), /1 to 64 messages, not 0/],
    ['receipt of 65', () => sealReceipt(KIND_READ, tooMany, alice, bob.publicKey, STAMP), /1 to 64 messages, not 65/],
    ['text as a receipt', () => sealReceipt(KIND_TEXT, pairs, alice, bob.publicKey, STAMP), /neither delivered \(2\) nor read \(3\)/],
  ];
  for (const [name, seal, reason] of refusals) {
    assert.throws(seal, (error) => error instanceof RangeError && reason.test(error.message) && !error.message.includes('\n'), name);
  }
  assert.ok(sealReceipt(KIND_READ, tooMany.slice(1), alice, bob.publicKey, STAMP));
});

test('personal: bodies that open but break the format are refused, each with its reason', () => {
  const { alice, bob, carol } = identities();
  const [A, B, C] = [alice.publicKey, bob.publicKey, carol.publicKey];
  const text = textEncoder.encode('hi');
  const rewrite = (body, version) => {
    const out = body.slice();
    out[0] = version;
    return out;
  };
  const v4 = (kind, payload, version = 4) => sealRaw(4, plainV4(kind, A, B, STAMP, payload, version), alice, B);
  const cases = [
    // name, body, opened by, packet sender, reason
    ['a version 4 plain under the outer byte 3', sealRaw(3, plainV4(1, A, B, STAMP, text), alice, B), bob, A, /sealed version 4 differs from the outer version 3/],
    ['a version 4 body rewritten as 3', rewrite(sealText(text, alice, B, STAMP), 3), bob, A, /sealed version 4 differs from the outer version 3/],
    ['a version 4 body rewritten as 2', rewrite(sealText(text, alice, B, STAMP), 2), bob, A, /sealed version 4 differs from the outer version 2/],
    ['a version 4 body rewritten as 2, reflected', rewrite(sealText(text, bob, A, STAMP), 2), bob, A, /sealed version 4 differs/],
    ['a version 3 plain under the outer byte 4', sealRaw(4, plainV3(A, B, STAMP, text), alice, B), bob, A, new RegExp(`sealed version ${A[0]} differs from the outer version 4`)],
    ['a version 3 body rewritten as 4', rewrite(sealRaw(3, plainV3(A, B, STAMP, text), alice, B), 4), bob, A, /differs from the outer version 4/],
    ['sealed version 3 in the version 4 layout', v4(1, text, 3), bob, A, /sealed version 3 differs from the outer version 4/],
    ['kind 0', v4(0, text), bob, A, /^unknown kind 0$/],
    ['kind 5', v4(5, text), bob, A, /^unknown kind 5$/],
    ['a header cut short', sealRaw(4, plainV4(1, A, B, STAMP, text).subarray(0, 81), alice, B), bob, A, /81 bytes is shorter than its 82-byte header/],
    ['a receipt of no pairs', v4(2, new Uint8Array(0)), bob, A, /receipt of 0 bytes is not 1 to 64 whole pairs/],
    ['a receipt of 17 bytes', v4(3, new Uint8Array(17)), bob, A, /receipt of 17 bytes/],
    ['a receipt of 65 pairs', v4(2, new Uint8Array(65 * 16)), bob, A, /receipt of 1040 bytes/],
    ['a copy from another account', sealRaw(4, plainV4(4, C, B, STAMP, concatBytes(A, text)), carol, B), bob, C, /^a copy from another account$/],
    ['a copy of mine sealed to someone else', sealRaw(4, plainV4(4, B, A, STAMP, concatBytes(A, text)), bob, B), bob, B, /copy not sealed from this account to itself/],
    ['a copy of mine sealed as from someone else', sealRaw(4, plainV4(4, A, B, STAMP, concatBytes(A, text)), bob, B), bob, B, /copy not sealed from this account to itself/],
    ['a copy shorter than a key', sealRaw(4, plainV4(4, B, B, STAMP, new Uint8Array(31)), bob, B), bob, B, /copy of 31 bytes is shorter than the key/],
  ];
  for (const [name, body, me, fromKey, reason] of cases) {
    const opened = openPersonal(body, me, fromKey);
    assert.ok(opened?.refused, name);
    assert.match(opened.refused, reason, name);
    assert.ok(!opened.refused.includes('\n'), name);
    assert.equal(opened.text, undefined, name);
  }
  // Rewritten to a version it has no layout for, it does not open at all.
  for (const version of [1, 5, 0xff]) assert.equal(openPersonal(rewrite(sealText(text, alice, B, STAMP), version), bob, A), null);
});

test('personal versions 3, 2 and 1 still open', () => {
  const { alice, bob } = identities();
  const text = textEncoder.encode('hi');
  const v3 = openPersonal(sealRaw(3, plainV3(alice.publicKey, bob.publicKey, STAMP, text), alice, bob.publicKey), bob, alice.publicKey);
  assert.deepEqual(v3, { version: 3, kind: 'text', verdict: 'verified', stamp: STAMP, text });
  const back = openPersonal(sealRaw(3, plainV3(bob.publicKey, alice.publicKey, STAMP, text), bob, alice.publicKey), bob, alice.publicKey);
  assert.equal(back.verdict, 'reflected');
  const v2 = openPersonal(sealRaw(2, plainV2(alice.publicKey, bob.publicKey, 77n, text), alice, bob.publicKey), bob, alice.publicKey);
  assert.deepEqual(v2, { version: 2, kind: 'text', verdict: 'verified', stamp: { device: 0n, counter: 77n }, text });
  assert.equal(sentTime(v2.stamp), null);
  // Version 1 is nonce | box(text); one that starts with 2, 3 or 4 by chance is tried as
  // that version first, then as version 1.
  for (const lead of [null, 2, 3, 4]) {
    let body;
    do body = sealRaw(null, text, alice, bob.publicKey); while (lead !== null && body[0] !== lead);
    assert.deepEqual(openPersonal(body, bob, alice.publicKey), { version: 1, kind: 'text', verdict: 'unverified', stamp: null, text }, `lead ${lead}`);
  }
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

const openCounters = (store = new MemoryCounterStore()) => MessageCounters.open(store, new Set(), sodium.randombytes_buf);

test('messages: texts, copies and receipts interpreted; refused ones said; own copies and repeats dropped', async () => {
  const { alice, bob, carol } = identities();
  const [aliceHex, bobHex] = [toHex(alice.publicKey), toHex(bob.publicKey)];
  const phone = await openCounters(); // alice's device that sends
  const laptop = await openCounters(); // another device of alice's
  await laptop.next();
  const bobs = await openCounters();
  const ofBob = new Contacts([{ name: 'alice', key: aliceHex }]);
  const ofAlice = new Contacts([{ name: 'bob', key: bobHex }]);

  const sent = await personalBody('see you at six \u001b[2J\u202e', alice, bobHex, phone);
  assert.deepEqual(sent.to, bob.publicKey);
  const text = interpret(packetFrom(alice.publicKey, sent.body), bob, ofBob, bobs);
  assert.deepEqual(
    [text.kind, text.version, text.verdict, text.name, text.text, text.stamp, text.sent instanceof Date],
    ['personal', 4, 'verified', 'alice', 'see you at six \\x1b[2J\\u202e', sent.stamp, true]);

  // The copy: alice's laptop shows it with bob; the phone that made it drops it.
  const copy = interpret(packetFrom(alice.publicKey, sent.copy), alice, ofAlice, laptop);
  assert.deepEqual([copy.kind, copy.copyTo, copy.text, copy.stamp, copy.verdict], ['copy', bobHex, text.text, sent.stamp, 'verified']);
  assert.equal(interpret(packetFrom(alice.publicKey, sent.copy), alice, ofAlice, phone), null, 'its own copy');
  assert.ok(interpret(packetFrom(alice.publicKey, sent.copy), alice, ofAlice, await openCounters(), { ownDevice: 5n }), 'another device');

  // Bob's receipts: each of alice's devices knows the text (sent it, or saw its copy).
  const known = new Set([`${bobHex}:${sent.stamp.device}:${sent.stamp.counter}`]);
  const knowsSent = (peer, device, counter) => known.has(`${peer}:${device}:${counter}`);
  const delivered = await receiptBody('delivered', [sent.stamp], bob, aliceHex, bobs);
  const read = await receiptBody(KIND_READ, [sent.stamp], bob, aliceHex, bobs);
  for (const [name, receipt, counters] of [['delivered', delivered, phone], ['read', read, laptop]]) {
    const shown = interpret(packetFrom(bob.publicKey, receipt.body), alice, ofAlice, counters, { knowsSent });
    assert.deepEqual([shown.kind, shown.pairs, shown.text, shown.stamp], [name, [sent.stamp], null, receipt.stamp], name);
  }
  // A device that was away while another sent a text never gets its copy: what a receipt
  // names that it does not know is ignored, not refused; what it knows is marked.
  const other = { device: 5n, counter: 5n };
  const both = await receiptBody('delivered', [other, sent.stamp], bob, aliceHex, bobs);
  const partly = interpret(packetFrom(bob.publicKey, both.body), alice, ofAlice, await openCounters(), { knowsSent });
  assert.deepEqual([partly.refused, partly.kind, partly.pairs, partly.unknown], [undefined, 'delivered', [sent.stamp], [other]]);
  const none = interpret(packetFrom(bob.publicKey, delivered.body), alice, ofAlice, await openCounters(), { knowsSent: () => false });
  assert.deepEqual([none.refused, none.from, none.pairs, none.unknown], [undefined, bobHex, [], [sent.stamp]]);

  // Delivered again (a broken connection hid the first delivery): dropped without a word.
  assert.equal(interpret(packetFrom(alice.publicKey, sent.body), bob, ofBob, bobs), null);
  assert.equal(interpret(packetFrom(alice.publicKey, sent.copy), alice, ofAlice, laptop), null);
  assert.equal(interpret(packetFrom(bob.publicKey, delivered.body), alice, ofAlice, phone, { knowsSent }), null);

  // A copy from carol, and a body broken inside, are refused rather than shown.
  const fake = sealRaw(4, plainV4(4, carol.publicKey, bob.publicKey, STAMP, concatBytes(alice.publicKey, textEncoder.encode('x'))), carol, bob.publicKey);
  const refused = interpret(packetFrom(carol.publicKey, fake), bob, ofBob, bobs);
  assert.deepEqual([refused.refused, refused.kind, refused.text], ['a copy from another account', 'copy', undefined]);

  const mine = sealText(textEncoder.encode('mine'), bob, alice.publicKey, { device: 1n, counter: 1n });
  assert.equal(interpret(packetFrom(alice.publicKey, mine), bob, ofBob, bobs).reflected, true);
  const broadcast = interpret(packetFrom(alice.publicKey, textEncoder.encode('hello all')), bob, ofBob, bobs);
  assert.deepEqual([broadcast.kind, broadcast.verdict, broadcast.text], ['broadcast', null, 'hello all']);
  const binary = interpret(packetFrom(alice.publicKey, new Uint8Array([0xff, 0xfe])), bob, ofBob, bobs);
  assert.deepEqual([binary.kind, binary.text], ['binary', '2 bytes that are not text']);

  await assert.rejects(personalBody('x'.repeat(MAX_PERSONAL_TEXT + 1), alice, bobHex, phone), RangeError);
  await assert.rejects(receiptBody('delivered', [], bob, aliceHex, bobs), RangeError);
});

test('downgrade: after a version 4 body from an account its older ones are refused and counted, across a reload', async () => {
  const { alice, bob, carol } = identities();
  const aliceHex = toHex(alice.publicKey);
  const store = new MemoryCounterStore();
  let counters = await openCounters(store);
  const contacts = new Contacts();
  const receive = (body, from = alice) => interpret(packetFrom(from.publicKey, body), bob, contacts, counters);
  const v3 = (device, counter, text, from = alice) => sealRaw(3, plainV3(from.publicKey, bob.publicKey, { device, counter }, textEncoder.encode(text)), from, bob.publicKey);
  const asV2 = (body) => concatBytes(new Uint8Array([2]), body.subarray(1));

  // What works with version 3: a captured body with its version byte rewritten as 2 opens
  // as a new, verified version 2 message (its device read as the counter of device 0).
  const captured = [v3(7n, 1000n, 'from the desk'), v3(8n, 1000n, 'from the phone')];
  for (const body of captured) assert.equal(receive(body).version, 3);
  const replayed = receive(asV2(captured[0]));
  assert.deepEqual([replayed.version, replayed.verdict, replayed.stamp], [2, 'verified', { device: 0n, counter: 7n }]);

  // Once alice sent version 4, nothing older from her is taken, the same trick included.
  assert.equal(receive(sealText(textEncoder.encode('now version 4'), alice, bob.publicKey, { device: 7n, counter: 2000n })).version, 4);
  assert.deepEqual(store.v4, new Set([aliceHex]));
  const older = [
    ['the capture rewritten', asV2(captured[1]), 2],
    ['a new version 3 body', v3(7n, 3000n, 'old client'), 3],
    ['version 1', sealRaw(null, textEncoder.encode('oldest'), alice, bob.publicKey), 1],
  ];
  for (const [name, body, version] of older) {
    assert.equal(receive(body).refused, `a version ${version} body from an account that sends version 4`, name);
  }
  assert.equal(counters.downgrades, 3);
  assert.equal(counters.downgradesFrom(aliceHex), 3);

  counters = await openCounters(store);
  for (const [name, body] of older) assert.match(receive(body).refused, /from an account that sends version 4/, `${name}, after a reload`);
  // Another account is judged on its own; a reflected old body is still named reflected.
  assert.equal(receive(v3(1n, 1n, 'carol', carol), carol).verdict, 'verified');
  const back = sealRaw(3, plainV3(bob.publicKey, alice.publicKey, { device: 1n, counter: 5n }, textEncoder.encode('yours')), bob, alice.publicKey);
  assert.equal(receive(back).reflected, true);
});

// The page's counter store over rows kept as IndexedDB keeps them: by name, handed back in
// the order of their names (which the vault makes hashes).
class NamedRows {
  constructor() {
    this.stores = new Map();
  }

  rows(store) {
    if (!this.stores.has(store)) this.stores.set(store, new Map());
    return this.stores.get(store);
  }

  async get(store, key) {
    return this.rows(store).get(key);
  }

  async put(store, key, value) {
    this.rows(store).set(key, value);
  }

  async remove(store, key) {
    this.rows(store).delete(key);
  }

  async entries(store) {
    return [...this.rows(store)].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  }
}

test('counters: version 4 marks are bounded by giving up strangers\' least recently used, in the page\'s store too; contacts\' and mine stay', async (t) => {
  let clock = 1_000_000;
  t.mock.method(Date, 'now', () => clock++);
  const me = generateIdentity();
  const rows = new NamedRows();
  const store = new IndexedDbCounterStore(rows, new Vault(me));
  const [own, contact] = [toHex(me.publicKey), 'cc'.repeat(32)];
  const stranger = (i) => `d${i.toString(16).padStart(63, '0')}`;
  const open = () => MessageCounters.open(store, new Set([contact]), sodium.randombytes_buf, { own });
  let counters = await open();
  counters.markV4(own);
  counters.markV4(contact);
  for (let i = 0; i < MAX_V4_MARKS; i++) counters.markV4(stranger(i));
  // Mine and the contact's were the least recently used: two strangers' went instead.
  assert.ok(counters.spokeV4(own) && counters.spokeV4(contact) && counters.spokeV4(stranger(2)));
  assert.ok(!counters.spokeV4(stranger(0)) && !counters.spokeV4(stranger(1)));
  assert.equal(rows.rows('v4').size, MAX_V4_MARKS, 'forgotten in the store');
  counters.markV4(stranger(2)); // used again

  // Loaded again in the order they were used, whatever their names: the next stranger
  // pushes out stranger 3, the least recently used.
  counters = await open();
  counters.markV4(stranger(MAX_V4_MARKS));
  assert.ok(!counters.spokeV4(stranger(3)));
  assert.ok([own, contact, stranger(2), stranger(4), stranger(MAX_V4_MARKS)].every((account) => counters.spokeV4(account)));
  const stored = (await store.load()).v4;
  assert.equal(stored.length, MAX_V4_MARKS);
  assert.ok(!stored.includes(stranger(3)));
  assert.deepEqual(stored.slice(0, 2), [own, contact]);
  assert.deepEqual(stored.slice(-2), [stranger(2), stranger(MAX_V4_MARKS)]);
});

test('counters: my own account is never a stranger, so a flood of strangers cannot let an old copy of mine in again', async () => {
  const { alice, bob } = identities();
  const [aliceHex, bobHex] = [toHex(alice.publicKey), toHex(bob.publicKey)];
  const laptop = await MessageCounters.open(new MemoryCounterStore(), new Set(), sodium.randombytes_buf, { own: aliceHex });
  const sent = await personalBody('from the phone', alice, bobHex, await openCounters());
  const ofAlice = new Contacts([{ name: 'bob', key: bobHex }]);
  const copy = () => interpret(packetFrom(alice.publicKey, sent.copy), alice, ofAlice, laptop);
  assert.equal(copy().kind, 'copy');
  for (let i = 0; i <= STRANGER_DEVICES; i++) laptop.accept(`e${i.toString(16).padStart(63, '0')}`, { device: 1n, counter: 1n });
  laptop.received.setContact(aliceHex, false); // as if removed from contacts: still mine
  for (let i = 0; i <= STRANGER_DEVICES; i++) laptop.accept(`f${i.toString(16).padStart(63, '0')}`, { device: 1n, counter: 1n });
  assert.equal(copy(), null, 'replayed');
});

test('counters: a device made by another tab of the same browser is learnt before a copy is judged', async () => {
  const { alice, bob } = identities();
  const shared = new MemoryCounterStore(); // one browser profile, two tabs
  const first = await openCounters(shared);
  const second = await openCounters(shared);
  const sent = await personalBody('from the other tab', alice, toHex(bob.publicKey), second);
  assert.equal(first.device, 0n, 'opened before the device was made');
  assert.equal(await first.refreshDevice(), sent.stamp.device);
  assert.equal(interpret(packetFrom(alice.publicKey, sent.copy), alice, new Contacts(), first), null, 'its own copy');
});

test('conversations: a refused body from a stranger takes a stranger\'s room too', () => {
  const contact = 'cc'.repeat(32);
  const conversations = new Conversations(null, (id) => id !== BROADCAST && id !== contact);
  conversations.notice(contact, 'refused', 'bad', 1);
  for (let i = 0; i < MAX_STRANGERS + 10; i++) conversations.notice(`d${i.toString(16).padStart(63, '0')}`, 'refused', 'bad', 1);
  assert.equal([...conversations.ids()].filter((id) => id !== contact).length, MAX_STRANGERS);
  assert.ok(conversations.has(contact));
});

test('receipts: gathered per account, one a second, at most 64 pairs; read first, and what was read needs no delivered', () => {
  const batcher = new ReceiptBatcher();
  const [bob, carol] = ['bb'.repeat(32), 'cc'.repeat(32)];
  const stamp = (n) => ({ device: 9n, counter: BigInt(n) });
  for (let n = 0; n < 100; n++) batcher.accepted(bob, stamp(n), 0);
  batcher.accepted(bob, stamp(5), 0); // named once
  batcher.accepted(carol, stamp(1), 50);
  batcher.read(bob, stamp(3));
  const deliveredToBob = Array.from({ length: 100 }, (_, n) => stamp(n)).filter((s) => s.counter !== 3n);
  const steps = [
    // now, what due(now) gives
    [0, []],
    [99, []],
    [100, [{ to: bob, kind: 'read', pairs: [stamp(3)] }]],
    [150, [{ to: carol, kind: 'delivered', pairs: [stamp(1)] }]],
    [1099, []],
    [1100, [{ to: bob, kind: 'delivered', pairs: deliveredToBob.slice(0, 64) }]],
    [2099, []],
    [2100, [{ to: bob, kind: 'delivered', pairs: deliveredToBob.slice(64) }]],
    [5000, []],
  ];
  for (const [now, expected] of steps) {
    if (now === 1099) assert.equal(batcher.nextDueIn(now), 1);
    assert.deepEqual(batcher.due(now), expected, `at ${now} ms`);
  }
  assert.equal(batcher.nextDueIn(5000), null);
  // After a quiet second the next text's receipt waits only for the gathering.
  batcher.accepted(carol, stamp(2), 6000);
  assert.equal(batcher.nextDueIn(6000), 100);
  assert.deepEqual(batcher.due(6100), [{ to: carol, kind: 'delivered', pairs: [stamp(2)] }]);
  // A flood waits bounded, in texts per account and in accounts.
  const flooded = new ReceiptBatcher({ maxWaiting: 70, maxAccounts: 2 });
  for (let n = 0; n < 100; n++) flooded.accepted(bob, stamp(n), 0);
  for (const account of [carol, 'dd'.repeat(32)]) flooded.accepted(account, stamp(1), 0);
  assert.equal(flooded.dropped, 31);
  assert.deepEqual(flooded.due(100).map((r) => [r.to, r.pairs.length]), [[bob, 64], [carol, 1]]);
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

test('a session numbers its PERSONAL packets from 1, as STATUS names them; other packets get no ordinal', () => {
  const { session, reply, fromClient } = sessionWithServer({});
  session.feed(reply);
  const bob = sodium.randombytes_buf(32);
  const ordinals = [
    session.sendPersonal(bob, textEncoder.encode('one')),
    session.send(R.TYPE_BROADCAST, new Uint8Array(32), textEncoder.encode('to all')),
    session.send(R.TYPE_PERSONAL, bob, textEncoder.encode('two')),
    session.sendPersonal(bob, textEncoder.encode('three')),
  ];
  assert.deepEqual(ordinals, [1, null, 2, 3]);
  assert.deepEqual(fromClient().slice(1).map((p) => p.type), [R.TYPE_PERSONAL, R.TYPE_BROADCAST, R.TYPE_PERSONAL, R.TYPE_PERSONAL]);
  session.close();
  assert.throws(() => session.sendPersonal(bob, textEncoder.encode('late')), /not connected/);
});

const fixture = (name) => fs.readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8');

// The safety number's digits of one key, written apart from the module with Node's own SHA-512.
function nodeSafetyDigits(key) {
  let h = crypto.createHash('sha512').update(key).update('relay safety number', 'ascii').digest();
  for (let i = 0; i < 5199; i++) h = crypto.createHash('sha512').update(h).update(key).digest();
  let out = '';
  for (let piece = 0; piece < 6; piece++) out += String(h.readUIntBE(piece * 5, 5) % 100000).padStart(5, '0');
  return out;
}

test('safety numbers: the shared table, computed apart; the same in either order', () => {
  const { pairs } = JSON.parse(fixture('safetyNumbers.json'));
  for (const { seedA, seedB, keyA, keyB, digits } of pairs) {
    const a = sodium.crypto_sign_seed_keypair(fromHex(seedA, 32)).publicKey;
    const b = sodium.crypto_sign_seed_keypair(fromHex(seedB, 32)).publicKey;
    assert.deepEqual([toHex(a), toHex(b)], [keyA, keyB]);
    const [first, second] = Buffer.compare(Buffer.from(a), Buffer.from(b)) < 0 ? [a, b] : [b, a];
    assert.equal(nodeSafetyDigits(first) + nodeSafetyDigits(second), digits, 'the table holds');
    assert.equal(safetyNumber(a, b), digits);
    assert.equal(safetyNumber(b, a), digits);
  }
  assert.equal(groupSafetyNumber(pairs[0].digits), pairs[0].digits.match(/.{5}/g).join(' '));
  assert.match(groupSafetyNumber(pairs[0].digits), /^(\d{5} ){11}\d{5}$/);
  assert.throws(() => safetyNumber(new Uint8Array(31), new Uint8Array(32)), RangeError);
});

test('sealed identity files: round trip, the shared file, a wrong passphrase, and limits out of bounds', () => {
  const id = generateIdentity();
  const text = formatSealedIdentityFile(id, 'tr0ub4dor & 3');
  assert.ok(!text.includes(toHex(id.secretKey)) && !text.includes(toHex(id.secretKey.subarray(0, 32))));
  assert.match(text, /^# relay identity: the private key is sealed under a passphrase\n\[keys\]\npublic = '[0-9a-f]{64}'\n\n\[sealed\]\nkdf = 'argon2id13'\nops = '2' +# [^\n]*\nmem = '67108864' +# [^\n]*\nsalt = '[0-9a-f]{32}'\nnonce = '[0-9a-f]{48}'\nprivate = '[0-9a-f]{160}'\n$/);
  const parsed = parseIdentityFile(text);
  assert.deepEqual([parsed.secretKey, parsed.publicKey, parsed.sealed.ops, parsed.sealed.mem], [undefined, id.publicKey, 2, 67108864]);
  assert.deepEqual(unsealIdentity(parsed, 'tr0ub4dor & 3'), id);
  assert.throws(() => unsealIdentity(parsed, 'tr0ub4dor & 4'), { message: 'wrong passphrase' });

  // The file this module wrote once, which relay-client's tests open too.
  const shared = parseIdentityFile(fixture('sealed-identity.toml'));
  const seven = sodium.crypto_sign_seed_keypair(new Uint8Array(32).fill(7));
  assert.deepEqual(unsealIdentity(shared, 'correct horse'), { publicKey: seven.publicKey, secretKey: seven.privateKey });

  const field = (name, value) => text.replace(new RegExp(`^${name} = .*$`, 'm'), `${name} = ${value}`);
  const bad = [
    // what is changed, the file, the one line said (when parsing, or else when unsealing)
    ['ops 0', field('ops', "'0'"), /^sealed ops 0 is outside 1 to 16$/],
    ['ops 17', field('ops', "'17'"), /^sealed ops 17 is outside 1 to 16$/],
    // relay-client reads these as strings only, so an unquoted number is refused here too.
    ['ops unquoted', field('ops', '2'), /^not a sealed identity file: \[sealed\] needs a string ops$/],
    ['mem unquoted', field('mem', '67108864'), /^not a sealed identity file: \[sealed\] needs a string mem$/],
    ['mem under 8 KiB', field('mem', "'8191'"), /^sealed mem 8191 is outside 8192 to 1073741824$/],
    ['mem over 1 GiB', field('mem', "'1073741825'"), /^sealed mem 1073741825 is outside/],
    ['mem not a number', field('mem', "'64M'"), /^sealed mem must be a decimal number$/],
    ['another kdf', field('kdf', "'scrypt'"), /^sealed kdf 'scrypt' is not argon2id13$/],
    ['short salt', field('salt', "'00'"), /^sealed salt must be 32 hexadecimal digits$/],
    ['no nonce', text.replace(/^nonce = .*\n/m, ''), /^not a sealed identity file: \[sealed\] needs a string nonce$/],
    ['private also in clear', text.replace('[keys]\n', `[keys]\nprivate = '${toHex(id.secretKey)}'\n`), /holds its private key in \[sealed\] only/],
    ['another public key (the additional data)', field('public', `'${toHex(generateIdentity().publicKey)}'`), /^wrong passphrase$/],
    ['a changed private key', field('private', `'${'0'.repeat(160)}'`), /^wrong passphrase$/],
    ['other limits than sealed with', field('ops', "'3'"), /^wrong passphrase$/],
  ];
  for (const [name, file, reason] of bad) {
    assert.throws(() => unsealIdentity(parseIdentityFile(file), 'tr0ub4dor & 3'), (error) => reason.test(error.message), name);
  }
  // A plain file still reads as before, also with the integer form of TOML elsewhere.
  assert.deepEqual(parseIdentityFile(formatIdentityFile(id)), id);
});

test('history: entries sealed under the identity\'s key open with it only', () => {
  const { alice, bob } = identities();
  const key = historyKey(alice);
  assert.equal(key.length, 32);
  assert.deepEqual(historyKey({ secretKey: alice.secretKey.slice() }), key, 'from the seed alone');
  const entry = { peer: toHex(bob.publicKey), text: 'see you at six', stamp: { device: 0xfffffffffffffffen, counter: 5n }, mark: 'read' };
  const sealed = sealEntry(key, entry);
  assert.ok(!Buffer.from(sealed).includes(Buffer.from('see you at six')));
  assert.deepEqual(openEntry(key, sealed), { ...entry, stamp: { device: '18446744073709551614', counter: '5' } });
  assert.notDeepEqual(sealEntry(key, entry), sealed, 'a fresh nonce each time');
  const changed = sealed.slice();
  changed[30] ^= 1;
  for (const [name, k, bytes] of [['another identity', historyKey(bob), sealed], ['changed', key, changed], ['cut', key, sealed.subarray(0, 39)], ['none', key, null]]) {
    assert.equal(openEntry(k, bytes), null, name);
  }
});

test('measure: version 4 against version 3 per message, and unlocking a sealed identity', () => {
  const { alice, bob } = identities();
  const text = textEncoder.encode('x'.repeat(200));
  const rounds = 300;
  const perMessage = (seal) => {
    const start = performance.now();
    for (let i = 0; i < rounds; i++) {
      const stamp = { device: 1n, counter: BigInt(i) };
      assert.ok(openPersonal(seal(stamp), bob, alice.publicKey));
    }
    return ((performance.now() - start) * 1000) / rounds;
  };
  const v3 = perMessage((stamp) => sealRaw(3, plainV3(alice.publicKey, bob.publicKey, stamp, text), alice, bob.publicKey));
  const v4 = perMessage((stamp) => sealText(text, alice, bob.publicKey, stamp));
  console.log(`seal and open, 200-byte text, Node: version 4 ${v4.toFixed(0)} µs, version 3 ${v3.toFixed(0)} µs per message`);
  const parsed = parseIdentityFile(fixture('sealed-identity.toml'));
  const start = performance.now();
  unsealIdentity(parsed, 'correct horse');
  console.log(`unlocking a sealed identity (interactive limits: ops 2, 64 MiB), Node: ${(performance.now() - start).toFixed(0)} ms`);
});
