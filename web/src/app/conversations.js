// The conversations the page holds: per conversation (the broadcast room, or an account key
// in hexadecimal) its messages oldest first, what arrived unseen, and one counted notice per
// kind of body refused. Each message is a plain object, the same that history seals:
//   { conversation, id, mine, elsewhere (mine, from another device), from, text, binary,
//     sent (ms or null), received (ms), device, counter (decimal strings or null),
//     verdict, mark (null, 'delivered' or 'read'), readOwed }
// The (device, counter) of my texts, sent here or seen as copies, is what receipts name.
export const BROADCAST = 'broadcast';
export const MAX_MESSAGES = 1000;
export const MAX_STRANGERS = 200;

const MARK_RANK = { delivered: 1, read: 2 };

export function stampKey(device, counter) {
  return `${BigInt(device)}:${BigInt(counter)}`;
}

export class Conversations {
  // history: a HistoryStore or null (nothing kept); isStranger(id).
  constructor(history, isStranger) {
    this.history = history;
    this.isStranger = isStranger;
    this.map = new Map();
    this.current = BROADCAST; // the conversation on screen, never dropped
  }

  get(id) {
    let c = this.map.get(id);
    if (!c) {
      c = { id, messages: [], unread: 0, byId: new Map(), mine: new Map(), notices: new Map() };
      this.map.set(id, c);
    }
    return c;
  }

  has(id) {
    return this.map.has(id);
  }

  ids() {
    return this.map.keys();
  }

  values() {
    return this.map.values();
  }

  restore(byConversation) {
    for (const [id, entries] of byConversation) {
      const c = this.get(id);
      for (const entry of entries.slice(-MAX_MESSAGES)) this.index(c, entry);
    }
  }

  index(c, entry) {
    c.messages.push(entry);
    if (entry.notice) return;
    c.byId.set(entry.id, entry);
    if (entry.mine && entry.device !== null && entry.counter !== null) c.mine.set(stampKey(entry.device, entry.counter), entry);
  }

  // Adds and keeps a message; false when the conversation has it already (another tab's
  // row). Returns the message dropped to stay within MAX_MESSAGES, if any, as `dropped`.
  add(entry) {
    const c = this.get(entry.conversation);
    if (c.byId.has(entry.id)) return { added: false };
    if (this.isStranger(c.id)) this.touchStranger(c.id);
    this.index(c, entry);
    this.history?.put(entry);
    let dropped = null;
    if (c.messages.length > MAX_MESSAGES) dropped = this.dropOldest(c);
    return { added: true, dropped };
  }

  dropOldest(c) {
    const old = c.messages.shift();
    if (old.notice) {
      c.notices.delete(old.reason);
      return old;
    }
    c.byId.delete(old.id);
    if (old.mine && old.device !== null) c.mine.delete(stampKey(old.device, old.counter));
    this.history?.remove(old);
    return old;
  }

  // One line per kind of drop (refused, reflected) in a conversation, counting the bodies and
  // saying the latest reason.
  notice(id, reason, text, received) {
    const c = this.get(id);
    // Anyone can send a body that is refused: a stranger's notice takes a stranger's room.
    if (this.isStranger(c.id)) this.touchStranger(c.id);
    let line = c.notices.get(reason);
    if (line) {
      line.count += 1;
      line.text = text;
      line.received = received;
      return { line, added: false };
    }
    line = { notice: true, reason, text, count: 1, received };
    c.notices.set(reason, line);
    this.index(c, line);
    if (c.messages.length > MAX_MESSAGES) this.dropOldest(c);
    return { line, added: true };
  }

  knowsSent(peer, device, counter) {
    return this.map.get(peer)?.mine.has(stampKey(device, counter)) ?? false;
  }

  // Raises the mark of my texts to `peer` that a receipt names; the messages changed.
  mark(peer, kind, pairs) {
    const c = this.map.get(peer);
    if (!c) return [];
    const changed = [];
    for (const { device, counter } of pairs) {
      const entry = c.mine.get(stampKey(device, counter));
      if (!entry || (MARK_RANK[entry.mark] ?? 0) >= MARK_RANK[kind]) continue;
      entry.mark = kind;
      // A server without STATUS never says the text got through: the receipt does, so its
      // bytes are not sent again at every reconnect.
      if (entry.state === 'queued' || entry.state === 'sending') {
        entry.state = 'delivered';
        entry.body = null;
        entry.copy = null;
      }
      this.history?.put(entry);
      changed.push(entry);
    }
    return changed;
  }

  // One of my texts sealed again under a new stamp: the same place in its conversation,
  // known (and kept) by the new stamp only, so receipts name the new one.
  restamp(entry, stamp) {
    const c = this.get(entry.conversation);
    if (c.byId.get(entry.id) === entry) {
      c.byId.delete(entry.id);
      this.history?.remove(entry);
    }
    if (entry.device !== null) c.mine.delete(stampKey(entry.device, entry.counter));
    entry.id = `${entry.from}:${stamp.device}:${stamp.counter}`;
    entry.device = stamp.device.toString();
    entry.counter = stamp.counter.toString();
    entry.sent = Number(stamp.counter / 1000n);
    c.byId.set(entry.id, entry);
    c.mine.set(stampKey(entry.device, entry.counter), entry);
    this.history?.put(entry);
  }

  // Kept again after a change the page made (a read receipt owed no more).
  update(entry) {
    this.history?.put(entry);
  }

  async clear(id) {
    const c = this.map.get(id);
    if (c) {
      c.messages = [];
      c.byId.clear();
      c.mine.clear();
      c.notices.clear();
      c.unread = 0;
    }
    await this.history?.clearConversation(id);
  }

  async clearAll() {
    for (const id of [...this.map.keys()]) {
      const c = this.map.get(id);
      c.messages = [];
      c.byId.clear();
      c.mine.clear();
      c.notices.clear();
      c.unread = 0;
    }
    await this.history?.clearAll();
  }

  // Forgets a conversation with nothing in it (a contact removed).
  forgetIfEmpty(id) {
    if (this.map.get(id)?.messages.length === 0) this.map.delete(id);
  }

  // Moves a stranger's conversation to the most recent end and drops the least recent
  // beyond MAX_STRANGERS, history and all (never `keep`).
  touchStranger(id, keep = id) {
    const c = this.map.get(id);
    this.map.delete(id);
    this.map.set(id, c);
    let strangers = 0;
    for (const other of this.map.keys()) if (this.isStranger(other)) strangers += 1;
    for (const other of [...this.map.keys()]) {
      if (strangers <= MAX_STRANGERS) break;
      if (other === keep || other === this.current || !this.isStranger(other)) continue;
      this.map.delete(other);
      this.history?.clearConversation(other).catch(() => {});
      strangers -= 1;
    }
  }
}
