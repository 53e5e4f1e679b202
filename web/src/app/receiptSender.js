// Sends the receipts the batcher gathers: delivered for every version 4 text accepted, read
// (when the setting is on) for those shown while their conversation is open and the page is
// visible. Nothing is sent while offline; what waits goes once the page is online again.
import { TYPE_PERSONAL } from '../protocol/records.js';
import { receiptBody } from '../protocol/messages.js';
import { ReceiptBatcher } from '../protocol/receipts.js';
import { app } from './state.js';

const OFFLINE_RETRY_MS = 1000;

function stampOf(entry) {
  return { device: BigInt(entry.device), counter: BigInt(entry.counter) };
}

export class ReceiptSender {
  constructor() {
    this.batcher = new ReceiptBatcher();
    this.timer = null;
    this.flushing = false;
    this.stopped = false;
  }

  // A text accepted from its sender: only version 4 texts that were verified and fresh get
  // here, never receipts, copies, broadcasts or repeats.
  accepted(entry) {
    this.batcher.accepted(entry.from, stampOf(entry), Date.now());
    this.schedule();
  }

  // The texts of a conversation now in front of the person: each owes its read receipt once,
  // and owes none once seen with the setting off.
  shown(conversationId) {
    if (document.hidden || !app.conversations) return;
    const c = app.conversations.get(conversationId);
    for (const entry of c.messages) {
      if (!entry.readOwed) continue;
      entry.readOwed = false;
      app.conversations.update(entry);
      if (app.readReceipts) this.batcher.read(entry.from, stampOf(entry), Date.now());
    }
    this.schedule();
  }

  schedule() {
    if (this.stopped || this.timer !== null || this.flushing) return;
    const wait = this.batcher.nextDueIn(Date.now());
    if (wait === null) return;
    const online = app.connection?.online;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, online ? wait : Math.max(wait, OFFLINE_RETRY_MS));
  }

  async flush() {
    if (this.stopped) return;
    if (!app.connection?.online) {
      this.schedule();
      return;
    }
    this.flushing = true;
    try {
      for (const { to, kind, pairs } of this.batcher.due(Date.now())) {
        const { to: key, body } = await receiptBody(kind, pairs, app.identity, to, app.counters);
        if (this.stopped) return;
        app.connection.send(TYPE_PERSONAL, key, body);
      }
    } catch {
      // A receipt lost to a connection that just closed: its texts were shown all the same.
    } finally {
      this.flushing = false;
    }
    this.schedule();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = null;
  }
}
