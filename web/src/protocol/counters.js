// The state that makes personal messages fresh, kept by a store so that it outlasts the
// page: this device's id and last counter, and the highest counter received from each
// sending device. In the browser the store is IndexedDB (one device per browser profile,
// shared by its tabs under a lock); tests use the memory store below.
//
// Every live session of an account receives each message, so two tabs legitimately see
// the same counters: each judges against what it has received itself, above the floors
// read when it started.
import { deviceKey, ReceiveState } from './receiveState.js';

export function nowMicroseconds() {
  // performance.timeOrigin + now() is finer than Date.now() where the browser allows it.
  const perf = globalThis.performance;
  const ms = perf && perf.timeOrigin ? perf.timeOrigin + perf.now() : Date.now();
  return BigInt(Math.floor(ms * 1000));
}

export function newDeviceId(randomBytes) {
  for (;;) {
    const bytes = randomBytes(8);
    let id = 0n;
    for (const b of bytes) id = (id << 8n) | BigInt(b);
    if (id !== 0n) return id; // 0 stands for version 2 bodies, which name no device
  }
}

export class MessageCounters {
  // store: { load() -> { device, sent, seen: [{ sender, device, counter }] least recently
  //            heard from first },
  //          updateSending(fn) -> the result of fn(current) once saved, under a lock,
  //          saveSeen(sender, device, counter), forgetSeen(sender, device) }
  // What the store keeps stays within the receive state's bounds: a device dropped there,
  // when loading or later, is deleted from the store too.
  static async open(store, contacts, randomBytes) {
    const counters = new MessageCounters(store, contacts, randomBytes);
    const state = await store.load();
    for (const { sender, device, counter } of state.seen) counters.received.raiseFloor(sender, BigInt(device), BigInt(counter));
    return counters;
  }

  constructor(store, contacts, randomBytes) {
    this.store = store;
    this.received = new ReceiveState(contacts, { onForget: (sender, device) => store.forgetSeen(sender, device) });
    this.randomBytes = randomBytes;
  }

  // The stamp for the next message this device sends, already recorded.
  async next() {
    const sending = await this.store.updateSending((current) => {
      let device = current.device ? BigInt(current.device) : 0n;
      let sent = current.sent ? BigInt(current.sent) : 0n;
      if (device === 0n || sent === 0xffffffffffffffffn) {
        device = newDeviceId(this.randomBytes);
        sent = 0n;
      }
      const now = nowMicroseconds();
      sent = now > sent ? now : sent + 1n;
      return { device, sent };
    });
    return { device: sending.device, counter: sending.sent };
  }

  // True, and recorded, when that device's counter was not received before.
  accept(senderHex, stamp) {
    if (!this.received.accept(senderHex, stamp.device, stamp.counter)) return false;
    if (this.received.highest(senderHex, stamp.device) === stamp.counter) {
      this.store.saveSeen(senderHex, stamp.device, stamp.counter);
    }
    return true;
  }
}

// Kept in memory only: for tests, and for a page where IndexedDB is refused.
export class MemoryCounterStore {
  constructor() {
    this.sending = { device: 0n, sent: 0n };
    this.seen = new Map();
    this.queue = Promise.resolve();
  }

  async load() {
    return {
      ...this.sending,
      seen: [...this.seen].map(([key, counter]) => {
        const [sender, device] = key.split(':');
        return { sender, device: BigInt('0x' + device), counter };
      }),
    };
  }

  updateSending(fn) {
    // Serialised like the browser's lock: one update at a time.
    const result = this.queue.then(() => {
      this.sending = fn(this.sending);
      return { ...this.sending };
    });
    this.queue = result.catch(() => {});
    return result;
  }

  saveSeen(sender, device, counter) {
    const key = deviceKey(sender, device);
    const old = this.seen.get(key) ?? 0n;
    // Moved to the most recent end.
    this.seen.delete(key);
    this.seen.set(key, counter > old ? counter : old);
  }

  forgetSeen(sender, device) {
    this.seen.delete(deviceKey(sender, device));
  }
}
