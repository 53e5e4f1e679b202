// What a received packet means to a person, and the bodies they send: every delivery
// arrives as RECEIVED with its sender's key; a body that opens as a personal message between
// the sender and me is one (a text, a receipt, or a copy of a text another device of mine
// sent), anything else is a broadcast.
import { fromHex, textEncoder, toHex } from './bytes.js';
import {
  checkReceipt, KIND_DELIVERED, KIND_READ, MAX_PERSONAL_TEXT, openPersonal, PERSONAL_VERSION, REFLECTED, sealCopy, sealReceipt, sealText,
  sentTime, VERIFIED,
} from './personal.js';
import { displayText } from './safeText.js';
import { MAX_BODY_SIZE } from './records.js';

// A message sealed longer than this before it arrived waited for us somewhere.
export const WAITED_MS = 60 * 1000;

const SHOWN_KIND = { text: 'personal', delivered: 'delivered', read: 'read', copy: 'copy' };

// The packet as the page shows it, checked in this order:
//   1. the body opens and its format holds (else { refused });
//   2. direction: reflected (returned with verdict 'reflected', for the page to say it was
//      dropped); a copy only from my own account, sealed from it to itself (else refused);
//   3. downgrade: versions 1 to 3 from an account that sent version 4 are refused, counted;
//   4. a receipt's pairs are split: those knowsSent(peerHex, device, counter) names as texts
//      of mine to that account (pairs, to mark) and the rest (unknown), ignored rather than
//      refused: a device away while another sent a text never gets its copy (the server
//      keeps one only for an account with no live session), so such receipts are nothing
//      hostile, and one naming none of my texts just marks nothing;
//   5. freshness: null for a (device, counter) received before from that account, and for
//      a copy this device made itself (ownDevice, by default the counters' device: while it
//      is 0, counters.refreshDevice() first, as another tab may have made it).
// Otherwise { from, name, kind: personal|broadcast|binary|delivered|read|copy, personal,
// version, verdict, reflected, stamp, pairs and unknown (receipts), copyTo (hex, copies),
// text, binary, sent, received }. A refused body gives { refused: one-line reason, from,
// name, kind, personal, version, received }.
export function interpret(packet, me, contacts, counters, { knowsSent = null, ownDevice = undefined } = {}) {
  const from = toHex(packet.key);
  const base = { from, name: contacts.nameOf(from), received: new Date() };
  const opened = openPersonal(packet.body, me, packet.key);
  if (!opened) {
    const shown = displayText(packet.body, false);
    return {
      ...base, kind: shown.binary ? 'binary' : 'broadcast', personal: false, version: null, verdict: null, reflected: false,
      stamp: null, text: shown.text, binary: shown.binary, sent: null,
    };
  }
  const kind = SHOWN_KIND[opened.kind] ?? null;
  const refuse = (reason) => ({ ...base, refused: reason, kind, personal: true, version: opened.version });
  if (opened.refused) return refuse(opened.refused);

  if (opened.version < PERSONAL_VERSION && opened.verdict !== REFLECTED && counters.spokeV4(from)) {
    counters.refusedDowngrade(from);
    return refuse(`a version ${opened.version} body from an account that sends version ${PERSONAL_VERSION}`);
  }
  let pairs = opened.pairs ?? null;
  const unknown = opened.pairs ? [] : null;
  if (opened.pairs && opened.verdict === VERIFIED) {
    pairs = [];
    for (const pair of opened.pairs) (knowsSent?.(from, pair.device, pair.counter) ? pairs : unknown).push(pair);
  }
  if (opened.verdict === VERIFIED) {
    const own = ownDevice === undefined ? counters.device : ownDevice;
    if (opened.kind === 'copy' && own && opened.stamp.device === BigInt(own)) return null;
    if (!counters.accept(from, opened.stamp)) return null;
    if (opened.version === PERSONAL_VERSION) counters.markV4(from);
  }

  const shown = opened.text ? displayText(opened.text, true) : { text: null, binary: false };
  return {
    ...base,
    kind: opened.kind === 'text' && shown.binary ? 'binary' : kind,
    personal: true,
    version: opened.version,
    verdict: opened.verdict,
    reflected: opened.verdict === REFLECTED,
    stamp: opened.stamp,
    pairs,
    unknown,
    copyTo: opened.copyTo ? toHex(opened.copyTo) : null,
    text: shown.text,
    binary: shown.binary,
    sent: sentTime(opened.stamp),
  };
}

function recipientKey(toHex) {
  const to = fromHex(toHex, 32);
  if (!to) throw new Error('an account key is 64 hexadecimal digits');
  return to;
}

// The version 4 text to `toHex`, and its copy to my own account under the same stamp:
// { to, body, copy, stamp }. Send `body` to `to` and `copy` to my own key.
export async function personalBody(text, me, toHex, counters) {
  const to = recipientKey(toHex);
  const bytes = textEncoder.encode(text);
  if (bytes.length > MAX_PERSONAL_TEXT) {
    throw new RangeError(`message too long: a personal message holds at most ${MAX_PERSONAL_TEXT} bytes of text`);
  }
  const stamp = await counters.next();
  const out = { to, body: sealText(bytes, me, to, stamp), copy: sealCopy(bytes, me, to, stamp), stamp };
  bytes.fill(0);
  return out;
}

// A delivered or read receipt (kind: 'delivered' | 'read', or KIND_DELIVERED | KIND_READ)
// naming pairs [{ device, counter }] of texts `toHex` sent me: { to, body, stamp }.
export async function receiptBody(kind, pairs, me, toHex, counters) {
  const code = kind === 'delivered' ? KIND_DELIVERED : kind === 'read' ? KIND_READ : kind;
  const to = recipientKey(toHex);
  checkReceipt(code, pairs); // before a counter is spent on it
  const stamp = await counters.next();
  return { to, body: sealReceipt(code, pairs, me, to, stamp), stamp };
}

export function broadcastBody(text) {
  const bytes = textEncoder.encode(text);
  if (bytes.length > MAX_BODY_SIZE) throw new RangeError(`message too long: a broadcast holds at most ${MAX_BODY_SIZE} bytes`);
  return bytes;
}
