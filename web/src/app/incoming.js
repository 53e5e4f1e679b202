// What each packet the relay hands over does to the page: a text joins its conversation
// (and owes its sender a delivered receipt), a copy joins the conversation with the account
// it names as one of mine from another device, a receipt marks the texts it names (one that
// names a text not known yet waits a little for its copy), and a body refused is counted on
// one notice line of that conversation.
import { toHex } from '../protocol/bytes.js';
import { interpret } from '../protocol/messages.js';
import { PERSONAL_VERSION, VERIFIED } from '../protocol/personal.js';
import { BROADCAST } from './conversations.js';
import { refreshMessages, showAdded, showNotice } from './chatView.js';
import { app } from './state.js';

function randomId() {
  return toHex(crypto.getRandomValues(new Uint8Array(16)));
}

function entryOf(shown, conversation, extra) {
  const stamped = shown.stamp && shown.stamp.device !== undefined;
  return {
    conversation,
    id: stamped ? `${shown.from}:${shown.stamp.device}:${shown.stamp.counter}` : randomId(),
    mine: false,
    elsewhere: false,
    from: shown.from,
    text: shown.text,
    binary: shown.binary,
    sent: shown.sent ? shown.sent.getTime() : null,
    received: shown.received.getTime(),
    device: stamped ? shown.stamp.device.toString() : null,
    counter: stamped ? shown.stamp.counter.toString() : null,
    version: shown.version,
    verdict: shown.verdict,
    mark: null,
    readOwed: false,
    ...extra,
  };
}

function add(entry) {
  const { added } = app.conversations.add(entry);
  if (added) showAdded(entry.conversation, entry);
}

function notice(id, reason, text) {
  const { line, added } = app.conversations.notice(id, reason, text, Date.now());
  showNotice(id, line, added);
}

export function judge(packet) {
  return interpret(packet, app.identity, app.contacts, app.counters, {
    knowsSent: (peer, device, counter) => app.conversations.knowsSent(peer, device, counter),
  });
}

export function refused(shown) {
  notice(shown.from, 'refused', shown.refused);
}

function mark(shown) {
  refreshMessages(app.conversations.mark(shown.from, shown.kind, shown.pairs));
}

export function onPacket(packet) {
  const shown = judge(packet);
  if (!shown) return; // delivered again, or a copy this device made: nothing to tell
  if (shown.refused) {
    // A receipt may name a text whose copy is still on its way: held before it counts.
    if (shown.kind === 'delivered' || shown.kind === 'read') app.heldReceipts.hold(packet, shown);
    else refused(shown);
    return;
  }
  if (shown.reflected) {
    notice(shown.from, 'reflected', 'it is one of yours, sent back as if from them');
    return;
  }
  switch (shown.kind) {
    case 'delivered':
    case 'read':
      mark(shown);
      return;
    case 'copy':
      add(entryOf(shown, shown.copyTo, { mine: true, elsewhere: true }));
      for (const known of app.heldReceipts.retry()) mark(known);
      return;
    case 'broadcast':
      add(entryOf(shown, BROADCAST, {}));
      return;
    case 'binary':
      if (!shown.personal) {
        add(entryOf(shown, BROADCAST, {}));
        return;
      }
      break;
    default:
      break;
  }
  // A personal text (or one that is not text). Only a fresh, verified version 4 text gets
  // receipts: older clients could not open one.
  const answerable = shown.version === PERSONAL_VERSION && shown.verdict === VERIFIED;
  const entry = entryOf(shown, shown.from, { readOwed: answerable });
  // Queued before it is shown, so its delivered receipt goes ahead of its read receipt.
  if (answerable) app.receipts.accepted(entry);
  add(entry);
}
