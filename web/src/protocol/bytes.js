// Byte helpers shared by the protocol modules: big-endian fields, hex, joining.

export function concatBytes(...arrays) {
  let length = 0;
  for (const array of arrays) length += array.length;
  const out = new Uint8Array(length);
  let at = 0;
  for (const array of arrays) {
    out.set(array, at);
    at += array.length;
  }
  return out;
}

export function storeBE32(target, at, value) {
  new DataView(target.buffer, target.byteOffset, target.byteLength).setUint32(at, value >>> 0, false);
}

export function loadBE32(source, at) {
  return new DataView(source.buffer, source.byteOffset, source.byteLength).getUint32(at, false);
}

export function storeBE64(target, at, value) {
  new DataView(target.buffer, target.byteOffset, target.byteLength).setBigUint64(at, BigInt(value), false);
}

export function loadBE64(source, at) {
  return new DataView(source.buffer, source.byteOffset, source.byteLength).getBigUint64(at, false);
}

const HEX = '0123456789abcdef';

export function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += HEX[b >> 4] + HEX[b & 15];
  return out;
}

// Exactly `size` bytes of hexadecimal (either case), or null.
export function fromHex(text, size) {
  if (typeof text !== 'string' || text.length !== size * 2 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = parseInt(text.substr(2 * i, 2), 16);
  return out;
}

export function hex64(value) {
  return BigInt.asUintN(64, BigInt(value)).toString(16).padStart(16, '0');
}

export function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

// A 24-byte nonce used as a little-endian counter, as libsodium's sodium_increment does.
export function incrementLE(counter) {
  for (let i = 0; i < counter.length; i++) {
    counter[i] = (counter[i] + 1) & 0xff;
    if (counter[i] !== 0) return;
  }
}

export const textEncoder = new TextEncoder();
