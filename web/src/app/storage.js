// What the page keeps in IndexedDB, one database per origin and browser profile:
//   settings  the identity (in clear, or only as the sealed identity file when a passphrase
//             is set), whether it was registered or logged out, this browser's device and
//             last counter, the read-receipt and notification settings; and sealed: the
//             drafts, the accounts blocked and the conversations muted
//   people    contacts and their verified keys        sealed under the history key
//   heard     the highest counter from each device    sealed
//   v4        accounts seen sending format 4          sealed
//   history   each conversation's messages            sealed
//   contacts, seen   what version 1 of this database kept in clear: moved into the sealed
//             stores at the first unlock, then emptied
const DB_NAME = 'relay-web';
const DB_VERSION = 2;
const STORES = ['settings', 'contacts', 'seen', 'people', 'heard', 'v4', 'history'];
// Everything that belongs to one identity, dropped with it.
const IDENTITY_STORES = ['contacts', 'seen', 'people', 'heard', 'v4', 'history'];

export function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export function done(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('the transaction was aborted'));
  });
}

// onBlocked(): a tab of an older page holds the database open, so the upgrade waits for it.
export async function openStorage({ onBlocked = () => {} } = {}) {
  const open = indexedDB.open(DB_NAME, DB_VERSION);
  open.onblocked = onBlocked;
  // Only adds stores: what version 1 kept stays, and is moved once it can be sealed.
  open.onupgradeneeded = () => {
    const db = open.result;
    for (const name of STORES) {
      if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
    }
  };
  const db = await request(open);
  // A newer page in another tab upgrading the database: this one lets go rather than block it.
  db.onversionchange = () => db.close();
  return new Storage(db);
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
    return done(tx);
  }

  async remove(store, key) {
    const tx = this.db.transaction(store, 'readwrite');
    tx.objectStore(store).delete(key);
    return done(tx);
  }

  async clear(store) {
    const tx = this.db.transaction(store, 'readwrite');
    tx.objectStore(store).clear();
    return done(tx);
  }

  async entries(store) {
    const os = this.db.transaction(store).objectStore(store);
    const [keys, values] = await Promise.all([request(os.getAllKeys()), request(os.getAll())]);
    return keys.map((key, i) => [key, values[i]]);
  }

  // { identity } in clear, { sealedText } (the sealed identity file), or null.
  async loadIdentityForm() {
    const sealedText = await this.get('settings', 'sealedIdentity');
    if (typeof sealedText === 'string') return { sealedText };
    const stored = await this.get('settings', 'identity');
    if (!stored) return null;
    return { identity: { publicKey: new Uint8Array(stored.publicKey), secretKey: new Uint8Array(stored.secretKey) } };
  }

  // Keeps the identity in one form only, in one transaction: never both, never neither.
  async saveIdentityForm({ identity = null, sealedText = null }) {
    const tx = this.db.transaction('settings', 'readwrite');
    const settings = tx.objectStore('settings');
    if (sealedText !== null) {
      settings.put(sealedText, 'sealedIdentity');
      settings.delete('identity');
    } else {
      settings.put({ publicKey: identity.publicKey.slice(), secretKey: identity.secretKey.slice() }, 'identity');
      settings.delete('sealedIdentity');
    }
    return done(tx);
  }

  // A new identity: nothing of the previous one's contacts, counters or history stays.
  async replaceIdentity(form) {
    await this.forgetIdentity();
    await this.saveIdentityForm(form);
  }

  // Remove from this browser: every store emptied, settings too (device, counter, choices).
  async forgetEverything() {
    const tx = this.db.transaction(STORES, 'readwrite');
    for (const name of STORES) tx.objectStore(name).clear();
    return done(tx);
  }

  async forgetIdentity() {
    const tx = this.db.transaction(['settings', ...IDENTITY_STORES], 'readwrite');
    for (const name of IDENTITY_STORES) tx.objectStore(name).clear();
    for (const key of ['identity', 'sealedIdentity', 'registered', 'loggedOut', 'drafts', 'choices']) tx.objectStore('settings').delete(key);
    return done(tx);
  }
}
