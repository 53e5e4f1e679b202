// The page in Chromium against the real relay-server, which serves it and /relay from its
// [websocket] port, with relay-client on the other end. Starts relay-server on port 8081:
// run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { textEncoder, toHex } from '../../src/protocol/bytes.js';
import { formatIdentityFile, generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { KIND_DELIVERED, sealCopy, sealPersonal, sealReceipt } from '../../src/protocol/personal.js';
import { plainV3, sealRaw } from '../support/personalBodies.js';
import { ACTION_LOGIN } from '../../src/protocol/records.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import {
  backgroundClient, connect, runClient, startServer, tempDir,
} from '../support/relay.js';

const sodium = await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function as(file, args) {
  return [...args, '--identity', file, '--server-config', 'configuration.toml'];
}

async function keygen(dir, file) {
  const result = await runClient(dir, ['keygen', '--identity', file]);
  assert.equal(result.status, 0, result.err);
  return parseIdentityFile(fs.readFileSync(path.join(dir, file), 'utf8'));
}

async function importIdentity(page, identity) {
  await page.setInputFiles('#import-identity', { name: 'identity.toml', mimeType: 'text/plain', buffer: Buffer.from(formatIdentityFile(identity)) });
  await page.waitForSelector('#has-identity:not([hidden])');
}

async function addContact(page, name, key) {
  await page.getByLabel('Name (1 to 32 letters, digits, _ or -)').fill(name);
  await page.getByLabel('Account key (64 hexadecimal digits)').fill(key);
  await page.getByRole('button', { name: 'Add contact' }).click();
  await page.waitForSelector(`#conversations >> text=${name}`);
}

test('chat with relay-client both ways, broadcasts, unread markers, hostile text kept inert', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  const mallory = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey, mallory.publicKey], web: true });
  const listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    await importIdentity(page, alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForSelector('#connection-state[data-state="online"]');
    await addContact(page, 'bob', toHex(bob.publicKey));

    // To bob, typed and sent with Enter.
    await page.getByRole('button', { name: 'bob' }).first().click();
    await page.keyboard.type('hello bob from chromium');
    await page.keyboard.press('Enter');
    await listener.waitFor('hello bob from chromium');
    const got = listener.lines().find((l) => l.text === 'hello bob from chromium');
    assert.equal(got.verified, 'verified');
    assert.equal(got.from, toHex(alice.publicKey));

    // Enter twice before the first message is sealed: sent once, and the box is left empty.
    await page.getByLabel(/Personal message to bob/).fill('only once');
    await page.$eval('#message-text', (box) => {
      for (let i = 0; i < 2; i++) box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    await page.keyboard.type('next one');
    await page.keyboard.press('Enter');
    await listener.waitFor('next one');
    assert.equal(listener.lines().filter((l) => l.text === 'only once').length, 1);
    const mine = await page.$$eval('#messages .text', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(mine.slice(-2), ['only once', 'next one']);
    assert.equal(await page.inputValue('#message-text'), '');

    // From bob while the broadcast room is open: an unread marker on bob.
    await page.getByRole('button', { name: 'Broadcast room' }).click();
    const sent = await runClient(dir, as('bob.toml', ['send', '--to', toHex(alice.publicKey), 'hi alice from the terminal']));
    assert.equal(sent.status, 0, sent.err);
    await page.waitForSelector('#conversations .unread');
    assert.match(await page.textContent('#conversations'), /bob1 unread/);
    await page.getByRole('button', { name: /bob/ }).first().click();
    await page.waitForSelector('#messages >> text=hi alice from the terminal');
    assert.match(await page.textContent('#messages'), /bob, sent \d\d:\d\d:\d\d/);
    assert.equal(await page.$('#conversations .unread'), null);

    // Broadcasts both ways.
    await page.getByRole('button', { name: 'Broadcast room' }).click();
    await page.getByLabel(/Message to everyone/).fill('hello room');
    await page.getByRole('button', { name: 'Send' }).click();
    await listener.waitFor('hello room');
    assert.equal(listener.lines().find((l) => l.text === 'hello room').kind, 'broadcast');
    const shout = await runClient(dir, as('bob.toml', ['broadcast', 'room, from the terminal']));
    assert.equal(shout.status, 0, shout.err);
    await page.waitForSelector('#messages >> text=room, from the terminal');

    // Markup and terminal controls from the network stay text; a reflected message is
    // dropped with a notice; the same message again is dropped silently; an older format
    // from an account that sent format 4 is refused and counted; a receipt that overtakes the
    // copy of the text it names waits for it.
    const m = await connect(mallory, relay.serverKey, ACTION_LOGIN);
    const hostile = '<img src=x id=owned onerror="document.title=1">\u001b[2J\u202e';
    m.session.sendBroadcast(textEncoder.encode(hostile));
    const stamp = { device: 7n, counter: BigInt(Date.now()) * 1000n };
    const genuine = sealPersonal(textEncoder.encode('once only'), mallory, alice.publicKey, stamp);
    m.session.sendPersonal(alice.publicKey, genuine);
    m.session.sendPersonal(alice.publicKey, genuine);
    const reflected = sealPersonal(textEncoder.encode('yours, returned'), alice, mallory.publicKey, stamp);
    m.session.sendPersonal(alice.publicKey, reflected);
    await page.waitForSelector('#messages >> text=<img src=x');
    assert.equal(await page.$('#owned'), null);
    assert.match(await page.textContent('#messages'), /\\x1b\[2J\\u202e/);
    const stranger = toHex(mallory.publicKey).slice(0, 12);
    await page.getByRole('button', { name: new RegExp(stranger) }).first().click();
    await page.waitForSelector('#messages >> text=Dropped a personal message');
    const texts = await page.$$eval('#messages .text', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(texts, ['once only']);
    assert.equal(await page.textContent('#messages').then((t) => t.includes('yours, returned')), false);
    // Having sent format 4, mallory's format 3 bodies are refused: one line, counted.
    for (const i of [1n, 2n]) {
      const old = { device: 7n, counter: stamp.counter + i };
      m.session.sendPersonal(alice.publicKey, sealRaw(3, plainV3(mallory.publicKey, alice.publicKey, old, textEncoder.encode('downgraded')), mallory, alice.publicKey));
    }
    await page.waitForSelector('#messages >> text=/Dropped 2 personal messages; the last: a version 3 body/');
    assert.equal(await page.locator('#messages .notice').count(), 2);
    assert.equal(await page.textContent('#messages').then((t) => t.includes('downgraded')), false);
    // mallory's receipt for a text alice sent from another device overtakes that text's copy:
    // held until the copy comes, then marked, and not refused.
    const phone = { device: 99n, counter: stamp.counter + 5n };
    m.session.sendPersonal(alice.publicKey, sealReceipt(KIND_DELIVERED, [phone], mallory, alice.publicKey, { device: 7n, counter: stamp.counter + 6n }));
    const otherDevice = await connect(alice, relay.serverKey, ACTION_LOGIN);
    otherDevice.session.sendPersonal(alice.publicKey, sealCopy(textEncoder.encode('sent from my phone'), alice, mallory.publicKey, phone));
    await page.locator('#messages li.mine', { hasText: 'sent from my phone' }).locator('.mark.delivered').waitFor();
    assert.equal(await page.locator('#messages .notice').count(), 2);
    assert.match(await page.textContent('#messages'), /Dropped 2 personal messages/);
    otherDevice.close();
    m.close();

    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
  } finally {
    await context.close();
    await listener.stop();
    await relay.stop();
  }
});

test('reconnects with backoff after the server restarts, and messages that waited arrive with their time', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  let relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], tables: '\n[mailbox]\nenabled = true\n', web: true });
  const { config, url } = relay;
  const { context, page, problems } = await openPage(browser, url);
  try {
    await importIdentity(page, alice);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForSelector('#connection-state[data-state="online"]');
    await relay.stop();
    await page.waitForSelector('#connection-state[data-state="waiting"]');
    assert.match(await page.textContent('#connection-state'), /trying again in \d+ s/);
    // While the page is away, bob's message waits in the mailbox. The server comes back on
    // the same ports, and the page that it served reconnects to it.
    relay = await startServer(dir, { config });
    assert.equal(relay.url, url);
    const sent = await runClient(dir, as('bob.toml', ['send', '--to', toHex(alice.publicKey), 'sent while you were away']));
    assert.equal(sent.status, 0, sent.err);
    await page.getByRole('button', { name: 'Reconnect now' }).click().catch(() => {});
    await page.waitForSelector('#connection-state[data-state="online"]', { timeout: 70000 });
    const stranger = toHex(bob.publicKey).slice(0, 12);
    await page.getByRole('button', { name: new RegExp(stranger) }).first().click();
    await page.waitForSelector('#messages >> text=sent while you were away');
    assert.match(await page.textContent('#messages'), /sent \d\d:\d\d:\d\d/);
    // And it sends again on the new connection.
    const listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
    try {
      await page.getByLabel(/message to/i).fill('back online');
      await page.getByLabel(/message to/i).press('Enter');
      await listener.waitFor('back online');
    } finally {
      await listener.stop();
    }
    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
  } finally {
    await context.close();
    await relay.stop();
  }
});

test('an identity that relay-client made and registered logs the page in as the same account', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const relay = await startServer(dir, { accounts: [bob.publicKey], web: true });
  const carol = await keygen(dir, 'carol.toml');
  const registered = await runClient(dir, as('carol.toml', ['register']), 120000);
  assert.equal(registered.status, 0, registered.err);
  const listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    // The file itself, as relay-client wrote it.
    await page.setInputFiles('#import-identity', path.join(dir, 'carol.toml'));
    await page.waitForSelector('#has-identity:not([hidden])');
    assert.equal((await page.textContent('#own-key')).trim(), toHex(carol.publicKey));
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForSelector('#connection-state[data-state="online"]');

    // bob's relay-client knows carol by the key of the terminal's account: the page gets it.
    const sent = await runClient(dir, as('bob.toml', ['send', '--to', toHex(carol.publicKey), 'to carol, wherever she logs in']));
    assert.equal(sent.status, 0, sent.err);
    const stranger = toHex(bob.publicKey).slice(0, 12);
    await page.getByRole('button', { name: new RegExp(stranger) }).first().click();
    await page.waitForSelector('#messages >> text=to carol, wherever she logs in');
    // And what the page sends is carol's, sealed with her key.
    await page.getByLabel(/message to/i).fill('carol from the browser');
    await page.getByLabel(/message to/i).press('Enter');
    await listener.waitFor('carol from the browser');
    const got = listener.lines().find((l) => l.text === 'carol from the browser');
    assert.equal(got.from, toHex(carol.publicKey));
    assert.equal(got.verified, 'verified');
    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), []);
  } finally {
    await context.close();
    await listener.stop();
    await relay.stop();
  }
});
