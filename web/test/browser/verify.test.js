// The safety number on the page: the same 60 digits relay-client prints for the same two
// keys, in 12 groups of 5 and as a QR code that reads back as those digits; "They match"
// marks the contact verified (kept across a reload), and a contact whose key changes is not.
// Starts relay-server on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { runClient, startServer, tempDir } from '../support/relay.js';
import {
  addContact, artifactsDir, importIdentity, openConversation, policyProblems, runClientWith, screenshot,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();
// zbarimg (Debian's zbar-tools) reads the QR code back where it is installed.
const zbarimg = ['/usr/bin/zbarimg', '/usr/local/bin/zbarimg'].find((file) => fs.existsSync(file)) ?? null;

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

// The 60 digits in what relay-client printed: the lines made only of groups of 5 digits.
function digitsIn(output) {
  const groups = output.split('\n').filter((line) => /^\s*\d{5}(\s+\d{5})*\s*$/.test(line)).join(' ').trim().split(/\s+/);
  return groups.length === 12 ? groups.join('') : null;
}

test('the safety number matches relay-client\'s, reads back from its QR code, and "They match" marks the contact for that key only', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  assert.equal((await runClient(dir, ['keygen', '--identity', 'bob.toml'])).status, 0);
  const bob = parseIdentityFile(fs.readFileSync(path.join(dir, 'bob.toml'), 'utf8'));
  const alice = generateIdentity();
  assert.equal((await runClient(dir, ['contacts', 'add', 'alice', toHex(alice.publicKey), '--identity', 'bob.toml'])).status, 0);
  const verified = await runClientWith(dir, ['contacts', 'verify', 'alice', '--identity', 'bob.toml'], { input: 'n\n' });
  const expected = digitsIn(verified.out);
  assert.ok(expected, `no safety number in relay-client's output: ${verified.out} ${verified.err}`);

  const relay = await startServer(dir, { web: true });
  const { context, page, problems } = await openPage(browser, relay.url);
  try {
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await addContact(page, 'bob', toHex(bob.publicKey));
    await openConversation(page, 'bob');
    await page.getByRole('button', { name: 'Verify' }).click();
    await page.waitForSelector('#verify-view:not([hidden])');
    const shown = (await page.textContent('#safety-number')).trim();
    assert.match(shown, /^\d{5}( \d{5}){11}$/);
    assert.equal(shown.replace(/ /g, ''), expected);

    const qr = path.join(artifactsDir, 'safety-number-qr.png');
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.locator('#safety-qr').screenshot({ path: qr });
    await screenshot(page, 'verify-view');
    if (zbarimg) {
      assert.equal(execFileSync(zbarimg, ['--raw', '-q', qr], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim(), expected);
    } else {
      console.log('zbarimg is not installed: the QR code was drawn but not read back');
    }

    // Verified: beside the name in the list and the heading, and still after a reload.
    await page.getByRole('button', { name: 'They match' }).click();
    await page.waitForSelector('#verify-state >> text=bob is verified');
    await page.getByRole('button', { name: 'Back to the conversation' }).click();
    assert.match(await page.textContent('#chat-heading'), /bob ✓ verified/);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.match(await page.textContent('#conversations'), /bob ✓ verified/);
    await openConversation(page, 'bob');
    assert.match(await page.textContent('#chat-heading'), /bob ✓ verified/);

    // bob's key changes (removed and added again with another): not verified.
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Remove bob' }).click();
    await page.waitForSelector('#conversations >> text=bob', { state: 'detached' });
    await addContact(page, 'bob', toHex(generateIdentity().publicKey));
    assert.doesNotMatch(await page.textContent('#conversations'), /verified/);
    await openConversation(page, 'bob');
    assert.doesNotMatch(await page.textContent('#chat-heading'), /verified/);
    await page.getByRole('button', { name: 'Verify' }).click();
    assert.notEqual((await page.textContent('#safety-number')).replace(/ /g, ''), expected);
    assert.match(await page.textContent('#verify-state'), /not verified/);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await relay.stop();
  }
});
