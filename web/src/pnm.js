// PNM images as the page handles them: the header read for its facts, and
// pictures (RGBA) written as PBM, PGM or PPM in the raw forms, with the
// header layout the commands write.

const FORMS = {
  P1: { kind: 'PBM', plain: true }, P2: { kind: 'PGM', plain: true }, P3: { kind: 'PPM', plain: true },
  P4: { kind: 'PBM', plain: false }, P5: { kind: 'PGM', plain: false }, P6: { kind: 'PPM', plain: false },
};

/** Whether the bytes start like a PNM image: P1 to P6 and white space. */
export function isPnm(bytes) {
  return bytes.length >= 3 && bytes[0] === 0x50 && bytes[1] >= 0x31 && bytes[1] <= 0x36 &&
    [0x20, 0x09, 0x0a, 0x0d, 0x0b, 0x0c, 0x23].includes(bytes[2]);
}

/**
 * The header of a PNM image: { magic, kind, plain, width, height, maxval },
 * or null where it does not parse (the converter then says what is wrong).
 */
export function pnmHeader(bytes) {
  const magic = String.fromCharCode(bytes[0], bytes[1]);
  const form = FORMS[magic];
  if (!form) return null;
  const numbers = [];
  const wanted = form.kind === 'PBM' ? 2 : 3;
  let i = 2;
  while (numbers.length < wanted && i < bytes.length) {
    const c = bytes[i];
    if (c === 0x23) {
      while (i < bytes.length && bytes[i] !== 0x0a && bytes[i] !== 0x0d) ++i;
    } else if (c >= 0x30 && c <= 0x39) {
      let value = 0;
      while (i < bytes.length && bytes[i] >= 0x30 && bytes[i] <= 0x39) value = value * 10 + (bytes[i++] - 0x30);
      numbers.push(value);
      continue;
    } else if (c > 0x20) {
      return null;
    }
    ++i;
  }
  if (numbers.length < wanted) return null;
  return { magic, ...form, width: numbers[0], height: numbers[1], maxval: form.kind === 'PBM' ? 1 : numbers[2] };
}

/** What the pixels of an RGBA picture need: 'bilevel' (black and white only), 'grey' or 'rgb'. */
export function pictureKind({ width, height, data }) {
  let bilevel = true;
  for (let p = 0, end = 4 * width * height; p < end; p += 4) {
    const r = data[p];
    if (data[p + 1] !== r || data[p + 2] !== r) return 'rgb';
    if (r !== 0 && r !== 255) bilevel = false;
  }
  return bilevel ? 'bilevel' : 'grey';
}

/** The raw PNM image of an RGBA picture (alpha dropped): PBM, PGM or PPM as `kind` says. */
export function pictureToPnm(picture, kind = pictureKind(picture)) {
  const { width, height, data } = picture;
  const header = kind === 'bilevel' ? `P4\n${width} ${height}\n`
    : `${kind === 'grey' ? 'P5' : 'P6'}\n${width} ${height}\n255\n`;
  const head = new TextEncoder().encode(header);
  const rowBytes = kind === 'bilevel' ? (width + 7) >>> 3 : kind === 'grey' ? width : 3 * width;
  const out = new Uint8Array(head.length + rowBytes * height);
  out.set(head);
  let o = head.length;
  let p = 0;
  if (kind === 'rgb') {
    for (let n = width * height; n > 0; --n, p += 4) {
      out[o++] = data[p];
      out[o++] = data[p + 1];
      out[o++] = data[p + 2];
    }
  } else if (kind === 'grey') {
    for (let n = width * height; n > 0; --n, p += 4) out[o++] = data[p];
  } else {
    for (let y = 0; y < height; ++y, o += rowBytes) {
      for (let x = 0; x < width; ++x, p += 4) {
        if (data[p] === 0) out[o + (x >>> 3)] |= 0x80 >>> (x & 7);  // a 1 bit is black
      }
    }
  }
  return out;
}
