// The live connection to the relay this page came from: the server's key from
// /server-key, the byte stream over a WebSocket at /relay, and reconnection with
// exponential backoff after the server goes away. Registration runs once; every later
// connection logs in.
import { fromHex } from '../protocol/bytes.js';
import { prepareRequest } from '../protocol/handshake.js';
import { ACTION_LOGIN, ACTION_REGISTER, TYPE_PERSONAL } from '../protocol/records.js';
import { Session } from '../protocol/session.js';
import { Liveness } from './liveness.js';

export const FIRST_RETRY_MS = 1000;
export const LONGEST_RETRY_MS = 60000;
// A handshake not done by then is a server that does not answer.
export const HANDSHAKE_MS = 15000;
// While waiting after the server could not be reached, how often the page looks whether it
// is back (a cheap GET of its key), so it returns soon after the server does.
export const LOOK_AGAIN_MS = 3000;
// Once it answers, a random wait up to this before connecting, so the clients that found it
// back at the same look do not all arrive at once.
export const BACK_JITTER_MS = 1000;

// The wait before the next look: doubling from LOOK_AGAIN_MS up to the retry delay, so a
// server away for long is not asked every 3 s by every page.
export function nextLookMs(previousMs, retryMs) {
  if (previousMs === null) return LOOK_AGAIN_MS;
  return Math.max(LOOK_AGAIN_MS, Math.min(previousMs * 2, retryMs));
}
const SILENT = 'the server stopped answering';
const WRONG_KEY = "the server's reply does not open: wrong server key?";

export async function fetchServerKey() {
  const response = await fetch('/server-key', { cache: 'no-store' });
  if (!response.ok) throw new Error(`the server key is not available (${response.status})`);
  const key = fromHex((await response.text()).trim(), 32);
  if (!key) throw new Error('the server key is not 64 hexadecimal digits');
  return key;
}

export function relayUrl(location) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/relay`;
}

// A WebSocket as the transport a Session writes to.
function openSocket(url, session) {
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => session.start();
  socket.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) session.feed(new Uint8Array(event.data));
    else session.fail('the server sent text where bytes were expected');
  };
  socket.onclose = () => session.ended();
  socket.onerror = () => {};
  return socket;
}

// events: onState(state, detail), onPacket(packet), and optionally onStatus(status) (what
// became of personal messages sent). States: 'offline', 'connecting', 'online', 'waiting'
// (to reconnect; detail: cause, reason, retryInMs, retryAt), 'refused' (the handshake failed;
// detail: cause, reason). Causes of waiting: 'unreachable' (no answer at the address),
// 'lost' (an open connection ended), 'silent' (the server stopped answering), 'turnedAway'
// (a known identity's login closed unanswered), 'wrongKey'; of refusal: 'registration',
// 'notRegistered'. known: this identity has been online on this server before.
export class Connection {
  constructor(identity, events, { url = relayUrl(window.location), serverKey = null, known = false } = {}) {
    this.identity = identity;
    this.events = events;
    this.url = url;
    this.serverKey = serverKey;
    this.session = null;
    this.socket = null;
    this.retryMs = FIRST_RETRY_MS;
    this.timer = null;
    this.wanted = false;
    this.known = known;
    // A registration the server has not seen yet: kept for the next attempt.
    this.registration = null;
    // Bumped by every connect and stop; an attempt that finds it moved on is stale.
    this.generation = 0;
    this.liveness = null;
    this.lookTimer = null;
    // This server has answered with STATUS packets: its silence means something.
    this.serverAnswers = false;
  }

  get online() {
    return Boolean(this.session && this.session.isOpen);
  }

  // Logs in, or registers with a proved Initial and its key-exchange pair.
  async start(registration = null) {
    this.wanted = true;
    this.retryMs = FIRST_RETRY_MS;
    this.registration = registration;
    await this.connect();
  }

  stop() {
    this.wanted = false;
    this.generation += 1;
    this.registration = null;
    clearTimeout(this.timer);
    this.timer = null;
    this.drop();
    this.events.onState('offline', {});
  }

  drop() {
    this.liveness?.stop();
    this.liveness = null;
    clearTimeout(this.lookTimer);
    this.lookTimer = null;
    const { session, socket } = this;
    this.session = null;
    this.socket = null;
    session?.close();
    socket?.close();
  }

  async connect() {
    const generation = ++this.generation;
    clearTimeout(this.timer);
    this.timer = null;
    this.drop();
    this.events.onState('connecting', {});
    try {
      this.serverKey = this.serverKey ?? (await fetchServerKey());
    } catch (error) {
      // fetch throws a TypeError when nothing answers; anything else came from the server.
      if (generation === this.generation) this.retry(error instanceof TypeError ? 'unreachable' : 'wrongKey', error.message);
      return;
    }
    if (generation !== this.generation || !this.wanted) return;
    const registration = this.registration;
    const prepared = registration
      ? prepareRequest(this.identity, this.serverKey, ACTION_REGISTER, registration.initial, registration.kx)
      : prepareRequest(this.identity, this.serverKey, ACTION_LOGIN);
    let socket = null;
    let reachedServer = false;
    const handshakeTimer = setTimeout(() => session.fail(SILENT), HANDSHAKE_MS);
    const session = new Session(prepared, this.serverKey, {
      send: (bytes) => socket.send(bytes),
      close: () => socket.close(),
    }, {
      onOpen: () => {
        clearTimeout(handshakeTimer);
        if (this.session !== session) return;
        this.retryMs = FIRST_RETRY_MS;
        this.known = true;
        this.liveness = new Liveness(() => this.ask(), () => session.fail(SILENT), { answers: this.serverAnswers });
        this.events.onState('online', { registered: Boolean(registration) });
      },
      onPacket: (packet) => {
        if (this.session !== session) return;
        this.liveness?.heard();
        this.events.onPacket(packet);
      },
      onStatus: (status) => {
        if (this.session !== session) return;
        this.serverAnswers = true;
        this.liveness?.answered();
        this.events.onStatus?.(status);
      },
      onUndecodable: () => { if (this.session === session) this.liveness?.heard(); },
      onClose: (reason, { handshakeDone }) => {
        clearTimeout(handshakeTimer);
        if (this.session !== session) return;
        this.liveness?.stop();
        this.liveness = null;
        this.session = null;
        this.socket = null;
        if (!this.wanted) return;
        if (reason === SILENT) this.retry('silent', reason);
        else if (!reachedServer) this.retry('unreachable', reason);
        else if (handshakeDone) this.retry('lost', reason);
        else if (reason === WRONG_KEY) {
          // Perhaps the server has a new key: fetched again next time.
          this.serverKey = null;
          this.retry('wrongKey', reason);
        } else if (this.known) {
          // Known here, so more likely a server restarting than a refusal: try again, slowly.
          this.retryMs = LONGEST_RETRY_MS;
          this.retry('turnedAway', reason);
        } else {
          // The server answered the request by closing: retrying the same would fail the same.
          this.wanted = false;
          this.events.onState('refused', { cause: registration ? 'registration' : 'notRegistered', reason });
          this.registration = null;
        }
      },
    });
    this.session = session;
    socket = openSocket(this.url, session);
    socket.addEventListener('open', () => {
      if (this.socket !== socket) return;
      reachedServer = true;
      // The server has seen the registration now: whatever follows is a login.
      this.registration = null;
    });
    this.socket = socket;
  }

  retry(cause, reason) {
    if (!this.wanted) return;
    const delay = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, LONGEST_RETRY_MS);
    // A little jitter so a restarted server is not met by every client at once.
    const wait = Math.round(delay * (0.8 + 0.4 * Math.random()));
    this.events.onState('waiting', { cause, reason, retryInMs: wait, retryAt: Date.now() + wait });
    this.timer = setTimeout(() => this.connect(), wait);
    // A server that went away is looked for now and then, to be back soon after it is.
    if (cause !== 'turnedAway' && cause !== 'wrongKey') this.lookLater(this.generation, false, null, delay);
  }

  // Looks until the server answers again after it did not: then connects at once. A server
  // that answers over HTTP from the first look is left to the backoff (it is there, and
  // something else refused the connection).
  lookLater(generation, sawAway, previousMs, retryMs) {
    clearTimeout(this.lookTimer);
    const every = nextLookMs(previousMs, retryMs);
    this.lookTimer = setTimeout(async () => {
      this.lookTimer = null;
      const abort = new AbortController();
      const limit = setTimeout(() => abort.abort(), LOOK_AGAIN_MS);
      let back = false;
      try {
        back = (await fetch('/server-key', { cache: 'no-store', signal: abort.signal })).ok;
      } catch { /* still away */ }
      clearTimeout(limit);
      if (generation !== this.generation || !this.wanted || this.session) return;
      if (!back) this.lookLater(generation, true, every, retryMs);
      else if (sawAway) {
        this.lookTimer = setTimeout(() => {
          this.lookTimer = null;
          if (generation === this.generation && this.wanted && !this.session) this.connect();
        }, Math.random() * BACK_JITTER_MS);
      }
    }, every);
  }

  // The question Liveness asks: a packet to a key no account has, answered by a STATUS.
  ask() {
    try {
      this.session.send(TYPE_PERSONAL, crypto.getRandomValues(new Uint8Array(32)), crypto.getRandomValues(new Uint8Array(16)));
    } catch { /* closing: the close says so */ }
  }

  // Retry now (the page came back online, or the person asked).
  retryNow() {
    if (this.wanted && !this.session) this.connect();
  }

  // Throws unless the bytes were handed to an open socket: one closing would drop them
  // without a word. Returns a PERSONAL packet's ordinal on this session (STATUS names it).
  send(type, key, body) {
    if (!this.online || this.socket?.readyState !== WebSocket.OPEN) throw new Error('not connected');
    const ordinal = this.session.send(type, key, body);
    if (type === TYPE_PERSONAL) this.liveness?.asked();
    return ordinal;
  }
}
