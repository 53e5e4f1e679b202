// The page at a phone's width: the conversation list and a conversation are separate views,
// the connection line and the composer stay in view however long the conversation, the
// identity panel is folded once set up; and the details that go with it: my messages apart,
// right-to-left text, an empty body, pasted keys with spaces and line ends, errors in the
// page's words, the byte counter near the limit. Starts relay-server on port 8081: run
// under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { textEncoder, toHex } from '../../src/protocol/bytes.js';
import { generateIdentity } from '../../src/protocol/keyFiles.js';
import { sealPersonal } from '../../src/protocol/personal.js';
import { ACTION_LOGIN } from '../../src/protocol/records.js';
import { browserTestsSkip, launch } from '../support/browser.js';
import { connect, startServer, tempDir } from '../support/relay.js';
import { importIdentity, logIn, policyProblems, screenshot, sendText } from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();
const PHONE = { width: 390, height: 844 };

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

// Whether the element is wholly within the window as it is scrolled now.
function inView(page, selector) {
  return page.$eval(selector, (node) => {
    const r = node.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  });
}

test('a phone-width page: list and conversation apart, the connection line and composer always in view; keys, errors, counter, direction, empty bodies', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const context = await browser.newContext({ viewport: PHONE });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  try {
    await page.goto(relay.url);
    await page.waitForSelector('body[data-ready="true"]');
    await importIdentity(page, alice);
    await page.waitForSelector('#has-identity:not([hidden])');
    await logIn(page);

    // Keys as people paste them; what is wrong said in the page's words.
    const bobHex = toHex(bob.publicKey);
    const table = [
      // name, key typed, what the page says
      ['bad name!', bobHex, 'A name is 1 to 32 letters, digits, _ or -.'],
      ['bob', bobHex.slice(1), 'An account key is 64 hexadecimal digits; this one has 63.'],
      ['bob', `${bobHex.slice(0, 63)}g`, 'An account key holds only the digits 0-9 and the letters a-f.'],
      ['bob', ` ${bobHex.slice(0, 20)} ${bobHex.slice(20, 40).toUpperCase()}  ${bobHex.slice(40)} `, 'Added bob.'],
    ];
    for (const [name, key, said] of table) {
      await page.getByLabel('Name (1 to 32 letters, digits, _ or -)').fill(name);
      await page.getByLabel('Account key (64 hexadecimal digits)').fill(key);
      await page.getByRole('button', { name: 'Add contact' }).click();
      await page.waitForFunction((text) => document.getElementById('contact-message').textContent === text, said);
    }

    // Set up: after a reload the identity panel is folded and the list is near the top.
    await page.reload();
    await page.waitForSelector('#connection-state[data-state="online"]');
    assert.equal(await page.$eval('#identity-panel', (d) => d.open), false);
    assert.ok(await inView(page, '#conversations'), 'the conversation list is in the first screen');
    await screenshot(page, 'phone-list');

    // A long conversation: mine, bob's (one of them empty, one right-to-left).
    await page.locator('#conversations button.open', { hasText: 'bob' }).click();
    assert.equal(await page.isVisible('#contacts-section'), false, 'the list gives way to the conversation');
    for (let i = 0; i < 25; i++) await sendText(page, `line ${i} of a long conversation`);
    const b = await connect(bob, relay.serverKey, ACTION_LOGIN);
    const stamp = (n) => ({ device: 9n, counter: BigInt(Date.now()) * 1000n + BigInt(n) });
    b.session.sendPersonal(alice.publicKey, sealPersonal(new Uint8Array(0), bob, alice.publicKey, stamp(1)));
    b.session.sendPersonal(alice.publicKey, sealPersonal(textEncoder.encode('שלום, עולם'), bob, alice.publicKey, stamp(2)));
    await page.waitForSelector('#messages >> text=שלום, עולם');
    b.close();
    assert.equal(await page.textContent('#messages li:not(.mine) .text.empty'), '(an empty message)');
    assert.equal(await page.$eval('#messages li:not(.mine) .text:not(.empty)', (n) => getComputedStyle(n).direction), 'rtl');
    const [mine, theirs] = await Promise.all([
      page.$eval('#messages li.mine', (n) => n.getBoundingClientRect()),
      page.$eval('#messages li:not(.mine):not(.day)', (n) => n.getBoundingClientRect()),
    ]);
    assert.ok(mine.right > theirs.right + 20 && mine.left > theirs.left + 20, 'mine stand to the right');

    // Scrolled anywhere, the connection line and the composer stay.
    await page.mouse.move(200, 400);
    for (const delta of [-5000, 300, 5000]) {
      await page.mouse.wheel(0, delta);
      await page.waitForTimeout(100);
      assert.ok(await inView(page, '#connection-state'), 'the connection line is in view');
      assert.ok(await inView(page, '#message-text'), 'the composer is in view');
    }
    const heights = await page.evaluate(() => [document.scrollingElement.scrollHeight, window.innerHeight, ...[...document.querySelectorAll('body, main, #messenger, #chat-section, #chat-body, #messages, #composer, .top')].map((n) => `${n.id || n.tagName}:${Math.round(n.getBoundingClientRect().top)}-${Math.round(n.getBoundingClientRect().bottom)}`)]);
    assert.ok(heights[0] <= heights[1] + 1, `the page itself does not scroll: ${heights.join(' ')}`);
    await screenshot(page, 'phone-conversation');

    // The byte counter appears near the limit, and says by how much too long.
    const box = page.getByLabel(/Personal message to bob/);
    await box.fill('a'.repeat(1000));
    assert.equal(await page.isVisible('#byte-count'), false);
    await box.fill('é'.repeat(800));
    assert.equal(await page.textContent('#byte-count'), '1600 of 1840 bytes');
    await box.fill('a'.repeat(1900));
    assert.equal(await page.textContent('#byte-count'), 'Too long by 60 bytes (at most 1840)');
    await box.fill('');

    // Back to the list.
    await page.getByRole('button', { name: '← Conversations' }).click();
    assert.ok(await inView(page, '#conversations'));
    assert.equal(await page.isVisible('#chat-section'), false);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await relay.stop();
  }
});
