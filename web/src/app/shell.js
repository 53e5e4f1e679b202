// Registers the offline shell (the service worker, /sw.js) and tells it which files make
// this page, so a reload without the server still opens it. Resolves with the worker's
// answer ('kept'), or null where there is none (no service workers, or refused).
export async function keepShell() {
  if (!('serviceWorker' in navigator)) return null;
  try {
    await navigator.serviceWorker.register('/sw.js', { scope: '/' });
    const registration = await navigator.serviceWorker.ready;
    const own = location.origin;
    const files = performance.getEntriesByType('resource')
      .map((entry) => new URL(entry.name))
      .filter((url) => url.origin === own)
      .map((url) => url.pathname);
    // The proof-of-work worker is loaded only when registering: named here all the same.
    const worker = typeof PROOF_WORKER_URL === 'string' ? [`/${PROOF_WORKER_URL}`] : [];
    const shell = [...new Set(['/', ...files, ...worker])];
    return await new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = (event) => resolve(event.data);
      registration.active.postMessage({ shell }, [channel.port2]);
    });
  } catch {
    return null;
  }
}
