// What a received packet means to a person, and the bodies they send: every delivery
// arrives as RECIVED with its sender's key; a body that opens as a personal message between
// the sender and me is one, anything else is a broadcast.
import { fromHex, textEncoder, toHex } from './bytes.js';
import { openPersonal, sealPersonal, sentTime, REFLECTED, VERIFIED } from './personal.js';
import { displayText } from './safeText.js';
import { MAX_BODY_SIZE } from './records.js';

// A message sealed longer than this before it arrived waited for us somewhere.
export const WAITED_MS = 60 * 1000;

// { from, name, kind: personal|broadcast|binary, personal, verdict, text, binary, sent }, or
// null for a copy of one already received (dropped without a word). A reflected message is
// returned with verdict 'reflected' so the page can say it was dropped.
export function interpret(packet, me, contacts, counters) {
  const from = toHex(packet.key);
  const opened = openPersonal(packet.body, me, packet.key);
  if (opened && opened.verdict === VERIFIED && !counters.accept(from, opened.stamp)) return null;
  const shown = displayText(opened ? opened.text : packet.body, Boolean(opened));
  return {
    from,
    name: contacts.nameOf(from),
    kind: shown.binary ? 'binary' : opened ? 'personal' : 'broadcast',
    personal: Boolean(opened),
    verdict: opened ? opened.verdict : null,
    reflected: Boolean(opened && opened.verdict === REFLECTED),
    text: shown.text,
    binary: shown.binary,
    sent: opened ? sentTime(opened.stamp) : null,
    received: new Date(),
  };
}

// The version 3 body of a personal message to `toHex`.
export async function personalBody(text, me, toHex, counters) {
  const to = fromHex(toHex, 32);
  if (!to) throw new Error('an account key is 64 hexadecimal digits');
  const bytes = textEncoder.encode(text);
  const stamp = await counters.next();
  return { to, body: sealPersonal(bytes, me, to, stamp), stamp };
}

export function broadcastBody(text) {
  const bytes = textEncoder.encode(text);
  if (bytes.length > MAX_BODY_SIZE) throw new RangeError(`message too long: a broadcast holds at most ${MAX_BODY_SIZE} bytes`);
  return bytes;
}
