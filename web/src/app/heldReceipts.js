// What receipts named that this page does not know as its texts, kept a little while: a text
// another device of mine sends reaches the recipient and, as a copy, this page by two paths,
// so the recipient's receipt can overtake the copy. Each copy that arrives marks what was
// held for it; what is still unknown when its time is up is dropped without a word (a device
// that was away when the text was sent never gets its copy: nothing to tell).
export const HOLD_MS = 10000;
export const MAX_HELD = 256; // pairs: four receipts' worth of the most a receipt names

export class HeldReceipts {
  // knows(peer, device, counter): whether this page knows that text of mine to peer now.
  constructor(knows) {
    this.knows = knows;
    this.held = []; // { from, kind, pair, until }, oldest first
    this.timer = null;
  }

  // A receipt as interpret gave it: its unknown pairs are held.
  hold(shown) {
    for (const pair of shown.unknown ?? []) {
      if (this.held.length >= MAX_HELD) this.held.shift();
      this.held.push({ from: shown.from, kind: shown.kind, pair, until: Date.now() + HOLD_MS });
    }
    this.arm();
  }

  // What is known now, taken out: [{ from, kind, pairs }] to mark.
  retry() {
    const known = [];
    this.held = this.held.filter(({ from, kind, pair }) => {
      if (!this.knows(from, pair.device, pair.counter)) return true;
      known.push({ from, kind, pairs: [pair] });
      return false;
    });
    return known;
  }

  arm() {
    if (this.timer !== null || this.held.length === 0) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const now = Date.now();
      while (this.held.length > 0 && this.held[0].until <= now) this.held.shift();
      this.arm();
    }, Math.max(0, this.held[0].until - Date.now()));
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    this.held = [];
  }
}
