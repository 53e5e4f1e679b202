// Whom the person chose not to hear: blocked accounts (whatever they send is dropped as it
// arrives, unseen and uncounted) and muted conversations (no notification, not in the
// title's count). One row in the settings store, sealed under the history key.
export class Choices {
  constructor(storage, vault) {
    this.storage = storage;
    this.vault = vault;
    this.blocked = new Set();
    this.muted = new Set();
  }

  async load() {
    const opened = this.vault.open(await this.storage.get('settings', 'choices'));
    if (!opened || typeof opened !== 'object') return;
    for (const key of Array.isArray(opened.blocked) ? opened.blocked : []) if (typeof key === 'string') this.blocked.add(key);
    for (const id of Array.isArray(opened.muted) ? opened.muted : []) if (typeof id === 'string') this.muted.add(id);
  }

  save() {
    const sealed = this.vault.seal({ blocked: [...this.blocked], muted: [...this.muted] });
    return this.storage.put('settings', 'choices', sealed);
  }

  isBlocked(keyHex) {
    return this.blocked.has(keyHex);
  }

  isMuted(id) {
    return this.muted.has(id);
  }

  setBlocked(keyHex, on) {
    if (on) this.blocked.add(keyHex);
    else this.blocked.delete(keyHex);
    return this.save();
  }

  setMuted(id, on) {
    if (on) this.muted.add(id);
    else this.muted.delete(id);
    return this.save();
  }

  stop() {
    this.vault = null;
  }
}
