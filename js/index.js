// sunras: Sun rasterfiles written, read and reduced to N colours with the
// library the commands are made of, compiled to WebAssembly. The same module
// and the same bytes in browsers, workers and Node; nothing here imports a
// platform's own modules, and the WebAssembly travels inside
// lib/sunras_wasm.js, so there is no file to locate or fetch.
import createSunrasModule from './lib/sunras_wasm.js';

let loading = null;

// The module, made once on first use.
function instance() {
  if (loading === null) {
    loading = createSunrasModule().then((module) => {
      module.names = namesOf(module);
      return module;
    });
  }
  return loading;
}

/** Resolves once the WebAssembly module is ready; the other calls wait for it themselves. */
export async function init() {
  await instance();
}

/** The library's version, like "1.0.0". */
export async function version() {
  const m = await instance();
  return m.UTF8ToString(m._sr_version());
}

/**
 * `size` bytes of the module's own memory, to read a file straight into:
 * given to decode (or any call that takes bytes) as they are, they are not
 * copied. Valid until the next call into the package, which may move or
 * reuse them; each call to buffer lends the same memory again, grown when
 * `size` is larger.
 */
export async function buffer(size) {
  if (!Number.isInteger(size) || size < 0 || size > 0xfffffffe) {
    throw new RangeError('the size must be a whole number from 0 to 4294967294');
  }
  const m = await instance();
  releaseView(m);
  const input = keptInput(m, Math.max(size, 1));
  return new Uint8Array(m.HEAPU8.buffer, input, size);
}

/** The bytes of WebAssembly memory the module holds now: it grows as work needs it, up to 4 GiB. */
export async function memoryBytes() {
  const m = await instance();
  return m.HEAPU8.buffer.byteLength;
}

// The layout of the result record (binding.cpp's sr_result), in 32-bit words.
const DATA = 0;
const SIZE = 1;
const EXTRA = 2;
const EXTRA_SIZE = 3;
const PIXELS = 4;
const PIXELS_SIZE = 5;
const FACTS = 6;
const MESSAGE_BYTES = 88;
const RECORD_WORDS = 22;

// The library's names ("length_zero") as this package writes them
// ("lengthZero").
function camel(name) {
  return name.replace(/_(.)/g, (_, c) => c.toUpperCase());
}

// The names of kinds, layouts and oddity bits, from the library once.
function namesOf(m) {
  const list = (count, name) => Array.from({ length: count }, (_, i) => m.UTF8ToString(name(i)));
  const oddities = [];
  for (let i = 0; i < 32; i++) {
    const name = m.UTF8ToString(m._sr_oddity_name(2 ** i));
    if (name !== 'unknown') oddities.push([2 ** i, camel(name)]);
  }
  return { kinds: list(4, (i) => m._sr_kind_name(i)), layouts: list(6, (i) => m._sr_layout_name(i)), oddities };
}
// The C API's pixel formats (SUNRAS_FORMAT_) that the bounds are asked for.
const FORMAT_RGBA8 = 1;
const FORMAT_RGB8 = 2;
const FORMAT_GREY8 = 3;
const FORMAT_BILEVEL8 = 5;

// What a value is, for messages: "a Uint16Array", "a string", "null".
function what(value) {
  if (value === null) return 'null';
  if (typeof value !== 'object' && typeof value !== 'function') return `a ${typeof value}`;
  const name = value.constructor?.name;
  return name ? `a ${name}` : 'an object';
}

// Bytes are a Uint8Array (a Node Buffer too), a Uint8ClampedArray or an
// ArrayBuffer; other views (Uint16Array, DataView...) are refused rather
// than taken as raw bytes in the machine's order.
function bytesOf(input, name = 'the data') {
  if (input instanceof Uint8Array) return input;
  if (input instanceof Uint8ClampedArray) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input instanceof ArrayBuffer) return input.byteLength === 0 ? new Uint8Array(0) : new Uint8Array(input);  // detached: none
  throw new TypeError(`${name} must be a Uint8Array, Uint8ClampedArray or ArrayBuffer, not ${what(input)}`);
}

// An option that is true or false (or left out, for its default).
function flag(options, name, fallback) {
  if (options === undefined || options === null) return fallback;
  if (typeof options !== 'object') throw new TypeError(`the options must be an object, not ${what(options)}`);
  const value = options[name];
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') throw new TypeError(`the option ${name} must be true or false, not ${what(value)}`);
  return value;
}

function isPicture(image) {
  return image !== null && typeof image === 'object' && !ArrayBuffer.isView(image) &&
    !(image instanceof ArrayBuffer) && 'width' in image && 'height' in image && 'data' in image;
}

// The RGBA bytes of an ImageData-like picture, checked against its size.
function pictureOf(image) {
  const { width, height } = image;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0 ||
      width > 0x7fffffff || height > 0x7fffffff) {
    throw new RangeError('width and height must be whole numbers from 0 to 2147483647');
  }
  const data = bytesOf(image.data, "the picture's data");
  if (data.length < width * height * 4) {
    throw new RangeError(`the picture's data holds ${data.length} bytes, not the ${width * height * 4} of ${width}x${height} RGBA pixels`);
  }
  return { width, height, data: data.subarray(0, width * height * 4) };
}

// Memory the module keeps from call to call: the result record and the
// input's bytes (grown as inputs grow), so that a loop over many files
// copies each into memory already touched rather than into fresh pages;
// and the pixels last given as a view of the module's memory, freed by the
// next call.
const kept = { record: 0, input: 0, inputSize: 0, view: 0 };

// Frees the pixels of the last view given out, once the next call needs
// the memory.
function releaseView(m) {
  if (kept.view !== 0) m._free(kept.view);
  kept.view = 0;
}

// Whether `bytes` lie at the start of the module's input memory, as
// buffer() lent it: read there already, they need no copy.
function isLent(m, bytes) {
  return kept.input !== 0 && bytes.buffer === m.HEAPU8.buffer && bytes.byteOffset === kept.input &&
    bytes.length <= kept.inputSize;
}

function keptRecord(m) {
  if (kept.record === 0) {
    kept.record = m._malloc(m._sr_result_bytes()) >>> 0;
    if (kept.record === 0) throw new Error('out of memory');
  }
  return kept.record;
}

function keptInput(m, size) {
  if (size > kept.inputSize) {
    m._free(kept.input);
    kept.inputSize = 0;
    kept.input = m._malloc(size) >>> 0;
    if (kept.input === 0) throw new Error('out of memory');
    kept.inputSize = size;
  }
  return kept.input;
}

// One call into the module `m`: `bytes` copied into its memory,
// `invoke(pointer, size, record)` made (nonzero: failed, the message in the
// record), and `take(words, heap, facts)` run on the result record (its
// words unsigned and signed, and the module's bytes) before the result is
// released; take's value is call's. A failure throws an Error with the
// message the commands print. Calls run one at a time (each is synchronous
// once the module is loaded), so the kept memory is never shared.
function call(m, bytes, invoke, take, room = 0) {
  const record = keptRecord(m);
  const lent = isLent(m, bytes);
  const input = keptInput(m, Math.max(bytes.length, 1));
  if (!lent) m.HEAPU8.set(bytes, input);
  // After the copy: the bytes may be the last view's.
  releaseView(m);
  const failed = invoke(input, bytes.length, record);
  if (failed === 2) throw tooSmall('the memory given with into', room, m.HEAPU32[(record >>> 2) + SIZE]);
  if (failed !== 0) throw new Error(m.UTF8ToString(record + MESSAGE_BYTES));
  const words = m.HEAPU32.subarray(record >>> 2, (record >>> 2) + RECORD_WORDS);
  try {
    return take(words, m.HEAPU8, m.HEAP32.subarray(record >>> 2, (record >>> 2) + RECORD_WORDS));
  } finally {
    m._sr_release(record);
  }
}

// A RangeError for memory given with `into` that is too small, telling how
// much is needed (also as its bytesNeeded).
function tooSmall(name, has, needed) {
  const error = new RangeError(`${name} holds ${has} bytes, not the ${needed} the result needs`);
  error.bytesNeeded = needed;
  return error;
}

// The bytes of memory given with `into` (a typed array of bytes or an
// ArrayBuffer), at least `needed` of them: a view of exactly that many.
function bytesInto(into, needed, name = 'the memory given with into') {
  const bytes = bytesOf(into, name);
  if (bytes.length < needed) throw tooSmall(name, bytes.length, needed);
  return bytes.subarray(0, needed);
}

// Copies `size` bytes of the module's memory at `pointer` into the caller's
// `into` (bytes, or an ImageData-like picture of `width` x `height`) and
// gives the view of them the result holds, a Uint8ClampedArray or (plain
// bytes) a Uint8Array like the fresh result's.
function copyInto(into, heap, pointer, size, clamped, width, height) {
  let target;
  if (isPicture(into)) {
    if (into.width !== width || into.height !== height) {
      throw new RangeError(`the picture given with into is ${into.width}x${into.height}, not ${width}x${height}`);
    }
    target = bytesInto(into.data, size, "the data of the picture given with into");
  } else {
    target = bytesInto(into, size);
  }
  target.set(heap.subarray(pointer, pointer + size));
  return clamped ? new Uint8ClampedArray(target.buffer, target.byteOffset, size) : target;
}

// The result's bytes: a fresh copy, or copied into the caller's memory.
function result(heap, pointer, size, into, clamped = false, width = 0, height = 0) {
  if (into !== undefined) return copyInto(into, heap, pointer, size, clamped, width, height);
  return clamped ? copyClamped(heap, pointer, size) : copy(heap, pointer, size);
}

// The `view` option: true for a result that is a view of the module's
// memory.
function viewOf(options) {
  if (options === undefined || options === null || options.view === undefined) return false;
  if (typeof options.view !== 'boolean') throw new TypeError(`the option view must be true or false, not ${what(options.view)}`);
  return options.view;
}

// The `into` option: left out, or memory to put the result in.
function intoOf(options, name = 'into') {
  if (options === undefined || options === null) return undefined;
  if (typeof options !== 'object') throw new TypeError(`the options must be an object, not ${what(options)}`);
  const into = options[name];
  if (into === undefined) return undefined;
  if (isPicture(into) || into instanceof Uint8Array || into instanceof Uint8ClampedArray || into instanceof ArrayBuffer ||
      (name === 'indicesInto' && into instanceof Uint16Array)) {
    return into;
  }
  throw new TypeError(`the option ${name} must be a Uint8Array, Uint8ClampedArray, ArrayBuffer or picture, not ${what(into)}`);
}

function copy(heap, pointer, size) {
  return heap.slice(pointer, pointer + size);
}

function copyClamped(heap, pointer, size) {
  return new Uint8ClampedArray(heap.buffer.slice(pointer, pointer + size));
}

// What is odd about a rasterfile: the library's SUNRAS_ODD_ bits.
const ODD_PAD_BITS = 0x08;
const ODD_DATA_SHORT = 0x20;

// The facts of a rasterfile in the record (binding.cpp's put_facts), and its
// colour map.
function factsOf(m, words, heap, facts) {
  const oddities = facts[FACTS + 10] >>> 0;
  return {
    width: facts[FACTS],
    height: facts[FACTS + 1],
    depth: facts[FACTS + 2],
    type: facts[FACTS + 3],
    typeName: m.UTF8ToString(m._sr_type_name(facts[FACTS + 3])),
    maptype: facts[FACTS + 4],
    maplength: facts[FACTS + 5],
    length: facts[FACTS + 6],
    kind: m.names.kinds[facts[FACTS + 7]],
    layout: m.names.layouts[facts[FACTS + 13]],
    colormap: words[EXTRA] === 0 ? null : copy(heap, words[EXTRA], words[EXTRA_SIZE]),
    mapGrey: facts[FACTS + 14] !== 0,
    dataOffset: words[FACTS + 8],
    dataBytes: words[FACTS + 9],
    imageBytes: words[FACTS + 11],
    trailingBytes: words[FACTS + 12],
    oddities: m.names.oddities.filter(([bit]) => (oddities & bit) !== 0).map(([, name]) => name),
    padBitsSet: (oddities & ODD_PAD_BITS) !== 0,
    dataShort: (oddities & ODD_DATA_SHORT) !== 0,
  };
}

/**
 * The picture of a rasterfile, as dsunras reads it: RGBA pixels usable as
 * ImageData, with the file's facts (see inspect) and the colour map. With
 * `into` (an ImageData of the picture's size, or bytes enough), the pixels
 * go there and `data` is a view of them.
 */
export async function decode(bytes, options) {
  const into = intoOf(options);
  const view = viewOf(options);
  if (view && into !== undefined) throw new TypeError('the options into and view cannot go together');
  // The room given, told to the module so that too little is found before
  // the work; the module's size_t is 32 bits, and all ones means any.
  const room = into === undefined ? 0xffffffff : bytesOf(isPicture(into) ? into.data : into).length;
  const m = await instance();
  return call(m, bytesOf(bytes), (p, n, r) => m._sr_decode(p, n, room, r), (words, heap, facts) => {
    const found = factsOf(m, words, heap, facts);
    if (view) {
      // The pixels stay where the module made them, until the next call.
      kept.view = words[DATA];
      const data = new Uint8ClampedArray(heap.buffer, words[DATA], words[SIZE]);
      words[DATA] = 0;
      words[SIZE] = 0;
      return { ...found, data };
    }
    return { ...found, data: result(heap, words[DATA], words[SIZE], into, true, found.width, found.height) };
  }, room);
}

/**
 * The picture of a PNM image: the RGBA pixels of the rasterfile csunras
 * writes for it, decoded (samples rescaled to 8 bits as csunras rescales
 * them), without making the rasterfile. `{ width, height, data }`, data a
 * Uint8ClampedArray (an ImageData's), or the memory given with `into`. A
 * PNM image csunras refuses rejects with its message.
 */
export async function decodePNM(bytes, options) {
  const into = intoOf(options);
  const room = into === undefined ? 0xffffffff : bytesOf(isPicture(into) ? into.data : into).length;
  const m = await instance();
  return call(m, bytesOf(bytes), (p, n, r) => m._sr_pnm_pixels(p, n, room, r), (words, heap, facts) => {
    const width = words[FACTS];
    const height = words[FACTS + 1];
    return { width, height, data: result(heap, words[DATA], words[SIZE], into, true, width, height) };
  }, room);
}

/**
 * The facts of a rasterfile, its image data read through but not kept: the
 * header's words, the kind of picture and the data's layout, the colour
 * map, where the image data starts, the bytes that make the picture and
 * those after them, and its oddities. A header dsunras refuses rejects with
 * its message.
 */
export async function inspect(bytes) {
  const m = await instance();
  return call(m, bytesOf(bytes), (p, n, r) => m._sr_inspect(p, n, r), (words, heap, facts) => factsOf(m, words, heap, facts));
}

/**
 * What a file's first bytes say it is: 'rasterfile', 'pnm' (P1 to P6, then
 * white space or a comment) or null. What follows is the readers' to judge.
 */
export async function identify(bytes) {
  const m = await instance();
  const input = bytesOf(bytes).subarray(0, 4);
  const at = m._malloc(4) >>> 0;
  if (at === 0) throw new Error('out of memory');
  try {
    m.HEAPU8.set(input, at);
    return [null, 'rasterfile', 'pnm'][m._sr_identify(at, input.length)] ?? null;
  } finally {
    m._free(at);
  }
}

/**
 * The header of a PNM image, as csunras reads it: `magic` ("P1" to "P6"),
 * `plain` (the text forms P1 to P3), `kind` ('bilevel' for PBM, 'grey' for
 * PGM, 'rgb' for PPM), `width`, `height` and `maxval` (1 for PBM). A bad
 * header rejects with csunras's message.
 */
export async function pnmHeader(bytes) {
  const m = await instance();
  return call(m, bytesOf(bytes), (p, n, r) => m._sr_pnm_header(p, n, r), (words, heap, facts) => ({
    magic: `P${facts[FACTS]}`,
    plain: facts[FACTS + 1] !== 0,
    kind: m.names.kinds[facts[FACTS + 2]],
    width: words[FACTS + 3],
    height: words[FACTS + 4],
    maxval: words[FACTS + 5],
  }));
}

/**
 * The PNM image dsunras writes for a rasterfile: PBM, PGM or PPM in the raw
 * forms, or the plain ones when `plain` is true. With `into` (bytes, see
 * decodeToPNMBound), the image goes there and the result is a view of it.
 */
export async function decodeToPNM(bytes, options) {
  const plain = flag(options, 'plain', false);
  const into = intoOf(options);
  const m = await instance();
  return call(m, bytesOf(bytes), (p, n, r) => m._sr_decode_pnm(p, n, plain ? 1 : 0, r),
    (words, heap) => result(heap, words[DATA], words[SIZE], into));
}

/**
 * The most bytes decodeToPNM gives for a rasterfile, from its header: room
 * enough for memory given with `into`. A header dsunras refuses rejects with
 * its message.
 */
export async function decodeToPNMBound(bytes, options) {
  const plain = flag(options, 'plain', false);
  const m = await instance();
  return call(m, bytesOf(bytes), (p, n, r) => m._sr_decode_pnm_bound(p, n, plain ? 1 : 0, r), (words) => words[SIZE]);
}

/**
 * A rasterfile, as csunras writes it: from the bytes of a PNM image (any of
 * the six forms, any maxval), or from an ImageData-like picture as csunras
 * writes the PPM of its pixels (alpha ignored). Run-length encoded unless
 * `rle` is false. With `into` (bytes, see encodeBound), the file goes there
 * and the result is a view of it.
 */
export async function encode(image, options) {
  const rle = flag(options, 'rle', true);
  const into = intoOf(options);
  const m = await instance();
  const encoded = rle ? 1 : 0;
  const takeFile = (words, heap) => result(heap, words[DATA], words[SIZE], into);
  if (isPicture(image)) {
    const { width, height, data } = pictureOf(image);
    return call(m, data, (p, n, r) => m._sr_encode_rgba(p, width, height, encoded, r), takeFile);
  }
  return call(m, bytesOf(image), (p, n, r) => m._sr_encode_pnm(p, n, encoded, r), takeFile);
}

/**
 * The most bytes encode gives for a picture (or the bytes of a PNM image,
 * from its header): room enough for memory given with `into`.
 */
export async function encodeBound(image) {
  const m = await instance();
  let format = FORMAT_RGBA8;
  let size;
  if (isPicture(image)) {
    size = pictureOf(image);
  } else {
    // The bound of the rasterfile the PNM image's kind can become.
    size = await pnmHeader(image);
    format = size.kind === 'bilevel' ? FORMAT_BILEVEL8 : size.kind === 'grey' ? FORMAT_GREY8 : FORMAT_RGB8;
  }
  const bound = m._sr_encode_bound(format, size.width, size.height) >>> 0;
  // The C API's bound, a size_t, is SIZE_MAX (here 2^32 - 1) where no
  // rasterfile holds the picture or it passes this memory's 4 GiB.
  if (bound === 0xffffffff) {
    throw new RangeError(`a picture of ${size.width}x${size.height} is too large for a rasterfile in this memory`);
  }
  return bound;
}

/**
 * Reduces a picture to at most `colours` colours (1 to 65536) as tintcut
 * reduces it, with Floyd-Steinberg error diffusion when `dither` is true.
 * An ImageData-like picture gives the reduced picture (RGBA pixels), its
 * palette (red, green, blue an entry) and each pixel's palette index; the
 * bytes of a PNM image give the PNM image tintcut writes. With `into`, the
 * reduced pixels (an ImageData of the picture's size, or bytes enough) or
 * the PNM image (at most 6 bytes a pixel and 64 more) go there, and with
 * `indicesInto` (a Uint8Array, or a Uint16Array above 256 colours) the
 * indices; the result holds views of them.
 */
export async function quantize(image, colours, options) {
  const dither = flag(options, 'dither', false);
  if (!Number.isInteger(colours) || colours < 1 || colours > 65536) {
    throw new RangeError('the number of colours must be a whole number from 1 to 65536');
  }
  const into = intoOf(options);
  const indicesInto = intoOf(options, 'indicesInto');
  const m = await instance();
  const dithered = dither ? 1 : 0;
  if (isPicture(image)) {
    const { width, height, data } = pictureOf(image);
    return call(m, data, (p, n, r) => m._sr_quantize_rgba(p, width, height, colours, dithered, r), (words, heap) => {
      let indices;
      if (indicesInto === undefined) {
        const indexBytes = copy(heap, words[DATA], words[SIZE]);
        indices = colours <= 256 ? indexBytes : new Uint16Array(indexBytes.buffer);
      } else {
        const wide = colours > 256;
        if (wide !== (indicesInto instanceof Uint16Array)) {
          throw new TypeError(`the option indicesInto must be a ${wide ? 'Uint16Array above' : 'Uint8Array up to'} 256 colours`);
        }
        const target = wide ? new Uint8Array(indicesInto.buffer, indicesInto.byteOffset, indicesInto.byteLength)
          : bytesOf(indicesInto, 'the memory given with indicesInto');
        const view = bytesInto(target, words[SIZE], 'the memory given with indicesInto');
        view.set(heap.subarray(words[DATA], words[DATA] + words[SIZE]));
        indices = wide ? new Uint16Array(view.buffer, view.byteOffset, words[SIZE] / 2) : view;
      }
      return {
        width,
        height,
        data: result(heap, words[PIXELS], words[PIXELS_SIZE], into, true, width, height),
        palette: copy(heap, words[EXTRA], words[EXTRA_SIZE]),
        indices,
      };
    });
  }
  return call(m, bytesOf(image), (p, n, r) => m._sr_quantize_pnm(p, n, colours, dithered, r),
    (words, heap) => result(heap, words[DATA], words[SIZE], into));
}
