// Types of the sunras package: Sun rasterfiles written, read and reduced to
// N colours in browsers, workers and Node. Results are typed arrays over
// ArrayBuffers of their own (TypeScript 5.7 or later for the typed arrays'
// buffer parameter), so that they go straight into ImageData and Blob.

/**
 * Bytes: a Uint8Array (a Node Buffer included), a Uint8ClampedArray or an
 * ArrayBuffer. Other views (Uint16Array, DataView...) are refused with a
 * TypeError, as are options that are not true or false.
 */
export type Bytes = ArrayBuffer | Uint8Array | Uint8ClampedArray;

/** A picture as ImageData holds it: `width` x `height` RGBA pixels, four bytes each, row after row. */
export interface Picture {
  width: number;
  height: number;
  data: Uint8ClampedArray | Uint8Array;
}

/** What is odd about a rasterfile: readers differ on these. */
export type Oddity =
  | 'lengthZero' /** the length word is 0, as old writers leave it */
  | 'lengthUnencoded' /** run-length data whose length word holds the raster's size, as GIMP writes it */
  | 'lengthWrong' /** the length word is neither */
  | 'padBits' /** bits after a row's last pixel are not all 0 */
  | 'trailingBytes' /** bytes after the image data */
  | 'dataShort' /** the data ends before it fills the picture */
  | 'mapRemainder'; /** a colour map length that is no multiple of 3: its last bytes are read as image data */

/** A rasterfile's facts, as the library reads them. */
export interface RasterFacts {
  width: number;
  height: number;
  /** 1, 8, 24 or 32. */
  depth: number;
  /** 1 standard, 2 run-length encoded, 3 standard with colours in red, green, blue order. */
  type: number;
  /** The type's name: 'standard', 'run-length encoded', 'standard, red-green-blue order', or 'unknown'. */
  typeName: string;
  /** 0 none, 1 red-green-blue, 2 raw. */
  maptype: number;
  /** The colour map's bytes, as the header says. */
  maplength: number;
  /** The image data's length, as the header says. */
  length: number;
  /** What the pixels are: two levels, grey levels, colour-map indices, or colours. */
  kind: 'bilevel' | 'grey' | 'indexed' | 'rgb';
  /** How the image data lies: bits (depth 1), bytes (8), bgr or rgb (24), xbgr or xrgb (32). */
  layout: 'bits' | 'bytes' | 'bgr' | 'rgb' | 'xbgr' | 'xrgb';
  /** The colour map of an indexed picture, red, green, blue an entry; null otherwise. */
  colormap: Uint8Array<ArrayBuffer> | null;
  /** Whether every colour map entry is grey, so that dsunras writes the picture as PGM. */
  mapGrey: boolean;
  /** Where the image data starts in the file: after the header and the colour map's whole entries. */
  dataOffset: number;
  /** The bytes of image data that make the picture: the raster's size, or the run-length groups that fill it. */
  dataBytes: number;
  /** The bytes of the raster the header describes: height times the bytes of a row (rows padded to 16 bits). */
  imageBytes: number;
  /** Bytes after the image data. */
  trailingBytes: number;
  /** What is odd about the file. */
  oddities: Oddity[];
  /**
   * Whether bits after a row's last pixel (pad bits) are not all 0.
   * @deprecated Kept for callers of 0.x; use `oddities.includes('padBits')`.
   */
  padBitsSet: boolean;
  /**
   * Whether the data ends before it fills the picture (run-length data: the rest is black, 0).
   * @deprecated Kept for callers of 0.x; use `oddities.includes('dataShort')`.
   */
  dataShort: boolean;
}

/** A rasterfile's picture, as dsunras reads it, with its facts. */
export interface DecodedRaster extends RasterFacts {
  /** RGBA pixels, alpha 255: usable as `new ImageData(data, width, height)`. */
  data: Uint8ClampedArray<ArrayBuffer>;
}

/** A picture reduced to at most N colours. */
export interface ReducedPicture {
  width: number;
  height: number;
  /** The reduced picture's RGBA pixels, alpha 255. */
  data: Uint8ClampedArray<ArrayBuffer>;
  /** The palette, red, green, blue an entry. */
  palette: Uint8Array<ArrayBuffer>;
  /** Each pixel's palette index, row after row: 16 bits each above 256 colours. */
  indices: Uint8Array<ArrayBuffer> | Uint16Array<ArrayBuffer>;
}

/**
 * Memory the caller keeps, given with `into`: the result goes there and is a
 * view of it (a Uint8ClampedArray of pixels, a Uint8Array of a file), not a
 * fresh buffer. Too little room rejects with a RangeError whose
 * `bytesNeeded` says how much.
 */
export type Into = ArrayBuffer | Uint8Array | Uint8ClampedArray;

/** The RangeError for memory given with `into` that is too small. */
export interface TooSmallError extends RangeError {
  bytesNeeded: number;
}

export interface EncodeOptions {
  /** Run-length encoded (type 2), the default; false for the standard layout (type 1). */
  rle?: boolean;
  /** Where the file goes: at least `encodeBound(image)` bytes, or as many as it takes. */
  into?: Into;
}

export interface DecodeOptions {
  /** Where the pixels go: an ImageData of the picture's size (filled in place), or width x height x 4 bytes or more. */
  into?: Picture | Into;
  /**
   * True: `data` is a view of the module's own memory, where the pixels were
   * made, with no copy out. Valid until the next call into the package
   * (which frees it, or may move the memory under it); copy it (or draw it)
   * before then. Not with `into`.
   */
  view?: boolean;
}

export interface QuantizeOptions {
  /** Floyd-Steinberg error diffusion; off by default. */
  dither?: boolean;
  /**
   * Where the reduced picture's pixels go (an ImageData of its size, or
   * bytes enough); for the bytes of a PNM image, where the PNM image goes
   * (at most 6 bytes a pixel and 64 more).
   */
  into?: Picture | Into;
  /** Where each pixel's palette index goes: a Uint8Array, or a Uint16Array above 256 colours. */
  indicesInto?: Uint8Array | Uint16Array;
}

/** Resolves once the WebAssembly module is ready; the other calls wait for it themselves. */
export function init(): Promise<void>;

/** The library's version, like "1.0.0". */
export function version(): Promise<string>;

/**
 * `size` bytes of the module's own memory (0 to 4294967294), to read a file
 * straight into: given as they are to decode (or any call that takes
 * bytes), they are not copied. Valid until the next call into the package,
 * which may move or reuse them; each call lends the same memory again.
 *
 *     const bytes = await sunras.buffer(size);
 *     fs.readSync(fd, bytes, 0, size, 0);
 *     const { data } = await sunras.decode(bytes, { view: true });  // no copy in or out
 */
export function buffer(size: number): Promise<Uint8Array<ArrayBuffer>>;

/** The bytes of WebAssembly memory the module holds now; it grows as work needs it, up to 4 GiB. */
export function memoryBytes(): Promise<number>;

/**
 * The picture of a rasterfile, as dsunras reads it. Rejects with an Error
 * carrying dsunras's message for a file it refuses.
 */
export function decode(bytes: Bytes, options?: DecodeOptions): Promise<DecodedRaster>;

/**
 * The picture of a PNM image: the RGBA pixels of the rasterfile csunras writes
 * for it, decoded, without making the rasterfile; into the memory given with
 * `into` when there is some. A PNM image csunras refuses rejects with its message.
 */
export function decodePNM(bytes: Bytes, options?: { into?: Picture | Into }): Promise<Picture>;

/** The header of a PNM image as csunras reads it; a bad header rejects with csunras's message. */
export function pnmHeader(bytes: Bytes): Promise<{ magic: 'P1' | 'P2' | 'P3' | 'P4' | 'P5' | 'P6'; plain: boolean; kind: 'bilevel' | 'grey' | 'rgb'; width: number; height: number; maxval: number }>;

/** The facts of a rasterfile, its image data read through but not kept; a header dsunras refuses rejects with its message. */
export function inspect(bytes: Bytes): Promise<RasterFacts>;

/** What a file's first bytes say it is: a rasterfile, a PNM image (P1 to P6, then white space or a comment), or neither. */
export function identify(bytes: Bytes): Promise<'rasterfile' | 'pnm' | null>;

/** The PNM image dsunras writes for a rasterfile: raw forms, or plain ones with `plain`. */
export function decodeToPNM(bytes: Bytes, options?: { plain?: boolean; into?: Into }): Promise<Uint8Array<ArrayBuffer>>;

/** The most bytes decodeToPNM gives for a rasterfile, from its header (32 bytes or more): room enough for `into`. */
export function decodeToPNMBound(bytes: Bytes, options?: { plain?: boolean }): Promise<number>;

/**
 * The most bytes encode gives for a picture, or for a PNM image from its
 * header (the bound of the depths its kind can become): room enough for
 * `into`. Rejects with a RangeError for a size no rasterfile in this memory holds.
 */
export function encodeBound(image: Picture | Bytes): Promise<number>;

/**
 * A rasterfile, as csunras writes it: from an RGBA picture, as csunras writes
 * the PPM of its pixels (alpha ignored): white and black only at depth 1, up
 * to 256 colours at depth 8 with a colour map, more at depth 24; or from the
 * bytes of a PNM image (P1 to P6, any maxval). Rejects with an Error carrying
 * csunras's message for an image it refuses.
 */
export function encode(image: Picture | Bytes, options?: EncodeOptions): Promise<Uint8Array<ArrayBuffer>>;

/**
 * Reduces a picture to at most `colours` colours (1 to 65536) as tintcut
 * does. An RGBA picture gives the reduced picture; the bytes of a PNM image
 * give the PNM image tintcut writes.
 */
export function quantize(image: Picture, colours: number, options?: QuantizeOptions): Promise<ReducedPicture>;
export function quantize(image: Bytes, colours: number, options?: QuantizeOptions): Promise<Uint8Array<ArrayBuffer>>;
