// The client's half of an established session: frames sealed with XChaCha20-Poly1305 under
// the sending key and a 24-byte little-endian counter nonce, one per frame each way.
import { sodium } from './sodium.js';
import { incrementLE, storeBE32 } from './bytes.js';
import { FRAME_LENGTH_SIZE, MAX_FRAME_BODY_SIZE, PACKET_HEADER_SIZE, TAG_SIZE } from './records.js';
import { decodePacket, encodePacket } from './packet.js';

export class Channel {
  constructor(keys) {
    this.rx = keys.rx;
    this.tx = keys.tx;
    this.rxCounter = new Uint8Array(24);
    this.txCounter = new Uint8Array(24);
  }

  // A whole frame: length prefix and sealed packet.
  sealFrame(type, key, body) {
    const packet = encodePacket(type, key, body);
    if (packet.length + TAG_SIZE > MAX_FRAME_BODY_SIZE) {
      throw new RangeError(`message too long: at most ${MAX_FRAME_BODY_SIZE - PACKET_HEADER_SIZE - TAG_SIZE} bytes fit one frame`);
    }
    const sealed = sodium().crypto_aead_xchacha20poly1305_ietf_encrypt(packet, null, null, this.txCounter, this.tx);
    incrementLE(this.txCounter);
    const frame = new Uint8Array(FRAME_LENGTH_SIZE + sealed.length);
    storeBE32(frame, 0, sealed.length);
    frame.set(sealed, FRAME_LENGTH_SIZE);
    return frame;
  }

  // One frame body; uses up a nonce whatever the outcome. The packet, or null.
  openFrame(sealed) {
    const nonce = this.rxCounter.slice();
    incrementLE(this.rxCounter);
    if (sealed.length < TAG_SIZE) return null;
    let plain;
    try {
      plain = sodium().crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed, null, nonce, this.rx);
    } catch {
      return null;
    }
    const packet = decodePacket(plain);
    if (!packet || packet.type === 0) return null;
    return packet;
  }
}

