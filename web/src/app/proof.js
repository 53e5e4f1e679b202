// The registration proof on every core: one Web Worker per logical processor, each on its
// own sequence of counters. Progress is the hashes tried against the 2^24 expected.
import { randomizeProof } from '../protocol/proofOfWork.js';

// The build names the worker's script by its content's hash, so browsers may keep it for good.
const proofWorkerUrl = typeof PROOF_WORKER_URL === 'string' ? PROOF_WORKER_URL : 'proof-worker.js';

export const EXPECTED_HASHES = 2 ** 24;

// onProgress(tried); resolves to the proved record, or null when cancelled.
export function findProof(initial, onProgress) {
  const threads = Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 32));
  const record = randomizeProof(initial);
  const workers = [];
  let tried = 0;
  let settle;
  const done = new Promise((resolve, reject) => {
    settle = (value, error) => {
      for (const worker of workers) worker.terminate();
      workers.length = 0;
      if (error) reject(error);
      else resolve(value);
    };
  });
  for (let t = 0; t < threads; t++) {
    const worker = new Worker(proofWorkerUrl);
    worker.onmessage = (event) => {
      if (event.data.found) settle(new Uint8Array(event.data.found));
      else {
        tried += event.data.tried;
        onProgress(tried, threads);
      }
    };
    worker.onerror = (event) => settle(null, new Error(event.message || 'the proof worker failed'));
    worker.postMessage({ initial: record, start: t, step: threads });
    workers.push(worker);
  }
  return { done, cancel: () => settle(null) };
}
