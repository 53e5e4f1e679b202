// The two small TOML files relay-client keeps, read and written here so a person can move
// between it and the web client: the identity ([keys] public and private, hexadecimal; or
// public alone, with the private key sealed under a passphrase in [sealed]) and the
// contacts ([contacts] NAME = "64 hexadecimal digits"). Only what those files hold is
// understood: tables, bare keys, one-line strings and decimal integers (read as BigInts,
// so that no field wanting a string takes one).
import { sodium } from './sodium.js';
import { equalBytes, fromHex, textEncoder, toHex } from './bytes.js';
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

// A BigInt, never a string: where the files hold strings (ops and mem included), relay-client
// refuses an integer, and so must this reader for the two to take the same files.
function parseInteger(text, where) {
  const digits = /^[0-9]+/.exec(text)[0];
  if (digits.length > 1 && digits.startsWith('0')) throw new Error(`${where}: an integer does not start with 0`);
  return { value: BigInt(digits), rest: text.slice(digits.length) };
}

// Names that would reach Object.prototype through a plain object somewhere downstream.
const RESERVED_NAMES = new Set(['__proto__', 'constructor', 'prototype']);

function table() {
  return Object.create(null);
}

// { tableName: { key: string or BigInt } } for strings and integers; anything else is
// refused. Tables have no prototype, so a name from the file can never reach
// Object.prototype.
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
    const { value, rest } = /^[0-9]/.test(pair[2]) ? parseInteger(pair[2], where) : parseString(pair[2], where);
    if (!/^\s*(#.*)?$/.test(rest)) throw new Error(`${where}: unexpected text after the value`);
    if (Object.prototype.hasOwnProperty.call(current, key)) throw new Error(`${where}: ${key} is given twice`);
    current[key] = value;
  });
  return tables;
}

// { publicKey, secretKey } for a file in clear, { publicKey, sealed } for one sealed under a
// passphrase (see unsealIdentity); Error with a one-line reason otherwise.
export function parseIdentityFile(text) {
  let tables;
  try {
    tables = parseSimpleToml(text);
  } catch (error) {
    throw new Error(`not an identity file: ${error.message}`);
  }
  const keys = tables.keys;
  if (tables.sealed) {
    if (!keys || typeof keys.public !== 'string') throw new Error('not an identity file: it needs [keys] with a string public');
    if (keys.private !== undefined) throw new Error('a sealed identity file holds its private key in [sealed] only');
    const publicKey = fromHex(keys.public, 32);
    if (!publicKey) throw new Error('public must be 64 hexadecimal digits');
    return { publicKey, sealed: readSealed(tables.sealed) };
  }
  if (!keys || typeof keys.public !== 'string' || typeof keys.private !== 'string') {
    throw new Error('not an identity file: it needs [keys] with strings public and private');
  }
  const publicKey = fromHex(keys.public, 32);
  const secretKey = fromHex(keys.private, 64);
  if (!publicKey || !secretKey) throw new Error('public must be 64 and private 128 hexadecimal digits');
  checkPair(publicKey, secretKey);
  return { publicKey, secretKey };
}

// The private key is the seed followed by a copy of the public key.
function checkPair(publicKey, secretKey) {
  const rebuilt = sodium().crypto_sign_seed_keypair(secretKey.slice(0, 32));
  const belongs = equalBytes(rebuilt.publicKey, publicKey) && equalBytes(rebuilt.privateKey, secretKey);
  rebuilt.privateKey.fill(0);
  if (!belongs) throw new Error('the private key does not belong to the public key');
}

// [sealed] of an identity file under a passphrase:
//   kdf      'argon2id13'  crypto_pwhash, Argon2id version 1.3
//   ops      opslimit, 1 to 16
//   mem      memlimit in bytes, 8 KiB to 1 GiB
//   salt     16 bytes (32 hexadecimal digits)
//   nonce    24 bytes (48)
//   private  crypto_aead_xchacha20poly1305_ietf_encrypt of the 64-byte secret key under
//            crypto_pwhash(32, passphrase UTF-8, salt, ops, mem), with the 32-byte public
//            key as additional data: 80 bytes (160)
// A file may name costlier limits than the ones written here, but not without bound: the
// page would take minutes, or more memory than it has, before saying anything.
export const SEALED_KDF = 'argon2id13';
export const MIN_OPS = 1;
export const MAX_OPS = 16;
export const MIN_MEM = 8 * 1024;
export const MAX_MEM = 1024 * 1024 * 1024;
const SALT_SIZE = 16;
const NONCE_SIZE = 24;
const SEALED_SECRET_SIZE = 64 + 16;

function readLimit(value, name, min, max) {
  if (typeof value !== 'string' || !/^[0-9]{1,10}$/.test(value)) throw new Error(`sealed ${name} must be a decimal number`);
  const n = Number(value);
  if (n < min || n > max) throw new Error(`sealed ${name} ${n} is outside ${min} to ${max}`);
  return n;
}

function readSealed(table) {
  for (const name of ['kdf', 'ops', 'mem', 'salt', 'nonce', 'private']) {
    if (typeof table[name] !== 'string') throw new Error(`not a sealed identity file: [sealed] needs a string ${name}`);
  }
  if (table.kdf !== SEALED_KDF) throw new Error(`sealed kdf '${table.kdf}' is not ${SEALED_KDF}`);
  const sealed = {
    kdf: SEALED_KDF,
    ops: readLimit(table.ops, 'ops', MIN_OPS, MAX_OPS),
    mem: readLimit(table.mem, 'mem', MIN_MEM, MAX_MEM),
    salt: fromHex(table.salt, SALT_SIZE),
    nonce: fromHex(table.nonce, NONCE_SIZE),
    private: fromHex(table.private, SEALED_SECRET_SIZE),
  };
  if (!sealed.salt) throw new Error(`sealed salt must be ${2 * SALT_SIZE} hexadecimal digits`);
  if (!sealed.nonce) throw new Error(`sealed nonce must be ${2 * NONCE_SIZE} hexadecimal digits`);
  if (!sealed.private) throw new Error(`sealed private must be ${2 * SEALED_SECRET_SIZE} hexadecimal digits`);
  return sealed;
}

// The same checks for a sealed form that did not come from a file just now (kept by the
// page, say): numbers and byte arrays.
function checkSealed(sealed) {
  if (!sealed || sealed.kdf !== SEALED_KDF) throw new Error(`sealed kdf is not ${SEALED_KDF}`);
  readLimit(String(sealed.ops), 'ops', MIN_OPS, MAX_OPS);
  readLimit(String(sealed.mem), 'mem', MIN_MEM, MAX_MEM);
  const sizes = { salt: SALT_SIZE, nonce: NONCE_SIZE, private: SEALED_SECRET_SIZE };
  for (const [name, size] of Object.entries(sizes)) {
    if (!(sealed[name] instanceof Uint8Array) || sealed[name].length !== size) throw new Error(`sealed ${name} is not ${size} bytes`);
  }
}

function passphraseKey(passphrase, sealed) {
  const bytes = typeof passphrase === 'string' ? textEncoder.encode(passphrase) : Uint8Array.from(passphrase);
  try {
    return sodium().crypto_pwhash(32, bytes, sealed.salt, sealed.ops, sealed.mem, sodium().crypto_pwhash_ALG_ARGON2ID13);
  } catch {
    throw new Error(`the passphrase's key could not be made with ops ${sealed.ops} and mem ${sealed.mem}`);
  } finally {
    bytes.fill(0);
  }
}

// { publicKey, secretKey } from what parseIdentityFile gave for a sealed file. Throws Error
// 'wrong passphrase' when the private key does not open (a wrong passphrase, or a file
// changed since it was sealed), or another one-line reason.
export function unsealIdentity(parsed, passphrase) {
  checkSealed(parsed.sealed);
  if (!(parsed.publicKey instanceof Uint8Array) || parsed.publicKey.length !== 32) throw new Error('the public key is not 32 bytes');
  const key = passphraseKey(passphrase, parsed.sealed);
  let secretKey;
  try {
    secretKey = sodium().crypto_aead_xchacha20poly1305_ietf_decrypt(null, parsed.sealed.private, parsed.publicKey, parsed.sealed.nonce, key);
  } catch {
    throw new Error('wrong passphrase');
  } finally {
    key.fill(0);
  }
  try {
    checkPair(parsed.publicKey, secretKey);
  } catch (error) {
    secretKey.fill(0);
    throw error;
  }
  return { publicKey: parsed.publicKey.slice(), secretKey };
}

// The identity file with its private key sealed under `passphrase`, with libsodium's
// interactive limits.
export function formatSealedIdentityFile(identity, passphrase) {
  if (passphrase === '' || passphrase.length === 0) throw new Error('the passphrase is empty');
  const sealed = {
    kdf: SEALED_KDF,
    ops: sodium().crypto_pwhash_OPSLIMIT_INTERACTIVE,
    mem: sodium().crypto_pwhash_MEMLIMIT_INTERACTIVE,
    salt: sodium().randombytes_buf(SALT_SIZE),
    nonce: sodium().randombytes_buf(NONCE_SIZE),
  };
  const key = passphraseKey(passphrase, sealed);
  try {
    sealed.private = sodium().crypto_aead_xchacha20poly1305_ietf_encrypt(identity.secretKey, identity.publicKey, null, sealed.nonce, key);
  } finally {
    key.fill(0);
  }
  const ops = `ops = '${sealed.ops}'`;
  const mem = `mem = '${sealed.mem}'`;
  return '# relay identity: the private key is sealed under a passphrase\n' +
    '[keys]\n' +
    `public = '${toHex(identity.publicKey)}'\n` +
    '\n' +
    '[sealed]\n' +
    `kdf = '${SEALED_KDF}'\n` +
    `${ops.padEnd(30)}# crypto_pwhash opslimit, ${MIN_OPS} to ${MAX_OPS}\n` +
    `${mem.padEnd(30)}# memlimit in bytes, 8 KiB to 1 GiB\n` +
    `salt = '${toHex(sealed.salt)}'\n` +
    `nonce = '${toHex(sealed.nonce)}'\n` +
    `private = '${toHex(sealed.private)}'\n`;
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
