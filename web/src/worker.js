// The page's work, off the page's thread: reading each file into a picture,
// and turning it into a rasterfile, PNG or PNM, as the commands would. The
// page sends one job at a time per message; jobs run in the order they came,
// and each answers with its result or the commands' message. Long steps
// report what they are doing, so that the page can show it.
import { decode, decodePNM, decodeToPNM, encode, identify, memoryBytes, pnmHeader, quantize, version } from './sunras/index.js';

// What the worker keeps of each file: its bytes and what they are. Pictures
// and conversions are made again from these when asked, but for the last
// file's picture and reduction, which a save right after a look reuses.
const files = new Map();
let lastPicture = null;  // { id, picture }
let lastReduction = null;  // { id, colours, dither, reduced }
// Memory the page gave back once it had drawn a picture (an ArrayBuffer),
// for the next picture to be decoded into: a folder of files of one size
// then touches fresh memory once, not once a file.
let spare = null;

// A rasterfile's picture, decoded into the spare memory when there is some
// and it is large enough (the module tells before it decodes), else into
// fresh memory.
async function decodeShown(bytes) {
  const into = spare;
  spare = null;
  if (into === null) return decode(bytes);
  try {
    return await decode(bytes, { into });
  } catch (error) {
    spare = into;
    if (!(error instanceof RangeError && 'bytesNeeded' in error)) throw error;
    return decode(bytes);
  }
}

function report(seq, step) {
  postMessage({ seq, progress: step });
}

// The facts of a rasterfile as decode tells them, for people.
function rasterFacts(bytes, r) {
  const facts = [
    ['Size', `${r.width} × ${r.height} pixels`],
    ['Depth', `${r.depth} bits a pixel`],
    ['Type', `${r.type} (${r.typeName})`],
  ];
  if (r.maptype === 0) {
    facts.push(['Colour map', 'none']);
  } else if (r.maptype === 1) {
    facts.push(['Colour map', `${r.colormap ? r.colormap.length / 3 : Math.floor(r.maplength / 3)} entries (red, green, blue)`]);
  } else {
    facts.push(['Colour map', `raw, ${r.maplength} bytes`]);
  }
  const raster = r.imageBytes;
  const has = (oddity) => r.oddities.includes(oddity);
  const encoded = r.typeName === 'run-length encoded';
  let lengthNote = 'right';
  const odd = [];
  if (has('lengthUnencoded')) {
    lengthNote = `the unencoded size, in GIMP's style; the data is ${r.dataBytes} bytes`;
    odd.push('The length word holds the unencoded size, as GIMP writes it.');
  } else if (has('lengthZero') && !encoded) {
    lengthNote = `0, as old writers leave it; the image is ${raster} bytes`;
  } else if (has('lengthZero') || has('lengthWrong')) {
    const size = encoded ? r.dataBytes : raster;
    lengthNote = encoded ? `wrong: the data that fills the image is ${size} bytes` : `wrong: the image is ${size} bytes`;
    odd.push(encoded ? `The length word says ${r.length} bytes; the data that fills the image is ${size}.`
      : `The length word says ${r.length} bytes; the image is ${size}.`);
  }
  facts.push(['Length', `${r.length} (${lengthNote})`]);
  facts.push(['File', `${bytes.length} bytes`]);
  if (has('mapRemainder')) {
    odd.push(`The colour map's length, ${r.maplength}, is no multiple of 3: its last ${r.maplength % 3} byte(s) are read as image data.`);
  }
  if (has('padBits')) odd.push('Pad bits after the last pixel of some rows are not 0.');
  if (has('dataShort')) odd.push('The run-length data ends before the image is full: the rest is black (0).');
  if (has('trailingBytes')) odd.push(`${r.trailingBytes} byte(s) after the image data.`);
  return { facts, odd };
}

const PNM_NAMES = { bilevel: 'PBM', grey: 'PGM', rgb: 'PPM' };

function pnmFacts(bytes, header) {
  const kind = PNM_NAMES[header.kind];
  const facts = [['Form', `${kind} (${header.magic}, ${header.plain ? 'plain' : 'raw'})`]];
  facts.push(['Size', `${header.width} × ${header.height} pixels`]);
  if (header.kind !== 'bilevel') facts.push(['Maxval', `${header.maxval}`]);
  facts.push(['File', `${bytes.length} bytes`]);
  return { facts, odd: header.kind !== 'bilevel' && header.maxval !== 255 ? [`Samples are scaled from 0–${header.maxval} to 0–255.`] : [] };
}

// A file the browser decodes (PNG, JPEG, GIF, BMP, WebP, ...) as an RGBA
// picture, its colours as they are stored and not premultiplied.
async function browserPicture(bytes, type) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(new Blob([bytes], { type }), {
      colorSpaceConversion: 'none', premultiplyAlpha: 'none', imageOrientation: 'from-image',
    });
  } catch {
    throw new Error('not a rasterfile, a PNM image or an image this browser reads');
  }
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
  // Alpha is dropped, as the converter drops it: every pixel opaque.
  for (let p = 3; p < data.length; p += 4) data[p] = 255;
  return { width: canvas.width, height: canvas.height, data };
}

// The picture of a file as the commands see it, in RGBA.
async function pictureOf(id) {
  if (lastPicture?.id === id) return lastPicture.picture;
  const file = files.get(id);
  let picture;
  if (file.source === 'raster') {
    picture = await decode(file.bytes);
  } else if (file.source === 'pnm') {
    picture = await decodePNM(file.bytes);
  } else {
    picture = await browserPicture(file.bytes, file.type);
  }
  lastPicture = { id, picture: { width: picture.width, height: picture.height, data: picture.data } };
  return lastPicture.picture;
}

// The PNM image whose conversion by the commands gives the file's picture:
// the file itself, or what dsunras writes for a rasterfile, the rasterfile
// csunras writes for a picture the browser decoded included (PBM for black
// and white only, PGM for greys, PPM for colours).
async function pnmOf(id) {
  const file = files.get(id);
  if (file.source === 'pnm') return file.bytes;
  if (file.source === 'raster') return decodeToPNM(file.bytes);
  if (!file.pnm) file.pnm = await decodeToPNM(await encode(await pictureOf(id), { rle: false }));
  return file.pnm;
}

// Peak signal-to-noise ratio of `b` against `a`, over red, green and blue, in dB.
function psnr(a, b) {
  let sum = 0;
  for (let p = 0; p < a.length; p += 4) {
    const dr = a[p] - b[p];
    const dg = a[p + 1] - b[p + 1];
    const db = a[p + 2] - b[p + 2];
    sum += dr * dr + dg * dg + db * db;
  }
  if (sum === 0) return Infinity;
  return 10 * Math.log10((255 * 255 * 3 * (a.length / 4)) / sum);
}

// The file reduced to `colours` as tintcut reduces it: the PNM image
// tintcut writes, and the picture of that. For a save the PNM image is made
// (the quicker way); to be shown, 8-bit colour pictures are reduced as
// pictures, which gives the pixels at once and the same colours.
async function reductionOf(seq, id, colours, dither, { picture = false } = {}) {
  const r = lastReduction;
  if (r && r.id === id && r.colours === colours && r.dither === dither && (picture ? r.reduced.picture : r.reduced.pnm)) {
    return r.reduced;
  }
  report(seq, `Reducing to ${colours} colours${dither ? ' with dithering' : ''}…`);
  const file = files.get(id);
  let reduced;
  if (picture) {
    const original = await pictureOf(id);
    const eightBitColour = file.source === 'raster' ? file.kind === 'rgb'
      : file.source === 'pnm' ? file.header?.kind === 'rgb' && file.header.maxval === 255
        : (await pnmHeader(await pnmOf(id))).kind === 'rgb';
    if (eightBitColour) {
      const q = await quantize(original, colours, { dither });
      reduced = { pnm: null, picture: { width: q.width, height: q.height, data: q.data } };
    } else {
      const pnm = await quantize(await pnmOf(id), colours, { dither });
      const shown = await decodePNM(pnm);
      reduced = { pnm, picture: { width: shown.width, height: shown.height, data: shown.data } };
    }
  } else {
    reduced = { pnm: await quantize(await pnmOf(id), colours, { dither }), picture: null };
  }
  lastReduction = { id, colours, dither, reduced };
  return reduced;
}

async function pngOf(picture) {
  const canvas = new OffscreenCanvas(picture.width, picture.height);
  canvas.getContext('2d').putImageData(new ImageData(picture.data, picture.width, picture.height), 0, 0);
  return new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
}

const jobs = {
  // A file opened: what it is, its facts and its picture.
  async open({ seq, id, name, mimeType, bytes }) {
    bytes = new Uint8Array(bytes);
    const file = { name, type: mimeType, bytes };
    let info;
    report(seq, 'Reading…');
    const identity = await identify(bytes);
    let shown = null;  // { width, height, data } for the page
    if (identity === 'rasterfile') {
      file.source = 'raster';
      const r = await decodeShown(bytes);
      file.kind = r.kind;
      info = rasterFacts(bytes, r);
      info.format = 'Sun rasterfile';
      shown = { width: r.width, height: r.height, data: r.data };
    } else if (identity === 'pnm') {
      file.source = 'pnm';
      file.header = await pnmHeader(bytes).catch(() => null);
      const ras = await encode(bytes, { rle: false });
      const picture = await decodeShown(ras);
      info = pnmFacts(bytes, file.header);
      info.format = 'PNM';
      shown = { width: picture.width, height: picture.height, data: picture.data };
    } else {
      file.source = 'image';
      const picture = await browserPicture(bytes, mimeType);
      info = { facts: [['Size', `${picture.width} × ${picture.height} pixels`], ['File', `${bytes.length} bytes`]], odd: [] };
      info.format = mimeType || 'image';
      lastPicture = { id, picture };
    }
    files.set(id, file);
    if (shown === null) {
      // The browser's picture is kept for a save; the page gets a copy.
      const { width, height, data } = lastPicture.picture;
      shown = { width, height, data: data.slice() };
    } else if (lastPicture?.id === id) {
      lastPicture = null;
    }
    // A decoded picture goes to the page whole, not copied: it is made again
    // when a save needs it. The page hands its memory back once drawn.
    const record = { source: file.source, kind: file.kind, header: file.header };
    return { result: { ...shown, info, record }, transfer: [shown.data.buffer] };
  },

  // A file opened in an earlier worker, given again with what that worker
  // found it to be, so that nothing is decoded.
  async restore({ id, name, mimeType, bytes, record }) {
    files.set(id, { name, type: mimeType, bytes: new Uint8Array(bytes), ...record });
    return { result: {} };
  },

  // The file reduced, to be shown beside the original.
  async reduce({ seq, id, colours, dither }) {
    const reduced = await reductionOf(seq, id, colours, dither, { picture: true });
    const data = reduced.picture.data.slice();
    return {
      result: { width: reduced.picture.width, height: reduced.picture.height, data, psnr: psnr((await pictureOf(id)).data, data) },
      transfer: [data.buffer],
    };
  },

  // The file as a rasterfile, PNG or PNM, its colours as they are or reduced.
  async convert({ seq, id, format, rle, colours, dither }) {
    let bytes;
    const reduced = colours > 0 ? await reductionOf(seq, id, colours, dither) : null;
    report(seq, format === 'ras' ? 'Writing the rasterfile…' : format === 'png' ? 'Writing the PNG…' : 'Writing the PNM…');
    if (format === 'ras') {
      bytes = reduced ? await encode(reduced.pnm ?? reduced.picture, { rle }) : await encode(await pnmOf(id), { rle });
    } else if (format === 'png') {
      bytes = await pngOf(reduced ? (reduced.picture ?? await decode(await encode(reduced.pnm, { rle: false }))) : await pictureOf(id));
    } else if (reduced) {
      bytes = reduced.pnm;
    } else {
      bytes = await pnmOf(id);
    }
    // What is kept here goes as a copy: a transfer would take it away.
    const file = files.get(id);
    if (bytes === file.bytes || bytes === file.pnm || bytes === reduced?.pnm) bytes = bytes.slice();
    // The PNM kind names the file: its header, which comments may make as
    // long as they like, is read from the whole.
    const pnmKind = format === 'pnm' ? PNM_NAMES[(await pnmHeader(bytes)).kind] : null;
    return { result: { bytes, pnmKind }, transfer: [bytes.buffer] };
  },

  async version() {
    return { result: { version: await version() } };
  },

  // A file closed: what was kept of it goes.
  async close({ id }) {
    files.delete(id);
    if (lastPicture?.id === id) lastPicture = null;
    if (lastReduction?.id === id) lastReduction = null;
    return { result: {} };
  },
};

// One job after another, in the order they came. Each answer tells the
// module's memory, which never shrinks, so that the page can replace a
// worker that a large job has left holding much of it.
let queue = Promise.resolve();
self.onmessage = ({ data: job }) => {
  if (job.type === 'recycle') {  // no answer: memory for the next picture
    if (spare === null || job.buffer.byteLength > spare.byteLength) spare = job.buffer;
    return;
  }
  queue = queue.then(async () => {
    try {
      const { result, transfer = [] } = await jobs[job.type](job);
      postMessage({ seq: job.seq, ok: true, ...result, memory: await memoryBytes() }, transfer);
    } catch (error) {
      postMessage({ seq: job.seq, ok: false, message: error instanceof Error ? error.message : String(error),
        memory: await memoryBytes() });
    }
  });
};
