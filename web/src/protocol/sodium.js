// libsodium, loaded once. Every protocol module takes the ready instance from here. The
// sumo build, for crypto_pwhash (identity files sealed under a passphrase).
import sodiumModule from 'libsodium-wrappers-sumo';

let readyPromise = null;

export function sodiumReady() {
  if (!readyPromise) readyPromise = sodiumModule.ready.then(() => sodiumModule);
  return readyPromise;
}

// For modules called after sodiumReady() resolved.
export function sodium() {
  return sodiumModule;
}
