// Two pages in Chromium talking through a stand-in relay (no binary, no fixed port):
// registration in workers, contacts by copied key, personal messages both ways with Enter,
// unread markers, the broadcast room, a delivered-again copy dropped (also after a reload),
// and reconnection after the relay goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { startStaticServer } from '../support/staticServer.js';
import { startMockRelay } from '../support/mockRelay.js';
import { chromiumPresent, launch, openPage } from '../support/browser.js';

await sodiumReady();
const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');
const skip = !chromiumPresent ? 'no Chromium at /usr/bin/chromium (set CHROMIUM)'
  : !fs.existsSync(path.join(dist, 'index.html')) ? 'dist/ is not built (npm run build)' : false;

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

async function registerNew(page) {
  await page.getByRole('button', { name: 'Create an identity' }).click();
  await page.waitForSelector('#has-identity:not([hidden])');
  await page.getByRole('button', { name: 'Register' }).click();
  await page.waitForSelector('#connection-state[data-state="online"]', { timeout: 240000 });
  return (await page.textContent('#own-key')).trim();
}

async function addContact(page, name, key) {
  await page.getByLabel('Name (1 to 32 letters, digits, _ or -)').fill(name);
  await page.getByLabel('Account key (64 hexadecimal digits)').fill(key);
  await page.getByRole('button', { name: 'Add contact' }).click();
  await page.waitForSelector(`#conversations >> text=${name}`);
}

async function texts(page) {
  return page.$$eval('#messages .text', (nodes) => nodes.map((n) => n.textContent));
}

test('two pages register, chat, keep unread counts, drop copies and reconnect', { skip, timeout: 600000 }, async () => {
  let relay = await startMockRelay();
  const web = await startStaticServer(dist, { serverKeyHex: relay.serverKeyHex, relayPort: relay.port });
  const a = await openPage(browser, web.url);
  const b = await openPage(browser, web.url);
  try {
    // Cancelling a proof leaves nothing behind.
    await a.page.getByRole('button', { name: 'Create an identity' }).click();
    await a.page.waitForSelector('#has-identity:not([hidden])');
    await a.page.getByRole('button', { name: 'Register' }).click();
    await a.page.waitForFunction(() => Number(document.getElementById('proof-progress').value) > 0);
    assert.match(await a.page.textContent('#proof-text'), /million hashes on \d+ threads/);
    await a.page.getByRole('button', { name: 'Cancel' }).click();
    await a.page.waitForSelector('#proof', { state: 'hidden' });
    assert.match(await a.page.textContent('#identity-message'), /cancelled/);
    assert.equal(relay.accounts.size, 0);
    await a.page.getByRole('button', { name: 'Register' }).click();
    await a.page.waitForSelector('#connection-state[data-state="online"]', { timeout: 240000 });
    const aliceKey = (await a.page.textContent('#own-key')).trim();
    const bobKey = await registerNew(b.page);
    assert.ok(relay.accounts.has(aliceKey) && relay.accounts.has(bobKey));

    await addContact(a.page, 'bob', bobKey);
    await addContact(b.page, 'alice', aliceKey);

    await a.page.getByRole('button', { name: 'bob' }).first().click();
    await a.page.keyboard.type('hello bob');
    await a.page.keyboard.press('Enter');
    await b.page.waitForSelector('#conversations .unread');
    assert.match(await b.page.textContent('#conversations'), /alice1 unread/);
    assert.equal(await b.page.title(), '(1) Relay');
    await b.page.getByRole('button', { name: /alice/ }).first().click();
    assert.deepEqual(await texts(b.page), ['hello bob']);
    assert.equal(await b.page.$('#conversations .unread'), null);
    assert.match(await b.page.textContent('#messages'), /alice, sent \d\d:\d\d:\d\d/);

    // Shift+Enter is a new line; Enter sends.
    await b.page.keyboard.type('hi alice');
    await b.page.keyboard.press('Shift+Enter');
    await b.page.keyboard.type('second line');
    await b.page.keyboard.press('Enter');
    await a.page.waitForSelector('#messages >> text=second line');
    assert.deepEqual(await texts(a.page), ['hello bob', 'hi alice\nsecond line']);

    // The same message delivered again is dropped silently, in this session and after a reload.
    relay.redeliver(bobKey);
    await a.page.keyboard.type('after the copy');
    await a.page.keyboard.press('Enter');
    await b.page.waitForSelector('#messages >> text=after the copy');
    assert.deepEqual(await texts(b.page), ['hello bob', 'hi alice\nsecond line', 'after the copy']);
    await b.page.reload();
    await b.page.waitForSelector('#connection-state[data-state="online"]');
    await b.page.waitForFunction(() => true);
    while (relay.sessionsOf(bobKey) === 0) await new Promise((r) => setTimeout(r, 50));
    relay.redeliver(bobKey);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await b.page.$('#conversations .unread'), null, 'nothing new after the reload');

    // The broadcast room.
    await a.page.getByRole('button', { name: 'Broadcast room' }).click();
    await a.page.keyboard.type('hello room');
    await a.page.keyboard.press('Enter');
    await b.page.getByRole('button', { name: 'Broadcast room' }).click();
    await b.page.waitForSelector('#messages >> text=hello room');

    // The relay goes away: both wait and say so; it comes back elsewhere and they return.
    const { keys, accounts } = relay;
    await relay.stop();
    await a.page.waitForSelector('#connection-state[data-state="waiting"]');
    assert.match(await a.page.textContent('#connection-state'), /Connection lost .* trying again in \d+ s/);
    relay = await startMockRelay({ keys, accounts });
    web.setRelayPort(relay.port);
    await a.page.getByRole('button', { name: 'Reconnect now' }).click();
    await a.page.waitForSelector('#connection-state[data-state="online"]');
    await b.page.waitForSelector('#connection-state[data-state="online"]', { timeout: 70000 });
    await a.page.getByRole('button', { name: 'bob' }).first().click();
    await a.page.keyboard.type('back again');
    await a.page.keyboard.press('Enter');
    await b.page.waitForSelector('#conversations .unread');
    for (const { problems } of [a, b]) {
      assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
    }
  } finally {
    await a.context.close();
    await b.context.close();
    await web.close();
    await relay.stop();
  }
});
