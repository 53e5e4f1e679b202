// The page: identity, registration and login, contacts, conversations. Text that came from
// the network is only ever put in the page as textContent (after escapeHostile), never as
// markup, an attribute or a URL.
import { sodiumReady } from '../protocol/sodium.js';
import { toHex } from '../protocol/bytes.js';
import {
  formatContactsFile, formatIdentityFile, generateIdentity, parseContactsFile, parseIdentityFile,
} from '../protocol/keyFiles.js';
import { generateKeyExchange, makeInitial } from '../protocol/handshake.js';
import { ACTION_REGISTER, TYPE_BROADCAST, TYPE_PERSONAL } from '../protocol/records.js';
import { MessageCounters } from '../protocol/counters.js';
import { Contacts } from '../protocol/contacts.js';
import { broadcastBody, interpret, personalBody, WAITED_MS } from '../protocol/messages.js';
import { escapeHostile } from '../protocol/safeText.js';
import { openStorage } from './storage.js';
import { Connection } from './connection.js';
import { EXPECTED_HASHES, findProof } from './proof.js';

const $ = (id) => document.getElementById(id);
const BROADCAST = 'broadcast';
// What the page holds: messages per conversation, and conversations with senders who are
// not contacts (the least recently heard from go first).
const MAX_MESSAGES = 1000;
const MAX_STRANGERS = 200;

const app = {
  storage: null,
  identity: null,
  contacts: new Contacts(),
  counters: null,
  connection: null,
  conversations: new Map(), // id (BROADCAST or a key in hex) -> { id, messages, unread }
  current: BROADCAST,
  proof: null,
};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

function clock(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// "14:02:07" on the day it is shown, "2026-12-12 22:15" before.
function when(date, now = new Date()) {
  const sameDay = date.toDateString() === now.toDateString();
  if (sameDay) return clock(date);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function shortKey(hex) {
  return `${hex.slice(0, 12)}…`;
}

function titleOf(id) {
  if (id === BROADCAST) return 'Broadcast room';
  return app.contacts.nameOf(id) ?? shortKey(id);
}

function say(id, text, ok = false) {
  const node = $(id);
  node.textContent = text;
  node.classList.toggle('ok', ok);
}

// ---- connection state ----

const STATE_TEXT = {
  offline: () => 'Not connected',
  connecting: () => 'Connecting…',
  online: () => 'Connected',
  waiting: (d) => `Connection lost (${d.reason}); trying again in ${Math.ceil(d.retryInMs / 1000)} s`,
  refused: (d) => `Not connected: ${d.reason}`,
};

function showState(state, detail) {
  const node = $('connection-state');
  node.dataset.state = state;
  node.textContent = STATE_TEXT[state](detail);
  $('retry-now').hidden = state !== 'waiting';
  const online = state === 'online';
  const active = state !== 'offline' && state !== 'refused';
  $('login').hidden = active;
  $('register').hidden = active;
  $('logout').hidden = !active;
  if (online) {
    // Reloading the page logs in again by itself from now on.
    app.storage.put('settings', 'registered', true);
    if (detail.registered) say('identity-message', 'Registered: this identity now has an account on the server.', true);
  }
  if (state === 'refused') {
    say('identity-message', app.registering
      ? 'The server refused the registration. If this identity is registered already, log in instead.'
      : 'The server refused the login. Is this identity registered on this server? Register it first.');
  }
  if (state !== 'connecting') app.registering = false;
}

// ---- conversations ----

function conversation(id) {
  let c = app.conversations.get(id);
  if (!c) {
    c = { id, messages: [], unread: 0 };
    app.conversations.set(id, c);
  }
  return c;
}

function renderConversations() {
  const list = $('conversations');
  list.replaceChildren();
  const ids = new Set([BROADCAST, ...app.contacts.list().map((c) => c.key)]);
  for (const id of app.conversations.keys()) ids.add(id);
  for (const id of ids) {
    const c = conversation(id);
    const li = el('li');
    const open = el('button', 'open');
    open.type = 'button';
    open.append(el('span', '', titleOf(id)));
    if (c.unread > 0) {
      const badge = el('span', 'unread', String(c.unread));
      badge.append(el('span', 'visually-hidden', ' unread'));
      open.append(badge);
    }
    if (id === app.current) open.setAttribute('aria-current', 'true');
    open.addEventListener('click', () => selectConversation(id));
    li.append(open);
    const name = id === BROADCAST ? null : app.contacts.nameOf(id);
    if (name !== null) {
      const remove = el('button', 'quiet', 'Remove');
      remove.type = 'button';
      remove.append(el('span', 'visually-hidden', ` ${name}`));
      remove.addEventListener('click', () => removeContact(name));
      li.append(remove);
    } else if (id !== BROADCAST) {
      const add = el('button', 'quiet', 'Name…');
      add.type = 'button';
      add.append(el('span', 'visually-hidden', ' this sender'));
      add.addEventListener('click', () => {
        $('contact-key').value = id;
        $('contact-name').focus();
      });
      li.append(add);
    }
    list.append(li);
  }
}

function renderMessage(m) {
  const li = el('li', m.mine ? 'mine' : '');
  if (m.notice) {
    li.append(el('span', 'meta', clock(m.received)));
    li.append(el('span', 'notice', m.notice));
    return li;
  }
  const who = m.mine ? 'You' : (m.name ?? shortKey(m.from));
  let meta = who;
  if (m.sent) {
    meta += `, sent ${when(m.sent)}`;
    if (!m.mine && m.received - m.sent > WAITED_MS) meta += ', waited on the server';
  } else {
    meta += `, ${when(m.received)}`;
  }
  if (m.verdict === 'unverified') meta += ', direction unverified';
  li.append(el('span', 'meta', meta));
  li.append(el('span', m.binary ? 'text binary' : 'text', m.text));
  return li;
}

function renderMessages() {
  const c = conversation(app.current);
  const list = $('messages');
  list.replaceChildren(...c.messages.map(renderMessage));
  list.scrollTop = list.scrollHeight;
  $('chat-heading').textContent = titleOf(app.current);
  $('chat-peer').textContent = app.current === BROADCAST ? '' : app.current;
  $('message-label').textContent = app.current === BROADCAST
    ? 'Message to everyone (Enter sends, Shift+Enter starts a new line)'
    : `Personal message to ${titleOf(app.current)} (Enter sends, Shift+Enter starts a new line)`;
}

function selectConversation(id) {
  app.current = id;
  conversation(id).unread = 0;
  renderConversations();
  renderMessages();
  $('message-text').focus();
}

function isStranger(id) {
  return id !== BROADCAST && app.contacts.nameOf(id) === null;
}

// Moves a stranger's conversation to the most recent end and drops the least recent
// beyond MAX_STRANGERS (never the one on screen).
function touchStranger(id) {
  const c = app.conversations.get(id);
  app.conversations.delete(id);
  app.conversations.set(id, c);
  let strangers = 0;
  for (const other of app.conversations.keys()) if (isStranger(other)) strangers += 1;
  for (const other of app.conversations.keys()) {
    if (strangers <= MAX_STRANGERS) break;
    if (other === app.current || !isStranger(other)) continue;
    app.conversations.delete(other);
    strangers -= 1;
  }
}

function addMessage(id, message) {
  const c = conversation(id);
  if (isStranger(id)) touchStranger(id);
  c.messages.push(message);
  if (c.messages.length > MAX_MESSAGES) c.messages.shift();
  const seen = id === app.current && !document.hidden;
  if (!seen && !message.mine) c.unread += 1;
  if (id === app.current) {
    const list = $('messages');
    const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
    list.append(renderMessage(message));
    while (list.childElementCount > MAX_MESSAGES) list.firstElementChild.remove();
    if (atEnd || message.mine) list.scrollTop = list.scrollHeight;
  }
  renderConversations();
  updateTitle();
}

function updateTitle() {
  let unread = 0;
  for (const c of app.conversations.values()) unread += c.unread;
  document.title = unread > 0 ? `(${unread}) Relay` : 'Relay';
}

function onPacket(packet) {
  const shown = interpret(packet, app.identity, app.contacts, app.counters);
  if (!shown) return; // a copy of one already received: nothing to tell
  if (shown.reflected) {
    addMessage(shown.from, {
      notice: 'Dropped a personal message: it is one of yours, sent back as if from them.',
      received: shown.received,
    });
    return;
  }
  addMessage(shown.personal ? shown.from : BROADCAST, shown);
}

// ---- identity ----

// The stored contacts, less any that cannot stand (another tab may have stored the same key
// under another name): those are named to the person rather than stopping the page.
async function loadContacts() {
  const contacts = new Contacts();
  let stored = [];
  try {
    stored = await app.storage.loadContacts();
  } catch (error) {
    say('contact-message', `The stored contacts could not be read: ${error.message}`);
    return contacts;
  }
  const skipped = [];
  for (const { name, key } of stored) {
    try {
      contacts.add(name, String(key));
    } catch (error) {
      skipped.push(escapeHostile(`${name} (${error.message})`));
    }
  }
  if (skipped.length > 0) say('contact-message', `Stored contacts left out: ${skipped.join('; ')}`);
  return contacts;
}

async function setIdentity(identity) {
  // The previous identity's connection must not outlive it.
  app.connection?.stop();
  app.connection = null;
  app.identity = identity;
  $('no-identity').hidden = Boolean(identity);
  $('has-identity').hidden = !identity;
  $('messenger').hidden = !identity;
  if (!identity) return;
  $('own-key').textContent = toHex(identity.publicKey);
  app.contacts = await loadContacts();
  app.counters = await MessageCounters.open(app.storage.counterStore(), app.contacts.keys(), (n) => crypto.getRandomValues(new Uint8Array(n)));
  const known = Boolean(await app.storage.get('settings', 'registered'));
  app.connection = new Connection(identity, { onState: showState, onPacket }, { known });
  renderConversations();
  renderMessages();
  if (known) app.connection.start();
  else showState('offline', {});
}

async function createIdentity() {
  const identity = generateIdentity();
  await app.storage.saveIdentity(identity);
  await app.storage.remove('settings', 'registered');
  say('identity-message', 'A new identity was created. Register it to get an account on this server.', true);
  await setIdentity(identity);
}

async function importIdentity(file) {
  try {
    if (file.size > 64 * 1024) throw new Error('that file is too large to be an identity file');
    const identity = parseIdentityFile(await file.text());
    app.connection?.stop();
    await app.storage.saveIdentity(identity);
    await app.storage.remove('settings', 'registered');
    say('identity-message', 'Identity imported. Log in if it is registered on this server, or register it.', true);
    await setIdentity(identity);
  } catch (error) {
    say('identity-message', `Could not import: ${error.message}`);
  }
}

// Offers text the page made itself as a file to save.
function download(text, name) {
  const blob = new Blob([text], { type: 'application/octet-stream' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function exportIdentity() {
  download(formatIdentityFile(app.identity), 'identity.toml');
  say('identity-message', 'Exported as identity.toml: it holds your private key, keep it private (relay-client reads it with --identity).', true);
}

async function forgetIdentity() {
  if (!window.confirm('Forget this identity? Without an exported copy its account is lost for good.')) return;
  app.connection?.stop();
  app.connection = null;
  await app.storage.forgetIdentity();
  await app.storage.remove('settings', 'registered');
  app.conversations.clear();
  say('identity-message', 'The identity was removed from this browser.', true);
  await setIdentity(null);
}

async function copyKey() {
  const hex = toHex(app.identity.publicKey);
  try {
    await navigator.clipboard.writeText(hex);
    say('identity-message', 'Your key was copied.', true);
  } catch {
    const range = document.createRange();
    range.selectNodeContents($('own-key'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    say('identity-message', 'Copying is not allowed here: the key is selected, copy it with Ctrl+C.', true);
  }
}

// ---- registration and login ----

async function register() {
  if (app.proof) return;
  const kx = generateKeyExchange();
  const initial = makeInitial(app.identity.publicKey, kx.publicKey, ACTION_REGISTER);
  $('proof').hidden = false;
  $('register').disabled = true;
  $('login').disabled = true;
  say('identity-message', '', true);
  const started = performance.now();
  app.proof = findProof(initial, (tried, threads) => {
    $('proof-progress').value = Math.min(99, (100 * tried) / EXPECTED_HASHES);
    const seconds = (performance.now() - started) / 1000;
    $('proof-text').textContent = `${(tried / 1e6).toFixed(1)} million hashes on ${threads} threads in ${seconds.toFixed(0)} s (about ${(EXPECTED_HASHES / 1e6).toFixed(1)} million expected)`;
  });
  let proved = null;
  try {
    proved = await app.proof.done;
  } catch (error) {
    say('identity-message', `The proof of work failed: ${error.message}`);
  }
  app.proof = null;
  $('proof').hidden = true;
  $('register').disabled = false;
  $('login').disabled = false;
  if (!proved) {
    if (!$('identity-message').textContent) say('identity-message', 'Registration cancelled.', true);
    return;
  }
  app.registering = true;
  app.connection.start({ initial: proved, kx });
}

function cancelProof() {
  app.proof?.cancel();
}

// ---- contacts and sending ----

async function addContact(event) {
  event.preventDefault();
  const name = $('contact-name').value.trim();
  const key = $('contact-key').value.trim().toLowerCase();
  try {
    if (app.identity && key === toHex(app.identity.publicKey)) throw new Error('that is your own key');
    app.contacts.add(name, key);
    app.counters.received.setContact(key, true);
    await app.storage.put('contacts', name, key);
    $('contact-name').value = '';
    $('contact-key').value = '';
    say('contact-message', `Added ${name}.`, true);
    renderConversations();
    if (app.current === key) renderMessages();
  } catch (error) {
    say('contact-message', error.message);
  }
}

// A relay-client contacts file: names already taken, or keys already named, are skipped.
async function importContacts(file) {
  try {
    if (file.size > 1024 * 1024) throw new Error('that file is too large to be a contacts file');
    const entries = parseContactsFile(await file.text());
    let added = 0;
    const skipped = [];
    for (const { name, key } of entries) {
      try {
        if (key === toHex(app.identity.publicKey)) throw new Error('own key');
        app.contacts.add(name, key);
        app.counters.received.setContact(key, true);
        await app.storage.put('contacts', name, key);
        added += 1;
      } catch {
        skipped.push(name);
      }
    }
    say('contact-message', `Imported ${added} contact${added === 1 ? '' : 's'}${skipped.length ? `; skipped (name or key taken): ${skipped.join(', ')}` : ''}.`, true);
    renderConversations();
    renderMessages();
  } catch (error) {
    say('contact-message', `Could not import: ${error.message}`);
  }
}

function exportContacts() {
  download(formatContactsFile(app.contacts.list()), 'identity.contacts.toml');
  say('contact-message', 'Exported as identity.contacts.toml, the file relay-client keeps beside identity.toml.', true);
}

async function removeContact(name) {
  const key = app.contacts.resolve(name);
  if (!window.confirm(`Remove the contact ${name}?`)) return;
  app.contacts.remove(name);
  app.counters.received.setContact(key, false);
  await app.storage.remove('contacts', name);
  if (conversation(key).messages.length === 0) app.conversations.delete(key);
  if (app.current === key && !app.conversations.has(key)) app.current = BROADCAST;
  say('contact-message', `Removed ${name}.`, true);
  renderConversations();
  renderMessages();
}

async function send(event) {
  event.preventDefault();
  const box = $('message-text');
  const text = box.value;
  if (text.trim() === '') return;
  if (!app.connection?.online) {
    say('composer-message', 'Not connected: the message was not sent.');
    return;
  }
  const to = app.current;
  // Taken before any wait: a second Enter then finds nothing to send, and what is typed
  // meanwhile is not wiped afterwards.
  box.value = '';
  try {
    if (to === BROADCAST) {
      app.connection.send(TYPE_BROADCAST, new Uint8Array(32), broadcastBody(text));
      addMessage(BROADCAST, { mine: true, text, received: new Date(), sent: null });
    } else {
      const { to: key, body, stamp } = await personalBody(text, app.identity, to, app.counters);
      app.connection.send(TYPE_PERSONAL, key, body);
      addMessage(to, { mine: true, text, received: new Date(), sent: new Date(Number(stamp.counter / 1000n)) });
    }
    say('composer-message', '', true);
  } catch (error) {
    // Given back, ahead of anything typed since, unless the person moved to another conversation.
    if (app.current === to) box.value = box.value === '' ? text : `${text}\n${box.value}`;
    say('composer-message', `Not sent${app.current === to ? '' : ` to ${titleOf(to)}`}: ${error.message}`);
  }
}

// ---- start ----

async function main() {
  await sodiumReady();
  try {
    app.storage = await openStorage();
  } catch (error) {
    say('identity-message', `This browser refuses to keep data for the page (${error.message}); nothing can be stored.`);
    throw error;
  }
  $('create-identity').addEventListener('click', () => createIdentity());
  $('import-identity').addEventListener('change', (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (file) importIdentity(file);
  });
  $('export-identity').addEventListener('click', exportIdentity);
  $('forget-identity').addEventListener('click', () => forgetIdentity());
  $('copy-key').addEventListener('click', () => copyKey());
  $('register').addEventListener('click', () => register());
  $('proof-cancel').addEventListener('click', cancelProof);
  $('login').addEventListener('click', () => app.connection.start());
  $('logout').addEventListener('click', () => {
    app.connection.stop();
    app.storage.remove('settings', 'registered');
  });
  $('retry-now').addEventListener('click', () => app.connection?.retryNow());
  $('add-contact').addEventListener('submit', (e) => addContact(e));
  $('import-contacts').addEventListener('change', (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (file) importContacts(file);
  });
  $('export-contacts').addEventListener('click', exportContacts);
  $('composer').addEventListener('submit', (e) => send(e));
  $('message-text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && app.identity) {
      conversation(app.current).unread = 0;
      renderConversations();
      updateTitle();
    }
  });
  window.addEventListener('online', () => app.connection?.retryNow());
  showState('offline', {});
  await setIdentity(await app.storage.loadIdentity());
  document.body.dataset.ready = 'true';
}

main().catch((error) => {
  say('identity-message', `The page could not start: ${error.message}`);
});
