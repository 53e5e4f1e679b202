// Format 4 between the page and relay-client on the real relay-server: the page's texts get
// their delivered mark once relay-client accepts them (and read once its chat shows them
// with read receipts on), relay-client gets the page's delivered (and, with the setting on,
// read) receipts, two browsers of one identity show each other's
// texts from their copies, and both directions through the mailbox. Starts relay-server on
// port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { backgroundClient, runClient, startServer, tempDir, waitFor } from '../support/relay.js';
import {
  addContact, importIdentity, logIn, messages, openConversation, policyProblems, screenshot, sendText,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function as(file, args) {
  return [...args, '--identity', file, '--server-config', 'configuration.toml'];
}

// The mark on my message with this text, once it has one at least as far as `mark`.
async function waitMark(page, text, mark) {
  await page.locator('#messages li.mine', { hasText: text }).locator(`.mark.${mark}`).waitFor();
}

function receiptsFrom(listener, kind, fromHex) {
  return listener.lines().filter((l) => l.kind === kind && l.from === fromHex);
}

test('receipts and copies between two browsers of one account and relay-client, live and through the mailbox', { skip, timeout: 240000 }, async () => {
  const dir = tempDir();
  assert.equal((await runClient(dir, ['keygen', '--identity', 'bob.toml'])).status, 0);
  const bob = parseIdentityFile(fs.readFileSync(path.join(dir, 'bob.toml'), 'utf8'));
  const bobHex = toHex(bob.publicKey);
  const alice = generateIdentity();
  const aliceHex = toHex(alice.publicKey);
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], tables: '\n[mailbox]\nenabled = true\n', web: true });
  assert.equal((await runClient(dir, ['contacts', 'add', 'alice', aliceHex, '--identity', 'bob.toml'])).status, 0);
  let listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
  const a = await openPage(browser, relay.url);
  const b = await openPage(browser, relay.url);
  try {
    for (const { page } of [a, b]) {
      await importIdentity(page, alice);
      await page.waitForSelector('#has-identity:not([hidden])');
      await logIn(page);
      await addContact(page, 'bob', bobHex);
      await openConversation(page, 'bob');
    }
    // Only the first browser sends read receipts.
    await a.page.getByLabel(/Send read receipts/).check();

    // The first browser's text: relay-client reads version 4 and acknowledges it with a
    // receipt that marks the text delivered in both browsers; the second shows the text from
    // its copy, as mine from another device.
    await sendText(a.page, 'hello bob, from the first browser');
    await listener.waitFor('hello bob, from the first browser');
    const text = listener.lines().find((l) => l.text === 'hello bob, from the first browser');
    assert.equal(text.kind, 'personal');
    assert.equal(text.version, 4);
    assert.equal(text.from, aliceHex);
    assert.equal(text.verified, 'verified');
    await waitMark(a.page, 'hello bob, from the first browser', 'delivered');
    await b.page.locator('#messages li.mine', { hasText: 'hello bob, from the first browser' }).waitFor();
    await waitMark(b.page, 'hello bob, from the first browser', 'delivered');
    assert.deepEqual((await messages(b.page)).map((m) => [m.meta.replace(/, sent .*/, ''), m.text]),
      [['You, from another device', 'hello bob, from the first browser']]);

    // And the other way round: the first browser's text shows in the second's conversation.
    await sendText(b.page, 'and one from the second browser');
    await a.page.locator('#messages li.mine', { hasText: 'and one from the second browser' }).waitFor();
    await listener.waitFor('and one from the second browser');
    await waitMark(b.page, 'and one from the second browser', 'delivered');
    await waitMark(a.page, 'and one from the second browser', 'delivered');

    // relay-client to the page: each browser accepts the text and says so with a receipt of
    // its own, naming the same text: the second a delivered one; the first, with the
    // conversation in front of the person and read receipts on, a read one (which says
    // delivered too).
    const sent = await runClient(dir, as('bob.toml', ['send', '--to', 'alice', 'hi alice, from the terminal']));
    assert.equal(sent.status, 0, sent.err);
    for (const { page } of [a, b]) await page.waitForSelector('#messages >> text=hi alice, from the terminal');
    await waitFor(() => receiptsFrom(listener, 'delivered', aliceHex).length >= 1, 10000, 'the delivered receipt from the second browser');
    await waitFor(() => receiptsFrom(listener, 'read', aliceHex).length >= 1, 10000, 'the read receipt from the first browser');
    const [delivered] = receiptsFrom(listener, 'delivered', aliceHex);
    const [read] = receiptsFrom(listener, 'read', aliceHex);
    assert.notEqual(delivered.device, read.device, 'one receipt from each browser');
    assert.equal(delivered.covers.length, 1);
    assert.deepEqual(read.covers, delivered.covers);

    // bob's chat with read receipts on: a text shown there is marked read on both browsers.
    const chat = backgroundClient(dir, as('bob.toml', ['chat', '--read-receipts']));
    try {
      await chat.waitFor('connected as');
      await sendText(a.page, 'read this in the terminal');
      await chat.waitFor('read this in the terminal');
      await waitMark(a.page, 'read this in the terminal', 'read');
      await waitMark(b.page, 'read this in the terminal', 'read');
    } finally {
      await chat.stop();
    }
    await screenshot(a.page, 'conversation-with-marks');

    // bob is offline: the page's text waits in the mailbox, and is marked delivered only once
    // bob's relay-client is back and has accepted it.
    await listener.stop();
    // Not stopped twice: a client already ended by a signal would never report closing again.
    listener = null;
    await sendText(a.page, 'for when you are back');
    await a.page.locator('#messages li.mine', { hasText: 'for when you are back' }).waitFor();
    assert.equal((await messages(a.page)).find((m) => m.text === 'for when you are back').mark, null);
    listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
    await listener.waitFor('for when you are back');
    await waitMark(a.page, 'for when you are back', 'delivered');

    // The page is offline (both browsers logged out): relay-client's text waits, and arrives
    // at the next login with a delivered receipt.
    for (const { page } of [a, b]) {
      await page.getByRole('button', { name: 'Log out' }).click();
      await page.waitForSelector('#connection-state[data-state="offline"]');
    }
    // With read receipts on and the conversation open, the first browser's receipt is a read
    // one, which says delivered too.
    const answered = () => receiptsFrom(listener, 'delivered', aliceHex).length + receiptsFrom(listener, 'read', aliceHex).length;
    const before = answered();
    const stored = await runClient(dir, as('bob.toml', ['send', '--to', 'alice', 'sent while you were away']));
    assert.equal(stored.status, 0, stored.err);
    assert.match(stored.out, /stored/);
    await logIn(a.page);
    await a.page.waitForSelector('#messages >> text=sent while you were away');
    await waitFor(() => answered() > before, 10000, 'the receipt after the login');

    for (const { problems } of [a, b]) assert.deepEqual(policyProblems(problems), []);
  } finally {
    await a.context.close();
    await b.context.close();
    await listener?.stop();
    await relay.stop();
  }
});
