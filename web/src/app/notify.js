// Notifications of new messages while the page is in the background. The browser's
// permission is asked only when the person turns them on (a click), never at load; the
// setting is kept with the others. A notification shows the sender's name and the text as
// the page shows it (escaped); the system draws it as plain text.
import { $, say } from './dom.js';
import { BROADCAST } from './conversations.js';
import { app } from './state.js';

const MAX_BODY = 140;

// The page's own notifications still on screen: closed when the identity is left, so no
// text stays in view after Lock or Remove from this browser.
const onScreen = new Set();

function supported() {
  return typeof Notification === 'function';
}

// The checkbox follows the setting and what the browser allows.
export function renderNotifySetting() {
  const box = $('notify');
  if (!supported()) {
    box.checked = false;
    box.disabled = true;
    say('notify-message', 'This browser cannot show notifications.', true);
    return;
  }
  box.checked = app.notify && Notification.permission === 'granted';
  if (app.notify && Notification.permission === 'denied') {
    say('notify-message', 'The browser blocks notifications from this page: allow them in its site settings.');
  }
}

// The checkbox was clicked.
export async function changeNotifySetting(on) {
  say('notify-message', '', true);
  if (on && supported() && Notification.permission !== 'granted') {
    const answer = await Notification.requestPermission();
    if (answer !== 'granted') {
      say('notify-message', answer === 'denied'
        ? 'The browser blocks notifications from this page: allow them in its site settings.'
        : 'Notifications stay off: the browser was not allowed to show them.');
      on = false;
    }
  }
  app.notify = on;
  await app.storage.put('settings', 'notify', on);
  renderNotifySetting();
}

// A message that arrived unseen; `open` shows its conversation.
export function notifyMessage(title, text, conversation, open) {
  if (!app.notify || !supported() || Notification.permission !== 'granted') return;
  if (!document.hidden && document.hasFocus()) return;
  const body = text.length > MAX_BODY ? `${text.slice(0, MAX_BODY)}…` : text;
  // One per conversation: a newer message replaces the older notification, and alerts
  // again, except in the broadcast room, whose stream is replaced quietly.
  const options = { body, tag: conversation, renotify: conversation !== BROADCAST, data: { conversation } };
  try {
    const shown = new Notification(title, options);
    onScreen.add(shown);
    shown.onclose = () => onScreen.delete(shown);
    shown.onclick = () => {
      window.focus();
      open(conversation);
      shown.close();
    };
  } catch {
    // Chrome on Android shows notifications only through the service worker, which sends
    // a click back to the page (openFromNotification).
    navigator.serviceWorker?.getRegistration()
      .then((registration) => registration?.showNotification(title, options))
      .catch(() => {});
  }
}

// Closes every notification of this page, its own and the service worker's (where the
// browser can list them).
export async function closeNotifications() {
  for (const shown of onScreen) shown.close();
  onScreen.clear();
  try {
    const registration = await navigator.serviceWorker?.getRegistration();
    if (typeof registration?.getNotifications !== 'function') return;
    for (const shown of await registration.getNotifications()) shown.close();
  } catch {
    // Nothing more can be closed here.
  }
}

// A notification the service worker showed was clicked: its conversation opens.
export function openFromNotification(open) {
  navigator.serviceWorker?.addEventListener('message', (event) => {
    const id = event.data?.open;
    if (typeof id === 'string' && app.conversations?.has(id)) open(id);
  });
}
