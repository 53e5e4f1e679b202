// What a client and the server tell each other about deliveries. ACKNOWLEDGE (to the
// server; key all zero) counts the RECIVED packets this session has handled: once a session
// has sent one, even of 0, the server counts a message as delivered only when a count covers
// it. STATUS (from the server, to sessions that acknowledge; key the recipient's) says what
// became of a run of the PERSONAL packets this session sent, numbered from 1.
//   ACKNOWLEDGE body: count (8, big-endian)
//   STATUS body: first ordinal (8, big-endian) | how many (4, big-endian) | outcome (1)
import { loadBE32, loadBE64, storeBE64 } from './bytes.js';

export const ACKNOWLEDGE_BODY_SIZE = 8;
export const STATUS_BODY_SIZE = 13;

// The count is owed this long after the oldest message it does not cover, or at once when
// this many are uncovered: a few acknowledgements a second under load, and little for the
// server to deliver again after a broken connection.
export const ACKNOWLEDGE_DELAY_MS = 100;
export const ACKNOWLEDGE_EVERY = 64;

// By outcome byte. live and stored got through; the others were dropped.
const OUTCOMES = [null, 'live', 'stored', 'unknown', 'full', 'unavailable', 'notKept'];
const LAST_ORDINAL = (1n << 64n) - 1n;

export function acknowledgeBody(count) {
  const body = new Uint8Array(ACKNOWLEDGE_BODY_SIZE);
  storeBE64(body, 0, count);
  return body;
}

// { recipient, first (a BigInt), count, outcome: 'live' | 'stored' | 'unknown' | 'full' |
// 'unavailable' | 'notKept', reached }, or null unless the body is 13 bytes naming at least
// one ordinal from 1 on, not running past the last, with an outcome this client knows.
export function decodeStatus(key, body) {
  if (body.length !== STATUS_BODY_SIZE) return null;
  const first = loadBE64(body, 0);
  const count = loadBE32(body, 8);
  const outcome = OUTCOMES[body[12]] ?? null;
  if (first === 0n || count === 0 || outcome === null) return null;
  if (first + BigInt(count) - 1n > LAST_ORDINAL) return null;
  return { recipient: key, first, count, outcome, reached: outcome === 'live' || outcome === 'stored' };
}
