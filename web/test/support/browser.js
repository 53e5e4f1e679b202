// Playwright on Debian's Chromium (no browser download): headless, one context per test.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { binariesPresent } from './relay.js';
import { skipUnlessRequired } from './required.js';

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const chromiumPresent = fs.existsSync(chromiumPath);

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

// Why the page tests cannot run here (false when they can): no browser, binaries or page.
export function browserTestsSkip() {
  return skipUnlessRequired(!chromiumPresent ? 'no Chromium at /usr/bin/chromium (set CHROMIUM)'
    : !binariesPresent ? 'relay-server and relay-client are not built'
      : !fs.existsSync(path.join(dist, 'index.html')) ? 'dist/ is not built (npm run build)' : false);
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Root in a container has no user namespaces for the sandbox.
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
}

// A page that records console errors, CSP reports and uncaught exceptions.
export async function openPage(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
  return { context, page, problems };
}
