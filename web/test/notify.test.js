// Notifications of the page and of its service worker are closed when the identity is left.
// No browser: the page's globals are stand-ins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { app } from '../src/app/state.js';
import { closeNotifications, notifyMessage } from '../src/app/notify.js';

class FakeNotification {
  static permission = 'granted';
  static made = [];
  constructor(title, options) {
    this.title = title;
    this.options = options;
    this.open = true;
    FakeNotification.made.push(this);
  }
  close() {
    this.open = false;
    this.onclose?.();
  }
}

function workerNotification() {
  const shown = { open: true, close() { shown.open = false; } };
  return shown;
}

test('notify: leaving closes the page\'s notifications and the service worker\'s', async () => {
  const fromWorker = [workerNotification(), workerNotification()];
  globalThis.Notification = FakeNotification;
  globalThis.document = { hidden: true, hasFocus: () => false };
  Object.defineProperty(globalThis, 'navigator', {
    configurable: true,
    value: { serviceWorker: { getRegistration: async () => ({ getNotifications: async () => fromWorker }) } },
  });
  app.notify = true;
  notifyMessage('bob', 'one', 'aa'.repeat(32), () => {});
  notifyMessage('carol', 'two', 'bb'.repeat(32), () => {});
  assert.equal(FakeNotification.made.length, 2);
  await closeNotifications();
  assert.deepEqual(FakeNotification.made.map((n) => n.open), [false, false]);
  assert.deepEqual(fromWorker.map((n) => n.open), [false, false]);
});

test('notify: a browser that cannot list the worker\'s notifications still closes the page\'s', async () => {
  FakeNotification.made = [];
  Object.defineProperty(globalThis, 'navigator', { configurable: true, value: { serviceWorker: { getRegistration: async () => ({}) } } });
  notifyMessage('bob', 'three', 'aa'.repeat(32), () => {});
  await closeNotifications();
  assert.equal(FakeNotification.made[0].open, false);
  Object.defineProperty(globalThis, 'navigator', { configurable: true, value: {} });
  await closeNotifications();
});

test('notify: a personal conversation alerts again with each message, the broadcast room replaces its notification quietly', async () => {
  FakeNotification.made = [];
  notifyMessage('bob', 'one', 'aa'.repeat(32), () => {});
  notifyMessage('Broadcast room', 'two', 'broadcast', () => {});
  assert.deepEqual(FakeNotification.made.map((n) => [n.options.tag, n.options.renotify]), [['aa'.repeat(32), true], ['broadcast', false]]);
  await closeNotifications();
});
