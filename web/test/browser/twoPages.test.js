// Two browser contexts on the real relay-server's [websocket] port: registration in
// workers, contacts by copied key, personal messages both ways with Enter, unread markers,
// the broadcast room, a delivered-again copy dropped (also after a reload, with the history
// restored), and both pages back after the server restarts (one on its own, one by
// "Reconnect now"). Starts relay-server on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { fromHex, textEncoder } from '../../src/protocol/bytes.js';
import { generateIdentity } from '../../src/protocol/keyFiles.js';
import { sealPersonal } from '../../src/protocol/personal.js';
import { ACTION_LOGIN } from '../../src/protocol/records.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { connect, startServer, tempDir } from '../support/relay.js';

await sodiumReady();
const skip = browserTestsSkip();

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

function toHexPrefix(key) {
  return Buffer.from(key).toString('hex').slice(0, 12);
}

async function texts(page) {
  return page.$$eval('#messages .text', (nodes) => nodes.map((n) => n.textContent));
}

test('two pages register, chat, keep unread counts, drop copies and reconnect', { skip, timeout: 600000 }, async () => {
  const dir = tempDir();
  // carol: a Node client on the protocol layer, to hand page b the same message twice.
  const carol = generateIdentity();
  let relay = await startServer(dir, { accounts: [carol.publicKey], web: true });
  const accounts = () => {
    const file = fs.readFileSync(path.join(dir, 'accounts.bin'));
    return { count: file.readUInt32LE(0), has: (hex) => file.includes(Buffer.from(hex, 'hex')) };
  };
  const a = await openPage(browser, relay.url);
  const b = await openPage(browser, relay.url);
  try {
    // Cancelling a proof leaves nothing behind.
    await a.page.getByRole('button', { name: 'Create an identity' }).click();
    await a.page.waitForSelector('#has-identity:not([hidden])');
    // Cancelled at once: a proof may take only a few seconds.
    await a.page.getByRole('button', { name: 'Register' }).click();
    await a.page.getByRole('button', { name: 'Cancel' }).click();
    await a.page.waitForSelector('#proof', { state: 'hidden' });
    assert.match(await a.page.textContent('#identity-message'), /cancelled/);
    assert.equal(accounts().count, 1);
    await a.page.getByRole('button', { name: 'Register' }).click();
    await a.page.waitForSelector('#connection-state[data-state="online"]', { timeout: 240000 });
    const aliceKey = (await a.page.textContent('#own-key')).trim();
    const bobKey = await registerNew(b.page);
    assert.equal(accounts().count, 3);
    assert.ok(accounts().has(aliceKey) && accounts().has(bobKey));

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
    const c = await connect(carol, relay.serverKey, ACTION_LOGIN);
    const once = sealPersonal(textEncoder.encode('from carol, once'), carol, fromHex(bobKey, 32), { device: 3n, counter: BigInt(Date.now()) * 1000n });
    c.session.sendPersonal(fromHex(bobKey, 32), once);
    c.session.sendPersonal(fromHex(bobKey, 32), once);
    // Carol's frames reach b in the order sent: once the next one shows, the copy was seen.
    const next = sealPersonal(textEncoder.encode('from carol, next'), carol, fromHex(bobKey, 32), { device: 3n, counter: BigInt(Date.now()) * 1000n + 1n });
    c.session.sendPersonal(fromHex(bobKey, 32), next);
    const carolButton = b.page.getByRole('button', { name: new RegExp(toHexPrefix(carol.publicKey)) }).first();
    await b.page.waitForFunction((prefix) => /2 unread/.test([...document.querySelectorAll('#conversations button')].find((n) => n.textContent.includes(prefix))?.textContent ?? ''), toHexPrefix(carol.publicKey));
    await carolButton.click();
    assert.deepEqual(await texts(b.page), ['from carol, once', 'from carol, next']);
    await b.page.reload();
    await b.page.waitForSelector('#connection-state[data-state="online"]');
    c.session.sendPersonal(fromHex(bobKey, 32), once);
    // A later message from carol marks the point by which the copy would have arrived.
    const later = sealPersonal(textEncoder.encode('from carol, later'), carol, fromHex(bobKey, 32), { device: 3n, counter: BigInt(Date.now()) * 1000n + 2n });
    c.session.sendPersonal(fromHex(bobKey, 32), later);
    await b.page.getByRole('button', { name: new RegExp(toHexPrefix(carol.publicKey)) }).first().click();
    await b.page.waitForSelector('#messages >> text=from carol, later');
    // The history came back with the reload; the copy was not added to it.
    assert.deepEqual(await texts(b.page), ['from carol, once', 'from carol, next', 'from carol, later'], 'the copy stays dropped after the reload');
    c.close();

    // The broadcast room.
    await a.page.getByRole('button', { name: 'Broadcast room' }).click();
    await a.page.keyboard.type('hello room');
    await a.page.keyboard.press('Enter');
    await b.page.getByRole('button', { name: 'Broadcast room' }).click();
    await b.page.waitForSelector('#messages >> text=hello room');

    // The server restarts: both pages wait and say so, then come back, b on its own.
    const { config } = relay;
    await relay.stop();
    await a.page.waitForSelector('#connection-state[data-state="waiting"]');
    await b.page.waitForSelector('#connection-state[data-state="waiting"]');
    assert.match(await a.page.textContent('#connection-state'), /^Offline: the (connection to the server was lost|server cannot be reached); trying again in \d+ s$/);
    relay = await startServer(dir, { config });
    await a.page.getByRole('button', { name: 'Reconnect now' }).click();
    await a.page.waitForSelector('#connection-state[data-state="online"]');
    await b.page.waitForSelector('#connection-state[data-state="online"]', { timeout: 70000 });
    await b.page.getByRole('button', { name: 'Broadcast room' }).click();
    await a.page.getByRole('button', { name: 'bob' }).first().click();
    await a.page.keyboard.type('back again');
    await a.page.keyboard.press('Enter');
    await b.page.waitForSelector('#conversations .unread');
    await b.page.getByRole('button', { name: /alice/ }).first().click();
    await b.page.waitForSelector('#messages >> text=back again');
    await b.page.getByLabel(/message to/i).fill('and back to you');
    await b.page.getByLabel(/message to/i).press('Enter');
    await a.page.waitForSelector('#messages >> text=and back to you');
    for (const { problems } of [a, b]) {
      assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
    }
  } finally {
    await a.context.close();
    await b.context.close();
    await relay.stop();
  }
});
