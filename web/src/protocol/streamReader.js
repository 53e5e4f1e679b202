// Cuts a byte stream into the handshake reply and then frames, whatever the pieces it
// arrives in: a 4-byte big-endian length and that many bytes, refused above the limit
// before any of the body is waited for.
import { loadBE32 } from './bytes.js';
import { FRAME_LENGTH_SIZE, MAX_FRAME_BODY_SIZE } from './records.js';

export class FrameTooLarge extends Error {}

export class StreamReader {
  constructor() {
    this.chunks = [];
    this.buffered = 0;
  }

  push(chunk) {
    if (chunk.length === 0) return;
    this.chunks.push(chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk));
    this.buffered += chunk.length;
  }

  get pending() {
    return this.buffered;
  }

  // Exactly `count` bytes, or null while fewer have arrived.
  take(count) {
    if (this.buffered < count) return null;
    const out = new Uint8Array(count);
    let at = 0;
    while (at < count) {
      const head = this.chunks[0];
      const n = Math.min(head.length, count - at);
      out.set(head.subarray(0, n), at);
      at += n;
      if (n === head.length) this.chunks.shift();
      else this.chunks[0] = head.subarray(n);
    }
    this.buffered -= count;
    return out;
  }

  peek(count) {
    if (this.buffered < count) return null;
    const out = new Uint8Array(count);
    let at = 0;
    for (const chunk of this.chunks) {
      const n = Math.min(chunk.length, count - at);
      out.set(chunk.subarray(0, n), at);
      at += n;
      if (at === count) break;
    }
    return out;
  }

  // The next whole frame's body (without its length), or null while incomplete.
  nextFrame() {
    const prefix = this.peek(FRAME_LENGTH_SIZE);
    if (!prefix) return null;
    const length = loadBE32(prefix, 0);
    if (length > MAX_FRAME_BODY_SIZE) throw new FrameTooLarge(`a frame of ${length} bytes, over ${MAX_FRAME_BODY_SIZE}`);
    if (this.buffered < FRAME_LENGTH_SIZE + length) return null;
    this.take(FRAME_LENGTH_SIZE);
    return this.take(length);
  }
}
