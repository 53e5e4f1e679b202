// What the page keeps in IndexedDB: the identity, the contacts, and the counters that
// make personal messages fresh (this browser's device and last counter, the highest counter
// received from each sending device). One database per origin and browser profile; its tabs
// share the device, so its counter is taken under a Web Lock.

import { deviceKey } from '../protocol/receiveState.js';

const DB_NAME = 'relay-web';
const DB_VERSION = 1;

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export async function openStorage() {
  const open = indexedDB.open(DB_NAME, DB_VERSION);
  open.onupgradeneeded = () => {
    const db = open.result;
    for (const name of ['settings', 'contacts', 'seen']) {
      if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
    }
  };
  return new Storage(await request(open));
}

class Storage {
  constructor(db) {
    this.db = db;
  }

  async get(store, key) {
    return request(this.db.transaction(store).objectStore(store).get(key));
  }

  async put(store, key, value) {
    const tx = this.db.transaction(store, 'readwrite');
    tx.objectStore(store).put(value, key);
    return new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  }

  async remove(store, key) {
    const tx = this.db.transaction(store, 'readwrite');
    tx.objectStore(store).delete(key);
    return new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  }

  async clear(store) {
    const tx = this.db.transaction(store, 'readwrite');
    tx.objectStore(store).clear();
    return new Promise((resolve) => { tx.oncomplete = () => resolve(); });
  }

  async entries(store) {
    const os = this.db.transaction(store).objectStore(store);
    const [keys, values] = await Promise.all([request(os.getAllKeys()), request(os.getAll())]);
    return keys.map((key, i) => [key, values[i]]);
  }

  // The identity as two byte arrays, or null.
  async loadIdentity() {
    const stored = await this.get('settings', 'identity');
    if (!stored) return null;
    return { publicKey: new Uint8Array(stored.publicKey), secretKey: new Uint8Array(stored.secretKey) };
  }

  async saveIdentity(identity) {
    await this.put('settings', 'identity', { publicKey: identity.publicKey.slice(), secretKey: identity.secretKey.slice() });
    // Another identity's freshness state says nothing of this one's senders.
    await this.clear('seen');
  }

  async forgetIdentity() {
    await this.remove('settings', 'identity');
    await this.clear('seen');
  }

  async loadContacts() {
    return (await this.entries('contacts')).map(([name, key]) => ({ name, key }));
  }

  counterStore() {
    return new IndexedDbCounterStore(this);
  }
}

// The store MessageCounters asks for.
class IndexedDbCounterStore {
  constructor(storage) {
    this.storage = storage;
  }

  // Rows of 'seen' are { counter, used (ms) }. Older pages stored the counter alone: being
  // the sender's clock in microseconds, it stands in for when it was used. Handed over least
  // recently used first, so the receive state's bounds drop the stalest, and forgetSeen
  // deletes them here.
  async load() {
    const sending = (await this.storage.get('settings', 'sending')) ?? { device: '0', sent: '0' };
    const seen = (await this.storage.entries('seen')).map(([key, value]) => {
      const [sender, device] = key.split(':');
      const row = typeof value === 'object' && value !== null ? value : { counter: value, used: Number(BigInt(value) / 1000n) };
      return { sender, device: BigInt('0x' + device), counter: BigInt(row.counter), used: Number(row.used) || 0 };
    });
    seen.sort((a, b) => a.used - b.used);
    return { device: BigInt(sending.device), sent: BigInt(sending.sent), seen };
  }

  async updateSending(fn) {
    const update = async () => {
      const stored = (await this.storage.get('settings', 'sending')) ?? { device: '0', sent: '0' };
      const next = fn({ device: BigInt(stored.device), sent: BigInt(stored.sent) });
      await this.storage.put('settings', 'sending', { device: next.device.toString(), sent: next.sent.toString() });
      return next;
    };
    if (globalThis.navigator?.locks) return navigator.locks.request('relay-web-sending', update);
    return update();
  }

  saveSeen(sender, device, counter) {
    // Read and written in one transaction, so another tab's higher counter is never lowered.
    try {
      const tx = this.storage.db.transaction('seen', 'readwrite');
      const store = tx.objectStore('seen');
      const key = deviceKey(sender, device);
      const read = store.get(key);
      read.onsuccess = () => {
        const old = read.result;
        const stored = old === undefined ? 0n : BigInt(typeof old === 'object' && old !== null ? old.counter : old);
        store.put({ counter: (stored > counter ? stored : counter).toString(), used: Date.now() }, key);
      };
    } catch {
      // Kept in memory for this page all the same.
    }
  }

  forgetSeen(sender, device) {
    this.storage.remove('seen', deviceKey(sender, device)).catch(() => {});
  }
}
