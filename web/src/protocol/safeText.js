// Other people's text, made safe to show: controls (C0 but line feed and tab, DEL, C1),
// bidirectional marks, overrides and isolates, and line separators are shown as visible
// escapes (\x1b, \u202e), as relay-client shows them; a body that is not UTF-8 is named by
// its size. The result is still only ever put in the page through textContent.

function isHostile(point) {
  return (point < 0x20 && point !== 0x0a && point !== 0x09) || (point >= 0x7f && point <= 0x9f) ||
    point === 0x061c || point === 0x200e || point === 0x200f ||
    (point >= 0x2028 && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

export function escapeHostile(text) {
  let out = '';
  for (const ch of text) {
    const point = ch.codePointAt(0);
    if (!isHostile(point)) out += ch;
    else if (point < 0x80) out += '\\x' + point.toString(16).padStart(2, '0');
    else out += '\\u' + point.toString(16).padStart(4, '0');
  }
  return out;
}

const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// { text, binary }: the escaped text, or a description of bytes that are not text.
export function displayText(bytes, personal) {
  try {
    return { text: escapeHostile(strictDecoder.decode(bytes)), binary: false };
  } catch {
    return { text: `${bytes.length} ${personal ? 'bytes, personal, not text' : 'bytes that are not text'}`, binary: true };
  }
}
