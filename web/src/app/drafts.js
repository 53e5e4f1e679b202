// What is being typed in each conversation, kept across reloads: one row in the settings
// store, sealed under the history key like the history (nothing of it reads without the
// identity). Written a moment after typing stops; sending clears the conversation's draft.
const SAVE_AFTER_MS = 400;
const MAX_DRAFTS = 200;

export class Drafts {
  constructor(storage, vault) {
    this.storage = storage;
    this.vault = vault;
    this.map = new Map();
    this.timer = null;
  }

  async load() {
    const opened = this.vault.open(await this.storage.get('settings', 'drafts'));
    if (!opened || typeof opened !== 'object') return;
    for (const [id, text] of Object.entries(opened)) if (typeof text === 'string') this.map.set(id, text);
  }

  get(conversation) {
    return this.map.get(conversation) ?? '';
  }

  typed(conversation, text) {
    this.map.delete(conversation);
    if (text !== '') this.map.set(conversation, text);
    // The oldest drafts go first when there are too many.
    while (this.map.size > MAX_DRAFTS) this.map.delete(this.map.keys().next().value);
    this.saveLater();
  }

  clear(conversation) {
    if (!this.map.delete(conversation)) return;
    this.saveLater();
  }

  saveLater() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.save(), SAVE_AFTER_MS);
  }

  save() {
    this.timer = null;
    if (!this.vault) return Promise.resolve();
    const sealed = this.vault.seal(Object.fromEntries(this.map));
    return this.storage.put('settings', 'drafts', sealed).catch(() => {});
  }

  // Leaving the identity: what is pending is written first (unless another tab removed or
  // replaced the identity), then nothing more (the vault's keys are about to be wiped).
  stop(save = true) {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      if (save) this.save();
    }
    this.vault = null;
    this.map.clear();
  }
}
