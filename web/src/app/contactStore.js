// The person's contacts in IndexedDB, each a sealed row { name, key, verified } named by a
// keyed hash of the name (so two tabs adding one name write one row). `verified` is the key
// that was checked against the safety number: the mark holds for that key only.
import { done } from './storage.js';

export class ContactStore {
  constructor(storage, vault) {
    this.storage = storage;
    this.vault = vault;
  }

  rowName(name) {
    return this.vault.name('contact', name);
  }

  // [{ name, key, verified }] by name; what version 1 of the database kept in clear is moved in first.
  async load() {
    await this.moveClearRows();
    const out = [];
    for (const [, sealed] of await this.storage.entries('people')) {
      const row = this.vault.open(sealed);
      if (!row || typeof row.name !== 'string' || typeof row.key !== 'string') continue;
      out.push({ name: row.name, key: row.key, verified: typeof row.verified === 'string' ? row.verified : null });
    }
    // By name, as the clear rows were: which of two rows naming one key stands is not chance.
    return out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  }

  async moveClearRows() {
    const rows = await this.storage.entries('contacts');
    if (rows.length === 0) return;
    const tx = this.storage.db.transaction(['contacts', 'people'], 'readwrite');
    for (const [name, key] of rows) {
      tx.objectStore('people').put(this.vault.seal({ name: String(name), key: String(key), verified: null }), this.rowName(String(name)));
    }
    tx.objectStore('contacts').clear();
    await done(tx);
  }

  save({ name, key, verified = null }) {
    return this.storage.put('people', this.rowName(name), this.vault.seal({ name, key, verified }));
  }

  remove(name) {
    return this.storage.remove('people', this.rowName(name));
  }
}
