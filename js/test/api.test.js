// The package's functions against the native commands: the same rasterfiles
// as csunras, the same pictures and refusals as dsunras, the same
// reductions as tintcut, and memory that does not grow from call to call.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  api, messageOf, native, pnmToRgba, randomPicture, rasterfile, rgbaToPpm, sameBytes, skip, temporaryFolder, testImages,
  writeTemporary,
} from './helpers.js';

const dir = skip ? null : temporaryFolder();

test('encode gives csunras\'s bytes for every image of the forms table, both layouts', { skip }, async () => {
  for (const { file, bytes, label } of testImages().forms) {
    for (const rle of [true, false]) {
      const want = native('csunras', ['-quiet', rle ? '-rle' : '-standard', file]);
      assert.equal(want.status, 0, `${label}: ${want.err}`);
      assert.ok(sameBytes(await api.encode(bytes, { rle }), want.out), `${label} rle=${rle}`);
      // Any view of the bytes will do.
      if (!rle) assert.ok(sameBytes(await api.encode(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length), { rle }), want.out));
    }
  }
});

test('encode writes an RGBA picture as csunras writes the PPM of its pixels, alpha ignored', { skip }, async () => {
  // White and black only (depth 1), a few and 256 colours (depth 8), 257
  // (depth 24); widths at byte and pad boundaries; a picture of no pixels.
  for (const [width, height, colours] of [[1, 1, 2], [9, 5, 2], [17, 40, 3], [16, 16, 256], [33, 20, 256], [7, 40, 257], [0, 0, 1]]) {
    const picture = randomPicture(width, height, Math.max(1, Math.min(colours, width * height)), width * 31 + colours);
    const ppm = writeTemporary(dir, 'picture.ppm', rgbaToPpm(picture));
    for (const rle of [true, false]) {
      const want = native('csunras', ['-quiet', rle ? '-rle' : '-standard', ppm]);
      const label = `${width}x${height} ${colours} colours rle=${rle}`;
      if (want.status !== 0) {
        await assert.rejects(api.encode(picture, { rle }), { message: messageOf(want.err) }, label);
      } else {
        assert.ok(sameBytes(await api.encode(picture, { rle }), want.out), label);
      }
    }
  }
  // ImageData-like objects whose data is short are refused before any work.
  await assert.rejects(api.encode({ width: 4, height: 4, data: new Uint8ClampedArray(63) }), RangeError);
});

// Every rasterfile the native reader tests use, and what csunras wrote for
// every image of the forms table.
function rasterfiles() {
  const files = testImages().rasters.map(({ bytes, label }) => ({ bytes, label }));
  for (const { file, label } of testImages().forms.filter((_, i) => i % 3 === 0)) {
    for (const layout of ['-rle', '-standard']) {
      files.push({ bytes: native('csunras', ['-quiet', layout, file]).out, label: `${label} ${layout}` });
    }
  }
  return files;
}

// decode's result against dsunras's run on the same bytes.
async function expectDecodedAsDsunras(bytes, label) {
  const want = native('dsunras', ['-quiet'], bytes);
  if (want.status !== 0) {
    assert.equal(want.out.length, 0, label);
    await assert.rejects(api.decode(bytes), { message: messageOf(want.err) }, label);
    return null;
  }
  const picture = await api.decode(bytes);
  const pixels = pnmToRgba(want.out);
  assert.equal(picture.width, pixels.width, label);
  assert.equal(picture.height, pixels.height, label);
  assert.ok(picture.data instanceof Uint8ClampedArray, label);
  assert.ok(sameBytes(picture.data, pixels.data), label);
  return picture;
}

test('decode gives dsunras\'s pixels and the header\'s facts for every rasterfile', { skip }, async () => {
  for (const { bytes, label } of rasterfiles()) {
    const picture = await expectDecodedAsDsunras(bytes, label);
    if (picture === null) continue;
    const word = (i) => bytes.readInt32BE(4 * i);
    assert.deepEqual([picture.depth, picture.length, picture.type, picture.maptype, picture.maplength],
      [word(3), word(4), word(5), word(6), word(7)], label);
    if (picture.kind === 'indexed') {
      assert.equal(picture.colormap.length, word(7), label);
      // The map as the file holds it: all reds, then greens, then blues.
      const n = word(7) / 3;
      for (let i = 0; i < n; ++i) {
        assert.deepEqual([...picture.colormap.subarray(3 * i, 3 * i + 3)], [bytes[32 + i], bytes[32 + n + i], bytes[32 + 2 * n + i]], label);
      }
    } else {
      assert.equal(picture.colormap, null, label);
    }
    assert.equal(picture.imageBytes, word(2) * 2 * Math.ceil((word(1) * word(3)) / 16), label);
    const mapLeft = word(6) === 1 ? word(7) % 3 : 0;
    assert.equal(picture.dataOffset, 32 + word(7) - mapLeft, label);
    assert.equal(picture.trailingBytes, bytes.length - picture.dataOffset - picture.dataBytes, label);
    if (label.endsWith('-rle') || label.endsWith('-standard')) {
      // What csunras writes holds the picture, its length right, and nothing more.
      assert.deepEqual([picture.dataBytes, picture.trailingBytes, picture.padBitsSet, picture.dataShort],
        [word(4), 0, false, false], label);
    }
    // dsunras's PNM, both forms.
    for (const plain of [false, true]) {
      const want = native('dsunras', plain ? ['-plain'] : [], bytes);
      assert.ok(sameBytes(await api.decodeToPNM(bytes, { plain }), want.out), `${label} plain=${plain}`);
    }
  }
  await assert.rejects(api.decodeToPNM(Buffer.from('P6\n1 1\n255\n...')), { message: messageOf(native('dsunras', [], Buffer.from('P6\n1 1\n255\n...')).err) });
});

test('decode refuses what dsunras refuses, with its message: every truncation and mutation', { skip }, async () => {
  const { hostile } = testImages();
  assert.ok(hostile.length > 3000);
  for (const { bytes, status, message, out } of hostile) {
    const label = bytes.toString('hex');
    if (status !== 0) {
      await assert.rejects(api.decode(bytes), { message }, label);
    } else {
      assert.ok(sameBytes((await api.decode(bytes)).data, pnmToRgba(out).data), label);
    }
  }
  // What dsunras made of them in-process is what the command makes.
  for (const { bytes, status, message, out } of hostile.filter((_, i) => i % 97 === 0)) {
    const r = native('dsunras', [], bytes);
    assert.equal(r.status, status);
    if (status !== 0) assert.equal(messageOf(r.err), message);
    assert.ok(r.out.equals(out));
  }
});

test('decodePNM gives the pixels of csunras\'s rasterfile, decoded, and refuses what csunras refuses', { skip }, async () => {
  for (const { bytes, label } of testImages().forms) {
    const ras = native('csunras', ['-quiet', '-standard'], bytes);
    assert.equal(ras.status, 0, label);
    const want = await api.decode(ras.out);
    const got = await api.decodePNM(bytes);
    assert.deepEqual([got.width, got.height], [want.width, want.height], label);
    assert.ok(sameBytes(got.data, want.data), label);
    assert.ok(got.data instanceof Uint8ClampedArray, label);
  }
  for (const text of ['P5 4 4 255\n\x01\x02', 'P7\n1 1\n255\n', 'P3 1 1 255 256 0 0\n']) {
    const bytes = Buffer.from(text, 'latin1');
    await assert.rejects(api.decodePNM(bytes), { message: messageOf(native('csunras', [], bytes).err) }, text);
  }
  const into = new Uint8ClampedArray(4);
  await assert.rejects(api.decodePNM(Buffer.from('P5 2 2 255\n\0\0\0\0', 'latin1'), { into }), RangeError);
});

test('the names of kinds, layouts and oddities are rasinfo\'s', { skip }, async () => {
  // A run-length file whose length word is 0, with bytes after its data.
  const file = writeTemporary(dir, 'odd.ras', Buffer.concat([rasterfile(4, 1, 8, 0, 2, 0, 0, [0x80, 0x03, 0x07]), Buffer.from([1, 2])]));
  const [want] = JSON.parse(native('rasinfo', ['-json', file]).out.toString());
  const got = await api.inspect(readFileSync(file));
  assert.deepEqual([got.kind, got.layout, got.oddities], [want.kind, want.layout, want.oddities]);
  assert.deepEqual(got.oddities, ['lengthZero', 'trailingBytes']);
});

test('pnmHeader reads headers as csunras does, and refuses bad ones with its message', { skip }, async () => {
  for (const { bytes, label } of testImages().forms) {
    const header = await api.pnmHeader(bytes);
    const ras = native('csunras', ['-quiet', '-standard'], bytes).out;
    assert.equal(header.magic, bytes.subarray(0, 2).toString(), label);
    assert.equal(header.plain, bytes[1] <= 0x33, label);
    assert.deepEqual([header.width, header.height], [ras.readInt32BE(4), ras.readInt32BE(8)], label);
  }
  const cases = [
    ['P2\n# a comment\n3 2\n65535\n', { magic: 'P2', plain: true, kind: 'grey', width: 3, height: 2, maxval: 65535 }],
    ['P4 7 1\n\0', { magic: 'P4', plain: false, kind: 'bilevel', width: 7, height: 1, maxval: 1 }],
    ['P6\n1 1\n0\n', null],
    ['P7\n1 1\n255\n', null],
    ['P5\n1', null],
  ];
  for (const [text, want] of cases) {
    const bytes = Buffer.from(text, 'latin1');
    if (want) {
      assert.deepEqual(await api.pnmHeader(bytes), want, text);
    } else {
      await assert.rejects(api.pnmHeader(bytes), { message: messageOf(native('csunras', [], bytes).err) }, text);
    }
  }
});

test('decode tells what the image data holds: its bytes, pad bits, bytes after it, data that ends early', { skip }, async () => {
  const cases = [
    // label, file, dataBytes, trailingBytes, padBitsSet, dataShort
    ['standard, pad bits 0', rasterfile(9, 2, 1, 4, 1, 0, 0, [0xff, 0x80, 1, 0x80]), 4, 0, false, false],
    ['standard, a pad bit set', rasterfile(9, 2, 1, 4, 1, 0, 0, [0xff, 0x80, 1, 0xc0]), 4, 0, true, false],
    ['standard, 17 wide: a pad byte set', rasterfile(17, 1, 1, 4, 1, 0, 0, [0, 0, 0, 1]), 4, 0, true, false],
    ['standard 8-bit, odd width, pad byte set', rasterfile(3, 1, 8, 4, 1, 0, 0, [1, 2, 3, 9]), 4, 0, true, false],
    ['24-bit, pad byte 0, bytes after', rasterfile(1, 1, 24, 4, 1, 0, 0, [1, 2, 3, 0, 7, 7]), 4, 2, false, false],
    ['run-length, length right', rasterfile(4, 2, 8, 3, 2, 0, 0, [0x80, 7, 0]), 3, 0, false, false],
    ['run-length, the unencoded size in length', rasterfile(4, 2, 8, 8, 2, 0, 0, [0x80, 7, 0]), 3, 0, false, false],
    ['run-length, groups past the image', rasterfile(4, 2, 8, 6, 2, 0, 0, [0x80, 7, 0, 0x80, 3, 5]), 3, 3, false, false],
    ['run-length, data ends early', rasterfile(4, 2, 8, 3, 2, 0, 0, [0x80, 3, 9]), 3, 0, false, true],
    ['run-length, a pad byte set', rasterfile(3, 2, 8, 7, 2, 0, 0, [0x80, 2, 0, 5, 0x80, 3, 0]), 7, 0, true, false],
    // The seventh byte of the map is the image's first.
    ['colour map of 7 bytes', rasterfile(2, 1, 8, 2, 1, 1, 7, [10, 11, 20, 21, 30, 31, 1, 0, 0]), 2, 1, false, false],
  ];
  for (const [label, bytes, dataBytes, trailingBytes, padBitsSet, dataShort] of cases) {
    const picture = await expectDecodedAsDsunras(bytes, label);
    assert.ok(picture !== null, label);
    assert.deepEqual([picture.dataBytes, picture.trailingBytes, picture.padBitsSet, picture.dataShort],
      [dataBytes, trailingBytes, padBitsSet, dataShort], label);
    // inspect tells the same facts without the pixels.
    const { data, ...facts } = picture;
    assert.deepEqual(await api.inspect(bytes), facts, label);
  }
});

test('inspect names the oddities, and identify tells files apart by their first bytes', { skip }, async () => {
  const cases = [
    [rasterfile(4, 2, 8, 8, 1, 0, 0, [1, 2, 3, 4, 5, 6, 7, 8]), []],
    [rasterfile(4, 2, 8, 0, 1, 0, 0, [1, 2, 3, 4, 5, 6, 7, 8, 0]), ['lengthZero', 'trailingBytes']],
    [rasterfile(4, 2, 8, 8, 2, 0, 0, [0x80, 7, 0]), ['lengthUnencoded']],
    [rasterfile(4, 2, 8, 5, 2, 0, 0, [0x80, 3, 9]), ['dataShort']],
    [rasterfile(4, 2, 8, 2, 2, 0, 0, [0x80, 3, 9]), ['lengthWrong', 'dataShort']],
    [rasterfile(2, 1, 8, 2, 1, 1, 7, [10, 11, 20, 21, 30, 31, 1, 0]), ['mapRemainder']],
  ];
  for (const [bytes, oddities] of cases) {
    const facts = await api.inspect(bytes);
    assert.deepEqual(facts.oddities, oddities, bytes.toString('hex'));
  }
  const facts = await api.inspect(cases[2][0]);
  assert.deepEqual([facts.typeName, facts.layout, facts.kind], ['run-length encoded', 'bytes', 'grey']);
  await assert.rejects(api.inspect(Buffer.from('P6 1 1 255\n...')), { message: 'bad magic number - not a rasterfile' });
  assert.equal(await api.identify(cases[0][0]), 'rasterfile');
  assert.equal(await api.identify(Buffer.from('P5\n')), 'pnm');
  assert.equal(await api.identify(Buffer.from('GIF89a')), null);
  assert.equal(await api.identify(new Uint8Array(0)), null);
});

test('decode refuses claims that tiny files cannot back as dsunras does', { skip }, async () => {
  const forty = Array.from({ length: 40 }, (_, i) => i);
  const cases = [
    rasterfile(40, 40, 8, 0x7fffffff, 2, 0, 0, forty),
    rasterfile(40000, 40000, 8, 0, 1, 0, 0, forty),
    rasterfile(40000, 40000, 8, 0x7ffffff0, 2, 0, 0, forty),
    rasterfile(30000, 30000, 24, 0x7ffffff0, 2, 0, 0, [0x80, 0xff, 0]),
    rasterfile(4, 4, 8, 16, 1, 1, 0x7fffffff, forty),
    rasterfile(70000, 70000, 8, 0, 1, 0, 0, forty),
    rasterfile(4, 4, 8, -1, 2, 0, 0, forty),
  ];
  for (const bytes of cases) await expectDecodedAsDsunras(bytes, bytes.subarray(0, 32).toString('hex'));
});

test('quantize of PNM bytes gives tintcut\'s bytes; of a picture, tintcut\'s pixels', { skip }, async () => {
  let n = 0;
  for (const { file, bytes, form, label } of testImages().forms) {
    if (form === 1 || form === 4 || n++ % 2 !== 0) continue;
    const dither = n % 4 === 1;
    const args = dither ? ['-quiet', '-dither', '16', file] : ['-quiet', '16', file];
    const want = native('tintcut', args);
    assert.equal(want.status, 0, want.err);
    assert.ok(sameBytes(await api.quantize(bytes, 16, { dither }), want.out), `${label} dither=${dither}`);
  }
  for (const [width, height, colours] of [[40, 30, 300], [17, 9, 5], [64, 64, 1000]]) {
    for (const dither of [false, true]) {
      const picture = randomPicture(width, height, colours, colours);
      const ppm = writeTemporary(dir, 'photo.ppm', rgbaToPpm(picture));
      const want = pnmToRgba(native('tintcut', dither ? ['-quiet', '-dither', '16', ppm] : ['-quiet', '16', ppm]).out);
      const reduced = await api.quantize(picture, 16, { dither });
      const label = `${width}x${height} ${colours} colours dither=${dither}`;
      assert.ok(sameBytes(reduced.data, want.data), label);
      assert.ok(reduced.palette.length <= 16 * 3, label);
      // Each pixel is its palette entry; and the reduced picture, written,
      // is what tintcut piped into csunras gives.
      for (let i = 0; i < width * height; ++i) {
        const k = reduced.indices[i];
        assert.deepEqual([...reduced.data.subarray(4 * i, 4 * i + 3)], [...reduced.palette.subarray(3 * k, 3 * k + 3)], label);
      }
      const piped = native('csunras', ['-quiet'], native('tintcut', dither ? ['-quiet', '-dither', '16', ppm] : ['-quiet', '16', ppm]).out);
      assert.ok(sameBytes(await api.encode(reduced), piped.out), label);
    }
  }
  // Above 256 colours the indices take 16 bits.
  const wide = await api.quantize(randomPicture(40, 40, 1000, 3), 500);
  assert.ok(wide.indices instanceof Uint16Array);
  await assert.rejects(api.quantize(randomPicture(2, 2, 2), 0), RangeError);
  await assert.rejects(api.quantize(randomPicture(2, 2, 2), 65537), RangeError);
});

test('into: results go into memory the caller keeps, the same bytes as fresh ones', { skip }, async () => {
  // A view that does not start its buffer's first byte, with room to spare:
  // the result is a view of exactly its bytes there, and the rest untouched.
  const room = (bytes) => {
    const buffer = new ArrayBuffer(bytes + 11);
    const view = new Uint8Array(buffer, 5, bytes + 3);
    view.fill(7);
    return view;
  };
  const isViewOf = (result, into, label) => {
    assert.equal(result.buffer, into.buffer, label);
    assert.equal(result.byteOffset, into.byteOffset, label);
    assert.equal(into[result.length], 7, `${label}: past the result`);
  };
  let n = 0;
  for (const [i, { bytes, form, label }] of testImages().forms.entries()) {
    if (i % 4 !== 0) continue;  // each form and maxval comes round often
    for (const rle of [true, false]) {
      const fresh = await api.encode(bytes, { rle });
      const into = room(await api.encodeBound(bytes));
      const kept = await api.encode(bytes, { rle, into });
      assert.ok(sameBytes(kept, fresh), `${label} rle=${rle}`);
      isViewOf(kept, into, label);
      const picture = await api.decode(fresh);
      const pixels = room(picture.width * picture.height * 4);
      const decoded = await api.decode(fresh, { into: pixels });
      assert.ok(decoded.data instanceof Uint8ClampedArray && sameBytes(decoded.data, picture.data), label);
      isViewOf(decoded.data, pixels, label);
      assert.deepEqual({ ...decoded, data: null }, { ...picture, data: null }, label);
      for (const plain of [false, true]) {
        const pnm = room(await api.decodeToPNMBound(fresh, { plain }));
        const written = await api.decodeToPNM(fresh, { plain, into: pnm });
        assert.ok(sameBytes(written, await api.decodeToPNM(fresh, { plain })), `${label} plain=${plain}`);
        isViewOf(written, pnm, label);
      }
      if (form !== 1 && form !== 4 && n++ % 4 === 0) {
        const reduced = room(bytes.length * 2 + 64);
        assert.ok(sameBytes(await api.quantize(bytes, 16, { into: reduced }), await api.quantize(bytes, 16)), label);
      }
    }
  }
  // An ImageData-like picture of the file's size is filled in place, and a
  // picture reduced into one, its indices into arrays of their own.
  const picture = randomPicture(33, 20, 600, 4);
  const ras = await api.encode(picture);
  const image = { width: 33, height: 20, data: new Uint8ClampedArray(33 * 20 * 4) };
  const decoded = await api.decode(ras, { into: image });
  assert.equal(decoded.data.buffer, image.data.buffer);
  assert.ok(sameBytes(image.data, (await api.decode(ras)).data));
  for (const colours of [16, 500]) {
    const fresh = await api.quantize(picture, colours, { dither: true });
    const indicesInto = colours > 256 ? new Uint16Array(33 * 20) : new Uint8Array(33 * 20);
    const kept = await api.quantize(picture, colours, { dither: true, into: image, indicesInto });
    assert.ok(sameBytes(image.data, fresh.data) && kept.data.buffer === image.data.buffer, `${colours} colours`);
    assert.deepEqual([...kept.indices], [...fresh.indices], `${colours} colours`);
    assert.equal(kept.indices.buffer, indicesInto.buffer);
  }
  // Too little room says how much is needed; wrong kinds of memory are refused.
  const bound = await api.encodeBound(picture);
  assert.ok(bound >= ras.length);
  await assert.rejects(api.encode(picture, { into: new Uint8Array(ras.length - 1) }),
    (e) => e instanceof RangeError && e.bytesNeeded === ras.length && /holds \d+ bytes, not the \d+/.test(e.message));
  await assert.rejects(api.decode(ras, { into: new Uint8Array(33 * 20 * 4 - 1) }), (e) => e instanceof RangeError && e.bytesNeeded === 33 * 20 * 4);
  await assert.rejects(api.decode(ras, { into: { width: 20, height: 33, data: new Uint8ClampedArray(33 * 20 * 4) } }),
    { message: 'the picture given with into is 20x33, not 33x20' });
  await assert.rejects(api.decode(ras, { into: new Uint16Array(33 * 20 * 2) }), TypeError);
  await assert.rejects(api.quantize(picture, 500, { indicesInto: new Uint8Array(33 * 20 * 2) }), TypeError);
  await assert.rejects(api.decodeToPNMBound(new Uint8Array(32)), { message: 'bad magic number - not a rasterfile' });
  // A buffer handed to a worker (detached) holds nothing.
  const gone = new ArrayBuffer(33 * 20 * 4);
  structuredClone(gone, { transfer: [gone] });
  await assert.rejects(api.decode(ras, { into: gone }), (e) => e instanceof RangeError && e.bytesNeeded === 33 * 20 * 4);
});

test('buffer lends the module\'s memory: a file read into it decodes as it lies, and view gives the pixels where they were made', { skip }, async () => {
  const files = [];
  for (const [i, { bytes, label }] of testImages().forms.entries()) {
    if (i % 5 !== 0) continue;
    for (const rle of [true, false]) {
      const ras = await api.encode(bytes, { rle });
      files.push({ ras, want: await api.decode(ras), label: `${label} rle=${rle}` });
    }
  }
  for (const { ras, want, label } of files) {
    const lent = await api.buffer(ras.length);
    assert.ok(lent instanceof Uint8Array && lent.length === ras.length, label);
    lent.set(ras);
    const got = await api.decode(lent, { view: true });
    assert.ok(got.data instanceof Uint8ClampedArray && sameBytes(got.data, want.data), label);
    // A view of the module's memory, not a buffer of its own.
    assert.equal(got.data.buffer.byteLength, await api.memoryBytes(), label);
    assert.deepEqual({ ...got, data: null }, { ...want, data: null }, label);
    // Lent bytes are the input of any call, copied or viewed alike.
    const again = await api.buffer(ras.length);
    again.set(ras);
    assert.ok(sameBytes((await api.decode(again)).data, want.data), label);
  }
  // Refusals are as for bytes of the caller's own, and leave the memory
  // lent again fit for the next file.
  const { ras, want } = files[0];
  const cut = await api.buffer(40);
  cut.set(ras.subarray(0, 40));
  await assert.rejects(api.decode(cut, { view: true }), { message: messageOf(native('dsunras', [], Buffer.from(ras.subarray(0, 40))).err) });
  // Views are freed by the next call: a loop of them holds no more memory.
  const loop = async () => {
    const lent = await api.buffer(ras.length);
    lent.set(ras);
    assert.ok(sameBytes((await api.decode(lent, { view: true })).data, want.data));
  };
  for (let i = 0; i < 20; ++i) await loop();
  const settled = await api.memoryBytes();
  for (let i = 0; i < 300; ++i) await loop();
  assert.equal(await api.memoryBytes(), settled);
  await assert.rejects(api.decode(ras, { view: true, into: new Uint8Array(1 << 20) }), TypeError);
  await assert.rejects(api.decode(ras, { view: 'yes' }), TypeError);
  for (const size of [-1, 1.5, 2 ** 32, '8']) await assert.rejects(api.buffer(size), RangeError, String(size));
});

test('a thousand calls in a row leave WebAssembly memory where it was', { skip }, async () => {
  const picture = randomPicture(64, 48, 700, 9);
  const ppm = rgbaToPpm(picture);
  const round = async () => {
    const reduced = await api.quantize(picture, 32, { dither: true });
    const ras = await api.encode(reduced);
    await api.decode(ras);
    await api.encode(ppm, { rle: false });
    await assert.rejects(api.decode(ras.subarray(0, 40)));
  };
  for (let i = 0; i < 20; ++i) await round();
  const settled = await api.memoryBytes();
  for (let i = 0; i < 1000; ++i) await round();
  assert.equal(await api.memoryBytes(), settled);
});

test('an image too large for WebAssembly memory ends with a message, not a trap', { skip }, async () => {
  // 32767x32767 grey pixels coded in 4 MB: 1 GB of raster, 4 GB as RGBA.
  const groups = Math.ceil(32767 * 32768 / 256);
  const data = Buffer.alloc(groups * 3);
  for (let i = 0; i < groups; ++i) data.set([0x80, 0xff, 0x00], 3 * i);
  const file = rasterfile(32767, 32767, 8, data.length, 2, 0, 0, data);
  await assert.rejects(api.decode(file), { message: 'out of memory' });
  // The module goes on working.
  const small = await api.encode(Buffer.from('P1 2 1 01'));
  assert.equal((await api.decode(small)).width, 2);
});
