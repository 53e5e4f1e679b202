// The registration proof on every core in Node, with the searcher the browser's workers run.
import { Worker } from 'node:worker_threads';
import os from 'node:os';
import { randomizeProof } from '../../src/protocol/proofOfWork.js';

const workerSource = `
import { parentPort, workerData } from 'node:worker_threads';
import { sodiumReady } from ${JSON.stringify(new URL('../../src/protocol/sodium.js', import.meta.url).href)};
import { ProofSearcher } from ${JSON.stringify(new URL('../../src/protocol/proofOfWork.js', import.meta.url).href)};
await sodiumReady();
const searcher = new ProofSearcher(workerData.initial, workerData.start, workerData.step);
for (;;) {
  const found = searcher.run(65536);
  if (found) { parentPort.postMessage({ found }); break; }
  parentPort.postMessage({ tried: 65536 });
}
`;

export async function findProofThreads(initial, threads = os.availableParallelism?.() ?? os.cpus().length) {
  const record = randomizeProof(initial);
  const workers = [];
  try {
    return await new Promise((resolve, reject) => {
      for (let t = 0; t < threads; t++) {
        const worker = new Worker(new URL('data:text/javascript,' + encodeURIComponent(workerSource)), {
          workerData: { initial: record, start: t, step: threads },
        });
        worker.on('message', (m) => { if (m.found) resolve(new Uint8Array(m.found)); });
        worker.on('error', reject);
        workers.push(worker);
      }
    });
  } finally {
    await Promise.all(workers.map((w) => w.terminate()));
  }
}
