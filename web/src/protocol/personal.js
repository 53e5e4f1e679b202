// End-to-end sealing of personal message bodies, format version 3:
//   0x03 | nonce (24) | crypto_box( sender key 32 | recipient key 32 | device 8 | counter 8 | text )
// with both Ed25519 account keys converted to X25519. The sealed sender and recipient show
// the direction (a relay could hand my own message back to me as theirs); device and
// counter (big-endian) let the receiver refuse a copy. Version 2 lacks the device (read as
// device 0); version 1 is nonce | box(text) and says nothing of direction or freshness.
import { sodium } from './sodium.js';
import { equalBytes, loadBE64, storeBE64 } from './bytes.js';
import { MAX_BODY_SIZE } from './records.js';

export const PERSONAL_VERSION = 3;
const NONCE = 24;
const TAG = 16;
const HEADER_V3 = 80;
const HEADER_V2 = 72;
export const PERSONAL_OVERHEAD = 1 + NONCE + TAG + HEADER_V3; // 121
export const MAX_PERSONAL_TEXT = MAX_BODY_SIZE - PERSONAL_OVERHEAD; // 1874

export const VERIFIED = 'verified';
export const REFLECTED = 'reflected';
export const UNVERIFIED = 'unverified';

function x25519Public(edKey) {
  return sodium().crypto_sign_ed25519_pk_to_curve25519(edKey);
}

function x25519Secret(identity) {
  return sodium().crypto_sign_ed25519_sk_to_curve25519(identity.secretKey);
}

// stamp: { device: BigInt, counter: BigInt }. Throws RangeError for a text too long, or a
// recipient key that is not a valid key.
export function sealPersonal(text, from, to, stamp) {
  if (text.length > MAX_PERSONAL_TEXT) {
    throw new RangeError(`message too long: a personal message holds at most ${MAX_PERSONAL_TEXT} bytes of text`);
  }
  let recipient;
  try {
    recipient = x25519Public(to);
  } catch {
    throw new RangeError('the recipient key is not a valid key');
  }
  const plain = new Uint8Array(HEADER_V3 + text.length);
  plain.set(from.publicKey, 0);
  plain.set(to, 32);
  storeBE64(plain, 64, stamp.device);
  storeBE64(plain, 72, stamp.counter);
  plain.set(text, HEADER_V3);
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

function openWithHeader(body, header, hasDevice, me, from) {
  const plain = openBox(body.subarray(1), me, from);
  if (!plain) return null;
  if (plain.length < header) {
    plain.fill(0);
    return null;
  }
  const forward = equalBytes(plain.subarray(0, 32), from) && equalBytes(plain.subarray(32, 64), me.publicKey);
  const opened = {
    text: plain.slice(header),
    verdict: forward ? VERIFIED : REFLECTED,
    stamp: { device: hasDevice ? loadBE64(plain, 64) : 0n, counter: loadBE64(plain, header - 8) },
  };
  plain.fill(0);
  return opened;
}

// The body opened as one between `from` (an account key) and `me` (an identity), or null.
// { text, verdict, stamp }; version 1 bodies have verdict 'unverified' and no stamp.
export function openPersonal(body, me, from) {
  if (body.length > 0 && body[0] === 3) {
    const opened = openWithHeader(body, HEADER_V3, true, me, from);
    if (opened) return opened;
  }
  if (body.length > 0 && body[0] === 2) {
    const opened = openWithHeader(body, HEADER_V2, false, me, from);
    if (opened) return opened;
  }
  // One version 1 body in 256 starts with 2 or 3 by chance: it is tried as version 1 too.
  const plain = openBox(body, me, from);
  if (!plain) return null;
  return { text: plain, verdict: UNVERIFIED, stamp: null };
}

// When the sender sealed it (a Date), from a version 3 counter in microseconds; null for
// version 1 and 2 bodies and for readings before 2000 or past 9999.
const EARLIEST_US = BigInt(Date.UTC(2000, 0, 1)) * 1000n;
const END_US = 253402300800000000n; // 10000-01-01T00:00:00Z
export function sentTime(stamp) {
  if (!stamp || stamp.device === 0n) return null;
  if (stamp.counter < EARLIEST_US || stamp.counter >= END_US) return null;
  return new Date(Number(stamp.counter / 1000n));
}
