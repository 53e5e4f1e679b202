// What the page stores of an identity's life (contacts, replay state, history) is sealed
// under the history key, which only the identity gives: with a passphrase on the identity,
// none of it reads until the page is unlocked. Rows are named by a keyed hash rather than
// by a contact's name or key, so the names of rows say nothing either.
import { sodium } from '../protocol/sodium.js';
import { textEncoder, toHex } from '../protocol/bytes.js';
import { historyKey, openEntry, sealEntry } from '../protocol/history.js';

const NAMING_CONTEXT = textEncoder.encode('relay-web row names');

export class Vault {
  constructor(identity) {
    this.key = historyKey(identity);
    // A key of its own for naming rows: the sealing key is used for nothing else.
    this.namingKey = sodium().crypto_generichash(32, NAMING_CONTEXT, this.key);
  }

  // A row's name: 32 hexadecimal digits, the same for the same parts under this identity.
  name(...parts) {
    const bytes = textEncoder.encode(parts.map(String).join('\u0000'));
    return toHex(sodium().crypto_generichash(16, bytes, this.namingKey));
  }

  seal(object) {
    return sealEntry(this.key, object);
  }

  // The object, or null for bytes that do not open under this identity.
  open(sealed) {
    if (!(sealed instanceof Uint8Array)) return null;
    try {
      return openEntry(this.key, sealed);
    } catch {
      return null;
    }
  }

  wipe() {
    this.key.fill(0);
    this.namingKey.fill(0);
  }
}
