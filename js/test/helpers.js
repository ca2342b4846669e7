// What the package's tests share: the native commands of the build beside
// this one (the reference every result is compared with), the test images
// the native tests use, and PNM pictures read into RGBA.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The package as built (build-wasm/npm), and the native build (build/).
export const PACKAGE = resolve(process.env.SUNRAS_NPM_DIR ?? join(here, '../../build-wasm/npm'));
export const NATIVE = resolve(process.env.SUNRAS_NATIVE_BIN ?? join(here, '../../build'));

const needed = [join(PACKAGE, 'index.js'), join(NATIVE, 'csunras'), join(NATIVE, 'tests/fixtures_dump')];
const missing = needed.filter((path) => !existsSync(path));
if (missing.length > 0 && process.env.CI) {
  throw new Error(`missing ${missing.join(', ')}: build the native tree (cmake --workflow --preset build) and the package (cmake --workflow --preset wasm)`);
}
// Passed as a test's `skip` option: false when everything is there.
export const skip = missing.length > 0 && `missing ${missing.join(', ')}`;

export const api = skip ? null : await import(join(PACKAGE, 'index.js'));

export function temporaryFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'sunras-js-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A native command's run: { status, out (Buffer), err (string) }.
export function native(command, args, input) {
  return runProcess(join(NATIVE, command), args, input);
}

// The package's command run through Node, as npx runs it.
export function node(command, args, input) {
  return runProcess(process.execPath, [join(PACKAGE, 'bin', `${command}.js`), ...args], input);
}

// A command that ends before it reads its input (a usage error) leaves the
// writing of that input failed (EPIPE): its status and output stand.
function runProcess(program, args, input) {
  const r = spawnSync(program, args, { input: input ?? Buffer.alloc(0), maxBuffer: 1 << 30 });
  if (r.error && !(r.error.code === 'EPIPE' && r.status !== null)) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr.toString() };
}

// The message of a command's one fatal line, without the command's name.
export function messageOf(err) {
  const lines = err.trim().split('\n');
  const last = lines[lines.length - 1];
  return last.slice(last.indexOf(': ') + 2);
}

// The test images the native tests use, written by the native build's
// fixtures_dump: { forms: [{ file, form, label, bytes }], rasters: [...] }.
let fixtures = null;
export function testImages() {
  if (fixtures !== null) return fixtures;
  const dir = temporaryFolder();
  const r = spawnSync(join(NATIVE, 'tests/fixtures_dump'), [dir]);
  if (r.status !== 0) throw new Error(`fixtures_dump failed: ${r.stderr}`);
  const list = (name) => readFileSync(join(dir, name), 'utf8').trim().split('\n').map((line) => {
    const fields = line.split('\t');
    return { file: join(dir, fields[0]), bytes: readFileSync(join(dir, fields[0])), fields };
  });
  fixtures = {
    forms: list('forms.tsv').map(({ file, bytes, fields }) => ({ file, bytes, form: Number(fields[1]), label: fields[2] })),
    rasters: list('rasters.tsv').map(({ file, bytes, fields }) => ({ file, bytes, label: fields[1] })),
    // Every truncation and a mutation of every byte of the rasters, with
    // dsunras's status, message and output for each.
    hostile: readFileSync(join(dir, 'hostile.tsv'), 'utf8').split('\n').filter((line) => line !== '').map((line) => {
      const [input, status, message, out] = line.split('\t');
      return { bytes: Buffer.from(input, 'hex'), status: Number(status), message, out: Buffer.from(out, 'hex') };
    }),
  };
  return fixtures;
}

export function writeTemporary(dir, name, bytes) {
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return path;
}

// The RGBA pixels of a raw PNM image as the commands write it (P4, P5 or P6,
// one header field a line, maxval 255 or above), samples scaled to 8 bits as
// the most significant byte: { width, height, data }.
export function pnmToRgba(bytes) {
  let at = 0;
  const field = () => {
    const end = bytes.indexOf(10, at);
    const text = bytes.subarray(at, end).toString();
    at = end + 1;
    return text;
  };
  const magic = field();
  const [width, height] = field().split(' ').map(Number);
  const maxval = magic === 'P4' ? 1 : Number(field());
  const data = new Uint8ClampedArray(width * height * 4);
  const wide = maxval > 255 ? 2 : 1;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const o = 4 * (y * width + x);
      if (magic === 'P4') {
        const bit = bytes[at + y * Math.ceil(width / 8) + (x >> 3)] >> (7 - (x & 7)) & 1;
        data.fill(bit ? 0 : 255, o, o + 3);
      } else {
        const samples = magic === 'P5' ? 1 : 3;
        const p = at + (y * width + x) * samples * wide;
        for (let c = 0; c < 3; ++c) data[o + c] = bytes[p + (samples === 1 ? 0 : c * wide)];
      }
      data[o + 3] = 255;
    }
  }
  return { width, height, data };
}

// The raw PPM image of an RGBA picture's pixels (alpha dropped).
export function rgbaToPpm({ width, height, data }) {
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; ++i) {
    rgb[3 * i] = data[4 * i];
    rgb[3 * i + 1] = data[4 * i + 1];
    rgb[3 * i + 2] = data[4 * i + 2];
  }
  return Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), rgb]);
}

// A picture of `colours` colours (white and black for 2), each seen at
// least once, with alpha that varies, from a seeded generator.
export function randomPicture(width, height, colours, seed = 1) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
  const palette = colours === 2 ? [[255, 255, 255], [0, 0, 0]]
    : Array.from({ length: colours }, () => [next() & 255, next() & 255, next() & 255]);
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    const c = palette[i < colours ? i : next() % colours];
    data.set([c[0], c[1], c[2], next() & 255], 4 * i);
  }
  return { width, height, data };
}

export function sameBytes(have, want) {
  return Buffer.compare(Buffer.from(have.buffer, have.byteOffset, have.byteLength),
    Buffer.from(want.buffer, want.byteOffset, want.byteLength)) === 0;
}

// A rasterfile of the given header words (the magic number first), then
// `data` (bytes, an array or a Buffer).
export function rasterfile(width, height, depth, length, type, maptype = 0, maplength = 0, data = []) {
  const header = Buffer.alloc(32);
  [0x59a66a95, width, height, depth, length, type, maptype, maplength].forEach((v, i) => header.writeInt32BE(v | 0, 4 * i));
  return Buffer.concat([header, Buffer.from(data)]);
}
