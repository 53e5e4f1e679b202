// One connection's protocol, over any transport that carries the byte stream: the request,
// the 76-byte reply, then frames both ways. The transport is { send(bytes), close() }; its
// owner hands arriving bytes to feed() in whatever pieces they came and calls ended() when
// the stream is over. Nothing here touches a socket or the page.
//
// The session acknowledges: ACKNOWLEDGE 0 is its first frame, then the count of messages
// handed to onPacket once they are handled (paced as delivery.js says), and once more
// before close(). A server that knows nothing of it ignores the frames.
import { openReply, clientSessionKeys } from './handshake.js';
import { Channel } from './channel.js';
import { StreamReader } from './streamReader.js';
import { acknowledgeBody, decodeStatus, ACKNOWLEDGE_DELAY_MS, ACKNOWLEDGE_EVERY } from './delivery.js';
import {
  PUBLIC_KEY_SIZE, REPLY_SIZE, TYPE_ACKNOWLEDGE, TYPE_BROADCAST, TYPE_PERSONAL, TYPE_RECEIVED, TYPE_STATUS,
} from './records.js';

export class Session {
  // prepared: { kx, bytes } from prepareRequest; handlers: onOpen(), onPacket(packet) for
  // each message (RECIVED), onStatus(status) for each STATUS (decodeStatus's form),
  // onUndecodable(), onClose(reason, { handshakeDone }). timers: what setTimeout and
  // clearTimeout are called on.
  constructor(prepared, serverKey, transport, handlers, { timers = globalThis } = {}) {
    this.prepared = prepared;
    this.serverKey = serverKey;
    this.transport = transport;
    this.handlers = handlers;
    this.timers = timers;
    this.reader = new StreamReader();
    this.channel = null;
    this.state = 'handshake';
    this.handled = 0;
    this.acknowledged = 0;
    this.acknowledgeTimer = null;
    // PERSONAL packets sent since the reply: the server numbers them the same way, from 1,
    // in the STATUS packets that say what became of them.
    this.personalsSent = 0;
  }

  // Sends the request; call once the transport is connected.
  start() {
    this.transport.send(this.prepared.bytes);
  }

  get isOpen() {
    return this.state === 'open';
  }

  feed(chunk) {
    if (this.state === 'closed') return;
    this.reader.push(chunk);
    try {
      if (this.state === 'handshake') {
        const reply = this.reader.take(REPLY_SIZE);
        if (!reply) return;
        const response = openReply(reply, this.serverKey, this.prepared.kx);
        if (!response) {
          this.fail("the server's reply does not open: wrong server key?");
          return;
        }
        this.channel = new Channel(clientSessionKeys(this.prepared.kx, response.serverKxKey));
        this.prepared.kx.secretKey.fill(0);
        this.state = 'open';
        this.acknowledge();
        this.handlers.onOpen?.(response);
      }
      for (let body = this.reader.nextFrame(); body && this.state === 'open'; body = this.reader.nextFrame()) {
        this.take(this.channel.openFrame(body));
      }
    } catch (error) {
      this.fail(error.message);
    }
  }

  take(packet) {
    if (!packet) {
      this.handlers.onUndecodable?.();
    } else if (packet.type === TYPE_RECEIVED) {
      this.handlers.onPacket?.(packet);
      this.handled += 1;
      this.acknowledgeLater();
    } else if (packet.type === TYPE_STATUS) {
      const status = decodeStatus(packet.key, packet.body);
      if (status) this.handlers.onStatus?.(status);
      else this.handlers.onUndecodable?.();
    }
    // Any other type is nothing a server sends a client.
  }

  acknowledgeLater() {
    if (this.state !== 'open') return;
    if (this.handled - this.acknowledged >= ACKNOWLEDGE_EVERY) {
      this.acknowledge();
    } else if (this.acknowledgeTimer === null) {
      this.acknowledgeTimer = this.timers.setTimeout(() => {
        this.acknowledgeTimer = null;
        if (this.state === 'open') this.acknowledge();
      }, ACKNOWLEDGE_DELAY_MS);
    }
  }

  // Tells the server how many messages this session has handled.
  acknowledge() {
    this.stopTimer();
    this.send(TYPE_ACKNOWLEDGE, new Uint8Array(PUBLIC_KEY_SIZE), acknowledgeBody(this.handled));
    this.acknowledged = this.handled;
  }

  stopTimer() {
    if (this.acknowledgeTimer === null) return;
    this.timers.clearTimeout(this.acknowledgeTimer);
    this.acknowledgeTimer = null;
  }

  // The transport's stream is over.
  ended(reason) {
    if (this.state === 'closed') return;
    const handshakeDone = this.state === 'open';
    this.state = 'closed';
    this.stopTimer();
    const why = reason ?? (handshakeDone ? 'the server closed the connection'
      : 'the server closed the connection during the handshake (is the identity registered? is the server key right?)');
    this.handlers.onClose?.(why, { handshakeDone });
  }

  fail(reason) {
    if (this.state === 'closed') return;
    this.ended(reason);
    try { this.transport.close(); } catch { /* already gone */ }
  }

  // A clean close: the server hears first of everything handled.
  close() {
    if (this.state === 'open' && this.handled > this.acknowledged) {
      try {
        this.acknowledge();
      } catch { /* the transport is going anyway */ }
    }
    this.fail('closed');
  }

  // Returns the packet's ordinal, as STATUS packets name it.
  sendPersonal(toKey, body) {
    return this.send(TYPE_PERSONAL, toKey, body);
  }

  sendBroadcast(body) {
    this.send(TYPE_BROADCAST, new Uint8Array(32), body);
  }

  // A PERSONAL packet's ordinal (a number), or null for any other type.
  send(type, key, body) {
    if (this.state !== 'open') throw new Error('not connected');
    this.transport.send(this.channel.sealFrame(type, key, body));
    if (type !== TYPE_PERSONAL) return null;
    this.personalsSent += 1;
    return this.personalsSent;
  }
}
