// A person's names for the accounts they talk to. A name is 1 to 32 letters, digits, '_'
// or '-' (never as long as a key's 64 hexadecimal digits), so wherever a name is taken a
// key may stand instead.
import { fromHex } from './bytes.js';

// Names an object would take as its own machinery, refused so a contacts file written
// here always reads back.
const RESERVED_NAMES = new Set(['__proto__', 'constructor', 'prototype']);

export function isContactName(name) {
  return typeof name === 'string' && /^[A-Za-z0-9_-]{1,32}$/.test(name) && !RESERVED_NAMES.has(name);
}

export class Contacts {
  constructor(list = []) {
    this.byName = new Map();
    this.byKey = new Map(); // the reverse, so naming a sender is no search
    for (const { name, key } of list) this.add(name, key);
  }

  // key: 64 hexadecimal digits. Throws Error with a one-line reason.
  add(name, key) {
    if (!isContactName(name)) throw new Error(`'${name}' is not a contact name: 1 to 32 letters, digits, '_' or '-'`);
    if (!fromHex(key, 32)) throw new Error('an account key is 64 hexadecimal digits');
    const hex = key.toLowerCase();
    if (this.byName.has(name)) throw new Error(`contact ${name} exists already`);
    const other = this.nameOf(hex);
    if (other !== null) throw new Error(`that key is contact ${other} already`);
    this.byName.set(name, hex);
    this.byKey.set(hex, name);
  }

  remove(name) {
    const key = this.byName.get(name);
    if (key === undefined) return false;
    this.byName.delete(name);
    this.byKey.delete(key);
    return true;
  }

  nameOf(hex) {
    return this.byKey.get(hex) ?? null;
  }

  // A contact's key or a key given as 64 hexadecimal digits (lower case); Error otherwise.
  resolve(nameOrKey) {
    if (this.byName.has(nameOrKey)) return this.byName.get(nameOrKey);
    if (fromHex(nameOrKey, 32)) return nameOrKey.toLowerCase();
    throw new Error(`'${nameOrKey}' is neither a contact nor an account key of 64 hexadecimal digits`);
  }

  list() {
    return [...this.byName].map(([name, key]) => ({ name, key })).sort((a, b) => (a.name < b.name ? -1 : 1));
  }

  keys() {
    return new Set(this.byName.values());
  }
}
