// npm run build: the files a relay's web_root serves, in dist/. The page, its stylesheet,
// the application bundle and the proof-of-work worker; nothing inline, so the page runs
// under Content-Security-Policy default-src 'self' (plus 'wasm-unsafe-eval' for libsodium).
import * as esbuild from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, 'dist');
fs.rmSync(dist, { recursive: true, force: true });
fs.mkdirSync(dist);

const common = {
  bundle: true,
  minify: true,
  sourcemap: false,
  target: ['es2022'],
  platform: 'browser',
  legalComments: 'external',
  // libsodium's Node branches name these; the browser never takes them.
  external: ['crypto', 'fs', 'path', 'node:fs', 'node:crypto', 'node:path'],
  logLevel: 'warning',
};

await esbuild.build({ ...common, entryPoints: [path.join(root, 'src/app/main.js')], outfile: path.join(dist, 'app.js'), format: 'esm' });
await esbuild.build({ ...common, entryPoints: [path.join(root, 'src/worker/proofWorker.js')], outfile: path.join(dist, 'proof-worker.js'), format: 'iife' });
for (const file of ['index.html', 'style.css', 'favicon.svg']) fs.copyFileSync(path.join(root, 'src', file), path.join(dist, file));

for (const file of fs.readdirSync(dist).sort()) {
  console.log(`dist/${file}  ${fs.statSync(path.join(dist, file)).size} bytes`);
}
