// The offline shell: the page's own files kept in the browser, so that a reload while the
// server is away still opens the page (and with it the history in IndexedDB). The files
// named by their content's hash never change: taken from the cache first. The page itself
// (/ and index.html) and favicon.svg (not named by its hash) are asked of the server first,
// and taken from the cache when the server does not answer within a few seconds; the
// server's late answer is still kept, so a slow network gets the new page at the next load.
// The server's key and the relay are never cached.
// The page tells the worker which files make it (its own list of what it loaded): those not
// kept yet are fetched, and files of an older page are dropped.
const CACHE = 'relay-shell';
const PAGE_WAIT_MS = 3000;
const NEVER = new Set(['/server-key', '/relay']);

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

// Asked of the server first, by the name each is kept under.
function freshName(url) {
  if (url.pathname === '/' || url.pathname === '/index.html') return '/';
  if (url.pathname === '/favicon.svg') return '/favicon.svg';
  return null;
}

async function keepShell(paths) {
  const cache = await caches.open(CACHE);
  const wanted = new Set(paths.filter((p) => typeof p === 'string' && p.startsWith('/') && !NEVER.has(p)));
  wanted.add('/');
  wanted.add('/favicon.svg');
  for (const request of await cache.keys()) {
    if (!wanted.has(new URL(request.url).pathname)) await cache.delete(request);
  }
  // Only what is not kept yet: a name never changes its content, and the page itself is
  // kept afresh by each visit.
  await Promise.all([...wanted].map(async (path) => {
    if (await cache.match(path)) return;
    const response = await fetch(path, { cache: 'no-cache' });
    if (response.ok) await cache.put(path, response);
  }));
}

self.addEventListener('message', (event) => {
  if (!Array.isArray(event.data?.shell)) return;
  const port = event.ports[0];
  event.waitUntil(keepShell(event.data.shell).then(() => port?.postMessage('kept'), (error) => port?.postMessage(`not kept: ${error.message}`)));
});

function withTimeout(promise, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer')), ms);
    promise.then((value) => { clearTimeout(timer); resolve(value); }, (error) => { clearTimeout(timer); reject(error); });
  });
}

function firstFromServer(event, name) {
  const fresh = fetch(event.request).then(async (response) => {
    if (response.ok) await (await caches.open(CACHE)).put(name, response.clone());
    return response;
  });
  // Kept alive past an answer from the cache, so the late response is still kept.
  event.waitUntil(fresh.catch(() => {}));
  return withTimeout(fresh, PAGE_WAIT_MS).catch(async (error) => {
    const kept = await (await caches.open(CACHE)).match(name);
    if (kept) return kept;
    throw error;
  });
}

async function fileFirstFromCache(request) {
  const kept = await caches.match(request, { ignoreSearch: true });
  return kept ?? fetch(request);
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin || NEVER.has(url.pathname)) return;
  const name = freshName(url);
  event.respondWith(name ? firstFromServer(event, name) : fileFirstFromCache(event.request));
});

// A notification shown here (where the page may not make its own) was clicked: the page is
// brought forward and told which conversation to open, or opened if it is not there.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const conversation = event.notification.data?.conversation;
  event.waitUntil(self.clients.matchAll({ type: 'window' }).then((windows) => {
    const page = windows[0];
    if (!page) return self.clients.openWindow('/');
    page.postMessage({ open: conversation });
    return page.focus();
  }));
});
