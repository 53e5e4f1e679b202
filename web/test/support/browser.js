// Playwright on Debian's Chromium (no browser download): headless, one context per test.
import fs from 'node:fs';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const chromiumPresent = fs.existsSync(chromiumPath);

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
