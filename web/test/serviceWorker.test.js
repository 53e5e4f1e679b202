// The offline shell's service worker, with stand-ins for the worker's globals: the page and
// favicon.svg are asked of the server first, and a server too slow for the wait is answered
// from the cache while its response is still kept for the next load.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const listeners = new Map();
const kept = new Map();
const cache = {
  put: async (name, response) => { kept.set(name, await response.text()); },
  match: async (name) => (kept.has(name) ? new Response(kept.get(name)) : undefined),
  keys: async () => [],
};
let answer = null; // what the next fetch does
globalThis.self = { addEventListener: (type, fn) => listeners.set(type, fn), location: { origin: 'https://relay.test' } };
globalThis.caches = { open: async () => cache, match: async (r) => cache.match(new URL(r.url).pathname) };
globalThis.fetch = () => answer();
await import('../src/worker/serviceWorker.js');

function request(path) {
  let responded = null;
  const waited = [];
  listeners.get('fetch')({
    request: { method: 'GET', url: `https://relay.test${path}` },
    respondWith: (p) => { responded = p; },
    waitUntil: (p) => waited.push(p),
  });
  return { responded, waited };
}

test('service worker: a server slower than the wait is answered from the cache, and its page kept when it comes', { timeout: 20000 }, async () => {
  kept.set('/', 'old page');
  let arrive;
  answer = () => new Promise((resolve) => { arrive = () => resolve(new Response('new page')); });
  const { responded, waited } = request('/');
  assert.equal(await (await responded).text(), 'old page');
  assert.equal(waited.length, 1, 'the late fetch is waited for');
  arrive();
  await Promise.all(waited);
  assert.equal(kept.get('/'), 'new page');
});

test('service worker: favicon.svg is asked of the server first and kept', async () => {
  kept.set('/favicon.svg', 'old icon');
  answer = async () => new Response('new icon');
  const { responded } = request('/favicon.svg');
  assert.equal(await (await responded).text(), 'new icon');
  assert.equal(kept.get('/favicon.svg'), 'new icon');
});
