// Each conversation's messages in IndexedDB, one sealed row per message. A row's key is
// [conversation's row name, message's row name], both keyed hashes: a conversation is one
// key range (cleared at once) and the keys say nothing of who talked. A message's row name
// comes from its sender, device and counter where it has them, so two tabs that receive the
// same message write the same row.
import { done, request } from './storage.js';

export class HistoryStore {
  constructor(storage, vault) {
    this.storage = storage;
    this.vault = vault;
    // A write that fails (storage full, database closing) is said once, not per message.
    this.onError = () => {};
  }

  range(conversation) {
    const name = this.vault.name('conversation', conversation);
    // Array keys sort after strings and numbers: [name, any string] lies within.
    return IDBKeyRange.bound([name], [name, []]);
  }

  rowKey(entry) {
    return [this.vault.name('conversation', entry.conversation), this.vault.name('message', entry.conversation, entry.id)];
  }

  // Map conversation -> its entries, oldest first. Rows that do not open are left out.
  async load() {
    const byConversation = new Map();
    const rows = await request(this.storage.db.transaction('history').objectStore('history').getAll());
    for (const sealed of rows) {
      const entry = this.vault.open(sealed);
      if (!entry || typeof entry.conversation !== 'string' || typeof entry.id !== 'string') continue;
      if (!byConversation.has(entry.conversation)) byConversation.set(entry.conversation, []);
      byConversation.get(entry.conversation).push(entry);
    }
    for (const entries of byConversation.values()) entries.sort((a, b) => a.received - b.received || (a.sent ?? 0) - (b.sent ?? 0));
    return byConversation;
  }

  put(entry) {
    this.storage.put('history', this.rowKey(entry), this.vault.seal(entry)).catch((error) => this.onError(error));
  }

  remove(entry) {
    this.storage.remove('history', this.rowKey(entry)).catch((error) => this.onError(error));
  }

  async clearConversation(conversation) {
    const tx = this.storage.db.transaction('history', 'readwrite');
    tx.objectStore('history').delete(this.range(conversation));
    return done(tx);
  }

  clearAll() {
    return this.storage.clear('history');
  }
}
