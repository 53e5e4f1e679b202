// One connection's protocol, over any transport that carries the byte stream: the request,
// the 76-byte reply, then frames both ways. The transport is { send(bytes), close() }; its
// owner hands arriving bytes to feed() in whatever pieces they came and calls ended() when
// the stream is over. Nothing here touches a socket or the page.
import { openReply, clientSessionKeys } from './handshake.js';
import { Channel } from './channel.js';
import { StreamReader } from './streamReader.js';
import { REPLY_SIZE, TYPE_BROADCAST, TYPE_PERSONAL } from './records.js';

export class Session {
  // prepared: { kx, bytes } from prepareRequest; handlers: onOpen(), onPacket(packet),
  // onClose(reason, { handshakeDone }).
  constructor(prepared, serverKey, transport, handlers) {
    this.prepared = prepared;
    this.serverKey = serverKey;
    this.transport = transport;
    this.handlers = handlers;
    this.reader = new StreamReader();
    this.channel = null;
    this.state = 'handshake';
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
        this.handlers.onOpen?.(response);
      }
      for (let body = this.reader.nextFrame(); body && this.state === 'open'; body = this.reader.nextFrame()) {
        const packet = this.channel.openFrame(body);
        if (packet) this.handlers.onPacket?.(packet);
        else this.handlers.onUndecodable?.();
      }
    } catch (error) {
      this.fail(error.message);
    }
  }

  // The transport's stream is over.
  ended(reason) {
    if (this.state === 'closed') return;
    const handshakeDone = this.state === 'open';
    this.state = 'closed';
    const why = reason ?? (handshakeDone ? 'the server closed the connection'
      : 'the server closed the connection during the handshake (is the identity registered? is the server key right?)');
    this.handlers.onClose?.(why, { handshakeDone });
  }

  fail(reason) {
    if (this.state === 'closed') return;
    this.ended(reason);
    try { this.transport.close(); } catch { /* already gone */ }
  }

  close() {
    this.fail('closed');
  }

  sendPersonal(toKey, body) {
    this.send(TYPE_PERSONAL, toKey, body);
  }

  sendBroadcast(body) {
    this.send(TYPE_BROADCAST, new Uint8Array(32), body);
  }

  send(type, key, body) {
    if (this.state !== 'open') throw new Error('not connected');
    this.transport.send(this.channel.sealFrame(type, key, body));
  }
}
