// End-to-end sealing of personal message bodies. Version 4, what is sent:
//   0x04 | nonce (24) | crypto_box( plain )
//   plain: version 1 (= 4) | kind 1 | sender key 32 | recipient key 32 | device 8 | counter 8 | payload
//   payload: text       the text, UTF-8
//            delivered  1 to 64 pairs of device 8 | counter 8: the recipient's texts accepted
//            read       the same, for texts shown to the person
//            copy       the account key the text was sent to (32) | the text
// with both Ed25519 account keys converted to X25519, and every integer big-endian. The
// version is sealed too, so a relay that rewrites the outer byte gets a body that does not
// open, or opens with two versions that differ and is refused.
//
// Still read: version 3 (0x03 | nonce | box(sender 32 | recipient 32 | device 8 | counter 8 |
// text)), version 2 (the same without the device: judged as device 0), and version 1
// (nonce | box(text)), which says nothing of direction or freshness.
import { sodium } from './sodium.js';
import { equalBytes, loadBE64, storeBE64 } from './bytes.js';
import { MAX_BODY_SIZE } from './records.js';

export const PERSONAL_VERSION = 4;
export const KIND_TEXT = 1;
export const KIND_DELIVERED = 2;
export const KIND_READ = 3;
export const KIND_COPY = 4;
export const MAX_RECEIPT_PAIRS = 64;

const NONCE = 24;
const TAG = 16;
const KEY = 32;
const PAIR = 16;
const HEADER_V4 = 82; // version 1 | kind 1 | sender 32 | recipient 32 | device 8 | counter 8
const HEADER_V3 = 80;
const HEADER_V2 = 72;
export const PERSONAL_OVERHEAD = 1 + NONCE + TAG + HEADER_V4; // 123
// A text's copy carries the key it went to as well, and must fit one packet too.
export const MAX_PERSONAL_TEXT = MAX_BODY_SIZE - PERSONAL_OVERHEAD - KEY; // 1840

export const VERIFIED = 'verified';
export const REFLECTED = 'reflected';
export const UNVERIFIED = 'unverified';

const KIND_NAMES = { [KIND_TEXT]: 'text', [KIND_DELIVERED]: 'delivered', [KIND_READ]: 'read', [KIND_COPY]: 'copy' };

function x25519Public(edKey) {
  return sodium().crypto_sign_ed25519_pk_to_curve25519(edKey);
}

function x25519Secret(identity) {
  return sodium().crypto_sign_ed25519_sk_to_curve25519(identity.secretKey);
}

// The key as X25519, or RangeError.
function checkKey(key, what) {
  if (!(key instanceof Uint8Array) || key.length !== KEY) throw new RangeError(`${what} is not a key of 32 bytes`);
  try {
    return x25519Public(key);
  } catch {
    throw new RangeError(`${what} is not a valid key`);
  }
}

function checkText(text) {
  if (text.length > MAX_PERSONAL_TEXT) {
    throw new RangeError(`message too long: a personal message holds at most ${MAX_PERSONAL_TEXT} bytes of text`);
  }
}

// The whole body: version 4, from `from` (an identity) to `to` (an account key).
function seal(kind, payload, from, to, stamp) {
  const recipient = checkKey(to, 'the recipient key');
  const plain = new Uint8Array(HEADER_V4 + payload.length);
  plain[0] = PERSONAL_VERSION;
  plain[1] = kind;
  plain.set(from.publicKey, 2);
  plain.set(to, 34);
  storeBE64(plain, 66, stamp.device);
  storeBE64(plain, 74, stamp.counter);
  plain.set(payload, HEADER_V4);
  const nonce = sodium().randombytes_buf(NONCE);
  const secret = x25519Secret(from);
  const boxed = sodium().crypto_box_easy(plain, nonce, recipient, secret);
  plain.fill(0);
  secret.fill(0);
  const body = new Uint8Array(1 + NONCE + boxed.length);
  body[0] = PERSONAL_VERSION;
  body.set(nonce, 1);
  body.set(boxed, 1 + NONCE);
  return body;
}

// stamp: { device: BigInt, counter: BigInt }. Each sealer throws RangeError with a one-line
// reason: a text too long, a key that is not one, a receipt of no pairs or too many.
export function sealText(text, from, toKey, stamp) {
  checkText(text);
  return seal(KIND_TEXT, text, from, toKey, stamp);
}

// The copy of a text sent to `sentToKey`, sealed from this account to itself with the
// text's own stamp, so the account's other devices show it and can match its receipts.
export function sealCopy(text, from, sentToKey, stamp) {
  checkText(text);
  checkKey(sentToKey, 'the key the text was sent to');
  const payload = new Uint8Array(KEY + text.length);
  payload.set(sentToKey, 0);
  payload.set(text, KEY);
  const body = seal(KIND_COPY, payload, from, from.publicKey, stamp);
  payload.fill(0);
  return body;
}

// pairs: [{ device: BigInt, counter: BigInt }], the recipient's texts this receipt covers.
export function sealReceipt(kind, pairs, from, toKey, stamp) {
  checkReceipt(kind, pairs);
  const payload = new Uint8Array(PAIR * pairs.length);
  pairs.forEach(({ device, counter }, i) => {
    storeBE64(payload, PAIR * i, device);
    storeBE64(payload, PAIR * i + 8, counter);
  });
  return seal(kind, payload, from, toKey, stamp);
}

// RangeError unless `kind` is a receipt's and `pairs` are 1 to 64.
export function checkReceipt(kind, pairs) {
  if (kind !== KIND_DELIVERED && kind !== KIND_READ) throw new RangeError(`receipt kind ${kind} is neither delivered (2) nor read (3)`);
  if (!Array.isArray(pairs) || pairs.length < 1 || pairs.length > MAX_RECEIPT_PAIRS) {
    throw new RangeError(`a receipt names 1 to ${MAX_RECEIPT_PAIRS} messages, not ${Array.isArray(pairs) ? pairs.length : 'none'}`);
  }
}

// Kept under its older name for callers that only send texts.
export const sealPersonal = sealText;

function openBox(sealed, me, from) {
  if (sealed.length < NONCE + TAG) return null;
  let sender;
  try {
    sender = x25519Public(from);
  } catch {
    return null;
  }
  const own = x25519Secret(me);
  try {
    return sodium().crypto_box_open_easy(sealed.subarray(NONCE), sealed.subarray(0, NONCE), sender, own);
  } catch {
    return null;
  } finally {
    own.fill(0);
  }
}

// Whether the sealed sender and recipient at `at` are the packet's sender and me (forward),
// me and them (backward), or neither.
function direction(plain, at, me, from) {
  const sender = plain.subarray(at, at + KEY);
  const recipient = plain.subarray(at + KEY, at + 2 * KEY);
  return {
    forward: equalBytes(sender, from) && equalBytes(recipient, me.publicKey),
    backward: equalBytes(sender, me.publicKey) && equalBytes(recipient, from),
    toSelf: equalBytes(sender, me.publicKey) && equalBytes(recipient, me.publicKey),
  };
}

function refused(version, kind, reason) {
  return { version, kind, verdict: null, stamp: null, refused: reason };
}

function readPairs(payload) {
  const pairs = [];
  for (let at = 0; at < payload.length; at += PAIR) pairs.push({ device: loadBE64(payload, at), counter: loadBE64(payload, at + 8) });
  return pairs;
}

// What a version 4 plain says, checked in the receiver's order: its inner version, its kind,
// its length for that kind, then its direction.
function readV4(plain, me, from) {
  if (plain.length < HEADER_V4) return refused(4, null, `a version 4 body of ${plain.length} bytes is shorter than its ${HEADER_V4}-byte header`);
  if (plain[0] !== PERSONAL_VERSION) return refused(4, null, `its sealed version ${plain[0]} differs from the outer version 4`);
  const kind = KIND_NAMES[plain[1]];
  if (!kind) return refused(4, null, `unknown kind ${plain[1]}`);
  const payload = plain.subarray(HEADER_V4);
  const stamp = { device: loadBE64(plain, 66), counter: loadBE64(plain, 74) };
  const { forward, toSelf } = direction(plain, 2, me, from);
  const opened = { version: 4, kind, verdict: forward ? VERIFIED : REFLECTED, stamp };
  if (kind === 'text') return { ...opened, text: payload.slice() };
  if (kind === 'copy') {
    if (payload.length < KEY) return refused(4, kind, `a copy of ${payload.length} bytes is shorter than the key it names`);
    if (!equalBytes(from, me.publicKey)) return refused(4, kind, 'a copy from another account');
    if (!toSelf) return refused(4, kind, 'a copy not sealed from this account to itself');
    return { ...opened, verdict: VERIFIED, copyTo: payload.slice(0, KEY), text: payload.slice(KEY) };
  }
  if (payload.length % PAIR !== 0 || payload.length === 0 || payload.length > PAIR * MAX_RECEIPT_PAIRS) {
    return refused(4, kind, `a receipt of ${payload.length} bytes is not 1 to ${MAX_RECEIPT_PAIRS} whole pairs`);
  }
  return { ...opened, pairs: readPairs(payload) };
}

function readOlder(version, plain, me, from) {
  const header = version === 3 ? HEADER_V3 : HEADER_V2;
  // A version 4 body whose outer byte was rewritten opens the same: its sealed version and
  // keys give it away.
  if (plain.length >= HEADER_V4 && plain[0] === PERSONAL_VERSION) {
    const { forward, backward, toSelf } = direction(plain, 2, me, from);
    if (forward || backward || toSelf) return refused(version, null, `its sealed version 4 differs from the outer version ${version}`);
  }
  if (plain.length < header) return refused(version, null, `a version ${version} body of ${plain.length} bytes is shorter than its ${header}-byte header`);
  const { forward } = direction(plain, 0, me, from);
  return {
    version,
    kind: 'text',
    verdict: forward ? VERIFIED : REFLECTED,
    stamp: { device: version === 3 ? loadBE64(plain, 64) : 0n, counter: loadBE64(plain, header - 8) },
    text: plain.slice(header),
  };
}

// The body opened as one between `from` (the packet's sender, an account key) and `me` (an
// identity), or null when it opens as none of the versions (a broadcast, or not for me).
// Otherwise { version, kind: text|delivered|read|copy, verdict, stamp, text?, pairs?,
// copyTo?, refused? }: `refused` is a one-line reason for a body that opened but breaks
// the format, and then nothing else in it may be used. Version 1 bodies have verdict
// 'unverified' and no stamp.
export function openPersonal(body, me, from) {
  const outer = body.length > 0 ? body[0] : 0;
  if (outer === 4 || outer === 3 || outer === 2) {
    const plain = openBox(body.subarray(1), me, from);
    if (plain) {
      const opened = outer === 4 ? readV4(plain, me, from) : readOlder(outer, plain, me, from);
      plain.fill(0);
      return opened;
    }
  }
  // One version 1 body in 256 starts with 2, 3 or 4 by chance: it is tried as version 1 too.
  const plain = openBox(body, me, from);
  if (!plain) return null;
  return { version: 1, kind: 'text', verdict: UNVERIFIED, stamp: null, text: plain };
}

// When the sender sealed it (a Date), from a counter in microseconds; null for version 1
// and 2 bodies and for readings before 2000 or past 9999.
const EARLIEST_US = BigInt(Date.UTC(2000, 0, 1)) * 1000n;
const END_US = 253402300800000000n; // 10000-01-01T00:00:00Z
export function sentTime(stamp) {
  if (!stamp || stamp.device === 0n) return null;
  if (stamp.counter < EARLIEST_US || stamp.counter >= END_US) return null;
  return new Date(Number(stamp.counter / 1000n));
}
