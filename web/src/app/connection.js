// The live connection to the relay this page came from: the server's key from
// /server-key, the byte stream over a WebSocket at /relay, and reconnection with
// exponential backoff after the server goes away. Registration runs once; every later
// connection logs in.
import { fromHex } from '../protocol/bytes.js';
import { prepareRequest } from '../protocol/handshake.js';
import { ACTION_LOGIN, ACTION_REGISTER } from '../protocol/records.js';
import { Session } from '../protocol/session.js';

export const FIRST_RETRY_MS = 1000;
export const LONGEST_RETRY_MS = 60000;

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
// (to reconnect; detail.retryInMs), 'refused' (the handshake failed; detail.reason).
// known: this identity has been online on this server before.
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
      if (generation === this.generation) this.retry(error.message);
      return;
    }
    if (generation !== this.generation || !this.wanted) return;
    const registration = this.registration;
    const prepared = registration
      ? prepareRequest(this.identity, this.serverKey, ACTION_REGISTER, registration.initial, registration.kx)
      : prepareRequest(this.identity, this.serverKey, ACTION_LOGIN);
    let socket = null;
    let reachedServer = false;
    const session = new Session(prepared, this.serverKey, {
      send: (bytes) => socket.send(bytes),
      close: () => socket.close(),
    }, {
      onOpen: () => {
        if (this.session !== session) return;
        this.retryMs = FIRST_RETRY_MS;
        this.known = true;
        this.events.onState('online', { registered: Boolean(registration) });
      },
      onPacket: (packet) => { if (this.session === session) this.events.onPacket(packet); },
      onStatus: (status) => { if (this.session === session) this.events.onStatus?.(status); },
      onClose: (reason, { handshakeDone }) => {
        if (this.session !== session) return;
        this.session = null;
        this.socket = null;
        if (!this.wanted) return;
        if (handshakeDone || !reachedServer) this.retry(reason);
        else if (this.known) {
          // Known here, so more likely a server restarting than a refusal: try again, slowly.
          this.retryMs = LONGEST_RETRY_MS;
          this.retry(reason);
        } else {
          // The server answered the request by closing: retrying the same would fail the same.
          this.wanted = false;
          this.registration = null;
          this.events.onState('refused', { reason });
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

  retry(reason) {
    if (!this.wanted) return;
    const delay = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, LONGEST_RETRY_MS);
    // A little jitter so a restarted server is not met by every client at once.
    const wait = Math.round(delay * (0.8 + 0.4 * Math.random()));
    this.events.onState('waiting', { reason, retryInMs: wait });
    this.timer = setTimeout(() => this.connect(), wait);
  }

  // Retry now (the page came back online, or the person asked).
  retryNow() {
    if (this.wanted && !this.session) this.connect();
  }

  // Throws unless the bytes were handed to an open socket: one closing would drop them
  // without a word.
  send(type, key, body) {
    if (!this.online || this.socket?.readyState !== WebSocket.OPEN) throw new Error('not connected');
    this.session.send(type, key, body);
  }
}
