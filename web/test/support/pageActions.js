// What the browser tests do with the page as a person would (import an identity, log in, add
// a contact, open a conversation, send), what they read from it behind its back (IndexedDB
// as stored), screenshots kept as artifacts, and relay-client runs that need an environment
// or an answer on standard input.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { formatIdentityFile } from '../../src/protocol/keyFiles.js';
import { clientPath } from './relay.js';

export const artifactsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../artifacts');

export async function importIdentity(page, identityOrText) {
  const text = typeof identityOrText === 'string' ? identityOrText : formatIdentityFile(identityOrText);
  await page.setInputFiles('#import-identity', { name: 'identity.toml', mimeType: 'text/plain', buffer: Buffer.from(text) });
}

export async function logIn(page) {
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForSelector('#connection-state[data-state="online"]');
}

export async function addContact(page, name, key) {
  await page.getByLabel('Name (1 to 32 letters, digits, _ or -)').fill(name);
  await page.getByLabel('Account key (64 hexadecimal digits)').fill(key);
  await page.getByRole('button', { name: 'Add contact' }).click();
  await page.waitForSelector(`#conversations >> text=${name}`);
}

export async function openConversation(page, name) {
  await page.locator('#conversations button.open', { hasText: name }).first().click();
}

export async function sendText(page, text) {
  await page.getByLabel(/message to/i).fill(text);
  await page.getByLabel(/message to/i).press('Enter');
}

// Each message of the open conversation (not the lines naming days): { meta, text, mark }.
export function messages(page) {
  return page.$$eval('#messages li:not(.day)', (items) => items.map((li) => ({
    meta: li.querySelector('.meta')?.textContent ?? '',
    text: li.querySelector('.text, .notice')?.textContent ?? '',
    mark: li.querySelector('.mark')?.textContent ?? null,
  })));
}

// Every key and value of every store of the page's database, as text: byte arrays as their
// bytes read as Latin-1, so a text or key kept in clear would show in it.
export function rawDatabase(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('relay-web');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const names = [...db.objectStoreNames];
      const tx = db.transaction(names);
      const out = {};
      const flatten = (value) => {
        if (value instanceof Uint8Array) return String.fromCharCode(...value);
        if (value instanceof ArrayBuffer) return String.fromCharCode(...new Uint8Array(value));
        if (Array.isArray(value)) return value.map(flatten).join(' ');
        if (value && typeof value === 'object') return Object.entries(value).map(([k, v]) => `${k}=${flatten(v)}`).join(' ');
        return String(value);
      };
      const reads = names.map((name) => {
        const store = tx.objectStore(name);
        return { name, keys: store.getAllKeys(), values: store.getAll() };
      });
      tx.oncomplete = () => {
        for (const { name, keys, values } of reads) {
          out[name] = keys.result.map((key, i) => `${flatten(key)} => ${flatten(values.result[i])}`);
        }
        db.close();
        resolve(out);
      };
    };
  }));
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// relay-client with more environment (RELAY_PASSPHRASE_FILE) and optional standard input.
export function runClientWith(dir, args, { env = {}, input = null, timeoutMs = 30000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(clientPath, args, { cwd: dir, env: { ...process.env, ...env } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.stdin.on('error', () => {});
    if (input !== null) child.stdin.end(input);
    else child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, out, err });
    });
  });
}

// Problems the page reported that a test should never see.
export function policyProblems(problems) {
  return problems.filter((p) => /Content Security Policy|Refused to/.test(p));
}
