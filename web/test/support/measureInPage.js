// Bundled by test/browser/measure.test.js and run in Chromium: what a person waits for on
// the page, measured where the page runs. Times in milliseconds; nothing is asserted on them.
import { sodiumReady } from '../../src/protocol/sodium.js';
import { textEncoder } from '../../src/protocol/bytes.js';
import { formatSealedIdentityFile, generateIdentity, parseIdentityFile, unsealIdentity } from '../../src/protocol/keyFiles.js';
import { openPersonal, sealText } from '../../src/protocol/personal.js';
import { historyKey, openEntry, sealEntry } from '../../src/protocol/history.js';
import { plainV3, sealRaw } from './personalBodies.js';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timed(fn) {
  const started = performance.now();
  fn();
  return performance.now() - started;
}

// Per message, the median of `rounds` runs of `count` messages each.
function perMessage(count, rounds, fn) {
  const runs = [];
  for (let r = 0; r < rounds; r++) runs.push(timed(() => { for (let i = 0; i < count; i++) fn(i); }) / count);
  return median(runs);
}

globalThis.measure = async ({ count = 200, rounds = 5, textBytes = 100 } = {}) => {
  await sodiumReady();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const text = textEncoder.encode('x'.repeat(textBytes));
  const stamp = (i) => ({ device: 7n, counter: 1700000000000000n + BigInt(i) });

  // Once through first, so the JIT has compiled both paths before either is timed.
  for (let i = 0; i < 20; i++) {
    openPersonal(sealText(text, alice, bob.publicKey, stamp(i)), bob, alice.publicKey);
    openPersonal(sealRaw(3, plainV3(alice.publicKey, bob.publicKey, stamp(i), text), alice, bob.publicKey), bob, alice.publicKey);
  }
  const sealV4 = perMessage(count, rounds, (i) => sealText(text, alice, bob.publicKey, stamp(i)));
  const sealV3 = perMessage(count, rounds, (i) => sealRaw(3, plainV3(alice.publicKey, bob.publicKey, stamp(i), text), alice, bob.publicKey));
  const v4 = Array.from({ length: count }, (_, i) => sealText(text, alice, bob.publicKey, stamp(i)));
  const v3 = Array.from({ length: count }, (_, i) => sealRaw(3, plainV3(alice.publicKey, bob.publicKey, stamp(i), text), alice, bob.publicKey));
  const openV4 = perMessage(count, rounds, (i) => openPersonal(v4[i], bob, alice.publicKey));
  const openV3 = perMessage(count, rounds, (i) => openPersonal(v3[i], bob, alice.publicKey));

  const key = historyKey(alice);
  const entry = { conversation: 'x'.repeat(64), id: 'y'.repeat(90), text: 'x'.repeat(textBytes), sent: Date.now(), mark: 'delivered' };
  const sealedEntries = Array.from({ length: count }, () => sealEntry(key, entry));
  const historySeal = perMessage(count, rounds, () => sealEntry(key, entry));
  const historyOpen = perMessage(count, rounds, (i) => openEntry(key, sealedEntries[i]));

  // The passphrase with libsodium's interactive limits (what both clients write).
  let file;
  const sealIdentity = timed(() => { file = formatSealedIdentityFile(alice, 'correct horse battery staple'); });
  const parsed = parseIdentityFile(file);
  const unlocks = [];
  for (let i = 0; i < 3; i++) unlocks.push(timed(() => unsealIdentity(parsed, 'correct horse battery staple').secretKey.fill(0)));
  const wrong = timed(() => { try { unsealIdentity(parsed, 'wrong'); } catch { /* refused, as expected */ } });

  const round = (ms) => Math.round(ms * 1000) / 1000;
  const rounded = (object) => Object.fromEntries(Object.entries(object).map(([k, v]) => [k, Array.isArray(v) ? v.map(round) : round(v)]));
  return {
    textBytes,
    perMessageMs: rounded({ sealV4, sealV3, openV4, openV3, historySeal, historyOpen }),
    passphraseMs: rounded({ sealIdentity, unlockMedian: median(unlocks), unlocks, wrongPassphrase: wrong }),
  };
};
