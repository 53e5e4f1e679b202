// The open conversation: its messages with when they were sent and what became of mine
// (sending, on its way, waiting, delivered, read, not delivered with Retry), a line for each
// day, search, counted notices of bodies dropped, and the title's count. The list of
// conversations is conversationList.js.
import { WAITED_MS } from '../protocol/messages.js';
import { $, button, clock, el, shortKey, when } from './dom.js';
import { BROADCAST, MAX_MESSAGES } from './conversations.js';
import { app, isVerified } from './state.js';
import { notifyMessage } from './notify.js';
import { dayKey, daySeparator } from './days.js';
import { renderConversations } from './conversationList.js';

export { renderConversations };

// Each message's item on screen, to redraw it when its mark changes.
let shownItems = new WeakMap();

export function titleOf(id) {
  if (id === BROADCAST) return 'Broadcast room';
  return app.contacts.nameOf(id) ?? shortKey(id);
}

export function verifiedMark() {
  const mark = el('span', 'verified', '✓ verified');
  mark.title = 'The safety number was checked for this key';
  return mark;
}

const MARK_TEXT = { delivered: '✓ delivered', read: '✓✓ read' };

export function renderMessage(m) {
  const li = el('li', m.mine ? 'mine' : '');
  shownItems.set(m, li);
  if (m.notice) {
    li.classList.add('notice-line');
    li.append(el('span', 'meta', clock(new Date(m.received))));
    const text = m.count === 1 ? `Dropped a personal message: ${m.text}.` : `Dropped ${m.count} personal messages; the last: ${m.text}.`;
    li.append(el('span', 'notice', text));
    return li;
  }
  let meta = m.mine ? (m.elsewhere ? 'You, from another device' : 'You') : (app.contacts.nameOf(m.from) ?? shortKey(m.from));
  if (m.sent !== null) {
    meta += `, sent ${when(new Date(m.sent))}`;
    if (!m.mine && m.received - m.sent > WAITED_MS) meta += ', waited on the server';
  } else {
    meta += `, ${when(new Date(m.received))}`;
  }
  if (m.verdict === 'unverified') meta += ', direction unverified';
  li.append(el('span', 'meta', meta));
  const text = m.text === '' && !m.binary ? el('span', 'text empty', '(an empty message)') : el('span', m.binary ? 'text binary' : 'text', m.text);
  // Right-to-left text runs and aligns right-to-left.
  text.dir = 'auto';
  li.append(text);
  if (m.mark) li.append(el('span', `mark ${m.mark}`, MARK_TEXT[m.mark]));
  else if (m.mine && !m.elsewhere && m.state) li.append(deliveryState(m));
  return li;
}

// Why the server dropped a text, in the page's words.
const DROPPED = {
  unknown: (name) => `${name} has no account on this server`,
  full: (name) => `the server holds too many messages for ${name} already`,
  unavailable: () => 'the server could not keep it just now',
  notKept: (name) => `${name} is offline and this server keeps nothing for later`,
};

// Where one of my texts is, until a receipt says more: a line, and Retry when it was dropped.
function deliveryState(m) {
  const name = titleOf(m.conversation);
  const online = Boolean(app.connection?.online);
  const box = el('span', `state ${m.state}`);
  box.dataset.state = m.state;
  let text;
  switch (m.state) {
    case 'queued':
    case 'sending':
      text = online ? 'Sending…' : 'Not sent yet: it goes when the page is connected';
      break;
    case 'live': text = 'On its way'; break;
    case 'stored': text = `Waiting for ${name} to come online`; break;
    case 'sent': text = 'Sent'; break;
    case 'failed': text = `Not delivered: ${(DROPPED[m.outcome] ?? (() => 'the server dropped it'))(name)}.`; break;
    default: return box;
  }
  box.append(el('span', '', text));
  if (m.state === 'failed' && m.body) {
    const retry = button('Retry', 'quiet', ` sending "${m.text.slice(0, 40)}"`);
    retry.addEventListener('click', () => document.dispatchEvent(new CustomEvent('relay:retry', { detail: m })));
    box.append(' ', retry);
  }
  return box;
}

// Redraws messages whose mark changed, where they are on screen.
export function refreshMessages(entries) {
  for (const entry of entries) {
    const old = shownItems.get(entry);
    if (old?.isConnected) old.replaceWith(renderMessage(entry));
  }
}

export function renderHeading() {
  const heading = $('chat-heading');
  heading.replaceChildren(titleOf(app.current));
  if (isVerified(app.current)) heading.append(' ', verifiedMark());
  $('chat-peer').textContent = app.current === BROADCAST ? '' : app.current;
  const contact = app.current !== BROADCAST && app.contacts.nameOf(app.current) !== null;
  $('open-verify').hidden = !contact;
  const muted = Boolean(app.choices?.isMuted(app.current));
  $('mute').textContent = muted ? 'Unmute' : 'Mute';
  $('mute').setAttribute('aria-pressed', String(muted));
  $('message-label').textContent = app.current === BROADCAST
    ? 'Message to everyone (Enter sends, Shift+Enter starts a new line)'
    : `Personal message to ${titleOf(app.current)} (Enter sends, Shift+Enter starts a new line)`;
}

export function renderMessages() {
  const list = $('messages');
  if (!app.conversations) {
    list.replaceChildren();
    renderHeading();
    return;
  }
  shownItems = new WeakMap();
  const c = app.conversations.get(app.current);
  const shown = search ? c.messages.filter(matches) : c.messages;
  const items = [];
  lastDay = null;
  for (const m of shown) items.push(...withDay(m));
  list.replaceChildren(...items);
  list.scrollTop = list.scrollHeight;
  $('search-count').textContent = search ? `${shown.length} found` : '';
  renderHeading();
}

// What the search box holds, lower-cased; '' shows everything.
let search = '';
// The day of the last message put on screen, for the separator before the next.
let lastDay = null;

function matches(m) {
  return !m.notice && m.text.toLowerCase().includes(search);
}

function withDay(m) {
  const out = [];
  if (!m.notice) {
    const day = dayKey(m);
    if (day !== lastDay) out.push(daySeparator(m));
    lastDay = day;
  }
  out.push(renderMessage(m));
  return out;
}

export function setSearch(text) {
  search = text.trim().toLowerCase();
  renderMessages();
}

export function updateTitle() {
  let unread = 0;
  for (const c of app.conversations?.values() ?? []) if (!app.choices?.isMuted(c.id)) unread += c.unread;
  document.title = unread > 0 ? `(${unread}) Relay` : 'Relay';
}

export function selectConversation(id) {
  // On a narrow screen the conversation takes the screen; "← Conversations" goes back.
  document.body.dataset.pane = 'chat';
  app.current = id;
  app.conversations.current = id;
  app.conversations.get(id).unread = 0;
  search = '';
  $('search').value = '';
  document.dispatchEvent(new CustomEvent('relay:conversation'));
  renderConversations();
  renderMessages();
  app.receipts?.shown(id);
  updateTitle();
  $('message-text').focus();
}

// A message added to a conversation: shown if it is open, counted as unread if not seen.
export function showAdded(id, message) {
  const c = app.conversations.get(id);
  // On a narrow screen the list may cover the open conversation.
  const seen = id === app.current && !document.hidden && $('chat-section').getClientRects().length > 0;
  if (!seen && !message.mine) c.unread += 1;
  if (!seen && !message.mine && !message.notice && !app.choices?.isMuted(id)) notifyMessage(titleOf(id), message.text, id, selectConversation);
  if (id === app.current) {
    const list = $('messages');
    const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
    if (!search || matches(message)) list.append(...withDay(message));
    while (list.childElementCount > 2 * MAX_MESSAGES) list.firstElementChild.remove();
    if (atEnd || message.mine) list.scrollTop = list.scrollHeight;
    if (seen) app.receipts?.shown(id);
  }
  renderConversations();
  updateTitle();
}

// A counted notice line changed or was added.
export function showNotice(id, line, added) {
  if (added) {
    showAdded(id, line);
    return;
  }
  refreshMessages([line]);
}
