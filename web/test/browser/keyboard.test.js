// The whole way from the keyboard alone: create an identity, register it (the proof of
// work), add a contact, send, and read the answer with read receipts on, each control
// reached with Tab and used with Enter, Space or typing. Starts relay-server on port 8081:
// run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { backgroundClient, runClient, startServer, tempDir } from '../support/relay.js';
import { policyProblems, screenshot } from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

// Presses Tab until the focused element is the one wanted (a CSS selector, and optionally
// its text), as a person would; fails rather than loop for ever.
async function tabTo(page, selector, text = null) {
  for (let i = 0; i < 80; i++) {
    const here = await page.evaluate(([s, t]) => {
      const node = document.activeElement;
      return Boolean(node?.matches(s) && (t === null || node.textContent.includes(t)));
    }, [selector, text]);
    if (here) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${selector}${text ? ` (${text})` : ''}`);
}

test('keyboard only: create, register, add a contact, send, and read with read receipts on', { skip, timeout: 300000 }, async () => {
  const dir = tempDir();
  assert.equal((await runClient(dir, ['keygen', '--identity', 'bob.toml'])).status, 0);
  const bob = parseIdentityFile(fs.readFileSync(path.join(dir, 'bob.toml'), 'utf8'));
  const relay = await startServer(dir, { accounts: [bob.publicKey], web: true });
  const listener = backgroundClient(dir, ['listen', '--json', '--identity', 'bob.toml', '--server-config', 'configuration.toml']);
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    await tabTo(page, '#create-identity');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#has-identity:not([hidden])');
    const aliceHex = (await page.textContent('#own-key')).trim();

    await tabTo(page, '#register');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#connection-state[data-state="online"]', { timeout: 240000 });

    await tabTo(page, '#contact-name');
    await page.keyboard.type('bob');
    await page.keyboard.press('Tab');
    await page.keyboard.type(toHex(bob.publicKey));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#contact-message >> text=Added bob.');

    await tabTo(page, '#read-receipts');
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#read-receipts'), true);

    // Opening a conversation puts the cursor in its composer.
    await tabTo(page, '#conversations button.open', 'bob');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'message-text');
    await page.keyboard.type('hello, from the keyboard');
    await page.keyboard.press('Enter');
    await listener.waitFor('hello, from the keyboard');

    const answer = await runClient(dir, ['send', '--to', aliceHex, 'read me', '--identity', 'bob.toml', '--server-config', 'configuration.toml']);
    assert.equal(answer.status, 0, answer.err);
    await tabTo(page, '#messages');
    await page.waitForSelector('#messages >> text=read me');
    // Shown in the open conversation, in view: bob hears it was read.
    await listener.waitFor('"kind":"read"', 15000);
    await screenshot(page, 'keyboard-only');
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await listener.stop();
    await relay.stop();
  }
});
