// The store MessageCounters asks for, in IndexedDB. This browser's device and last counter
// are one row of 'settings', taken under a Web Lock so the page's tabs share them. The
// highest counter from each sending device ('heard') and the accounts seen sending format 4
// ('v4') are sealed rows: they name who writes to this identity.
import { hex64 } from '../protocol/bytes.js';
import { done } from './storage.js';

const NO_SENDING = { device: '0', sent: '0' };

export class IndexedDbCounterStore {
  constructor(storage, vault) {
    this.storage = storage;
    this.vault = vault;
  }

  seenName(sender, device) {
    return this.vault.name('heard', sender, hex64(device));
  }

  // Rows of 'heard' open to { sender, device, counter, used (ms) }, handed over least
  // recently used first, so the receive state's bounds drop the stalest (and forgetSeen
  // deletes them here). Rows that do not open (another identity's) are left out.
  async load() {
    await this.moveClearRows();
    const sending = (await this.storage.get('settings', 'sending')) ?? NO_SENDING;
    const seen = [];
    for (const [, sealed] of await this.storage.entries('heard')) {
      const row = this.vault.open(sealed);
      if (!row || typeof row.sender !== 'string') continue;
      try {
        seen.push({ sender: row.sender, device: BigInt(row.device), counter: BigInt(row.counter), used: Number(row.used) || 0 });
      } catch {
        // A row that does not hold numbers is no state worth stopping for.
      }
    }
    seen.sort((a, b) => a.used - b.used);
    // Marks too come least recently used first (rows written before they said when: first
    // of all), so the bound drops the stalest strangers', not whichever names sort first.
    const marks = [];
    for (const [, sealed] of await this.storage.entries('v4')) {
      const row = this.vault.open(sealed);
      if (row && typeof row.sender === 'string') marks.push({ sender: row.sender, used: Number(row.used) || 0 });
    }
    marks.sort((a, b) => a.used - b.used);
    return { device: BigInt(sending.device), sent: BigInt(sending.sent), seen, v4: marks.map((mark) => mark.sender) };
  }

  // Version 1 of the database kept 'seen' in clear: 'sender:device' -> { counter, used }, or
  // the counter alone (the sender's clock in microseconds, standing in for when it was used).
  async moveClearRows() {
    const rows = await this.storage.entries('seen');
    if (rows.length === 0) return;
    const tx = this.storage.db.transaction(['seen', 'heard'], 'readwrite');
    for (const [key, value] of rows) {
      const [sender, device] = String(key).split(':');
      try {
        const counter = BigInt(typeof value === 'object' && value !== null ? value.counter : value);
        const used = typeof value === 'object' && value !== null ? Number(value.used) || 0 : Number(counter / 1000n);
        const deviceId = BigInt('0x' + device);
        tx.objectStore('heard').put(this.vault.seal({ sender, device: deviceId.toString(), counter: counter.toString(), used }), this.seenName(sender, deviceId));
      } catch {
        // Not a row this page wrote: dropped with the rest.
      }
    }
    tx.objectStore('seen').clear();
    await done(tx);
  }

  async updateSending(fn) {
    const update = async () => {
      const stored = (await this.storage.get('settings', 'sending')) ?? NO_SENDING;
      const next = fn({ device: BigInt(stored.device), sent: BigInt(stored.sent) });
      await this.storage.put('settings', 'sending', { device: next.device.toString(), sent: next.sent.toString() });
      return next;
    };
    if (globalThis.navigator?.locks) return navigator.locks.request('relay-web-sending', update);
    return update();
  }

  // This browser's device, 0 before its first message.
  async device() {
    const stored = (await this.storage.get('settings', 'sending')) ?? NO_SENDING;
    return BigInt(stored.device);
  }

  saveSeen(sender, device, counter) {
    // Read and written in one transaction, so another tab's higher counter is never lowered.
    try {
      const tx = this.storage.db.transaction('heard', 'readwrite');
      const store = tx.objectStore('heard');
      const name = this.seenName(sender, device);
      const read = store.get(name);
      read.onsuccess = () => {
        const old = this.vault.open(read.result);
        let highest = counter;
        try {
          if (old && BigInt(old.counter) > counter) highest = BigInt(old.counter);
        } catch {
          // A damaged row is replaced.
        }
        store.put(this.vault.seal({ sender, device: BigInt(device).toString(), counter: highest.toString(), used: Date.now() }), name);
      };
    } catch {
      // Kept in memory for this page all the same.
    }
  }

  forgetSeen(sender, device) {
    this.storage.remove('heard', this.seenName(sender, device)).catch(() => {});
  }

  saveV4(sender) {
    this.storage.put('v4', this.vault.name('v4', sender), this.vault.seal({ sender, used: Date.now() })).catch(() => {});
  }

  forgetV4(sender) {
    this.storage.remove('v4', this.vault.name('v4', sender)).catch(() => {});
  }
}
