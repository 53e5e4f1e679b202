// The two small TOML files relay-client keeps, read and written here so a person can move
// between it and the web client: the identity ([keys] public and private, hexadecimal) and
// the contacts ([contacts] NAME = "64 hexadecimal digits"). Only what those files hold is
// understood: tables, bare keys and one-line strings.
import { sodium } from './sodium.js';
import { equalBytes, fromHex, toHex } from './bytes.js';
import { isContactName } from './contacts.js';

function parseString(text, where) {
  if (text.startsWith("'")) {
    const end = text.indexOf("'", 1);
    if (end < 0) throw new Error(`${where}: unterminated string`);
    return { value: text.slice(1, end), rest: text.slice(end + 1) };
  }
  if (text.startsWith('"')) {
    let value = '';
    for (let i = 1; i < text.length; i++) {
      const c = text[i];
      if (c === '"') return { value, rest: text.slice(i + 1) };
      if (c === '\\') {
        const e = text[++i];
        const simple = { b: '\b', t: '\t', n: '\n', f: '\f', r: '\r', '"': '"', '\\': '\\' };
        if (e in simple) value += simple[e];
        else if (e === 'u' || e === 'U') {
          const n = e === 'u' ? 4 : 8;
          const digits = text.substr(i + 1, n);
          if (!/^[0-9a-fA-F]+$/.test(digits) || digits.length !== n) throw new Error(`${where}: bad escape`);
          value += String.fromCodePoint(parseInt(digits, 16));
          i += n;
        } else throw new Error(`${where}: bad escape`);
      } else value += c;
    }
    throw new Error(`${where}: unterminated string`);
  }
  throw new Error(`${where}: expected a string`);
}

// Names that would reach Object.prototype through a plain object somewhere downstream.
const RESERVED_NAMES = new Set(['__proto__', 'constructor', 'prototype']);

function table() {
  return Object.create(null);
}

// { tableName: { key: string } } for the string values; anything else is refused. Tables
// have no prototype, so a name from the file can never reach Object.prototype.
export function parseSimpleToml(text) {
  const tables = table();
  tables[''] = table();
  let current = tables[''];
  const lines = String(text).split(/\r?\n/);
  lines.forEach((raw, index) => {
    const where = `line ${index + 1}`;
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    const header = /^\[\s*([A-Za-z0-9_-]+)\s*\]\s*(#.*)?$/.exec(line);
    if (header) {
      if (RESERVED_NAMES.has(header[1])) throw new Error(`${where}: the table name ${header[1]} is not allowed`);
      tables[header[1]] = tables[header[1]] ?? table();
      current = tables[header[1]];
      return;
    }
    const pair = /^([A-Za-z0-9_-]+|"[^"\\]*")\s*=\s*(.*)$/.exec(line);
    if (!pair) throw new Error(`${where}: not understood`);
    const key = pair[1].startsWith('"') ? pair[1].slice(1, -1) : pair[1];
    if (RESERVED_NAMES.has(key)) throw new Error(`${where}: the key ${key} is not allowed`);
    const { value, rest } = parseString(pair[2], where);
    if (!/^\s*(#.*)?$/.test(rest)) throw new Error(`${where}: unexpected text after the value`);
    if (Object.prototype.hasOwnProperty.call(current, key)) throw new Error(`${where}: ${key} is given twice`);
    current[key] = value;
  });
  return tables;
}

// { publicKey, secretKey }; Error with a one-line reason otherwise.
export function parseIdentityFile(text) {
  let tables;
  try {
    tables = parseSimpleToml(text);
  } catch (error) {
    throw new Error(`not an identity file: ${error.message}`);
  }
  const keys = tables.keys;
  if (!keys || typeof keys.public !== 'string' || typeof keys.private !== 'string') {
    throw new Error('not an identity file: it needs [keys] with strings public and private');
  }
  const publicKey = fromHex(keys.public, 32);
  const secretKey = fromHex(keys.private, 64);
  if (!publicKey || !secretKey) throw new Error('public must be 64 and private 128 hexadecimal digits');
  // The private key is the seed followed by a copy of the public key.
  const rebuilt = sodium().crypto_sign_seed_keypair(secretKey.slice(0, 32));
  if (!equalBytes(rebuilt.publicKey, publicKey) || !equalBytes(rebuilt.privateKey, secretKey)) {
    throw new Error('the private key does not belong to the public key');
  }
  return { publicKey, secretKey };
}

// The identity file as relay-client writes it.
export function formatIdentityFile(identity) {
  return `[keys]\nprivate = '${toHex(identity.secretKey)}'\npublic = '${toHex(identity.publicKey)}'\n`;
}

export function generateIdentity() {
  const pair = sodium().crypto_sign_keypair();
  return { publicKey: pair.publicKey, secretKey: pair.privateKey };
}

// [{ name, key (hex) }] from a relay-client contacts file.
export function parseContactsFile(text) {
  const tables = parseSimpleToml(text);
  const out = [];
  for (const [name, value] of Object.entries(tables.contacts ?? {})) {
    if (!isContactName(name)) throw new Error(`'${name}' is not a contact name`);
    if (!fromHex(value, 32)) throw new Error(`contact ${name} needs a key of 64 hexadecimal digits`);
    out.push({ name, key: value.toLowerCase() });
  }
  return out;
}

export function formatContactsFile(contacts) {
  let text = '# relay-client contacts: NAME = "account key, 64 hexadecimal digits"\n[contacts]\n';
  for (const { name, key } of [...contacts].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    text += `${name} = "${key}"\n`;
  }
  return text;
}
