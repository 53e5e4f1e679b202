// Measures in Chromium what the page spends: unlocking an identity sealed with the
// interactive Argon2id limits, and sealing and opening a personal message of format 4
// against format 3, and a history entry. Printed, never asserted: the machine's speed is
// not the page's fault. Needs no server: the protocol layer is bundled into a blank page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { chromiumPresent, launch } from '../support/browser.js';
import { skipUnlessRequired } from '../support/required.js';

const skip = skipUnlessRequired(chromiumPresent ? false : 'no Chromium at /usr/bin/chromium (set CHROMIUM)');
const entry = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/measureInPage.js');

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test('unlock time and per-message sealing cost in Chromium (printed)', { skip, timeout: 180000 }, async () => {
  const bundle = await esbuild.build({
    entryPoints: [entry], bundle: true, write: false, format: 'esm', target: ['es2022'], platform: 'browser',
    external: ['crypto', 'fs', 'path', 'node:fs', 'node:crypto', 'node:path'], logLevel: 'warning',
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.setContent('<!doctype html><title>measure</title>');
    await page.addScriptTag({ content: bundle.outputFiles[0].text, type: 'module' });
    await page.waitForFunction(() => typeof globalThis.measure === 'function');
    for (const textBytes of [100, 1840]) {
      const result = await page.evaluate((options) => globalThis.measure(options), { textBytes });
      console.log(`chromium ${browser.version()}, text of ${textBytes} bytes: ${JSON.stringify(result)}`);
      assert.ok(result.passphraseMs.unlockMedian > 0);
    }
  } finally {
    await context.close();
  }
});
