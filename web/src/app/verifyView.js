// "Verify": the safety number of my key and a contact's, in 12 groups of 5 digits and as a
// QR code of the 60 digits, and "They match", which marks the contact verified for the key
// it has now.
import { fromHex } from '../protocol/bytes.js';
import { groupSafetyNumber, safetyNumber } from '../protocol/safetyNumber.js';
import { $, say } from './dom.js';
import { drawQr } from './qrCanvas.js';
import { renderConversations, renderHeading } from './chatView.js';
import { app, isVerified } from './state.js';

let shownFor = null; // the contact's key the view was opened for

function showState(name, key) {
  const verified = isVerified(key);
  say('verify-state', verified
    ? `${name} is verified: you compared this number for this key.`
    : `${name} is not verified yet.`, true);
  $('they-match').hidden = verified;
  $('unverify').hidden = !verified;
}

export function openVerify() {
  const key = app.current;
  const name = app.contacts.nameOf(key);
  if (name === null) return;
  const digits = safetyNumber(app.identity.publicKey, fromHex(key, 32));
  shownFor = key;
  $('verify-heading').textContent = `Verify ${name}`;
  $('verify-name').textContent = name;
  $('safety-number').textContent = groupSafetyNumber(digits);
  drawQr($('safety-qr'), digits);
  showState(name, key);
  $('verify-view').hidden = false;
  $('chat-body').hidden = true;
  ($('they-match').hidden ? $('close-verify') : $('they-match')).focus();
}

export function closeVerify() {
  shownFor = null;
  $('verify-view').hidden = true;
  $('chat-body').hidden = false;
  const canvas = $('safety-qr');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
}

// Marks (or unmarks) the contact verified for the key the view was opened for: should the
// contact have changed meanwhile, nothing is marked.
export async function recordVerified(verified) {
  const key = shownFor;
  const name = key === null ? null : app.contacts.nameOf(key);
  const row = name === null ? null : app.contactRows.get(name);
  if (!row || row.key !== key) return;
  const next = { ...row, verified: verified ? key : null };
  try {
    await app.contactStore.save(next);
  } catch (error) {
    say('verify-state', `The mark could not be kept: ${error.message}`);
    return;
  }
  app.contactRows.set(name, next);
  showState(name, key);
  renderConversations();
  renderHeading();
}
