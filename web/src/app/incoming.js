// What each packet the relay hands over does to the page: a text joins its conversation
// (and owes its sender a delivered receipt), a copy joins the conversation with the account
// it names as one of mine from another device, a receipt marks the texts it names (what it
// names that is not known yet waits a little for its copy, then is let go without a word),
// and a body refused is counted on one notice line of that conversation.
import { equalBytes, toHex } from '../protocol/bytes.js';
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

export function knowsSent(peer, device, counter) {
  return app.conversations.knowsSent(peer, device, counter);
}

function judge(packet) {
  return interpret(packet, app.identity, app.contacts, app.counters, { knowsSent });
}

function mark(shown) {
  refreshMessages(app.conversations.mark(shown.from, shown.kind, shown.pairs));
}

// Packets that came while this device's id was being read again: judged after it, in order.
let waiting = null; // { counters, packets }

export function onPacket(packet) {
  const counters = app.counters;
  if (waiting?.counters === counters) {
    waiting.packets.push(packet);
    return;
  }
  // Only my own account sends copies. While this device's id is unknown here another tab may
  // have made it, and that tab's copies are this device's own, not another device's.
  if (counters?.device === 0n && equalBytes(packet.key, app.identity.publicKey)) {
    const mine = { counters, packets: [packet] };
    waiting = mine;
    const release = () => {
      if (waiting === mine) waiting = null;
      if (app.counters === counters) for (const held of mine.packets) take(held);
    };
    counters.refreshDevice().then(release, release);
    return;
  }
  take(packet);
}

function take(packet) {
  const shown = judge(packet);
  if (!shown) return; // delivered again, or a copy this device made: nothing to tell
  if (shown.refused) {
    notice(shown.from, 'refused', shown.refused);
    return;
  }
  if (shown.reflected) {
    notice(shown.from, 'reflected', 'it is one of yours, sent back as if from them');
    return;
  }
  switch (shown.kind) {
    case 'delivered':
    case 'read':
      if (shown.pairs.length > 0) mark(shown);
      // What is not known may be a text whose copy is still on its way.
      if (shown.unknown?.length > 0) app.heldReceipts.hold(shown);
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
