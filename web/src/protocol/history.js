// What is kept of conversations, sealed so that only the identity reads it back: each entry
// is nonce (24, random) | crypto_aead_xchacha20poly1305_ietf_encrypt(JSON of the entry) under
// the history key, BLAKE2b-256 (crypto_generichash) of the ASCII bytes "relay history key"
// keyed with the secret key's first 32 bytes (the Ed25519 seed). relay-client derives the
// same key, so a passphrase on the identity protects the history too. BigInts are kept as
// their decimal strings; the reader turns back the fields it knows to be numbers.
import { sodium } from './sodium.js';
import { textEncoder } from './bytes.js';

const LABEL = 'relay history key';
const NONCE = 24;
const TAG = 16;

// 32 bytes; the caller wipes it (.fill(0)) when the identity is locked away.
export function historyKey(identity) {
  const seed = identity.secretKey.slice(0, 32);
  try {
    return sodium().crypto_generichash(32, textEncoder.encode(LABEL), seed);
  } finally {
    seed.fill(0);
  }
}

export function sealEntry(key, entry) {
  const plain = textEncoder.encode(JSON.stringify(entry, (_, value) => (typeof value === 'bigint' ? value.toString() : value)));
  const nonce = sodium().randombytes_buf(NONCE);
  const sealed = sodium().crypto_aead_xchacha20poly1305_ietf_encrypt(plain, null, null, nonce, key);
  plain.fill(0);
  const out = new Uint8Array(NONCE + sealed.length);
  out.set(nonce, 0);
  out.set(sealed, NONCE);
  return out;
}

// The entry, or null for bytes that do not open under this key or are not an entry.
export function openEntry(key, sealed) {
  if (!(sealed instanceof Uint8Array) || sealed.length < NONCE + TAG) return null;
  let plain;
  try {
    plain = sodium().crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed.subarray(NONCE), null, sealed.subarray(0, NONCE), key);
  } catch {
    return null;
  }
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain));
  } catch {
    return null;
  } finally {
    plain.fill(0);
  }
}
