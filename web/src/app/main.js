// The page: identity (created, imported, exported, under a passphrase or not, removed),
// registration and login, contacts, blocking and muting, history, and the wiring of it all
// (sending is composer.js). Text that came from the network is only ever put in the page
// as textContent (after escapeHostile), never as markup, an attribute or a URL.
import { sodiumReady } from '../protocol/sodium.js';
import { toHex } from '../protocol/bytes.js';
import {
  formatContactsFile, formatIdentityFile, formatSealedIdentityFile, generateIdentity, parseContactsFile, parseIdentityFile, unsealIdentity,
} from '../protocol/keyFiles.js';
import { generateKeyExchange, makeInitial } from '../protocol/handshake.js';
import { ACTION_REGISTER } from '../protocol/records.js';
import { openStorage } from './storage.js';
import { EXPECTED_HASHES, findProof } from './proof.js';
import { $, download, nextPaint, say, shortKey } from './dom.js';
import { isContactName } from '../protocol/contacts.js';
import { BROADCAST } from './conversations.js';
import { renderConversations, renderMessages, selectConversation, setSearch, titleOf, updateTitle } from './chatView.js';
import { wireComposer } from './composer.js';
import { closeVerify, openVerify, recordVerified } from './verifyView.js';
import { enter, leave, showConnectionState, showView } from './unlocked.js';
import { lock, removePassphrase, renderPassphrase, savePassphrase, unlock } from './passphrase.js';
import { app, hasPassphrase } from './state.js';
import { changeNotifySetting, openFromNotification, renderNotifySetting } from './notify.js';
import { keepShell } from './shell.js';

// ---- identity ----

// The page's other tabs of this browser profile: what one of them did to the identity, so a
// tab left open neither undoes Remove from this browser nor writes on under a locked or
// replaced identity. A tab does not hear its own messages.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('relay-identity') : null;

function tellTabs(what) {
  tabs?.postMessage(what);
}

async function fromAnotherTab(what) {
  if (what !== 'removed' && what !== 'locked' && what !== 'identity') return;
  leave(null, { save: what === 'locked' });
  if (what === 'removed') {
    showRemoved();
    return;
  }
  // Locked or replaced there: this tab starts again from what is stored.
  cancelImport();
  cancelRemove();
  await startFromStorage();
}

async function useNewIdentity(form, identity, message) {
  leave(identity);
  await app.storage.replaceIdentity(form);
  tellTabs('identity');
  app.form = form;
  say('identity-message', message, true);
  await enter(identity);
  renderPassphrase();
}

async function createIdentity() {
  const identity = generateIdentity();
  await useNewIdentity({ identity }, identity, 'A new identity was created. Register it to get an account on this server.');
}

// A sealed file waits here while the person types its passphrase.
let pendingImport = null;

async function importIdentity(file) {
  try {
    if (file.size > 64 * 1024) throw new Error('that file is too large to be an identity file');
    const parsed = parseIdentityFile(await file.text());
    if (parsed.sealed) {
      pendingImport = parsed;
      $('import-unseal').hidden = false;
      say('identity-message', 'This identity file is sealed under a passphrase: enter it to import the file.', true);
      $('import-passphrase').focus();
      return;
    }
    await useNewIdentity({ identity: parsed }, parsed, 'Identity imported. Log in if it is registered on this server, or register it.');
  } catch (error) {
    say('identity-message', `Could not import: ${error.message}`);
  }
}

// Kept sealed under the same passphrase, with the interactive limits whatever the file's.
async function importSealed(event) {
  event.preventDefault();
  const passphrase = $('import-passphrase').value;
  $('import-passphrase').value = '';
  say('identity-message', 'Opening the file…', true);
  await nextPaint();
  let identity;
  let sealedText;
  try {
    identity = unsealIdentity(pendingImport, passphrase);
    sealedText = formatSealedIdentityFile(identity, passphrase);
  } catch (error) {
    say('identity-message', error.message === 'wrong passphrase' ? 'Wrong passphrase.' : `Could not import: ${error.message}`);
    return;
  }
  cancelImport();
  await useNewIdentity({ sealedText }, identity, 'Identity imported, kept sealed under its passphrase. Log in if it is registered on this server, or register it.');
}

function cancelImport() {
  pendingImport = null;
  $('import-passphrase').value = '';
  $('import-unseal').hidden = true;
}

function exportIdentity() {
  if (hasPassphrase()) {
    download(app.form.sealedText, 'identity.toml');
    say('identity-message', 'Exported as identity.toml, sealed under your passphrase (relay-client asks for it, or reads RELAY_PASSPHRASE_FILE).', true);
    return;
  }
  download(formatIdentityFile(app.identity), 'identity.toml');
  say('identity-message', 'Exported as identity.toml: it holds your private key in clear, keep it private (relay-client reads it with --identity).', true);
}

// Remove from this browser: offered with the export first, then everything this page keeps
// goes, settings included, and what was typed anywhere on the page.
function offerRemove() {
  $('remove-panel').hidden = false;
  $('remove-export').focus();
}

function cancelRemove() {
  $('remove-panel').hidden = true;
}

async function removeFromBrowser() {
  cancelRemove();
  leave();
  cancelImport();
  await app.storage.forgetEverything();
  tellTabs('removed');
  showRemoved();
}

// The first-use page after Remove from this browser, here or in another tab: nothing is
// written, the stores are empty already.
function showRemoved() {
  cancelRemove();
  leave();
  cancelImport();
  app.form = null;
  app.readReceipts = false;
  $('read-receipts').checked = false;
  app.notify = false;
  renderNotifySetting();
  for (const id of ['unlock-passphrase', 'import-passphrase']) $(id).value = '';
  say('identity-message', 'The identity was removed from this browser, with its contacts, history and settings.', true);
  say('lock-message', '', true);
  showView('none');
  showConnectionState('offline', {});
  renderPassphrase();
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
  // Locked while the proof ran: nothing to register.
  if (!app.connection) return;
  app.registering = true;
  app.connection.start({ initial: proved, kx });
}

// ---- contacts ----

async function keepContact(name, key) {
  if (key === toHex(app.identity.publicKey)) throw new Error('that is your own key');
  app.contacts.add(name, key);
  const row = { name, key: key.toLowerCase(), verified: null };
  try {
    await app.contactStore.save(row);
  } catch (error) {
    app.contacts.remove(name);
    throw error;
  }
  app.contactRows.set(name, row);
  app.counters.received.setContact(row.key, true);
}

// A key as people paste it: spaces, line ends and capitals are fine.
function cleanKey(text) {
  return text.replace(/\s+/g, '').toLowerCase();
}

async function addContact(event) {
  event.preventDefault();
  const name = $('contact-name').value.trim();
  const key = cleanKey($('contact-key').value);
  if (!isContactName(name)) {
    say('contact-message', 'A name is 1 to 32 letters, digits, _ or -.');
    $('contact-name').focus();
    return;
  }
  if (!/^[0-9a-f]{64}$/.test(key)) {
    say('contact-message', /[^0-9a-f]/.test(key)
      ? 'An account key holds only the digits 0-9 and the letters a-f.'
      : `An account key is 64 hexadecimal digits; this one has ${key.length}.`);
    $('contact-key').focus();
    return;
  }
  try {
    await keepContact(name, key);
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
        await keepContact(name, key);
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
  await app.contactStore.remove(name);
  app.contacts.remove(name);
  app.contactRows.delete(name);
  app.counters.received.setContact(key, false);
  app.conversations.forgetIfEmpty(key);
  if (app.current === key && !app.conversations.has(key)) {
    app.current = BROADCAST;
    app.conversations.current = BROADCAST;
    // The box takes the room's draft, as when a conversation is opened.
    document.dispatchEvent(new CustomEvent('relay:conversation'));
  }
  say('contact-message', `Removed ${name}.`, true);
  renderConversations();
  renderMessages();
}

// ---- blocking and muting ----

// A stranger blocked: what they sent goes, and what they send is dropped as it arrives.
async function block(id) {
  if (app.contacts.nameOf(id) !== null) return;
  await app.choices.setBlocked(id, true);
  await app.conversations.clear(id);
  app.conversations.forgetIfEmpty(id);
  if (app.current === id) {
    app.current = BROADCAST;
    app.conversations.current = BROADCAST;
    // The box takes the room's draft, as when a conversation is opened.
    document.dispatchEvent(new CustomEvent('relay:conversation'));
  }
  say('contact-message', `Blocked ${shortKey(id)}: what it sends is dropped. Unblock it under Blocked.`, true);
  renderConversations();
  renderMessages();
  updateTitle();
}

async function unblock(key) {
  await app.choices.setBlocked(key, false);
  say('contact-message', `Unblocked ${shortKey(key)}.`, true);
  renderConversations();
}

async function toggleMute() {
  if (!app.choices) return;
  await app.choices.setMuted(app.current, !app.choices.isMuted(app.current));
  renderConversations();
  renderMessages();
  updateTitle();
}

// ---- history ----

async function clearHistory() {
  const title = titleOf(app.current);
  if (!window.confirm(`Clear the history of ${title} on this browser?`)) return;
  await app.conversations.clear(app.current);
  say('contact-message', `The history of ${title} was cleared.`, true);
  renderConversations();
  renderMessages();
  updateTitle();
}

async function clearAllHistory() {
  if (!window.confirm('Clear the history of every conversation on this browser?')) return;
  await app.conversations.clearAll();
  say('contact-message', 'All history was cleared.', true);
  renderConversations();
  renderMessages();
  updateTitle();
}

// ---- start ----

function onFile(id, handle) {
  $(id).addEventListener('change', (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (file) handle(file);
  });
}

function wire() {
  $('create-identity').addEventListener('click', () => createIdentity());
  onFile('import-identity', importIdentity);
  $('import-unseal').addEventListener('submit', (e) => importSealed(e));
  $('import-cancel').addEventListener('click', () => {
    cancelImport();
    say('identity-message', '', true);
  });
  $('locked').addEventListener('submit', (e) => unlock(e).then(renderPassphrase));
  $('forget-locked').addEventListener('click', offerRemove);
  $('lock').addEventListener('click', () => {
    lock();
    tellTabs('locked');
  });
  $('passphrase-form').addEventListener('submit', (e) => savePassphrase(e));
  $('remove-passphrase').addEventListener('click', () => removePassphrase());
  $('export-identity').addEventListener('click', exportIdentity);
  $('forget-identity').addEventListener('click', offerRemove);
  $('remove-export').addEventListener('click', exportIdentity);
  $('remove-confirm').addEventListener('click', () => removeFromBrowser());
  $('remove-cancel').addEventListener('click', cancelRemove);
  $('copy-key').addEventListener('click', () => copyKey());
  $('register').addEventListener('click', () => register());
  $('proof-cancel').addEventListener('click', () => app.proof?.cancel());
  $('login').addEventListener('click', () => {
    app.storage.put('settings', 'loggedOut', false);
    app.connection?.start();
  });
  // Offline until Log in, across reloads too; the identity stays (Lock or Remove take it).
  $('logout').addEventListener('click', () => {
    app.connection?.stop();
    app.storage.put('settings', 'loggedOut', true);
  });
  $('retry-now').addEventListener('click', () => app.connection?.retryNow());
  $('add-contact').addEventListener('submit', (e) => addContact(e));
  onFile('import-contacts', importContacts);
  $('export-contacts').addEventListener('click', exportContacts);
  document.addEventListener('relay:remove-contact', (e) => removeContact(e.detail));
  document.addEventListener('relay:conversation', closeVerify);
  document.addEventListener('relay:retry', (e) => app.outbox?.retry(e.detail).catch(() => {}));
  document.addEventListener('relay:block', (e) => block(e.detail));
  document.addEventListener('relay:unblock', (e) => unblock(e.detail));
  $('mute').addEventListener('click', () => toggleMute());
  $('read-receipts').addEventListener('change', (e) => {
    app.readReceipts = e.target.checked;
    app.storage.put('settings', 'readReceipts', app.readReceipts);
    if (app.readReceipts) app.receipts?.shown(app.current);
  });
  $('notify').addEventListener('change', (e) => changeNotifySetting(e.target.checked));
  $('clear-history').addEventListener('click', () => clearHistory());
  $('clear-all-history').addEventListener('click', () => clearAllHistory());
  $('open-verify').addEventListener('click', openVerify);
  $('close-verify').addEventListener('click', closeVerify);
  $('they-match').addEventListener('click', () => recordVerified(true));
  $('unverify').addEventListener('click', () => recordVerified(false));
  wireComposer();
  $('search').addEventListener('input', (e) => setSearch(e.target.value));
  $('back-to-list').addEventListener('click', () => {
    document.body.dataset.pane = 'list';
    $('conversations').querySelector('[aria-current="true"]')?.focus();
  });
  // The open conversation is seen once the page is in front again: its count goes.
  const seen = () => {
    // On a narrow screen the list may cover the open conversation: not seen then.
    if (document.hidden || !app.conversations || $('chat-section').getClientRects().length === 0) return;
    app.conversations.get(app.current).unread = 0;
    renderConversations();
    updateTitle();
    app.receipts?.shown(app.current);
  };
  document.addEventListener('visibilitychange', seen);
  window.addEventListener('focus', seen);
  window.addEventListener('online', () => app.connection?.retryNow());
  openFromNotification(selectConversation);
}

// The identity as stored: none, locked, or entered.
async function startFromStorage() {
  app.form = await app.storage.loadIdentityForm();
  if (!app.form) showView('none');
  else if (hasPassphrase()) showView('locked');
  else await enter(app.form.identity);
  renderPassphrase();
}

async function main() {
  await sodiumReady();
  try {
    app.storage = await openStorage({
      onBlocked: () => say('identity-message', 'Another tab holds an older version of this page open: close or reload it to go on.'),
    });
  } catch (error) {
    say('identity-message', `This browser refuses to keep data for the page (${error.message}); nothing can be stored.`);
    throw error;
  }
  wire();
  showConnectionState('offline', {});
  app.readReceipts = (await app.storage.get('settings', 'readReceipts')) === true;
  $('read-receipts').checked = app.readReceipts;
  app.notify = (await app.storage.get('settings', 'notify')) === true;
  renderNotifySetting();
  await startFromStorage();
  if (tabs) tabs.onmessage = (event) => fromAnotherTab(event.data).catch((error) => say('identity-message', error.message));
  document.body.dataset.ready = 'true';
  document.body.dataset.shell = (await keepShell()) ?? 'none';
}

main().catch((error) => {
  say('identity-message', `The page could not start: ${error.message}`);
});
