// npm run build: the files a relay's web_root serves, in dist/. The page, its stylesheet,
// the application bundle, the proof-of-work worker and the offline shell's service worker
// (sw.js); nothing inline, so the page runs
// under Content-Security-Policy default-src 'self' (plus 'wasm-unsafe-eval' for libsodium).
// The bundle, the worker and the stylesheet are named by a hash of their content
// (app-K3XQ7ZPA.js), so the server lets browsers keep them for a year; index.html names
// them and is checked each time. Each text file also gets its gzip and brotli forms
// (NAME.gz, NAME.br), which the server sends to browsers that take them.
import * as esbuild from 'esbuild';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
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
  outdir: dist,
  entryNames: '[name]-[hash]',
  metafile: true,
};

// The one script an entry point made, by its name in dist/.
function outputOf(result) {
  return path.basename(Object.keys(result.metafile.outputs).find((file) => file.endsWith('.js')));
}

const worker = await esbuild.build({ ...common, entryPoints: { 'proof-worker': path.join(root, 'src/worker/proofWorker.js') }, format: 'iife' });
const workerName = outputOf(worker);
const app = await esbuild.build({ ...common, entryPoints: { app: path.join(root, 'src/app/main.js') }, format: 'esm', define: { PROOF_WORKER_URL: JSON.stringify(workerName) } });
const appName = outputOf(app);
// The offline shell's service worker keeps one name, /sw.js: the page registers it by name.
await esbuild.build({ ...common, entryPoints: { sw: path.join(root, 'src/worker/serviceWorker.js') }, entryNames: '[name]', format: 'iife' });

// The same form of hash for the stylesheet: eight capital letters and digits.
const css = fs.readFileSync(path.join(root, 'src/style.css'));
const cssHash = crypto.createHash('sha256').update(css).digest('hex').slice(0, 8).toUpperCase();
const cssName = `style-${cssHash}.css`;
fs.writeFileSync(path.join(dist, cssName), css);
fs.copyFileSync(path.join(root, 'src/favicon.svg'), path.join(dist, 'favicon.svg'));

const page = fs.readFileSync(path.join(root, 'src/index.html'), 'utf8');
const named = page.replace('href="style.css"', `href="${cssName}"`).replace('src="app.js"', `src="${appName}"`);
if (!named.includes(cssName) || !named.includes(appName)) throw new Error('index.html no longer names style.css and app.js');
fs.writeFileSync(path.join(dist, 'index.html'), named);

for (const file of fs.readdirSync(dist)) {
  if (!/\.(html|js|css|svg|json|txt)$/.test(file)) continue;
  const bytes = fs.readFileSync(path.join(dist, file));
  fs.writeFileSync(path.join(dist, `${file}.gz`), zlib.gzipSync(bytes, { level: 9 }));
  fs.writeFileSync(path.join(dist, `${file}.br`), zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }));
}

for (const file of fs.readdirSync(dist).sort()) {
  console.log(`dist/${file}  ${fs.statSync(path.join(dist, file)).size} bytes`);
}
