// A stand-in relay for browser tests that need no binary and no fixed port: the server's
// side of the handshake (sealed request, signature, proof for a registration, known account
// for a login) and delivery of personal messages and broadcasts as RECIVED frames. It
// knows only what those tests need; the real server is tested by interop.test.js.
import net from 'node:net';
import { sodium } from '../../src/protocol/sodium.js';
import { concatBytes, toHex } from '../../src/protocol/bytes.js';
import { Channel } from '../../src/protocol/channel.js';
import { StreamReader } from '../../src/protocol/streamReader.js';
import { proofHolds } from '../../src/protocol/handshake.js';
import {
  ACTION_LOGIN, ACTION_REGISTER, REQUEST_SIZE, TYPE_BROADCAST, TYPE_PERSONAL, TYPE_RECEIVED,
} from '../../src/protocol/records.js';

export async function startMockRelay({ keys = null, accounts = new Set() } = {}) {
  const s = sodium();
  const serverKeys = keys ?? s.crypto_box_keypair();
  const sessions = new Set();
  const sockets = new Set();
  const lastDelivered = new Map(); // account -> { key, body }: what redeliver() sends again

  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.setNoDelay(true);
    const reader = new StreamReader();
    let session = null;
    socket.on('data', (chunk) => {
      reader.push(new Uint8Array(chunk));
      if (!session) {
        const request = reader.take(REQUEST_SIZE);
        if (!request) return;
        let opened;
        try {
          opened = s.crypto_box_seal_open(request, serverKeys.publicKey, serverKeys.privateKey);
        } catch {
          socket.destroy();
          return;
        }
        const initial = opened.subarray(0, 101);
        const account = toHex(initial.subarray(0, 32));
        const action = initial[100];
        const signed = s.crypto_sign_verify_detached(opened.subarray(101), initial, initial.subarray(0, 32));
        const admitted = signed && ((action === ACTION_REGISTER && proofHolds(initial) && !accounts.has(account))
          || (action === ACTION_LOGIN && accounts.has(account)));
        if (!admitted) {
          socket.destroy();
          return;
        }
        accounts.add(account);
        const eph = s.crypto_kx_keypair();
        const kx = s.crypto_kx_server_session_keys(eph.publicKey, eph.privateKey, initial.subarray(32, 64));
        const response = new Uint8Array(36);
        response.set(eph.publicKey);
        response[35] = 1;
        const nonce = s.randombytes_buf(24);
        socket.write(concatBytes(nonce, s.crypto_box_easy(response, nonce, initial.subarray(32, 64), serverKeys.privateKey)));
        session = { account, key: initial.slice(0, 32), channel: new Channel({ rx: kx.sharedRx, tx: kx.sharedTx }), socket };
        sessions.add(session);
      }
      for (let body = reader.nextFrame(); body; body = reader.nextFrame()) {
        const packet = session.channel.openFrame(body);
        if (!packet) continue;
        const to = toHex(packet.key);
        for (const other of sessions) {
          const wanted = packet.type === TYPE_PERSONAL ? other.account === to
            : packet.type === TYPE_BROADCAST && other !== session;
          if (!wanted) continue;
          other.socket.write(other.channel.sealFrame(TYPE_RECEIVED, session.key, packet.body));
          if (packet.type === TYPE_PERSONAL) lastDelivered.set(to, { key: session.key, body: packet.body });
        }
      }
    });
    const gone = () => {
      sockets.delete(socket);
      if (session) sessions.delete(session);
    };
    socket.on('close', gone);
    socket.on('error', gone);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    serverKeyHex: toHex(serverKeys.publicKey),
    keys: serverKeys,
    accounts,
    // The last personal message to `account` once more, as a relay does after a broken
    // connection hid the first delivery from it.
    redeliver(account) {
      const last = lastDelivered.get(account);
      for (const other of sessions) {
        if (other.account === account) other.socket.write(other.channel.sealFrame(TYPE_RECEIVED, last.key, last.body));
      }
    },
    sessionsOf: (account) => [...sessions].filter((x) => x.account === account).length,
    // Stops listening and drops every connection, as a server that goes away.
    stop: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(() => resolve());
    }),
  };
}
