// What the page holds. Everything below `identity` exists only while the identity is
// unlocked; locking drops it all (and wipes the keys).
import { Contacts } from '../protocol/contacts.js';
import { BROADCAST } from './conversations.js';

export const app = {
  storage: null,
  // What IndexedDB holds of the identity: { identity } in clear or { sealedText }.
  form: null,
  identity: null,
  vault: null,
  contactStore: null,
  contacts: new Contacts(),
  // name -> { name, key, verified }: `verified` is the key checked against the safety number.
  contactRows: new Map(),
  counters: null,
  connection: null,
  conversations: null,
  receipts: null,
  heldReceipts: null,
  // What I sent and what became of it (outbox.js).
  outbox: null,
  // What is being typed, per conversation (drafts.js).
  drafts: null,
  // Blocked accounts and muted conversations (choices.js).
  choices: null,
  current: BROADCAST,
  // The setting "Send read receipts", kept in IndexedDB (off unless turned on).
  readReceipts: false,
  // Notifications while the page is in the background (kept; off unless turned on).
  notify: false,
  proof: null,
  registering: false,
};

export function hasPassphrase() {
  return Boolean(app.form?.sealedText);
}

// Verified: a contact whose key is the one that was checked.
export function isVerified(keyHex) {
  const name = app.contacts.nameOf(keyHex);
  return name !== null && app.contactRows.get(name)?.verified === keyHex;
}
