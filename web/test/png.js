// PNG files for the page's tests, made and read here so that what the page
// saves is checked by a reader other than the browser's: 8-bit grey, grey
// and alpha, RGB and RGBA, any of the five row filters, not interlaced.
import { deflateSync, inflateSync } from 'node:zlib';

import { crc32 } from '../src/zip.js';

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** A PNG file of an RGBA picture: RGB, or grey when `grey` (every pixel's red taken). */
export function encodePng({ width, height, data }, { grey = false } = {}) {
  const channels = grey ? 1 : 3;
  const rows = Buffer.alloc((width * channels + 1) * height);
  let o = 0;
  for (let y = 0; y < height; ++y) {
    rows[o++] = 0;  // no filter
    for (let x = 0; x < width; ++x) {
      const p = 4 * (y * width + x);
      for (let c = 0; c < channels; ++c) rows[o++] = data[p + c];
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = grey ? 0 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/** The RGBA picture of a PNG file (8-bit, not interlaced, no palette). */
export function decodePng(bytes) {
  let at = 8;
  let width = 0;
  let height = 0;
  let colourType = 0;
  const idat = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      colourType = data[9];
      if (data[8] !== 8 || data[12] !== 0 || ![0, 2, 4, 6].includes(colourType)) {
        throw new Error(`PNG of bit depth ${data[8]}, colour type ${colourType}, interlace ${data[12]}: not read here`);
      }
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[colourType];
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? out[i - channels] : 0;
      const c = i >= channels ? up[i - channels] : 0;
      const predicted = [0, a, up[i], (a + up[i]) >> 1, paeth(a, up[i], c)][filter];
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    const p = i * channels;
    const grey = channels < 3;
    data[4 * i] = rows[p];
    data[4 * i + 1] = grey ? rows[p] : rows[p + 1];
    data[4 * i + 2] = grey ? rows[p] : rows[p + 2];
    data[4 * i + 3] = channels === 2 ? rows[p + 1] : channels === 4 ? rows[p + 3] : 255;
  }
  return { width, height, data };
}
