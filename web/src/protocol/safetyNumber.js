// The number two people compare to know each holds the other's real key: 30 digits from
// each account key, the key that sorts first (bytewise) first, so both sides show the same
// 60 digits. Per key:
//   h = SHA-512(key | "relay safety number")          (the 19 ASCII bytes)
//   5,199 times: h = SHA-512(h | key)
//   the first six 5-byte pieces of h, each big-endian modulo 100000, as 5 digits
// The iterations make a key chosen to match another's number costly to search for.
import { sodium } from './sodium.js';
import { textEncoder } from './bytes.js';

const LABEL = textEncoder.encode('relay safety number');
const ITERATIONS = 5199;
const PIECES = 6;
const PIECE = 5;

function keyDigits(key) {
  const hash = sodium().crypto_hash_sha512;
  const first = new Uint8Array(key.length + LABEL.length);
  first.set(key, 0);
  first.set(LABEL, key.length);
  let h = hash(first);
  const next = new Uint8Array(64 + key.length);
  next.set(key, 64);
  for (let i = 0; i < ITERATIONS; i++) {
    next.set(h, 0);
    h = hash(next);
  }
  let digits = '';
  for (let p = 0; p < PIECES; p++) {
    let value = 0;
    for (let b = 0; b < PIECE; b++) value = value * 256 + h[p * PIECE + b]; // below 2^40: exact
    digits += String(value % 100000).padStart(5, '0');
  }
  return digits;
}

function compareBytes(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// keyA, keyB: account keys (Uint8Array(32)), in either order. 60 digits.
export function safetyNumber(keyA, keyB) {
  for (const key of [keyA, keyB]) {
    if (!(key instanceof Uint8Array) || key.length !== 32) throw new RangeError('a safety number is made of two keys of 32 bytes');
  }
  const [first, second] = compareBytes(keyA, keyB) <= 0 ? [keyA, keyB] : [keyB, keyA];
  return keyDigits(first) + keyDigits(second);
}

// The 60 digits as people read them: 12 groups of 5, apart by spaces.
export function groupSafetyNumber(digits) {
  return digits.match(/.{1,5}/g).join(' ');
}
