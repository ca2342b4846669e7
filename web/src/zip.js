// A ZIP archive of files stored as they are (no compression: rasterfiles,
// PNG and PNM gain little from it), for saving many files at once.

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The date and time fields of MS-DOS, as ZIP keeps them.
function dosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >>> 1);
  const day = ((Math.max(date.getFullYear(), 1980) - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return { time, day };
}

// The longest name an entry gets, in UTF-8 bytes: what the usual file
// systems hold in one name.
const NAME_BYTES = 255;
// Names that Windows keeps for its devices, whatever the extension.
const DEVICES = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$)(\.|$)/i;

// `text` cut to at most `limit` UTF-8 bytes, never inside a character.
function cutTo(text, limit, encoder) {
  let out = '';
  let size = 0;
  for (const char of text) {
    const bytes = encoder.encode(char).length;
    if (size + bytes > limit) break;
    out += char;
    size += bytes;
  }
  return out;
}

/**
 * `names` made safe to extract anywhere, in order: each reduced to a plain
 * file name (its last part after any `/` or `\`; no control characters, no
 * characters Windows refuses, no drive letter, no leading dots or trailing
 * dots and spaces, no device name), at most 255 UTF-8 bytes with its
 * extension kept, and made unique (ignoring case, as Windows and macOS do)
 * by "-2", "-3"... before the extension. An empty result is "file".
 */
export function safeNames(names) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const used = new Set();
  return names.map((name) => {
    // As the archive will hold it: lone surrogates become U+FFFD (so that two
    // names that differ only there are seen to be one), composed.
    let plain = decoder.decode(encoder.encode(String(name))).normalize('NFC').split(/[/\\]/).pop()
      .replace(/[\u0000-\u001f\u007f-\u009f<>:"|?*]/g, '_')
      .replace(/^[.\s]+/, '').replace(/[.\s]+$/, '');
    if (plain === '') plain = 'file';
    if (DEVICES.test(plain)) plain = `_${plain}`;
    const dot = plain.lastIndexOf('.');
    const stem = dot > 0 ? plain.slice(0, dot) : plain;
    const extension = dot > 0 ? cutTo(plain.slice(dot), 32, encoder) : '';
    const room = NAME_BYTES - encoder.encode(extension).length;
    for (let n = 1; ; ++n) {
      const suffix = n === 1 ? '' : `-${n}`;
      const candidate = cutTo(stem, room - suffix.length, encoder) + suffix + extension;
      if (!used.has(candidate.toLowerCase())) {
        used.add(candidate.toLowerCase());
        return candidate;
      }
    }
  });
}

/**
 * A Blob holding a ZIP archive of `entries`, each { name, bytes }: names in
 * UTF-8, made safe to extract (safeNames), files stored. Archives past 4 GiB
 * or 65535 files are refused with an Error.
 */
export function zip(entries, date = new Date()) {
  if (entries.length > 0xffff) throw new Error('too many files for one ZIP archive (65535): save them in parts');
  const parts = [];
  const central = [];
  let offset = 0;
  const { time, day } = dosTime(date);
  const encoder = new TextEncoder();
  const names = safeNames(entries.map((entry) => entry.name));
  for (const [i, { bytes }] of entries.entries()) {
    const nameBytes = encoder.encode(names[i]);
    const crc = crc32(bytes);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);  // version needed: 2.0
    local.setUint16(6, 0x0800, true);  // names in UTF-8
    local.setUint16(8, 0, true);  // stored
    local.setUint16(10, time, true);
    local.setUint16(12, day, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, bytes.length, true);
    local.setUint32(22, bytes.length, true);
    local.setUint16(26, nameBytes.length, true);
    local.setUint16(28, 0, true);
    const header = new DataView(new ArrayBuffer(46));
    header.setUint32(0, 0x02014b50, true);
    // Made on Unix: extractors then take the UTF-8 names as they are (some
    // would read names made on MS-DOS in its code page), and the files get
    // the usual permissions rather than none.
    header.setUint16(4, (3 << 8) | 20, true);
    header.setUint16(6, 20, true);
    header.setUint16(8, 0x0800, true);
    header.setUint16(10, 0, true);
    header.setUint16(12, time, true);
    header.setUint16(14, day, true);
    header.setUint32(16, crc, true);
    header.setUint32(20, bytes.length, true);
    header.setUint32(24, bytes.length, true);
    header.setUint16(28, nameBytes.length, true);
    header.setUint32(38, 0o100644 * 0x10000, true);  // a regular file, rw-r--r--
    header.setUint32(42, offset, true);
    central.push(header, nameBytes);
    parts.push(local, nameBytes, bytes);
    offset += 30 + nameBytes.length + bytes.length;
    if (offset > 0xffffffff) throw new Error('the files are too large for one ZIP archive (4 GiB): save them one at a time');
  }
  const centralSize = central.reduce((n, part) => n + part.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end], { type: 'application/zip' });
}
