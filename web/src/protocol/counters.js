// The state that makes personal messages fresh, kept by a store so that it outlasts the
// page: this device's id and last counter, the highest counter received from each sending
// device, and the accounts that sent a version 4 body (from then on their older versions
// are refused: a relay could otherwise hand over old captured bodies, or a version 3 body
// rewritten as version 2, which would open as a new message). In the browser the store is
// IndexedDB (one device per browser profile, shared by its tabs under a lock); tests use
// the memory store below.
//
// The store:
//   load() -> { device, sent, seen: [{ sender, device, counter }] least recently heard
//              from first, v4: [sender] least recently used first }
//                                                   (v4 may be missing: none marked yet)
//   updateSending(fn) -> the result of fn(current) once saved, under a lock
//   device() -> this browser's device as saved now (optional: 0 before its first message)
//   saveSeen(sender, device, counter), forgetSeen(sender, device)
//   saveV4(sender)                                  a version 4 body accepted: marked, as
//                                                   the most recently used
//   forgetV4(sender)                                a mark dropped to keep the bound
// Senders are account keys in lower-case hexadecimal, devices and counters BigInts.
// What the store keeps stays within the receive state's bounds: a device dropped there,
// when loading or later, is deleted from the store too; marks are bounded the same way.
//
// Every live session of an account receives each message, so two tabs legitimately see
// the same counters: each judges against what it has received itself, above the floors
// read when it started.
import { CONTACT_DEVICES, deviceKey, ReceiveState, STRANGER_DEVICES } from './receiveState.js';

// As many accounts as the receive state keeps devices. A mark forgotten lets that account's
// older versions in again, so only strangers' marks give way, least recently used first;
// anyone can make up accounts, and they must not push out the marks of the people I write to.
export const MAX_V4_MARKS = CONTACT_DEVICES + STRANGER_DEVICES;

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
  // store: as above. contacts: a Set of account keys whose state strangers cannot crowd
  // out. own: this identity's key, which always counts as a contact: a flood of strangers
  // must not drop what my other devices sent, or an old copy of theirs would show again.
  static async open(store, contacts, randomBytes, { own = null } = {}) {
    const counters = new MessageCounters(store, contacts, randomBytes, own);
    const state = await store.load();
    for (const { sender, device, counter } of state.seen) counters.received.raiseFloor(sender, BigInt(device), BigInt(counter));
    for (const sender of state.v4 ?? []) counters.rememberV4(sender);
    counters.device = state.device ? BigInt(state.device) : 0n;
    return counters;
  }

  constructor(store, contacts, randomBytes, own = null) {
    this.store = store;
    this.received = new ReceiveState(contacts, { own, onForget: (sender, device) => store.forgetSeen(sender, device) });
    this.randomBytes = randomBytes;
    this.device = 0n; // this device's id once known: its own copies are dropped
    this.v4 = new Map(); // sender -> older bodies refused since the mark, least recently used first
    this.downgrades = 0; // older bodies refused from marked accounts, in all
  }

  // Records that `senderHex` sent a version 4 body that was accepted; saved each time, so the
  // store knows which marks were used last.
  markV4(senderHex) {
    this.rememberV4(senderHex);
    this.store.saveV4(senderHex);
  }

  spokeV4(senderHex) {
    return this.v4.has(senderHex);
  }

  // An older body from a marked account, refused: counted.
  refusedDowngrade(senderHex) {
    this.downgrades++;
    if (this.v4.has(senderHex)) this.v4.set(senderHex, this.v4.get(senderHex) + 1);
  }

  // How many older bodies were refused from a marked account since this page started.
  downgradesFrom(senderHex) {
    return this.v4.get(senderHex) ?? 0;
  }

  rememberV4(senderHex) {
    const refusedSince = this.v4.get(senderHex) ?? 0;
    this.v4.delete(senderHex);
    if (this.v4.size >= MAX_V4_MARKS) {
      for (const sender of this.v4.keys()) {
        if (this.received.contacts.has(sender)) continue;
        this.v4.delete(sender);
        this.store.forgetV4(sender);
        break;
      }
    }
    this.v4.set(senderHex, refusedSince);
  }

  // This device's id, read again from the store while it is unknown here: another tab of this
  // browser profile may have made it since this page opened, and the copies that tab makes
  // are this device's own, not another's.
  async refreshDevice() {
    if (this.device === 0n && this.store.device) {
      const stored = BigInt(await this.store.device());
      if (this.device === 0n) this.device = stored;
    }
    return this.device;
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
    this.device = sending.device;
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
    this.v4 = new Set();
    this.queue = Promise.resolve();
  }

  async load() {
    return {
      ...this.sending,
      seen: [...this.seen].map(([key, counter]) => {
        const [sender, device] = key.split(':');
        return { sender, device: BigInt('0x' + device), counter };
      }),
      v4: [...this.v4],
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

  async device() {
    return this.sending.device;
  }

  saveV4(sender) {
    // Moved to the most recent end, as the browser's store orders its marks by use.
    this.v4.delete(sender);
    this.v4.add(sender);
  }

  forgetV4(sender) {
    this.v4.delete(sender);
  }
}
