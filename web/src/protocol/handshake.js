// The client's side of the handshake as pure steps over bytes: build, sign and seal the
// 213-byte request; open the 76-byte reply; derive the two session keys.
import { sodium } from './sodium.js';
import { loadBE32, storeBE32 } from './bytes.js';
import {
  ACCEPTED_VERSION, INITIAL_SIZE, INITIAL_SIGNED_SIZE, PROOF_AT, PROOF_SIZE, PROOF_ZERO_BYTES,
  REPLY_NONCE_SIZE, REPLY_SIZE, REQUEST_SIZE,
} from './records.js';

// A fresh key-exchange pair for one connection.
export function generateKeyExchange() {
  const kx = sodium().crypto_kx_keypair();
  return { publicKey: kx.publicKey, secretKey: kx.privateKey };
}

// The 101-byte Initial record.
export function makeInitial(identityPublicKey, kxPublicKey, action) {
  const initial = new Uint8Array(INITIAL_SIZE);
  initial.set(identityPublicKey, 0);
  initial.set(kxPublicKey, 32);
  storeBE32(initial, 96, ACCEPTED_VERSION);
  initial[100] = action;
  return initial;
}

// The registration proof: BLAKE2b-256 of the whole record starts with three zero bytes.
export function proofHolds(initial) {
  const hash = sodium().crypto_generichash(32, initial);
  for (let i = 0; i < PROOF_ZERO_BYTES; i++) if (hash[i] !== 0) return false;
  return true;
}

export function proofOf(initial) {
  return initial.slice(PROOF_AT, PROOF_AT + PROOF_SIZE);
}

export function withProof(initial, proof) {
  const out = initial.slice();
  out.set(proof, PROOF_AT);
  return out;
}

// The Initial followed by its Ed25519 signature (165 bytes).
export function signInitial(initial, identitySecretKey) {
  const signed = new Uint8Array(INITIAL_SIGNED_SIZE);
  signed.set(initial, 0);
  signed.set(sodium().crypto_sign_detached(initial, identitySecretKey), INITIAL_SIZE);
  return signed;
}

// Sealed anonymously to the server's X25519 key: the 213 bytes a connection starts with.
export function sealRequest(signed, serverKey) {
  const sealed = sodium().crypto_box_seal(signed, serverKey);
  if (sealed.length !== REQUEST_SIZE) throw new Error('sealed request has the wrong size');
  return sealed;
}

// The Response inside a 76-byte reply ({ serverKxKey, version }), or null when it does not open.
export function openReply(reply, serverKey, kx) {
  if (reply.length !== REPLY_SIZE) return null;
  let response;
  try {
    response = sodium().crypto_box_open_easy(reply.subarray(REPLY_NONCE_SIZE),
      reply.subarray(0, REPLY_NONCE_SIZE), serverKey, kx.secretKey);
  } catch {
    return null;
  }
  return { serverKxKey: response.slice(0, 32), version: loadBE32(response, 32) };
}

// rx opens what the server sends, tx seals ours.
export function clientSessionKeys(kx, serverKxKey) {
  const keys = sodium().crypto_kx_client_session_keys(kx.publicKey, kx.secretKey, serverKxKey);
  return { rx: keys.sharedRx, tx: keys.sharedTx };
}

// Everything a login needs; a registration goes through the proof of work first (see
// proofOfWork.js) and then prepareRequest with the proved Initial.
export function prepareRequest(identity, serverKey, action, provedInitial = null, kx = null) {
  const exchange = kx ?? generateKeyExchange();
  const initial = provedInitial ?? makeInitial(identity.publicKey, exchange.publicKey, action);
  const bytes = sealRequest(signInitial(initial, identity.secretKey), serverKey);
  return { kx: exchange, bytes };
}
