// Personal bodies made by hand from raw crypto_box, for what the client itself never
// sends: versions 3 and 2, and bodies whose outer and sealed parts disagree.
import { sodiumReady } from '../../src/protocol/sodium.js';
import { concatBytes } from '../../src/protocol/bytes.js';

const sodium = await sodiumReady();

function be64(value) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(value));
  return out;
}

// The version 3 plain: sender 32 | recipient 32 | device 8 | counter 8 | text.
export function plainV3(fromKey, toKey, stamp, text) {
  return concatBytes(fromKey, toKey, be64(stamp.device), be64(stamp.counter), text);
}

// The version 2 plain: sender 32 | recipient 32 | counter 8 | text.
export function plainV2(fromKey, toKey, counter, text) {
  return concatBytes(fromKey, toKey, be64(counter), text);
}

// The version 4 plain: version 1 | kind 1 | sender 32 | recipient 32 | device 8 | counter 8 | payload.
export function plainV4(kind, fromKey, toKey, stamp, payload, version = 4) {
  return concatBytes(new Uint8Array([version, kind]), fromKey, toKey, be64(stamp.device), be64(stamp.counter), payload);
}

// outer (a version byte, or null for version 1: no byte) | nonce | box(plain) from `from`
// (an identity) to `toKey`.
export function sealRaw(outer, plain, from, toKey) {
  const nonce = sodium.randombytes_buf(24);
  const boxed = sodium.crypto_box_easy(plain, nonce,
    sodium.crypto_sign_ed25519_pk_to_curve25519(toKey), sodium.crypto_sign_ed25519_sk_to_curve25519(from.secretKey));
  return concatBytes(outer === null ? new Uint8Array(0) : new Uint8Array([outer]), nonce, boxed);
}

export function pairsPayload(pairs) {
  return concatBytes(...pairs.map(({ device, counter }) => concatBytes(be64(device), be64(counter))));
}
