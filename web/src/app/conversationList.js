// The conversation list: the most recent first, each with its name, marks (verified, muted),
// unread count and a preview of its last text with its time; Remove for a contact, Name… and
// Block for a stranger; and the accounts blocked, each with Unblock.
import { $, button, el, shortKey } from './dom.js';
import { BROADCAST } from './conversations.js';
import { shortTime } from './days.js';
import { selectConversation, titleOf, verifiedMark } from './chatView.js';
import { app, isVerified } from './state.js';

// The last message of a conversation that says something (notices do not).
function lastMessage(c) {
  for (let i = c.messages.length - 1; i >= 0; i--) if (!c.messages[i].notice) return c.messages[i];
  return null;
}

const activity = (m) => (m ? m.received : -1);

// "You: " and the start of the last text, and its time: beside the name, outside the button
// so that the button's name stays the conversation's.
function preview(c, id) {
  const last = lastMessage(c);
  const line = el('span', 'preview');
  line.id = `preview-${id}`;
  if (!last) return line;
  const text = last.binary ? last.text : last.text.replace(/\s+/g, ' ');
  const short = text.length > 60 ? `${text.slice(0, 60)}…` : text;
  line.append(el('span', 'preview-text', `${last.mine ? 'You: ' : ''}${short || '(an empty message)'}`));
  line.append(el('span', 'preview-time', shortTime(last.sent ?? last.received)));
  line.firstChild.dir = 'auto';
  return line;
}

// The accounts blocked, each with Unblock.
function renderBlocked() {
  const list = $('blocked');
  list.replaceChildren();
  const keys = [...(app.choices?.blocked ?? [])];
  $('blocked-none').hidden = keys.length > 0;
  for (const key of keys) {
    const li = el('li');
    li.append(el('code', 'key', shortKey(key)));
    const unblock = button('Unblock', 'quiet', ` ${shortKey(key)}`);
    unblock.addEventListener('click', () => document.dispatchEvent(new CustomEvent('relay:unblock', { detail: key })));
    li.append(' ', unblock);
    list.append(li);
  }
}

export function renderConversations() {
  const list = $('conversations');
  list.replaceChildren();
  renderBlocked();
  if (!app.conversations) return;
  const ids = new Set([BROADCAST, ...app.contacts.list().map((c) => c.key)]);
  for (const id of app.conversations.ids()) ids.add(id);
  // The most recent conversation first; those with nothing yet after them, by name.
  const ordered = [...ids].map((id) => ({ id, c: app.conversations.get(id) }))
    .map((o) => ({ ...o, last: activity(lastMessage(o.c)) }))
    .sort((a, b) => b.last - a.last || titleOf(a.id).localeCompare(titleOf(b.id)));
  for (const { id, c } of ordered) {
    const li = el('li');
    const open = button('', 'open');
    open.append(el('span', '', titleOf(id)));
    if (isVerified(id)) open.append(' ', verifiedMark());
    if (app.choices?.isMuted(id)) open.append(' ', el('span', 'muted-mark', '(muted)'));
    if (c.unread > 0) {
      const badge = el('span', 'unread', String(c.unread));
      badge.append(el('span', 'visually-hidden', ' unread'));
      open.append(badge);
    }
    if (id === app.current) open.setAttribute('aria-current', 'true');
    open.addEventListener('click', () => selectConversation(id));
    li.append(open);
    const line = preview(c, id);
    if (line.firstChild) {
      open.setAttribute('aria-describedby', line.id);
      line.addEventListener('click', () => selectConversation(id));
    }
    const name = id === BROADCAST ? null : app.contacts.nameOf(id);
    if (name !== null) {
      const remove = button('Remove', 'quiet', ` ${name}`);
      remove.addEventListener('click', () => document.dispatchEvent(new CustomEvent('relay:remove-contact', { detail: name })));
      li.append(remove);
    } else if (id !== BROADCAST) {
      const add = button('Name…', 'quiet', ' this sender');
      add.addEventListener('click', () => {
        $('contact-key').value = id;
        $('contact-name').focus();
      });
      const block = button('Block', 'quiet', ' this sender');
      block.addEventListener('click', () => document.dispatchEvent(new CustomEvent('relay:block', { detail: id })));
      li.append(add, block);
    }
    li.append(line);
    list.append(li);
  }
}
