// One searcher of the registration proof. Started with { initial, start, step }; reports
// { tried } now and then and { found } once; the page ends it (terminate) to cancel.
import { sodiumReady } from '../protocol/sodium.js';
import { ProofSearcher } from '../protocol/proofOfWork.js';

const BATCH = 65536; // about 10 ms of hashing: prompt progress without flooding the page

self.onmessage = async (event) => {
  const { initial, start, step } = event.data;
  await sodiumReady();
  const searcher = new ProofSearcher(new Uint8Array(initial), start, step);
  for (;;) {
    const found = searcher.run(BATCH);
    if (found) {
      self.postMessage({ found });
      return;
    }
    self.postMessage({ tried: BATCH });
  }
};
