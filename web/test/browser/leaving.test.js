// Leaving: Log out goes offline and stays so across a reload, with no second registration
// offered; Remove from this browser offers the export, then leaves nothing of the identity,
// its contacts, history or settings in the page's database, and a new identity inherits
// nothing. Starts relay-server on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { startServer, tempDir } from '../support/relay.js';
import {
  addContact, importIdentity, logIn, openConversation, policyProblems, rawDatabase, screenshot, sendText,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test('Log out stays offline; Remove from this browser offers the export and leaves nothing behind', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await logIn(page);
    await addContact(page, 'bob', toHex(bob.publicKey));
    await openConversation(page, 'bob');
    await sendText(page, 'kept until removed');
    // No mailbox on this server and bob offline: dropped, and kept for Retry.
    await page.locator('#messages li.mine .state.failed').waitFor();
    await page.getByLabel(/Send read receipts/).check();

    // Logged out: offline, and still offline after a reload; Log in, never Register again.
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForSelector('#connection-state[data-state="offline"]');
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await page.waitForTimeout(1000);
    assert.equal(await page.getAttribute('#connection-state', 'data-state'), 'offline');
    assert.equal(await page.isVisible('#login'), true);
    assert.equal(await page.isVisible('#register'), false);

    // Remove: the export is offered first, and is the identity.
    await page.getByRole('button', { name: 'Remove from this browser…' }).click();
    await screenshot(page, 'remove-from-this-browser');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('#remove-panel').getByRole('button', { name: 'Export identity file' }).click(),
    ]);
    const exported = parseIdentityFile(fs.readFileSync(await download.path(), 'utf8'));
    assert.deepEqual(exported.publicKey, alice.publicKey);
    await page.getByRole('button', { name: 'Remove everything' }).click();
    await page.waitForSelector('#no-identity:not([hidden])');
    const stores = await rawDatabase(page);
    for (const [name, rows] of Object.entries(stores)) assert.deepEqual(rows, [], `the ${name} store is empty`);

    // A new identity after a reload inherits nothing: no contact, no history, no settings.
    await page.reload();
    await page.waitForSelector('#no-identity:not([hidden])');
    await page.getByRole('button', { name: 'Create an identity' }).click();
    await page.waitForSelector('#messenger:not([hidden])');
    assert.deepEqual(await page.$$eval('#conversations button.open', (b) => b.map((n) => n.textContent)), ['Broadcast room']);
    assert.equal(await page.inputValue('#contact-name'), '');
    assert.equal(await page.inputValue('#contact-key'), '');
    assert.equal(await page.isChecked('#read-receipts'), false);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await relay.stop();
  }
});

test('Remove from this browser in one tab empties the other tab of the profile, which writes nothing back', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    await importIdentity(page, alice);
    await addContact(page, 'bob', toHex(bob.publicKey));
    const other = await context.newPage();
    await other.goto(relay.url);
    await other.waitForSelector('#messenger:not([hidden])');
    await openConversation(other, 'bob');
    await other.fill('#message-text', 'a draft in the other tab');

    await page.getByRole('button', { name: 'Remove from this browser…' }).click();
    await page.getByRole('button', { name: 'Remove everything' }).click();
    await other.waitForSelector('#no-identity:not([hidden])');
    assert.equal(await other.inputValue('#message-text'), '');
    // Whatever the other tab still had to write (its draft) would show by now.
    await other.waitForTimeout(1500);
    const stores = await rawDatabase(page);
    for (const [name, rows] of Object.entries(stores)) assert.deepEqual(rows, [], `the ${name} store is empty`);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await relay.stop();
  }
});
