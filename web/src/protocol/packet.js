// The packet inside each frame: type (1), key (32), big-endian body length (4), body.
import { loadBE32, storeBE32 } from './bytes.js';
import { PACKET_HEADER_SIZE, PUBLIC_KEY_SIZE } from './records.js';

export function encodePacket(type, key, body) {
  const out = new Uint8Array(PACKET_HEADER_SIZE + body.length);
  out[0] = type;
  out.set(key, 1);
  storeBE32(out, 33, body.length);
  out.set(body, PACKET_HEADER_SIZE);
  return out;
}

// { type, key, body }, or null when the bytes do not hold a whole packet.
export function decodePacket(bytes) {
  if (bytes.length < PACKET_HEADER_SIZE) return null;
  const length = loadBE32(bytes, 33);
  if (bytes.length - PACKET_HEADER_SIZE < length) return null;
  return {
    type: bytes[0],
    key: bytes.slice(1, 1 + PUBLIC_KEY_SIZE),
    body: bytes.slice(PACKET_HEADER_SIZE, PACKET_HEADER_SIZE + length),
  };
}
