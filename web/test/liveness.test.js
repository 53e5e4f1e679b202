// When the page decides that a server stopped answering: by a clock and timers the test
// moves by hand, no server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ANSWER_MS, Liveness, QUIET_MS, TICK_MS } from '../src/app/liveness.js';

function clock() {
  let now = 0;
  let tick = null;
  return {
    now: () => now,
    timers: { setInterval: (fn) => { tick = fn; return 1; }, clearInterval: () => { tick = null; } },
    // Moves time on, a tick at a time.
    pass(ms) {
      for (let t = 0; t < ms; t += TICK_MS) {
        now += TICK_MS;
        tick?.();
      }
    },
  };
}

function watch(answers) {
  const c = clock();
  const events = [];
  const live = new Liveness(() => events.push('ask'), () => events.push('gone'), { answers, now: c.now, timers: c.timers });
  return { c, events, live };
}

test('a server that has answered: asked after a quiet spell, gone when the answer does not come', () => {
  const { c, events, live } = watch(true);
  c.pass(QUIET_MS - TICK_MS);
  assert.deepEqual(events, [], 'not asked before the quiet spell is over');
  c.pass(TICK_MS);
  assert.deepEqual(events, ['ask']);
  c.pass(ANSWER_MS - TICK_MS);
  assert.deepEqual(events, ['ask'], 'still waiting for the answer');
  live.answered();
  c.pass(QUIET_MS - TICK_MS);
  assert.deepEqual(events, ['ask'], 'an answer starts the quiet spell again');
  c.pass(TICK_MS + ANSWER_MS);
  assert.deepEqual(events, ['ask', 'ask', 'gone']);
  c.pass(10 * QUIET_MS);
  assert.deepEqual(events, ['ask', 'ask', 'gone'], 'said once, then nothing more');
});

test('a text never answered makes the page ask; gone only when that question is not answered either', () => {
  const { c, events, live } = watch(true);
  live.asked();
  c.pass(ANSWER_MS - TICK_MS);
  live.heard();
  live.asked();
  c.pass(ANSWER_MS - TICK_MS);
  assert.deepEqual(events, []);
  c.pass(TICK_MS);
  assert.deepEqual(events, ['ask'], 'one question, not the end');
  live.asked(); // another text meanwhile does not start the wait again
  c.pass(ANSWER_MS - TICK_MS);
  assert.deepEqual(events, ['ask']);
  c.pass(TICK_MS);
  assert.deepEqual(events, ['ask', 'gone']);
});

test('a slow text with its question answered keeps the connection', () => {
  const { c, events, live } = watch(true);
  live.asked();
  c.pass(ANSWER_MS);
  assert.deepEqual(events, ['ask']);
  // The server answers the question at once; the text's STATUS comes later.
  c.pass(TICK_MS);
  live.answered();
  c.pass(ANSWER_MS);
  live.answered();
  assert.deepEqual(events, ['ask']);
});

test('a server that never sent a STATUS is asked once at the start, and its silence ends nothing', () => {
  const { c, events, live } = watch(false);
  assert.deepEqual(events, ['ask']);
  c.pass(10 * (QUIET_MS + ANSWER_MS));
  assert.deepEqual(events, ['ask']);
  // Its first STATUS: from then on it is held to answering.
  live.answered();
  c.pass(QUIET_MS + ANSWER_MS);
  assert.deepEqual(events, ['ask', 'ask', 'gone']);
});
