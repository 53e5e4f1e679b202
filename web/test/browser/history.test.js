// The history as a person uses it: a line for each day, conversations by last activity with
// a preview and its time, a draft per conversation kept across a reload, search within a
// conversation, a muted conversation kept out of the title's count, a blocked stranger
// whose messages are dropped as they arrive; and all of it through a browser restart,
// sealed in IndexedDB. Starts relay-server on port 8081: run under
// its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { textEncoder, toHex } from '../../src/protocol/bytes.js';
import { generateIdentity } from '../../src/protocol/keyFiles.js';
import { sealPersonal } from '../../src/protocol/personal.js';
import { ACTION_LOGIN } from '../../src/protocol/records.js';
import { browserTestsSkip, chromiumPath, launch, openPage } from '../support/browser.js';
import { connect, startServer, tempDir } from '../support/relay.js';
import {
  addContact, importIdentity, logIn, messages, openConversation, policyProblems, rawDatabase, screenshot, sendText,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();
const DAY_US = 86400n * 1000000n;

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test('days, conversations by last activity, drafts across a reload, search, muting and blocking a stranger', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const [alice, bob, carol, mallory] = [generateIdentity(), generateIdentity(), generateIdentity(), generateIdentity()];
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey, carol.publicKey, mallory.publicKey], web: true });
  const { context, page, problems } = await openPage(browser, relay.url);
  const sessions = [];
  // Each sender on its own device, its counters from `start` (microseconds) on.
  const sender = async (identity, start = BigInt(Date.now()) * 1000n) => {
    const client = await connect(identity, relay.serverKey, ACTION_LOGIN);
    sessions.push(client);
    let counter = start;
    return (text) => {
      counter += 1000n;
      client.session.sendPersonal(alice.publicKey, sealPersonal(textEncoder.encode(text), identity, alice.publicKey, { device: 5n, counter }));
    };
  };
  const title = () => page.title();
  const conversationNames = () => page.$$eval('#conversations button.open > span:first-child', (nodes) => nodes.map((n) => n.textContent));
  try {
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await logIn(page);
    await addContact(page, 'bob', toHex(bob.publicKey));
    await addContact(page, 'carol', toHex(carol.publicKey));

    // bob wrote yesterday and today, carol after him.
    const fromBob = await sender(bob, BigInt(Date.now()) * 1000n - DAY_US);
    fromBob('written yesterday');
    sessions[0].close();
    const bobToday = await sender(bob);
    bobToday('written today');
    await page.waitForFunction(() => /\(2\) Relay/.test(document.title));
    const fromCarol = await sender(carol);
    fromCarol('carol says hi');
    await page.waitForFunction(() => /\(3\) Relay/.test(document.title));
    assert.deepEqual((await conversationNames()).slice(0, 2), ['carol', 'bob']);
    assert.match(await page.textContent('#conversations li:first-child .preview'), /^carol says hi\d\d:\d\d$/);
    await screenshot(page, 'conversations-by-activity');

    await openConversation(page, 'bob');
    assert.deepEqual(await page.$$eval('#messages li.day', (nodes) => nodes.map((n) => n.textContent)), ['Yesterday', 'Today']);
    await screenshot(page, 'conversation-with-days');

    // Search within the conversation.
    await page.getByLabel('Search this conversation').fill('YESTER');
    assert.deepEqual((await messages(page)).map((m) => m.text), ['written yesterday']);
    assert.equal(await page.textContent('#search-count'), '1 found');
    await page.getByLabel('Search this conversation').fill('');
    assert.equal((await messages(page)).length, 2);

    // A draft in each conversation, kept across a reload.
    await page.getByLabel(/Personal message to bob/).fill('half a thought');
    await openConversation(page, 'carol');
    assert.equal(await page.inputValue('#message-text'), '');
    await page.getByLabel(/Personal message to carol/).pressSequentially('for carol');
    await page.getByLabel(/Personal message to carol/).press('Shift+Enter');
    await page.waitForTimeout(600);
    await page.reload();
    await page.waitForSelector('#connection-state[data-state="online"]');
    await openConversation(page, 'bob');
    assert.equal(await page.inputValue('#message-text'), 'half a thought');
    await openConversation(page, 'carol');
    assert.equal(await page.inputValue('#message-text'), 'for carol\n');
    assert.equal((await messages(page)).length, 1, 'the history came back too');

    // Muted: carol's messages count on her conversation, not in the title.
    await page.getByRole('button', { name: 'Mute' }).click();
    await openConversation(page, 'Broadcast room');
    fromCarol('while muted');
    await page.waitForSelector('#conversations .unread');
    assert.equal(await title(), 'Relay');
    await openConversation(page, 'carol');
    await page.getByRole('button', { name: 'Unmute' }).click();

    // A stranger, blocked: what it sent goes, what it sends is dropped unseen and uncounted.
    await openConversation(page, 'Broadcast room');
    const fromMallory = await sender(mallory);
    fromMallory('buy now');
    const prefix = toHex(mallory.publicKey).slice(0, 12);
    await page.waitForSelector(`#conversations >> text=${prefix}`);
    assert.equal(await title(), '(1) Relay');
    await page.locator('#conversations li', { hasText: prefix }).getByRole('button', { name: 'Block' }).click();
    await page.waitForSelector(`#conversations >> text=${prefix}`, { state: 'detached' });
    assert.equal(await title(), 'Relay');
    fromMallory('buy now, again');
    fromCarol('after the block');
    await page.waitForSelector('#conversations .unread');
    assert.equal(await title(), '(1) Relay');
    assert.equal(await page.$(`#conversations >> text=${prefix}`), null);
    await page.reload();
    await page.waitForSelector('#connection-state[data-state="online"]');
    assert.equal(await page.$$eval('#blocked li', (nodes) => nodes.length), 1);
    assert.equal(await page.$(`#conversations >> text=${prefix}`), null);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    for (const s of sessions) s.close();
    await context.close();
    await relay.stop();
  }
});

test('the history, a draft and an unsent text survive a browser restart, and none of it reads in IndexedDB', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-web-profile-'));
  // One browser profile on disk, as a person's: closed and started again.
  const start = async () => {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath, headless: true, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
    });
    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(relay.url);
    await page.waitForSelector('body[data-ready="true"]');
    return { context, page };
  };
  let { context, page } = await start();
  try {
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await logIn(page);
    await addContact(page, 'bob', toHex(bob.publicKey));
    await openConversation(page, 'bob');
    // No mailbox here and bob away: not delivered, kept for Retry.
    await sendText(page, 'through a restart');
    await page.locator('#messages li.mine .state.failed').waitFor();
    await page.getByLabel(/Personal message to bob/).fill('a draft through a restart');
    await page.waitForTimeout(600);
    await context.close();

    ({ context, page } = await start());
    await page.waitForSelector('#connection-state[data-state="online"]');
    await openConversation(page, 'bob');
    assert.deepEqual((await messages(page)).map((m) => m.text), ['through a restart']);
    assert.match(await page.textContent('#messages li.mine .state'), /^Not delivered: .*Retry/);
    assert.equal(await page.inputValue('#message-text'), 'a draft through a restart');
    const stored = JSON.stringify(await rawDatabase(page));
    assert.ok(!stored.includes('through a restart'), 'nothing of the texts in clear');
    assert.ok(!stored.includes('bob'), 'nor the contact\'s name');
  } finally {
    await context.close();
    await relay.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
