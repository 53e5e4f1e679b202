// The composer: what is typed is sealed and handed to the outbox on Enter (Shift+Enter
// starts a new line), each conversation keeps its own draft in the box, and a count of bytes
// appears near the limit.
import { toHex } from '../protocol/bytes.js';
import { broadcastBody, personalBody } from '../protocol/messages.js';
import { MAX_PERSONAL_TEXT } from '../protocol/personal.js';
import { MAX_BODY_SIZE } from '../protocol/records.js';
import { $, say } from './dom.js';
import { BROADCAST } from './conversations.js';
import { showAdded, titleOf } from './chatView.js';
import { app } from './state.js';

// Sealed at once, then handed to the outbox: it goes now when online, or with the next
// connection, and shows what became of it.
async function send(event) {
  event.preventDefault();
  const box = $('message-text');
  const text = box.value;
  if (text.trim() === '') return;
  const to = app.current;
  // Taken before any wait: a second Enter then finds nothing to send, and what is typed
  // meanwhile is not wiped afterwards.
  box.value = '';
  const me = toHex(app.identity.publicKey);
  try {
    let entry;
    if (to === BROADCAST) {
      broadcastBody(text); // too long is said now, not when it would go
      entry = {
        conversation: BROADCAST, id: toHex(crypto.getRandomValues(new Uint8Array(16))), mine: true, elsewhere: false, from: me, text,
        binary: false, sent: null, received: Date.now(), device: null, counter: null, version: null, verdict: null, mark: null, readOwed: false,
      };
    } else {
      const { body, copy, stamp } = await personalBody(text, app.identity, to, app.counters);
      entry = {
        conversation: to, id: `${me}:${stamp.device}:${stamp.counter}`, mine: true, elsewhere: false, from: me, text, binary: false,
        sent: Number(stamp.counter / 1000n), received: Date.now(), device: stamp.device.toString(), counter: stamp.counter.toString(),
        version: 4, verdict: 'verified', mark: null, readOwed: false, body: toHex(body), copy: toHex(copy),
      };
    }
    entry.state = 'queued';
    if (app.conversations.add(entry).added) {
      showAdded(to, entry);
      app.outbox.add(entry);
    }
    say('composer-message', '', true);
    app.drafts?.typed(to, app.current === to ? box.value : '');
  } catch (error) {
    // Given back, ahead of anything typed since, unless the person moved to another conversation.
    if (app.current === to) box.value = box.value === '' ? text : `${text}\n${box.value}`;
    app.drafts?.typed(to, app.current === to ? box.value : text);
    say('composer-message', `Not sent${app.current === to ? '' : ` to ${titleOf(to)}`}: ${error.message}`);
  }
}

// The count of bytes appears near the limit (a personal text holds fewer than a broadcast).
const COUNT_FROM = 0.8;

function showByteCount() {
  const limit = app.current === BROADCAST ? MAX_BODY_SIZE : MAX_PERSONAL_TEXT;
  const bytes = new TextEncoder().encode($('message-text').value).length;
  const node = $('byte-count');
  node.hidden = bytes < COUNT_FROM * limit;
  node.classList.toggle('over', bytes > limit);
  node.textContent = bytes > limit ? `Too long by ${bytes - limit} bytes (at most ${limit})` : `${bytes} of ${limit} bytes`;
}

export function wireComposer() {
  $('composer').addEventListener('submit', (e) => send(e).then(showByteCount));
  $('message-text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  });
  $('message-text').addEventListener('input', () => {
    showByteCount();
    app.drafts?.typed(app.current, $('message-text').value);
  });
  // Each conversation has its own draft in the box.
  document.addEventListener('relay:conversation', () => {
    if (app.drafts) $('message-text').value = app.drafts.get(app.current);
    showByteCount();
  });
}
