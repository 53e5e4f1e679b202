// What the page keeps: each conversation's history sealed in IndexedDB (back after a reload,
// unreadable from the stored bytes), and the identity under a passphrase (the page starts
// locked and shows nothing until unlocked, Lock forgets, a wrong passphrase is said in one
// line), with sealed identity files going both ways between the page and relay-client.
// Starts relay-server on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity, parseIdentityFile } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { backgroundClient, runClient, startServer, tempDir } from '../support/relay.js';
import {
  addContact, importIdentity, logIn, messages, openConversation, policyProblems, rawDatabase, runClientWith, screenshot, sendText,
} from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function as(file, args) {
  return [...args, '--identity', file, '--server-config', 'configuration.toml'];
}

function latin1(bytes) {
  return Buffer.from(bytes).toString('latin1');
}

// A contact name long enough not to turn up in sealed bytes by chance.
const CONTACT = 'robert_the_listener';

// bob (relay-client) and alice (the page), with the page logged in, bob a contact and a
// text each way, the page's marked delivered.
async function conversationWithBob(prefix) {
  const dir = tempDir();
  assert.equal((await runClient(dir, ['keygen', '--identity', 'bob.toml'])).status, 0);
  const bob = parseIdentityFile(fs.readFileSync(path.join(dir, 'bob.toml'), 'utf8'));
  const alice = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const listener = backgroundClient(dir, as('bob.toml', ['listen', '--json']));
  const opened = await openPage(browser, relay.url);
  const { page } = opened;
  await importIdentity(page, alice);
  await page.waitForSelector('#has-identity:not([hidden])');
  await logIn(page);
  await addContact(page, CONTACT, toHex(bob.publicKey));
  await openConversation(page, CONTACT);
  await sendText(page, `${prefix} for bob`);
  await listener.waitFor(`${prefix} for bob`);
  await page.locator('#messages li.mine .mark.delivered').waitFor();
  const sent = await runClient(dir, as('bob.toml', ['send', '--to', toHex(alice.publicKey), `${prefix} for alice`]));
  assert.equal(sent.status, 0, sent.err);
  await page.waitForSelector(`#messages >> text=${prefix} for alice`);
  return { dir, bob, alice, relay, listener, ...opened };
}

test('history comes back after a reload, is sealed in IndexedDB, and is cleared per conversation', { skip, timeout: 120000 }, async () => {
  const { bob, alice, relay, listener, context, page, problems } = await conversationWithBob('a secret');
  try {
    await page.reload();
    await page.waitForSelector('#connection-state[data-state="online"]');
    await openConversation(page, CONTACT);
    const restored = await messages(page);
    assert.deepEqual(restored.map((m) => [m.text, m.mark]), [['a secret for bob', '✓ delivered'], ['a secret for alice', null]]);
    assert.match(restored[0].meta, /^You, sent \d\d:\d\d:\d\d$/);
    assert.match(restored[1].meta, new RegExp(`^${CONTACT}, sent \\d\\d:\\d\\d:\\d\\d$`));

    // Behind the page's back: neither text, nor bob's name or key, in any key or value.
    const raw = await rawDatabase(page);
    const everything = JSON.stringify(raw);
    assert.ok(raw.history.length >= 2, everything);
    assert.ok(raw.people.length === 1, everything);
    for (const secret of ['a secret', CONTACT, toHex(bob.publicKey), latin1(bob.publicKey)]) {
      assert.equal(everything.includes(secret), false, `found ${secret} in the database`);
    }
    // Without a passphrase the identity itself is kept in clear (what the passphrase is for).
    assert.ok(raw.settings.some((row) => row.includes(latin1(alice.secretKey))));

    // Cleared, and still cleared after a reload.
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Clear history', exact: true }).click();
    await page.waitForSelector('#messages li', { state: 'detached' });
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await openConversation(page, CONTACT);
    assert.deepEqual(await messages(page), []);
    assert.equal((await rawDatabase(page)).history.length, 0);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await listener.stop();
    await relay.stop();
  }
});

test('a passphrase keeps the page locked until it is entered; Lock forgets; sealed files go both ways with relay-client', { skip, timeout: 180000 }, async () => {
  const { dir, bob, alice, relay, listener, context, page, problems } = await conversationWithBob('under lock');
  const passphrase = 'correct horse battery staple';
  fs.writeFileSync(path.join(dir, 'passphrase'), `${passphrase}\n`);
  const withPassphrase = { RELAY_PASSPHRASE_FILE: path.join(dir, 'passphrase') };
  const nothingShown = async () => {
    assert.equal(await page.isVisible('#locked'), true);
    for (const part of ['#has-identity', '#messenger']) assert.equal(await page.isVisible(part), false, part);
    const html = await page.content();
    for (const secret of ['under lock', CONTACT, toHex(alice.publicKey), toHex(bob.publicKey)]) {
      assert.equal(html.includes(secret), false, `the locked page shows ${secret}`);
    }
  };
  try {
    await page.locator('#passphrase-panel summary').click();
    await page.getByLabel('New passphrase', { exact: true }).fill(passphrase);
    await page.getByLabel('New passphrase again').fill('not the same');
    await page.getByRole('button', { name: 'Set passphrase' }).click();
    assert.equal(await page.textContent('#passphrase-message'), 'The two new passphrases differ.');
    await page.getByLabel('New passphrase', { exact: true }).fill(passphrase);
    await page.getByLabel('New passphrase again').fill(passphrase);
    await page.getByRole('button', { name: 'Set passphrase' }).click();
    await page.waitForSelector('#passphrase-message >> text=The passphrase is set');

    // IndexedDB holds the identity only sealed, in the file's own form.
    const raw = JSON.stringify(await rawDatabase(page));
    assert.equal(raw.includes(latin1(alice.secretKey)), false);
    assert.equal(raw.includes(toHex(alice.secretKey)), false);
    assert.match(raw, /# relay identity: the private key is sealed under a passphrase/);

    // Lock: offline, and nothing of the identity, its contacts or history left on the page.
    await page.getByRole('button', { name: 'Lock' }).click();
    await page.waitForSelector('#connection-state[data-state="offline"]');
    await nothingShown();
    assert.equal(await page.evaluate(() => document.title), 'Relay');

    // A reload starts locked; a wrong passphrase is said in one line.
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await nothingShown();
    await screenshot(page, 'locked-page');
    await page.getByLabel('Passphrase', { exact: true }).fill('wrong horse');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.waitForSelector('#lock-message >> text=Wrong passphrase.');
    assert.equal(await page.textContent('#lock-message'), 'Wrong passphrase.');
    await nothingShown();
    await page.getByLabel('Passphrase', { exact: true }).fill(passphrase);
    const started = Date.now();
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.waitForSelector('#has-identity:not([hidden])');
    console.log(`unlocking the page (Argon2id with the interactive limits, then the sealed stores): ${Date.now() - started} ms`);
    assert.equal((await page.textContent('#own-key')).trim(), toHex(alice.publicKey));
    await page.waitForSelector('#connection-state[data-state="online"]');
    await openConversation(page, CONTACT);
    assert.deepEqual((await messages(page)).map((m) => m.text), ['under lock for bob', 'under lock for alice']);

    // The export is the sealed file, which relay-client opens with the passphrase.
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export identity file' }).click()]);
    const exported = fs.readFileSync(await download.path(), 'utf8');
    assert.match(exported, /^# relay identity: the private key is sealed under a passphrase\n\[keys\]\npublic = '[0-9a-f]{64}'\n/);
    assert.equal(exported.includes(toHex(alice.secretKey)), false);
    fs.writeFileSync(path.join(dir, 'exported.toml'), exported);
    const fromExport = await runClientWith(dir, as('exported.toml', ['send', '--to', toHex(bob.publicKey), 'sent with the exported file']), { env: withPassphrase });
    assert.equal(fromExport.status, 0, fromExport.err);
    await listener.waitFor('sent with the exported file');
    assert.equal(listener.lines().find((l) => l.text === 'sent with the exported file').from, toHex(alice.publicKey));

    // relay-client's sealed file imports into the page, asking for its passphrase.
    const made = await runClientWith(dir, ['keygen', '--passphrase', '--identity', 'carol.toml'], { env: withPassphrase });
    assert.equal(made.status, 0, made.err);
    const carolFile = fs.readFileSync(path.join(dir, 'carol.toml'), 'utf8');
    const carolKey = parseIdentityFile(carolFile).publicKey;
    await page.getByRole('button', { name: 'Remove from this browser…' }).click();
    await page.getByRole('button', { name: 'Remove everything' }).click();
    await page.waitForSelector('#no-identity:not([hidden])');
    await importIdentity(page, carolFile);
    await page.getByLabel('Passphrase of the identity file').fill('wrong horse');
    await page.getByRole('button', { name: 'Open the file' }).click();
    await page.waitForSelector('#identity-message >> text=Wrong passphrase.');
    await page.getByLabel('Passphrase of the identity file').fill(passphrase);
    await page.getByRole('button', { name: 'Open the file' }).click();
    await page.waitForSelector('#has-identity:not([hidden])');
    assert.equal((await page.textContent('#own-key')).trim(), toHex(carolKey));
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await page.isVisible('#locked'), true);

    // Removing the passphrase asks for it; then the page starts unlocked.
    await page.getByLabel('Passphrase', { exact: true }).fill(passphrase);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.waitForSelector('#has-identity:not([hidden])');
    await page.locator('#passphrase-panel summary').click();
    await page.getByLabel('Current passphrase').fill('wrong horse');
    await page.getByRole('button', { name: 'Remove passphrase' }).click();
    await page.waitForSelector('#passphrase-message >> text=Wrong current passphrase.');
    await page.getByLabel('Current passphrase').fill(passphrase);
    await page.getByRole('button', { name: 'Remove passphrase' }).click();
    await page.waitForSelector('#passphrase-message >> text=The passphrase is removed');
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await page.isVisible('#has-identity'), true);
    assert.equal((await page.textContent('#own-key')).trim(), toHex(carolKey));
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await listener.stop();
    await relay.stop();
  }
});
