// Which receipts to send, and when, without sending anything: accepted texts are gathered
// per account into delivered receipts, texts shown to the person into read receipts (kept
// apart), and at most one receipt a second goes to each account, naming at most 64 texts
// (the rest wait for the next). Read receipts go first, and a text they name needs no
// delivered receipt of its own: read says delivered too, as relay-client has it. The
// caller sends what due(now) gives, and calls it again after nextDueIn(now) milliseconds.
//
// The caller's rule: feed it only version 4 texts that were accepted (verified and fresh).
// Never receipts, copies, broadcasts or texts dropped as repeats (a receipt for those would
// answer the relay's replays, or a receipt with a receipt, without end), and never older
// versions, whose senders could not open a version 4 receipt.
import { MAX_RECEIPT_PAIRS } from './personal.js';

export const RECEIPT_INTERVAL_MS = 1000;
// A receipt waits this long for more texts arriving with the first, so a burst is named
// in one.
export const GATHER_MS = 100;
// Texts waiting per account and kind, and accounts waiting: past these, more are not
// named (a receipt is a courtesy, not a promise). At one receipt a second that is over ten
// seconds of a flood.
export const MAX_WAITING = 16 * MAX_RECEIPT_PAIRS;
export const MAX_ACCOUNTS = 1024;

export class ReceiptBatcher {
  constructor({ intervalMs = RECEIPT_INTERVAL_MS, gatherMs = GATHER_MS, maxWaiting = MAX_WAITING, maxAccounts = MAX_ACCOUNTS } = {}) {
    this.intervalMs = intervalMs;
    this.gatherMs = gatherMs;
    this.maxWaiting = maxWaiting;
    this.maxAccounts = maxAccounts;
    // account -> { since (ms of the first text waiting, or null: at once), delivered, read:
    //   Map(device:counter -> { device, counter }), oldest first }
    this.waiting = new Map();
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
    let account = this.waiting.get(senderHex);
    if (!account) {
      if (this.waiting.size >= this.maxAccounts) {
        this.dropped++;
        return;
      }
      account = { since: now, delivered: new Map(), read: new Map() };
      this.waiting.set(senderHex, account);
    }
    const texts = account[kind];
    const key = `${stamp.device}:${stamp.counter}`;
    if (texts.has(key)) return;
    if (texts.size >= this.maxWaiting) {
      this.dropped++;
      return;
    }
    texts.set(key, { device: stamp.device, counter: stamp.counter });
  }

  // When the account's next receipt may go (ms).
  readyAt(to, account) {
    const sentAt = this.lastSent.get(to);
    const paced = sentAt === undefined ? -Infinity : sentAt + this.intervalMs;
    const gathered = account.since === null ? -Infinity : account.since + this.gatherMs;
    return Math.max(paced, gathered);
  }

  // The receipts to send now: [{ to, kind: 'delivered' | 'read', pairs }], at most one per
  // account.
  due(now) {
    for (const [to, sentAt] of this.lastSent) if (now - sentAt >= this.intervalMs) this.lastSent.delete(to);
    const out = [];
    for (const [to, account] of this.waiting) {
      if (this.readyAt(to, account) > now) continue;
      for (const key of account.read.keys()) account.delivered.delete(key);
      const kind = account.read.size > 0 ? 'read' : 'delivered';
      const pairs = [];
      for (const [key, pair] of account[kind]) {
        if (pairs.length === MAX_RECEIPT_PAIRS) break;
        pairs.push(pair);
        account[kind].delete(key);
      }
      if (account.read.size === 0 && account.delivered.size === 0) this.waiting.delete(to);
      this.lastSent.set(to, now);
      out.push({ to, kind, pairs });
    }
    return out;
  }

  // Milliseconds until due() has something to give, or null when nothing waits.
  nextDueIn(now) {
    let soonest = null;
    for (const [to, account] of this.waiting) {
      const wait = Math.max(0, this.readyAt(to, account) - now);
      if (soonest === null || wait < soonest) soonest = wait;
    }
    return soonest;
  }
}
