// Days and times as the conversation shows them: a separator line where the day changes
// ("Today", "Yesterday", "Saturday, 12 December 2026"), and the short time beside each
// conversation in the list (the clock today, the date before).
import { el } from './dom.js';

function dayOf(ms) {
  return new Date(ms).toDateString();
}

export function dayKey(m) {
  return dayOf(m.sent ?? m.received);
}

export function dayLabel(ms, now = Date.now()) {
  if (dayOf(ms) === dayOf(now)) return 'Today';
  if (dayOf(ms) === dayOf(now - 86400000)) return 'Yesterday';
  return new Date(ms).toLocaleDateString(undefined, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

export function daySeparator(m) {
  const li = el('li', 'day');
  li.append(el('span', '', dayLabel(m.sent ?? m.received)));
  return li;
}

export function shortTime(ms, now = Date.now()) {
  const date = new Date(ms);
  if (dayOf(ms) === dayOf(now)) return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
  return date.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}
