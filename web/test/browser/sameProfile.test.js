// Two tabs of one browser profile are one device: a tab opened before the other made the
// device still knows the copies that tab sends as its own and drops them, rather than
// showing them as from another device. Starts relay-server on port 8081: run under its lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sodiumReady } from '../../src/protocol/sodium.js';
import { toHex } from '../../src/protocol/bytes.js';
import { generateIdentity } from '../../src/protocol/keyFiles.js';
import { MemoryCounterStore, MessageCounters } from '../../src/protocol/counters.js';
import { openPersonal } from '../../src/protocol/personal.js';
import { personalBody } from '../../src/protocol/messages.js';
import { ACTION_LOGIN } from '../../src/protocol/records.js';
import { browserTestsSkip, launch, openPage } from '../support/browser.js';
import { connect, startServer, tempDir } from '../support/relay.js';
import { addContact, importIdentity, logIn, messages, openConversation, sendText } from '../support/pageActions.js';

const sodium = await sodiumReady();
const skip = browserTestsSkip();

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test('a tab learns the device another tab of its profile made, and drops that tab\'s copies', { skip, timeout: 120000 }, async () => {
  const dir = tempDir();
  const alice = generateIdentity();
  const bob = generateIdentity();
  const relay = await startServer(dir, { accounts: [alice.publicKey, bob.publicKey], web: true });
  const first = await openPage(browser, relay.url);
  let bobClient = null;
  try {
    await importIdentity(first.page, alice);
    await first.page.waitForSelector('#has-identity:not([hidden])');
    await logIn(first.page);
    await addContact(first.page, 'bob', toHex(bob.publicKey));
    await openConversation(first.page, 'bob');
    // Both tabs open before either has sent anything: neither knows a device yet.
    const second = await first.context.newPage();
    await second.goto(relay.url);
    await second.waitForSelector('#connection-state[data-state="online"]');
    await openConversation(second, 'bob');

    bobClient = await connect(bob, relay.serverKey, ACTION_LOGIN);
    await sendText(second, 'from the second tab');
    await bobClient.waitPacket((p) => openPersonal(p.body, bob, p.key)?.kind === 'text');
    // A text from bob after it: once the first tab shows it, it has dealt with the copy.
    const counters = await MessageCounters.open(new MemoryCounterStore(), new Set(), sodium.randombytes_buf);
    const reply = await personalBody('after your text', bob, toHex(alice.publicKey), counters);
    bobClient.session.sendPersonal(alice.publicKey, reply.body);
    await first.page.waitForSelector('#messages >> text=after your text');
    assert.deepEqual((await messages(first.page)).map((m) => m.text), ['after your text']);
  } finally {
    bobClient?.close();
    await first.context.close();
    await relay.stop();
  }
});
