// Under CTest (RELAY_WEB_TESTS_REQUIRED=1) a missing browser or binary fails the file:
// a quiet skip there would let the entry pass with nothing run.
export function skipUnlessRequired(reason) {
  if (reason && process.env.RELAY_WEB_TESTS_REQUIRED === '1') {
    throw new Error(`these tests are required here but cannot run: ${reason}`);
  }
  return reason;
}
