// The count in the title and notifications: the count goes as soon as the conversation is
// seen, a notification is shown for a message that arrives while the page is in the
// background (with the permission granted), and the permission is asked only when the
// person turns notifications on. Headless Chromium never hides a page, so the test hides it
// as switching tabs would: document.hidden and a visibilitychange event. Starts relay-server
// on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch } from '../support/browser.js';
import { runClient, startServer, tempDir } from '../support/relay.js';
import { addContact, importIdentity, logIn, openConversation, policyProblems, screenshot } from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

// Runs in the page before its own script: a switch for being in the background, and a record
// of the notifications made and of the permission asked.
function inPage() {
  let hidden = false;
  Object.defineProperty(document, 'hidden', { get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible') });
  document.hasFocus = () => !hidden;
  window.setHiddenForTest = (value) => {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  window.notificationsForTest = [];
  window.permissionAskedForTest = 0;
  const Original = window.Notification;
  // As on Chrome for Android, where only the service worker may show one.
  window.onlyWorkerNotifiesForTest = false;
  class Recorded extends Original {
    constructor(title, options) {
      if (window.onlyWorkerNotifiesForTest) throw new TypeError('Illegal constructor');
      window.notificationsForTest.push({ title, body: options?.body ?? '', tag: options?.tag ?? '' });
      super(title, options);
    }
  }
  Recorded.requestPermission = () => {
    window.permissionAskedForTest += 1;
    return Original.requestPermission();
  };
  Object.defineProperty(Recorded, 'permission', { get: () => Original.permission });
  window.Notification = Recorded;
}

test('the title counts what is unseen and clears on view; a notification while hidden, the permission asked on a click only', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  assert.equal((await runClient(dir, ['keygen', '--identity', 'bob.toml'])).status, 0);
  const bob = parseIdentityFile(fs.readFileSync(path.join(dir, 'bob.toml'), 'utf8'));
  const alice = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const context = await browser.newContext();
  await context.grantPermissions(['notifications'], { origin: relay.url.replace(/\/$/, '') });
  await context.addInitScript(inPage);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  const fromBob = async (text) => {
    const sent = await runClient(dir, ['send', '--to', toHex(alice.publicKey), text, '--identity', 'bob.toml', '--server-config', 'configuration.toml']);
    assert.equal(sent.status, 0, sent.err);
  };
  const notifications = () => page.evaluate(() => window.notificationsForTest);
  try {
    await page.goto(relay.url);
    await page.waitForSelector('body[data-ready="true"]');
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await logIn(page);
    await addContact(page, 'bob', toHex(bob.publicKey));
    assert.equal(await page.evaluate(() => window.permissionAskedForTest), 0, 'nothing asked at load');

    // Off: counted in the title, no notification.
    await page.evaluate(() => window.setHiddenForTest(true));
    await fromBob('while notifications are off');
    await page.waitForFunction(() => document.title === '(1) Relay');
    assert.deepEqual(await notifications(), []);

    // Turned on by a click (the test granted the permission already, so none is asked), then
    // shown while hidden.
    await page.evaluate(() => window.setHiddenForTest(false));
    await page.getByLabel('Notify me of new messages while this page is in the background').check();
    assert.equal(await page.isChecked('#notify'), true);
    await page.evaluate(() => window.setHiddenForTest(true));
    await fromBob('<b>while hidden</b>');
    await page.waitForFunction(() => document.title === '(2) Relay');
    await page.waitForFunction(() => window.notificationsForTest.length === 1);
    assert.deepEqual(await notifications(), [{ title: 'bob', body: '<b>while hidden</b>', tag: toHex(bob.publicKey) }]);

    // Back in front with another conversation open: still unseen. Opening it clears the count.
    await page.evaluate(() => window.setHiddenForTest(false));
    assert.equal(await page.title(), '(2) Relay');
    await screenshot(page, 'unread-in-title');
    await openConversation(page, 'bob');
    assert.equal(await page.title(), 'Relay');

    // The open conversation while hidden: counted, and cleared as soon as the page is in front.
    await page.evaluate(() => window.setHiddenForTest(true));
    await fromBob('in the open conversation');
    await page.waitForFunction(() => document.title === '(1) Relay');
    await page.evaluate(() => window.setHiddenForTest(false));
    assert.equal(await page.title(), 'Relay');
    assert.equal(await page.$('#conversations .unread'), null);

    // In front, nothing is notified.
    await fromBob('while in front');
    await page.waitForSelector('#messages >> text=while in front');
    assert.equal((await notifications()).length, 2);

    // Where the page may not make a notification itself, the service worker shows it.
    await page.waitForSelector('body[data-shell="kept"]');
    await page.evaluate(() => { window.onlyWorkerNotifiesForTest = true; });
    await openConversation(page, 'Broadcast room');
    await page.evaluate(() => window.setHiddenForTest(true));
    await fromBob('through the worker');
    await page.waitForFunction(() => document.title === '(1) Relay');
    const fromWorker = () => page.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications())
      .map((n) => [n.title, n.body, n.data?.conversation]));
    await page.waitForFunction(async () => (await (await navigator.serviceWorker.ready).getNotifications()).length > 0);
    assert.deepEqual(await fromWorker(), [['bob', 'through the worker', toHex(bob.publicKey)]]);
    await page.evaluate(() => window.setHiddenForTest(false));

    // The setting is kept across a reload.
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await page.isChecked('#notify'), true);
    assert.equal(await page.evaluate(() => window.permissionAskedForTest), 0);
    assert.deepEqual(policyProblems(problems), []);

    // Without the permission: the click asks for it, and a refusal leaves the setting off.
    const other = await browser.newContext();
    try {
      await other.addInitScript(inPage);
      const asking = await other.newPage();
      await asking.goto(relay.url);
      await asking.waitForSelector('body[data-ready="true"]');
      await asking.getByRole('button', { name: 'Create an identity' }).click();
      await asking.waitForSelector('#messenger:not([hidden])');
      assert.equal(await asking.evaluate(() => window.permissionAskedForTest), 0);
      await asking.getByLabel('Notify me of new messages while this page is in the background').click();
      await asking.waitForFunction(() => window.permissionAskedForTest === 1);
      await asking.waitForFunction(() => document.getElementById('notify-message').textContent !== '');
      assert.equal(await asking.isChecked('#notify'), false);
    } finally {
      await other.close();
    }
  } finally {
    await context.close();
    await relay.stop();
  }
});
