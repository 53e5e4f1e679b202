// Which receipts to send, and when, without sending anything: accepted texts are gathered
// per account into delivered receipts, texts shown to the person into read receipts (apart),
// and at most one receipt a second goes to each account, naming at most 64 texts (the rest
// wait for the next). The caller sends what due(now) gives, and calls it again after
// nextDueIn(now) milliseconds.
//
// The caller's rule: feed it only version 4 texts that were accepted (verified and fresh).
// Never receipts, copies, broadcasts or texts dropped as repeats (a receipt for those would
// answer the relay's replays, or a receipt with a receipt, without end), and never older
// versions, whose senders could not open a version 4 receipt.
import { MAX_RECEIPT_PAIRS } from './personal.js';

export const RECEIPT_INTERVAL_MS = 1000;
// A text's receipt waits this long for others arriving with it, so a burst is named at once.
export const GATHER_MS = 100;
// Texts waiting for a receipt, per account and kind; past this the newest are not named.
// At one receipt a second that is over ten seconds of a flood.
export const MAX_WAITING = 16 * MAX_RECEIPT_PAIRS;

const KINDS = ['delivered', 'read'];

export class ReceiptBatcher {
  constructor({ intervalMs = RECEIPT_INTERVAL_MS, gatherMs = GATHER_MS, maxWaiting = MAX_WAITING } = {}) {
    this.intervalMs = intervalMs;
    this.gatherMs = gatherMs;
    this.maxWaiting = maxWaiting;
    // kind -> account -> { since (ms, or null: at once), texts: Map(key -> pair), oldest first }
    this.waiting = { delivered: new Map(), read: new Map() };
    this.lastSent = new Map(); // account -> when its last receipt was handed out (ms)
    this.dropped = 0; // texts left unnamed because too many waited
  }

  // A text from `senderHex` was accepted; `now` in ms, as due() takes it.
  accepted(senderHex, stamp, now) {
    this.add('delivered', senderHex, stamp, now);
  }

  // A text from `senderHex` was shown to the person (`now` optional: without it, no gathering).
  read(senderHex, stamp, now = null) {
    this.add('read', senderHex, stamp, now);
  }

  add(kind, senderHex, stamp, now) {
    let batch = this.waiting[kind].get(senderHex);
    if (!batch) {
      batch = { since: now, texts: new Map() };
      this.waiting[kind].set(senderHex, batch);
    }
    const key = `${stamp.device}:${stamp.counter}`;
    if (batch.texts.has(key)) return;
    if (batch.texts.size >= this.maxWaiting) {
      this.dropped++;
      return;
    }
    batch.texts.set(key, { device: stamp.device, counter: stamp.counter });
  }

  // When the account's next receipt of this batch may go (ms). Read receipts wait for the
  // account's delivered ones, so a text is never marked read before delivered.
  readyAt(kind, to, batch) {
    if (kind === 'read' && this.waiting.delivered.has(to)) return this.readyAt('delivered', to, this.waiting.delivered.get(to)) + this.intervalMs;
    const sentAt = this.lastSent.get(to);
    const paced = sentAt === undefined ? -Infinity : sentAt + this.intervalMs;
    const gathered = batch.since === null ? -Infinity : batch.since + this.gatherMs;
    return Math.max(paced, gathered);
  }

  // The receipts to send now: [{ to, kind: 'delivered' | 'read', pairs }], at most one per
  // account, delivered before read.
  due(now) {
    for (const [to, sentAt] of this.lastSent) if (now - sentAt >= this.intervalMs) this.lastSent.delete(to);
    const out = [];
    for (const kind of KINDS) {
      for (const [to, batch] of this.waiting[kind]) {
        if (this.readyAt(kind, to, batch) > now) continue;
        const pairs = [];
        for (const [key, pair] of batch.texts) {
          if (pairs.length === MAX_RECEIPT_PAIRS) break;
          pairs.push(pair);
          batch.texts.delete(key);
        }
        if (batch.texts.size === 0) this.waiting[kind].delete(to);
        this.lastSent.set(to, now);
        out.push({ to, kind, pairs });
      }
    }
    return out;
  }

  // Milliseconds until due() has something to give, or null when nothing waits.
  nextDueIn(now) {
    let soonest = null;
    for (const kind of KINDS) {
      for (const [to, batch] of this.waiting[kind]) {
        const wait = Math.max(0, this.readyAt(kind, to, batch) - now);
        if (soonest === null || wait < soonest) soonest = wait;
      }
    }
    return soonest;
  }
}
