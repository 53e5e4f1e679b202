// What a receiver remembers of the personal messages it accepted, to refuse one delivered
// again: per sending device of each account, the counters it has taken. Memory is bounded
// whoever writes: contacts keep a few devices each, everyone else shares a small pool where
// the device heard from least recently is forgotten first.

export const RECENT = 16;
export const DEVICES_PER_CONTACT = 8;
export const CONTACT_DEVICES = 16384;
export const STRANGER_DEVICES = 1024;

// Counters taken from one device: each once, in any order among the last RECENT taken;
// below those, nothing.
export class CounterWindow {
  constructor() {
    this.floor = 0n;
    this.highest = 0n;
    this.recent = [];
  }

  accept(counter) {
    if (counter <= this.floor || this.recent.includes(counter)) return false;
    if (counter > this.highest) this.highest = counter;
    if (this.recent.length < RECENT) {
      this.recent.push(counter);
      return true;
    }
    let oldest = 0;
    for (let i = 1; i < this.recent.length; i++) if (this.recent[i] < this.recent[oldest]) oldest = i;
    const old = this.recent[oldest];
    this.floor = old < counter ? old : counter;
    this.recent[oldest] = old > counter ? old : counter;
    return true;
  }

  // Refuses `floor` and everything below: what an earlier run took.
  raiseFloor(floor) {
    if (floor > this.floor) this.floor = floor;
    if (this.floor > this.highest) this.highest = this.floor;
    this.recent = this.recent.filter((c) => c > this.floor);
  }
}

export function deviceKey(senderHex, device) {
  return `${senderHex}:${BigInt.asUintN(64, BigInt(device)).toString(16).padStart(16, '0')}`;
}

export class ReceiveState {
  // contacts: a Set of account keys in hexadecimal. onForget(sender, device): a device's
  // state was dropped to keep within the bounds. own: my account's key, a contact always (my
  // other devices' copies must stay refused when delivered again).
  constructor(contacts = new Set(), { onForget = null, own = null } = {}) {
    this.contacts = contacts;
    this.own = own;
    if (own) contacts.add(own);
    this.onForget = onForget;
    this.entries = new Map(); // deviceKey -> { window, sender, device, contact: its pool }
    this.contactsByUse = new Map(); // deviceKey -> sender, least recently used first
    this.strangersByUse = new Map();
  }

  accept(senderHex, device, counter) {
    return this.touch(senderHex, device).accept(counter);
  }

  raiseFloor(senderHex, device, floor) {
    this.touch(senderHex, device).raiseFloor(floor);
  }

  highest(senderHex, device) {
    const entry = this.entries.get(deviceKey(senderHex, device));
    return entry ? entry.window.highest : 0n;
  }

  get size() {
    return this.entries.size;
  }

  // The sender became a contact or stopped being one: its devices change pool, so the
  // stranger pool's turnover can no longer drop a contact's state, nor a former contact
  // keep room it no longer has.
  setContact(senderHex, isContact) {
    if (senderHex === this.own) return;
    if (isContact) this.contacts.add(senderHex);
    else this.contacts.delete(senderHex);
    const moving = [];
    for (const byUse of [this.strangersByUse, this.contactsByUse]) {
      for (const [key, sender] of byUse) {
        if (sender === senderHex && this.entries.get(key).contact !== isContact) moving.push(key);
      }
    }
    for (const key of moving) {
      const entry = this.entries.get(key);
      if (entry) this.touch(entry.sender, entry.device);
    }
  }

  // Every device kept: [{ sender, device, highest }], least recently heard from first.
  byRecency() {
    const out = [];
    for (const byUse of [this.strangersByUse, this.contactsByUse]) {
      for (const key of byUse.keys()) {
        const entry = this.entries.get(key);
        out.push({ sender: entry.sender, device: entry.device, highest: entry.window.highest });
      }
    }
    return out;
  }

  touch(senderHex, device) {
    const key = deviceKey(senderHex, device);
    const contact = this.contacts.has(senderHex);
    const byUse = contact ? this.contactsByUse : this.strangersByUse;
    let entry = this.entries.get(key);
    if (!entry) {
      this.makeRoomFor(senderHex);
      entry = { window: new CounterWindow(), sender: senderHex, device: BigInt(device), contact };
      this.entries.set(key, entry);
    } else if (entry.contact !== contact) {
      (entry.contact ? this.contactsByUse : this.strangersByUse).delete(key);
      this.makeRoomFor(senderHex);
      entry.contact = contact;
    } else {
      byUse.delete(key);
    }
    byUse.set(key, senderHex);
    return entry.window;
  }

  makeRoomFor(senderHex) {
    if (!this.contacts.has(senderHex)) {
      if (this.strangersByUse.size >= STRANGER_DEVICES) this.forget(this.strangersByUse.keys().next().value);
      return;
    }
    let devices = 0;
    let stalest = null;
    for (const [key, sender] of this.contactsByUse) {
      if (sender !== senderHex) continue;
      if (stalest === null) stalest = key;
      devices++;
    }
    if (devices >= DEVICES_PER_CONTACT) this.forget(stalest);
    else if (this.contactsByUse.size >= CONTACT_DEVICES) this.forget(this.contactsByUse.keys().next().value);
  }

  forget(key) {
    const entry = this.entries.get(key);
    if (!entry) return;
    this.entries.delete(key);
    (entry.contact ? this.contactsByUse : this.strangersByUse).delete(key);
    this.onForget?.(entry.sender, entry.device);
  }
}
