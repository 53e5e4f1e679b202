// What becomes of the texts I send. Each text is sealed once, when it is written, and keeps
// its sealed body (and its copy for my other devices) until the server has said where it
// went: a text written offline waits here, and one the connection broke under before its
// STATUS goes again, the same bytes, so a receiver that had it drops the second copy by its
// counter. A text the server dropped reached no one: Retry seals it again under a new stamp,
// since a receiver that has seen a higher counter from this device since would drop the old
// bytes as a replay. The server numbers each session's PERSONAL packets from 1 in its STATUS packets;
// the session returns the same ordinal for each packet sent.
//   entry.state: 'queued' (not yet handed to a connection), 'sending' (handed, no STATUS
//   yet), 'live', 'stored', 'failed' (entry.outcome says why), 'sent' (a broadcast: no STATUS),
//   'delivered' (a receipt came before any STATUS: a server that sends none)
import { fromHex, toHex } from '../protocol/bytes.js';
import { broadcastBody, personalBody } from '../protocol/messages.js';
import { TYPE_BROADCAST, TYPE_PERSONAL } from '../protocol/records.js';
import { BROADCAST } from './conversations.js';
import { refreshMessages } from './chatView.js';
import { app } from './state.js';

const WAITING = new Set(['queued', 'sending']);

export class Outbox {
  constructor() {
    // This session's ordinal -> the entry it carried (texts only, not copies or receipts).
    this.byOrdinal = new Map();
    // Texts being sealed again for Retry: a second click does nothing meanwhile.
    this.resealing = new Set();
  }

  // Everything written and not yet answered, oldest first.
  waiting() {
    const out = [];
    for (const c of app.conversations?.values() ?? []) {
      for (const entry of c.messages) if (entry.mine && !entry.elsewhere && WAITING.has(entry.state)) out.push(entry);
    }
    return out.sort((a, b) => (a.sent ?? a.received) - (b.sent ?? b.received));
  }

  // A text just written (its entry holds the sealed bodies as hexadecimal): goes now if it can.
  add(entry) {
    entry.state = 'queued';
    this.transmit(entry);
  }

  // A new session: its ordinals start again, and what waits goes in the order it was written.
  online() {
    this.byOrdinal.clear();
    for (const entry of this.waiting()) this.transmit(entry);
  }

  // The connection is gone: what was handed to it and not answered waits for the next one.
  offline() {
    this.byOrdinal.clear();
    refreshMessages(this.waiting());
  }

  transmit(entry) {
    const connection = app.connection;
    if (!connection?.online) {
      this.settle(entry, entry.state === 'sending' ? 'sending' : 'queued');
      return;
    }
    try {
      if (entry.conversation === BROADCAST) {
        connection.send(TYPE_BROADCAST, new Uint8Array(32), broadcastBody(entry.text));
        this.settle(entry, 'sent');
        return;
      }
      const ordinal = connection.send(TYPE_PERSONAL, fromHex(entry.conversation, 32), fromHex(entry.body, entry.body.length / 2));
      this.byOrdinal.set(ordinal, entry);
      // The copy goes to my own account, for my other devices; this one drops it by its device.
      connection.send(TYPE_PERSONAL, app.identity.publicKey, fromHex(entry.copy, entry.copy.length / 2));
      this.settle(entry, 'sending');
    } catch {
      // A connection closing under it: it goes with the next one.
      this.settle(entry, entry.state === 'sending' ? 'sending' : 'queued');
    }
  }

  // What the server said of a run of this session's ordinals.
  status({ first, count, outcome, recipient }) {
    const changed = [];
    const to = toHex(recipient);
    for (let i = 0; i < count; i++) {
      const ordinal = Number(first) + i;
      const entry = this.byOrdinal.get(ordinal);
      if (!entry) continue;
      this.byOrdinal.delete(ordinal);
      // Settled by a receipt already.
      if (entry.conversation !== to || entry.state === 'delivered') continue;
      entry.state = outcome === 'live' || outcome === 'stored' ? outcome : 'failed';
      entry.outcome = entry.state === 'failed' ? outcome : null;
      // Through: the bytes are never needed again. Dropped: kept for Retry.
      if (entry.state !== 'failed') {
        entry.body = null;
        entry.copy = null;
      }
      app.conversations.update(entry);
      changed.push(entry);
    }
    refreshMessages(changed);
  }

  async retry(entry) {
    if (entry.state !== 'failed' || !entry.body || this.resealing.has(entry)) return;
    this.resealing.add(entry);
    try {
      const { body, copy, stamp } = await personalBody(entry.text, app.identity, entry.conversation, app.counters);
      // Locked meanwhile: nothing is left to send it with.
      if (app.outbox !== this) return;
      app.conversations.restamp(entry, stamp);
      entry.body = toHex(body);
      entry.copy = toHex(copy);
    } finally {
      this.resealing.delete(entry);
    }
    entry.state = 'queued';
    entry.outcome = null;
    this.transmit(entry);
  }

  settle(entry, state) {
    entry.state = state;
    app.conversations?.update(entry);
    refreshMessages([entry]);
  }
}
