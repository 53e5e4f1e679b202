// The offline shell: once the page has run, a reload while the server is away still opens
// it from the service worker's cache, under the same policy, with the history there and the
// connection line saying the server cannot be reached. Starts relay-server on port 8081:
// run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { startServer, tempDir } from '../support/relay.js';
import {
  addContact, importIdentity, logIn, messages, openConversation, policyProblems, screenshot, sendText,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test('a reload without the server opens the page from the offline shell, with its history', { skip, timeout: 60000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    await page.waitForSelector('body[data-shell="kept"]');
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await logIn(page);
    await addContact(page, 'bob', toHex(bob.publicKey));
    await openConversation(page, 'bob');
    await sendText(page, 'still here without the server');
    await page.locator('#messages li.mine .state').waitFor();

    await relay.stop();
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await page.waitForSelector('#connection-state[data-state="waiting"][data-cause="unreachable"]');
    await openConversation(page, 'bob');
    assert.deepEqual((await messages(page)).map((m) => m.text), ['still here without the server']);
    await screenshot(page, 'offline-shell');
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await relay.stop();
  }
});
