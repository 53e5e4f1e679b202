// Whether the server still answers. A server that stops (frozen, or a network that silently
// drops everything) leaves the socket open for minutes, so the page asks: a PERSONAL packet
// it sends is answered by a STATUS, and after a quiet spell the page sends one of its own to
// a key no account has (the server answers "unknown" and drops it, at once). Nothing heard
// for ANSWER_MS after that question means the server is gone: worst case about QUIET_MS +
// ANSWER_MS + TICK_MS, within a minute. A text's STATUS may wait on a slow mailbox commit,
// so a text unanswered for ANSWER_MS only makes the page ask, and the server is gone when
// that question too is unanswered for ANSWER_MS. A server that knows no STATUS never
// answers, and must still work: silence counts only once this server has sent a STATUS
// (the first question goes at once, so that is known within moments of the handshake).
export const QUIET_MS = 20000;
export const ANSWER_MS = 15000;
export const TICK_MS = 5000;

export class Liveness {
  // ask(): sends the question; gone(): the server stopped answering.
  // answers: this server has sent a STATUS before (on an earlier connection).
  constructor(ask, gone, { answers = false, now = () => Date.now(), timers = globalThis } = {}) {
    this.ask = ask;
    this.gone = gone;
    this.now = now;
    this.timers = timers;
    this.answers = answers;
    this.heardAt = now();
    this.awaitingSince = null;
    // What is awaited includes the page's own question, which the server answers at once.
    this.probing = false;
    this.timer = timers.setInterval(() => this.tick(), TICK_MS);
    if (!answers) this.probe();
  }

  // A STATUS: this server answers what it is sent.
  answered() {
    this.answers = true;
    this.heard();
  }

  // Anything from the server.
  heard() {
    this.heardAt = this.now();
    this.awaitingSince = null;
    this.probing = false;
  }

  // A packet the server answers went out.
  asked() {
    if (this.awaitingSince === null) this.awaitingSince = this.now();
  }

  tick() {
    const now = this.now();
    if (!this.answers) return;
    if (this.awaitingSince !== null) {
      if (now - this.awaitingSince < ANSWER_MS) return;
      if (this.probing) {
        this.stop();
        this.gone();
      } else {
        this.probe();
      }
    } else if (now - this.heardAt >= QUIET_MS) {
      this.probe();
    }
  }

  // The page's own question; its answer time starts now.
  probe() {
    this.ask();
    this.probing = true;
    this.awaitingSince = this.now();
  }

  stop() {
    this.timers.clearInterval(this.timer);
  }
}
