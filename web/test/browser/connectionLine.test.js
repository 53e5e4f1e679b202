// The connection line tells the truth in the page's words: an identity the server does not
// know, a login the server refuses, a server that cannot be reached (with a countdown that
// moves, and the page back soon after the server is), and a server that stops answering,
// noticed within a minute. Starts relay-server on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { generateIdentity } from '../../src/protocol/keyFiles.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { startServer, tempDir, writeAccounts } from '../support/relay.js';
import { importIdentity, policyProblems, screenshot } from '../support/pageActions.js';

await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function serverPid(dir) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/cwd`) === dir && fs.readlinkSync(`/proc/${pid}/exe`).endsWith('relay-server')) return Number(pid);
    } catch { /* gone, or not ours */ }
  }
  throw new Error('relay-server is not running');
}

const line = (page) => page.textContent('#connection-state');

async function waitLine(page, state, pattern, timeout = 15000) {
  await page.waitForFunction(([s, source]) => {
    const node = document.getElementById('connection-state');
    return node.dataset.state === s && new RegExp(source).test(node.textContent);
  }, [state, pattern.source], { timeout }).catch(async (error) => {
    throw new Error(`${error.message}\nthe line: ${await line(page)}`);
  });
}

async function openWith(url, identity) {
  const opened = await openPage(browser, url);
  await importIdentity(opened.page, identity);
  await opened.page.waitForSelector('#has-identity:not([hidden])');
  return opened;
}

test('the connection line: not registered, stopped answering, unreachable with a moving countdown, back soon, refused', { skip, timeout: 240000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const other = generateIdentity();
  let relay = await startServer(dir, { accounts: [alice.publicKey], web: true });
  const { config } = relay;
  const stranger = await openWith(relay.url, generateIdentity());
  const { context, page, problems } = await openWith(relay.url, alice);
  try {
    // An identity this server never registered.
    await stranger.page.getByRole('button', { name: 'Log in' }).click();
    await waitLine(stranger.page, 'refused', /^Not connected: this identity is not registered on this server$/);
    await screenshot(stranger.page, 'connection-not-registered');

    await page.getByRole('button', { name: 'Log in' }).click();
    await waitLine(page, 'online', /^Connected$/);

    // Frozen: the socket stays open, and only asking tells. The page holds a server to
    // answering once it has answered the question asked at login: given a moment for that.
    await page.waitForTimeout(1000);
    const pid = serverPid(dir);
    process.kill(pid, 'SIGSTOP');
    const frozenAt = Date.now();
    await waitLine(page, 'waiting', /^Offline: the server stopped answering; trying again in \d+ s$/, 60000);
    console.log(`a frozen server was noticed after ${((Date.now() - frozenAt) / 1000).toFixed(1)} s`);
    process.kill(pid, 'SIGCONT');
    await waitLine(page, 'online', /^Connected$/, 30000);

    // Gone: the countdown moves, and the page is back within seconds of the server.
    await relay.stop();
    await waitLine(page, 'waiting', /^Offline: the (server cannot be reached|connection to the server was lost); trying again in \d+ s$/);
    await waitLine(page, 'waiting', /^Offline: the server cannot be reached; trying again in \d+ s$/, 20000);
    const shown = [];
    for (let i = 0; i < 3; i++) {
      shown.push(Number(/in (\d+) s/.exec(await line(page))[1]));
      await page.waitForTimeout(1100);
    }
    assert.ok(new Set(shown).size > 1, `the countdown moves: ${shown.join(', ')}`);
    await screenshot(page, 'connection-unreachable');
    await page.waitForTimeout(8000);
    relay = await startServer(dir, { config });
    const backAt = Date.now();
    await waitLine(page, 'online', /^Connected$/, 15000);
    console.log(`back ${((Date.now() - backAt) / 1000).toFixed(1)} s after the server`);

    // The server no longer knows the account: the login is refused, said as such.
    await relay.stop();
    writeAccounts(dir, [other.publicKey]);
    relay = await startServer(dir, { config });
    await waitLine(page, 'waiting', /^Offline: the server refused the login \(it may be restarting\); trying again in \d+ s$/, 30000);
    assert.deepEqual(policyProblems(problems), []);
  } finally {
    await context.close();
    await stranger.context.close();
    await relay.stop();
  }
});
