// What the page keeps in IndexedDB: the identity, the contacts, and the counters that
// make personal messages fresh (this browser's device and last counter, the highest counter
// received from each sending device). One database per origin and browser profile; its tabs
// share the device, so its counter is taken under a Web Lock.

const DB_NAME = 'relay-web';
// Devices whose highest counter is kept: what the receive state holds for contacts and
// strangers together. Beyond it the stalest (lowest counter: counters are the senders'
// clocks) are deleted when the page starts.
const SEEN_KEPT = 16384 + 1024;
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

  async load() {
    const sending = (await this.storage.get('settings', 'sending')) ?? { device: '0', sent: '0' };
    let seen = (await this.storage.entries('seen')).map(([key, counter]) => {
      const [sender, device] = key.split(':');
      return { key, sender, device: BigInt('0x' + device), counter: BigInt(counter) };
    });
    if (seen.length > SEEN_KEPT) {
      seen.sort((a, b) => (a.counter > b.counter ? -1 : a.counter < b.counter ? 1 : 0));
      for (const stale of seen.slice(SEEN_KEPT)) await this.storage.remove('seen', stale.key);
      seen = seen.slice(0, SEEN_KEPT);
    }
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
    const key = `${sender}:${device.toString(16).padStart(16, '0')}`;
    // Only ever raised: another tab may have stored a higher one.
    (async () => {
      const old = await this.storage.get('seen', key);
      if (old === undefined || BigInt(old) < counter) await this.storage.put('seen', key, counter.toString());
    })().catch(() => {});
  }
}
