// What the page shows of each text it sends, from the server's STATUS packets and the
// receiver's receipts: sending, on its way, waiting for the receiver, delivered, not delivered
// with Retry; texts written offline wait and go on the next connection; a text sent into a
// frozen server that is then killed goes again once the server is back. Starts relay-server
// on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { ACTION_LOGIN } from '../../src/protocol/records.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { backgroundClient, connect, runClient, startServer, tempDir } from '../support/relay.js';
import {
  addContact, importIdentity, logIn, openConversation, policyProblems, screenshot, sendText,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();
const MAILBOX = '\n[mailbox]\nenabled = true\n';

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function as(file, args) {
  return [...args, '--identity', file, '--server-config', 'configuration.toml'];
}

async function keygen(dir, file) {
  assert.equal((await runClient(dir, ['keygen', '--identity', file])).status, 0);
  return parseIdentityFile(fs.readFileSync(path.join(dir, file), 'utf8'));
}

// The delivery line under my text (or its receipt mark), once it reads as `expected`.
async function waitState(page, text, expected, timeout = 15000) {
  const item = page.locator('#messages li.mine', { hasText: text });
  await item.locator('.state, .mark').filter({ hasText: expected }).waitFor({ timeout }).catch(async (error) => {
    throw new Error(`${error.message}\nthe conversation: ${await page.textContent('#messages')}\nthe line: ${await page.textContent('#connection-state')}`);
  });
}

// relay-server's process, found by its working directory, to freeze and kill it.
function serverPid(dir) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/cwd`) === dir && fs.readlinkSync(`/proc/${pid}/exe`).endsWith('relay-server')) return Number(pid);
    } catch { /* gone, or not ours */ }
  }
  throw new Error('relay-server is not running');
}

async function loggedIn(url, identity, contacts) {
  const opened = await openPage(browser, url);
  await importIdentity(opened.page, identity);
  await opened.page.waitForSelector('#has-identity:not([hidden])');
  await logIn(opened.page);
  for (const [name, key] of contacts) await addContact(opened.page, name, key);
  return opened;
}

test('each state of a sent text: no account with Retry, on its way, waiting for the receiver, delivered; written offline goes on reconnect', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  const carol = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey, carol.publicKey], tables: MAILBOX, web: true });
  // carol is online (her session acknowledges) but sends no receipts: hers stays "on its way".
  const carolSession = await connect(carol, relay.serverKey, ACTION_LOGIN);
  // A well-formed key that no account has.
  const ghost = toHex(generateIdentity().publicKey);
  const { context, page, problems } = await loggedIn(relay.url, alice, [['bob', toHex(bob.publicKey)], ['carol', toHex(carol.publicKey)], ['ghost', ghost]]);
  let listener = null;
  try {
    const cases = [
      // contact, text, what its line says
      ['ghost', 'to nobody at all', /Not delivered: ghost has no account on this server/],
      ['carol', 'to carol, online', /On its way/],
      ['bob', 'to bob, offline', /Waiting for bob to come online/],
    ];
    for (const [name, text, expected] of cases) {
      await openConversation(page, name);
      await sendText(page, text);
      await waitState(page, text, expected);
    }
    await carolSession.waitPacket((p) => p.body.length > 0);

    // Retry sends the same text again, and the server says the same.
    await openConversation(page, 'ghost');
    const retry = page.locator('#messages li.mine', { hasText: 'to nobody at all' }).getByRole('button', { name: /Retry/ });
    await retry.click();
    await waitState(page, 'to nobody at all', /Not delivered: ghost has no account/);
    await screenshot(page, 'delivery-not-delivered');

    // bob comes online: the mailbox hands it over and his receipt marks it delivered.
    listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
    await listener.waitFor('to bob, offline');
    await openConversation(page, 'bob');
    await waitState(page, 'to bob, offline', '✓ delivered');

    // Logged out, a text waits in the page; logging in sends it.
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForSelector('#connection-state[data-state="offline"]');
    await sendText(page, 'written while offline');
    await waitState(page, 'written while offline', /Not sent yet/);
    await screenshot(page, 'delivery-offline-outbox');
    await logIn(page);
    await listener.waitFor('written while offline');
    await waitState(page, 'written while offline', '✓ delivered');
    assert.equal(listener.lines().filter((l) => l.text === 'written while offline').length, 1);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    carolSession.close();
    await listener?.stop();
    await relay.stop();
  }
});

test('a text sent into a frozen server that is then killed is sent again, the same bytes, once the server is back', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const bob = await keygen(dir, 'bob.toml');
  const alice = generateIdentity();
  let relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], tables: MAILBOX, web: true });
  const { config } = relay;
  const { context, page, problems } = await loggedIn(relay.url, alice, [['bob', toHex(bob.publicKey)]]);
  let listener = null;
  try {
    await openConversation(page, 'bob');
    const pid = serverPid(dir);
    process.kill(pid, 'SIGSTOP');
    await sendText(page, 'into the freeze');
    // Nothing answers: it is not shown as sent.
    await waitState(page, 'into the freeze', /Sending…/);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await waitState(page, 'into the freeze', /Sending…/);
    process.kill(pid, 'SIGKILL');
    await page.waitForSelector('#connection-state[data-state="waiting"]');
    await waitState(page, 'into the freeze', /Not sent yet/);

    relay = await startServer(dir, { config });
    await page.waitForSelector('#connection-state[data-state="online"]', { timeout: 30000 });
    await waitState(page, 'into the freeze', /Waiting for bob to come online/);
    listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
    await listener.waitFor('into the freeze');
    await waitState(page, 'into the freeze', '✓ delivered');
    assert.equal(listener.lines().filter((l) => l.text === 'into the freeze').length, 1);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await listener?.stop();
    await relay.stop();
  }
});
