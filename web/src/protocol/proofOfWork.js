// The search for a registration proof, shared by the browser's workers and Node. Each
// searcher tries counter values start, start + step, ... in the proof's first 8 bytes
// (little-endian, as clientlib does), the remaining 24 random, so searches never repeat.
// It hashes with libsodium's raw export over one buffer: the wrapper's per-call copies
// would halve the rate.
import { sodium } from './sodium.js';
import { INITIAL_SIZE, PROOF_AT, PROOF_ZERO_BYTES } from './records.js';

// Fills the proof's random part; call once per search, before handing out the record.
export function randomizeProof(initial) {
  const out = initial.slice();
  out.set(sodium().randombytes_buf(24), PROOF_AT + 8);
  return out;
}

export class ProofSearcher {
  constructor(initial, start, step) {
    const raw = sodium().libsodium;
    this.raw = raw;
    this.input = raw._malloc(INITIAL_SIZE);
    this.output = raw._malloc(32);
    raw.HEAPU8.set(initial, this.input);
    this.next = start; // a Number: exact far beyond any search's length
    this.step = step;
  }

  // Tries `count` values; the proved record, or null.
  run(count) {
    const raw = this.raw;
    const at = this.input + PROOF_AT;
    for (let i = 0; i < count; i++) {
      const value = this.next;
      this.next += this.step;
      const low = value % 0x100000000;
      const high = Math.floor(value / 0x100000000);
      const heap = raw.HEAPU8; // re-read: memory growth replaces the buffer
      heap[at] = low & 0xff; heap[at + 1] = (low >>> 8) & 0xff;
      heap[at + 2] = (low >>> 16) & 0xff; heap[at + 3] = low >>> 24;
      heap[at + 4] = high & 0xff; heap[at + 5] = (high >>> 8) & 0xff;
      heap[at + 6] = (high >>> 16) & 0xff; heap[at + 7] = high >>> 24;
      raw._crypto_generichash(this.output, 32, this.input, INITIAL_SIZE, 0, 0, 0);
      let zero = true;
      for (let z = 0; z < PROOF_ZERO_BYTES; z++) if (raw.HEAPU8[this.output + z] !== 0) { zero = false; break; }
      if (zero) return raw.HEAPU8.slice(this.input, this.input + INITIAL_SIZE);
    }
    return null;
  }

  free() {
    this.raw._free(this.input);
    this.raw._free(this.output);
  }
}
