// Receipts that name a text this page does not know yet, held a little while before they
// count as refused. A text another device of mine sends reaches the recipient and, as a
// copy, this page by two paths: the recipient's receipt can overtake the copy. Each copy
// that arrives tries the held receipts again; one still unknown when its time is up is
// refused as any other.
export const HOLD_MS = 10000;
export const MAX_HELD = 64;

export class HeldReceipts {
  // judge(packet) -> what interpret makes of it now; onRefused(shown) once its time is up.
  constructor(judge, onRefused) {
    this.judge = judge;
    this.onRefused = onRefused;
    this.held = []; // { packet, shown, until }, oldest first
    this.timer = null;
  }

  hold(packet, shown) {
    if (this.held.length >= MAX_HELD) this.onRefused(this.held.shift().shown);
    this.held.push({ packet, shown, until: Date.now() + HOLD_MS });
    this.arm();
  }

  // The receipts that are known now, taken out: [what interpret made of each].
  retry() {
    const known = [];
    this.held = this.held.filter((entry) => {
      const shown = this.judge(entry.packet);
      if (!shown) return false; // already taken (another receipt was the same)
      if (shown.refused) {
        entry.shown = shown;
        return true;
      }
      known.push(shown);
      return false;
    });
    return known;
  }

  arm() {
    if (this.timer !== null || this.held.length === 0) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const now = Date.now();
      while (this.held.length > 0 && this.held[0].until <= now) this.onRefused(this.held.shift().shown);
      this.arm();
    }, Math.max(0, this.held[0].until - Date.now()));
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    this.held = [];
  }
}
