// The passphrase on the identity. With one set, IndexedDB holds the identity only as the
// sealed identity file (the form relay-client reads too), the page starts locked, and Lock
// forgets the key. Setting, changing or removing it asks for the current one where there is
// one, so an unlocked page left alone does not give the key away in clear.
import { formatSealedIdentityFile, parseIdentityFile, unsealIdentity } from '../protocol/keyFiles.js';
import { $, nextPaint, say } from './dom.js';
import { enter, leave, showView } from './unlocked.js';
import { app, hasPassphrase } from './state.js';

// The identity sealed in `text`, or Error with a one-line reason ('wrong passphrase').
export function openSealed(text, passphrase) {
  return unsealIdentity(parseIdentityFile(text), passphrase);
}

function takeValue(id) {
  const value = $(id).value;
  $(id).value = '';
  return value;
}

export async function unlock(event) {
  event.preventDefault();
  const passphrase = takeValue('unlock-passphrase');
  if (passphrase === '') {
    say('lock-message', 'Enter the passphrase.');
    return;
  }
  say('lock-message', 'Unlocking…', true);
  $('unlock').disabled = true;
  await nextPaint();
  let identity;
  try {
    identity = openSealed(app.form.sealedText, passphrase);
  } catch (error) {
    say('lock-message', error.message === 'wrong passphrase' ? 'Wrong passphrase.' : `Could not unlock: ${error.message}`);
    $('unlock').disabled = false;
    $('unlock-passphrase').focus();
    return;
  }
  $('unlock').disabled = false;
  say('lock-message', '', true);
  await enter(identity);
}

export function lock() {
  if (!hasPassphrase()) return;
  leave();
  showView('locked');
  say('identity-message', '', true);
  say('lock-message', 'Locked: the key was forgotten and the page went offline.', true);
  $('unlock-passphrase').focus();
}

export function renderPassphrase() {
  const set = hasPassphrase();
  $('passphrase-state').textContent = set
    ? 'A passphrase protects this identity: the page starts locked, and the identity, contacts and history are kept sealed.'
    : 'No passphrase: anyone who can use this browser profile can use this identity.';
  $('current-passphrase-row').hidden = !set;
  $('save-passphrase').textContent = set ? 'Change passphrase' : 'Set passphrase';
  $('remove-passphrase').hidden = !set;
  $('lock').hidden = !(set && app.identity);
}

// The current passphrase, checked against the stored file; Error('wrong passphrase').
function checkCurrent() {
  const current = takeValue('current-passphrase');
  openSealed(app.form.sealedText, current).secretKey.fill(0);
}

export async function savePassphrase(event) {
  event.preventDefault();
  const fresh = takeValue('new-passphrase');
  const again = takeValue('repeat-passphrase');
  if (fresh === '') {
    $('current-passphrase').value = '';
    say('passphrase-message', 'Enter a new passphrase.');
    return;
  }
  if (fresh !== again) {
    $('current-passphrase').value = '';
    say('passphrase-message', 'The two new passphrases differ.');
    return;
  }
  say('passphrase-message', 'Sealing the identity…', true);
  await nextPaint();
  try {
    if (hasPassphrase()) checkCurrent();
    const sealedText = formatSealedIdentityFile(app.identity, fresh);
    await app.storage.saveIdentityForm({ sealedText });
    app.form = { sealedText };
  } catch (error) {
    say('passphrase-message', error.message === 'wrong passphrase' ? 'Wrong current passphrase.' : `Not changed: ${error.message}`);
    return;
  }
  renderPassphrase();
  say('passphrase-message', 'The passphrase is set: the identity is kept only sealed under it, and the page starts locked.', true);
}

export async function removePassphrase() {
  say('passphrase-message', 'Checking…', true);
  await nextPaint();
  try {
    checkCurrent();
    await app.storage.saveIdentityForm({ identity: app.identity });
    app.form = { identity: app.identity };
  } catch (error) {
    say('passphrase-message', error.message === 'wrong passphrase' ? 'Wrong current passphrase.' : `Not removed: ${error.message}`);
    return;
  }
  $('new-passphrase').value = '';
  $('repeat-passphrase').value = '';
  renderPassphrase();
  say('passphrase-message', 'The passphrase is removed: the identity is kept in this browser in clear.', true);
}
