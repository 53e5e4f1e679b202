// libsodium, loaded once. Every protocol module takes the ready instance from here.
import sodiumModule from 'libsodium-wrappers';

let readyPromise = null;

export function sodiumReady() {
  if (!readyPromise) readyPromise = sodiumModule.ready.then(() => sodiumModule);
  return readyPromise;
}

// For modules called after sodiumReady() resolved.
export function sodium() {
  return sodiumModule;
}
