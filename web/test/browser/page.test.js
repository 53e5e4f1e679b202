// The built page in Chromium, served by the real relay-server from its [websocket] port
// under the server's own headers: it renders, creates an identity, shows and exports the
// key, and runs (its workers too) with no CSP violation. Starts relay-server on port 8081:
// run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { startServer, tempDir } from '../support/relay.js';
import { rawDatabase } from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let server;
let browser;
before(async () => {
  if (skip) return;
  server = await startServer(tempDir(), { web: true });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the page renders, creates an identity and shows its key', { skip, timeout: 60000 }, async () => {
  const { context, page, problems } = await openPage(browser, server.url);
  try {
    assert.equal(await page.isVisible('#no-identity'), true);
    await page.getByRole('button', { name: 'Create an identity' }).click();
    await page.waitForSelector('#has-identity:not([hidden])');
    const key = (await page.textContent('#own-key')).trim();
    assert.match(key, /^[0-9a-f]{64}$/);
    // Kept: a reload shows the same key.
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal((await page.textContent('#own-key')).trim(), key);
    // The export is the identity file relay-client reads.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Export identity file' }).click(),
    ]);
    const exported = fs.readFileSync(await download.path(), 'utf8');
    assert.match(exported, new RegExp(`^\\[keys\\]\\nprivate = '[0-9a-f]{128}'\\npublic = '${key}'\\n$`));
    // Nothing refused and nothing missing (the browser's icon included).
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('contacts are added by name and key, refused when malformed, and removed', { skip, timeout: 60000 }, async () => {
  const { context, page } = await openPage(browser, server.url);
  try {
    await page.getByRole('button', { name: 'Create an identity' }).click();
    await page.waitForSelector('#has-identity:not([hidden])');
    await page.getByLabel('Name (1 to 32 letters, digits, _ or -)').fill('bob');
    await page.getByLabel('Account key (64 hexadecimal digits)').fill('ab'.repeat(32));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#conversations >> text=bob');
    await page.getByLabel('Name (1 to 32 letters, digits, _ or -)').fill('carol');
    await page.getByLabel('Account key (64 hexadecimal digits)').fill('AB'.repeat(32));
    await page.getByRole('button', { name: 'Add contact' }).click();
    assert.match(await page.textContent('#contact-message'), /contact bob already/);
    // The relay-client contacts file, both ways.
    await page.setInputFiles('#import-contacts', { name: 'c.toml', mimeType: 'text/plain', buffer: Buffer.from(`[contacts]\ncarol = "${'cd'.repeat(32)}"\nbob = "${'ef'.repeat(32)}"\n`) });
    await page.waitForSelector('#conversations >> text=carol');
    assert.match(await page.textContent('#contact-message'), /Imported 1 contact; skipped \(name or key taken\): bob/);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export contacts file' }).click()]);
    assert.equal(fs.readFileSync(await download.path(), 'utf8'),
      `# relay-client contacts: NAME = "account key, 64 hexadecimal digits"\n[contacts]\nbob = "${'ab'.repeat(32)}"\ncarol = "${'cd'.repeat(32)}"\n`);
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove bob' }).click();
    await page.waitForSelector('#conversations >> text=bob', { state: 'detached' });
  } finally {
    await context.close();
  }
});

test('stored contacts that conflict (two tabs, one key) are left out and named, and the page starts', { skip, timeout: 60000 }, async () => {
  const { context, page } = await openPage(browser, server.url);
  try {
    await page.getByRole('button', { name: 'Create an identity' }).click();
    await page.waitForSelector('#has-identity:not([hidden])');
    // As two tabs would leave it: one key stored under two names, and a name no longer allowed.
    await page.evaluate(({ key }) => new Promise((resolve, reject) => {
      const open = indexedDB.open('relay-web');
      open.onsuccess = () => {
        const tx = open.result.transaction('contacts', 'readwrite');
        tx.objectStore('contacts').put(key, 'bob');
        tx.objectStore('contacts').put(key, 'robert');
        tx.objectStore('contacts').put('cd'.repeat(32), '__proto__');
        tx.oncomplete = () => { open.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
      open.onerror = () => reject(open.error);
    }), { key: 'ab'.repeat(32) });
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await page.waitForSelector('#conversations >> text=bob');
    const message = await page.textContent('#contact-message');
    assert.match(message, /Stored contacts left out: .*robert \(that key is contact bob already\)/);
    assert.match(message, /__proto__ \(.*not a contact name/);
    assert.equal(await page.isVisible('#messenger'), true);
  } finally {
    await context.close();
  }
});

test('fits a phone, works from the keyboard, and may compile WebAssembly under its policy', { skip, timeout: 60000 }, async () => {
  const { context, page } = await openPage(browser, server.url);
  try {
    await page.setViewportSize({ width: 360, height: 740 });
    assert.equal(await page.evaluate(() => WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => true, () => false)), true);
    // Tab to the first control and press Enter: an identity, without a pointer.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'create-identity');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#has-identity:not([hidden])');
    await page.getByLabel('Account key (64 hexadecimal digits)').fill('cd'.repeat(32));
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `the page is ${width} px wide`);
    // Every control has a name a screen reader can say.
    const unnamed = await page.$$eval('button, input, textarea', (nodes) => nodes
      .filter((n) => !n.closest('[hidden]'))
      .filter((n) => !(n.labels && n.labels.length) && !n.textContent.trim() && !n.getAttribute('aria-label'))
      .map((n) => n.id || n.outerHTML));
    assert.deepEqual(unnamed, []);
  } finally {
    await context.close();
  }
});

test('an identity file from relay-client is imported', { skip, timeout: 60000 }, async () => {
  const { context, page } = await openPage(browser, server.url);
  try {
    const file = "[keys]\nprivate = '4b9fc0e825dca1ff0bff480e67c6bcd0177beb9b6bb359a9e9f71dc05ed2c23efb5d61e7a555596c716f71d306e7179b25fe0a9b30ca8ecc6a3ecbae9ea3643c'\npublic = 'fb5d61e7a555596c716f71d306e7179b25fe0a9b30ca8ecc6a3ecbae9ea3643c'\n";
    await page.setInputFiles('#import-identity', { name: 'identity.toml', mimeType: 'text/plain', buffer: Buffer.from(file) });
    await page.waitForSelector('#has-identity:not([hidden])');
    assert.equal((await page.textContent('#own-key')).trim(), 'fb5d61e7a555596c716f71d306e7179b25fe0a9b30ca8ecc6a3ecbae9ea3643c');
  } finally {
    await context.close();
  }
});

test('the proof-of-work workers run WebAssembly under the policy the server sends them', { skip, timeout: 60000 }, async () => {
  // A worker runs under the policy of its own script's response, not the page's.
  // The build names the scripts by their content's hash.
  const dist = fs.readdirSync(new URL('../../dist/', import.meta.url));
  const named = (prefix) => dist.find((file) => file.startsWith(prefix) && file.endsWith('.js'));
  const workerScript = named('proof-worker-');
  for (const file of ['index.html', named('app-'), workerScript]) {
    const response = await fetch(new URL(file, server.url));
    assert.equal(response.status, 200, file);
    assert.match(response.headers.get('content-security-policy'), /script-src 'self' 'wasm-unsafe-eval'/, file);
  }
  const { context, page, problems } = await openPage(browser, server.url);
  try {
    // The page's own worker script, started idle so that the test can reach into it.
    const started = page.waitForEvent('worker');
    await page.evaluate((script) => { window.idleWorker = new Worker(script); }, workerScript);
    const worker = await started;
    assert.ok(worker.url().endsWith(`/${workerScript}`), worker.url());
    const compiles = await worker.evaluate(() => WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(() => 'compiled', (e) => String(e)));
    assert.equal(compiles, 'compiled');
    await page.evaluate(() => window.idleWorker.terminate());
    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to|WebAssembly/.test(p)), []);
  } finally {
    await context.close();
  }
});

test('a database of the earlier page (identity, contacts and counters in clear) is taken over and sealed', { skip, timeout: 60000 }, async () => {
  const { context, page, problems } = await openPage(browser, server.url);
  try {
    const file = "[keys]\nprivate = '4b9fc0e825dca1ff0bff480e67c6bcd0177beb9b6bb359a9e9f71dc05ed2c23efb5d61e7a555596c716f71d306e7179b25fe0a9b30ca8ecc6a3ecbae9ea3643c'\npublic = 'fb5d61e7a555596c716f71d306e7179b25fe0a9b30ca8ecc6a3ecbae9ea3643c'\n";
    const secret = file.match(/private = '([0-9a-f]{128})'/)[1];
    // Version 1 of the database, as the earlier page left it.
    await page.evaluate(({ secretHex }) => new Promise((resolve, reject) => {
      const bytes = (hex) => new Uint8Array(hex.match(/../g).map((h) => parseInt(h, 16)));
      const gone = indexedDB.deleteDatabase('relay-web');
      gone.onerror = () => reject(gone.error);
      gone.onsuccess = () => {
        const open = indexedDB.open('relay-web', 1);
        open.onupgradeneeded = () => { for (const name of ['settings', 'contacts', 'seen']) open.result.createObjectStore(name); };
        open.onsuccess = () => {
          const tx = open.result.transaction(['settings', 'contacts', 'seen'], 'readwrite');
          tx.objectStore('settings').put({ publicKey: bytes(secretHex.slice(64)), secretKey: bytes(secretHex) }, 'identity');
          tx.objectStore('contacts').put('cd'.repeat(32), 'dora');
          tx.objectStore('seen').put({ counter: '1700000000000000', used: 1 }, `${'cd'.repeat(32)}:0000000000000007`);
          tx.oncomplete = () => { open.result.close(); resolve(); };
          tx.onerror = () => reject(tx.error);
        };
      };
    }), { secretHex: secret });
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal((await page.textContent('#own-key')).trim(), 'fb5d61e7a555596c716f71d306e7179b25fe0a9b30ca8ecc6a3ecbae9ea3643c');
    await page.waitForSelector('#conversations >> text=dora');
    const raw = await rawDatabase(page);
    assert.deepEqual([raw.contacts, raw.seen], [[], []]);
    assert.equal(raw.people.length, 1);
    assert.equal(raw.heard.length, 1);
    assert.equal(JSON.stringify([raw.people, raw.heard]).includes('cd'.repeat(32)), false);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
