// The identity in use: entering it opens its sealed contacts, counters and history and
// connects; leaving it (Lock, Forget, another identity) goes offline and forgets all of it,
// wiping the keys. Which part of the page shows follows: no identity, locked, or unlocked.
import { toHex } from '../protocol/bytes.js';
import { Contacts } from '../protocol/contacts.js';
import { MessageCounters } from '../protocol/counters.js';
import { escapeHostile } from '../protocol/safeText.js';
import { $, say } from './dom.js';
import { Connection } from './connection.js';
import { ContactStore } from './contactStore.js';
import { IndexedDbCounterStore } from './counterStore.js';
import { BROADCAST, Conversations } from './conversations.js';
import { HistoryStore } from './historyStore.js';
import { HeldReceipts } from './heldReceipts.js';
import { knowsSent, onPacket } from './incoming.js';
import { ReceiptSender } from './receiptSender.js';
import { Outbox } from './outbox.js';
import { Drafts } from './drafts.js';
import { Choices } from './choices.js';
import { renderConversations, renderMessages, setSearch, updateTitle } from './chatView.js';
import { closeVerify } from './verifyView.js';
import { closeNotifications } from './notify.js';
import { Vault } from './vault.js';
import { app, hasPassphrase } from './state.js';

// The connection line says why in the page's own words; the browser's and the protocol's
// wording stays out of it.
const WAITING_TEXT = {
  unreachable: 'Offline: the server cannot be reached',
  lost: 'Offline: the connection to the server was lost',
  silent: 'Offline: the server stopped answering',
  turnedAway: 'Offline: the server refused the login (it may be restarting)',
  wrongKey: "Offline: the server's key does not match (it may have changed)",
};
const REFUSED_TEXT = {
  registration: 'Not connected: the server refused the registration',
  notRegistered: 'Not connected: this identity is not registered on this server',
};

const STATE_TEXT = {
  offline: () => 'Not connected',
  connecting: () => 'Connecting…',
  online: () => 'Connected',
  waiting: (d) => `${WAITING_TEXT[d.cause] ?? 'Offline'}; trying again in ${Math.max(0, Math.ceil((d.retryAt - Date.now()) / 1000))} s`,
  refused: (d) => REFUSED_TEXT[d.cause] ?? 'Not connected: the server refused the connection',
};

// The countdown while waiting moves each second.
let countdown = null;

export function showConnectionState(state, detail) {
  const node = $('connection-state');
  node.dataset.state = state;
  node.dataset.cause = detail.cause ?? '';
  node.textContent = STATE_TEXT[state](detail);
  clearInterval(countdown);
  countdown = null;
  if (state === 'waiting') {
    countdown = setInterval(() => {
      if (node.dataset.state === 'waiting') node.textContent = STATE_TEXT.waiting(detail);
    }, 1000);
  }
  $('retry-now').hidden = state !== 'waiting';
  const active = state !== 'offline' && state !== 'refused';
  $('login').hidden = active || !app.identity;
  // Registered once is registered: no second proof of work.
  $('register').hidden = active || Boolean(app.connection?.known);
  $('logout').hidden = !active;
  if (state === 'online') {
    // Reloading the page logs in again by itself from now on.
    app.storage.put('settings', 'registered', true);
    if (detail.registered) say('identity-message', 'Registered: this identity now has an account on the server.', true);
    // A hint about logging in or registering is stale once online; an error stays.
    else if ($('identity-message').classList.contains('ok')) say('identity-message', '', true);
    app.receipts?.schedule();
    app.outbox?.online();
    // What went wrong before is over.
    say('composer-message', '', true);
  } else {
    app.outbox?.offline();
  }
  if (state === 'refused') {
    say('identity-message', app.registering
      ? 'The server refused the registration. If this identity is registered already, log in instead.'
      : 'The server refused the login. Is this identity registered on this server? Register it first.');
  }
  if (state !== 'connecting') app.registering = false;
}

// 'none' (no identity here), 'locked' or 'unlocked'.
export function showView(view) {
  $('no-identity').hidden = view !== 'none';
  $('locked').hidden = view !== 'locked';
  $('has-identity').hidden = view !== 'unlocked';
  $('messenger').hidden = view !== 'unlocked';
  $('lock').hidden = !(view === 'unlocked' && hasPassphrase());
  if (view !== 'unlocked') {
    $('login').hidden = true;
    $('logout').hidden = true;
  }
  // Folding is for an identity set up; before that the first control is the first stop.
  $('identity-panel').querySelector('summary').tabIndex = view === 'unlocked' ? 0 : -1;
  document.body.dataset.view = view;
  document.body.dataset.pane = 'list';
}

// The stored contacts, less any that cannot stand (another tab may have stored the same key
// under another name): those are named to the person rather than stopping the page.
async function loadContacts() {
  app.contacts = new Contacts();
  app.contactRows = new Map();
  let stored = [];
  try {
    stored = await app.contactStore.load();
  } catch (error) {
    say('contact-message', `The stored contacts could not be read: ${error.message}`);
    return;
  }
  const skipped = [];
  for (const row of stored) {
    try {
      app.contacts.add(row.name, String(row.key));
      app.contactRows.set(row.name, { name: row.name, key: String(row.key).toLowerCase(), verified: row.verified });
    } catch (error) {
      skipped.push(escapeHostile(`${row.name} (${error.message})`));
    }
  }
  if (skipped.length > 0) say('contact-message', `Stored contacts left out: ${skipped.join('; ')}`);
}

async function loadHistory(history) {
  try {
    return await history.load();
  } catch (error) {
    say('identity-message', `The history could not be read: ${error.message}`);
    return new Map();
  }
}

export async function enter(identity) {
  leave(identity);
  app.identity = identity;
  app.vault = new Vault(identity);
  app.contactStore = new ContactStore(app.storage, app.vault);
  $('own-key').textContent = toHex(identity.publicKey);
  await loadContacts();
  app.counters = await MessageCounters.open(new IndexedDbCounterStore(app.storage, app.vault), app.contacts.keys(), (n) => crypto.getRandomValues(new Uint8Array(n)), {
    own: toHex(identity.publicKey),
  });
  const history = new HistoryStore(app.storage, app.vault);
  let warned = false;
  history.onError = (error) => {
    if (!warned) say('identity-message', `The history could not be kept: ${error.message}`);
    warned = true;
  };
  app.conversations = new Conversations(history, (id) => id !== BROADCAST && app.contacts.nameOf(id) === null);
  app.conversations.restore(await loadHistory(history));
  app.current = BROADCAST;
  app.receipts = new ReceiptSender();
  app.heldReceipts = new HeldReceipts(knowsSent);
  app.outbox = new Outbox();
  app.choices = new Choices(app.storage, app.vault);
  await app.choices.load();
  app.drafts = new Drafts(app.storage, app.vault);
  await app.drafts.load();
  $('message-text').value = app.drafts.get(BROADCAST);
  const known = Boolean(await app.storage.get('settings', 'registered'));
  app.connection = new Connection(identity, {
    onState: showConnectionState,
    // A blocked account's packets go no further (the session still counts them handled).
    onPacket: (packet) => { if (!app.choices?.isBlocked(toHex(packet.key))) onPacket(packet); },
    onStatus: (status) => app.outbox?.status(status),
  }, { known });
  showView('unlocked');
  renderConversations();
  renderMessages();
  // Set up before, on a phone: the identity's panel folds away (its summary opens it again).
  $('identity-panel').open = !(known && matchMedia('(max-width: 40rem)').matches);
  const loggedOut = Boolean(await app.storage.get('settings', 'loggedOut'));
  if (known && !loggedOut) app.connection.start();
  else showConnectionState('offline', {});
}

// Forgets the identity and all it opened; the keys are wiped, not left to the collector
// (unless they are `keep`'s, about to be entered again). `save` false: another tab removed
// or replaced the identity, and a pending draft must not be written under it.
export function leave(keep = null, { save = true } = {}) {
  app.proof?.cancel();
  app.connection?.stop();
  app.connection = null;
  app.receipts?.stop();
  app.receipts = null;
  app.heldReceipts?.stop();
  app.heldReceipts = null;
  app.outbox = null;
  app.drafts?.stop(save);
  app.drafts = null;
  app.choices?.stop();
  app.choices = null;
  if (app.identity && app.identity !== keep) app.identity.secretKey.fill(0);
  app.identity = null;
  app.vault?.wipe();
  app.vault = null;
  app.contactStore = null;
  app.contacts = new Contacts();
  app.contactRows = new Map();
  app.counters = null;
  app.conversations = null;
  app.current = BROADCAST;
  closeVerify();
  closeNotifications();
  // What was typed goes too: a draft, a passphrase half entered, a contact being added.
  for (const id of ['message-text', 'current-passphrase', 'new-passphrase', 'repeat-passphrase', 'contact-name', 'contact-key', 'search']) $(id).value = '';
  for (const id of ['contact-message', 'composer-message', 'passphrase-message']) say(id, '', true);
  $('own-key').textContent = '';
  renderConversations();
  // A search typed under the old identity would filter the next one's messages.
  setSearch('');
  updateTitle();
}
