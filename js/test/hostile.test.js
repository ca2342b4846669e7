// The package's functions on what a careless or hostile caller hands them:
// values of the wrong kind refused with a TypeError that names them, and
// small files that claim huge pictures answered as dsunras answers them, or
// with "out of memory" where 4 GiB of WebAssembly memory cannot hold the
// result. Apart from api.test.js, since these leave the module large.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { api, native, rasterfile, sameBytes, skip, temporaryFolder, writeTemporary } from './helpers.js';

const dir = skip ? null : temporaryFolder();

test('values of the wrong kind are refused with a TypeError naming them', { skip }, async () => {
  const ppm = Buffer.from('P3 1 1 255 1 2 3');
  const ras = await api.encode(ppm);
  const picture = { width: 1, height: 1, data: new Uint8ClampedArray([1, 2, 3, 255]) };
  for (const [call, named] of [
    [() => api.decode(new Uint16Array(ras.buffer.slice(0, ras.length - (ras.length % 2)))), /Uint16Array/],
    [() => api.decode(new DataView(ras.buffer)), /DataView/],
    [() => api.encode(new Float64Array(4)), /Float64Array/],
    [() => api.encode('P1 1 1 0'), /a string/],
    [() => api.decodeToPNM(null), /null/],
    [() => api.encode({ width: 1, height: 1, data: new Uint16Array(4) }), /Uint16Array/],
    [() => api.encode(ppm, { rle: 'no' }), /rle must be true or false, not a string/],
    [() => api.encode(ppm, { rle: 0 }), /rle must be true or false, not a number/],
    [() => api.decodeToPNM(ras, { plain: 1 }), /plain must be true or false/],
    [() => api.quantize(picture, 4, { dither: 'false' }), /dither must be true or false, not a string/],
    [() => api.quantize(picture, 4, { dither: {} }), /dither must be true or false, not an? Object/],
    [() => api.quantize(picture, 4, { dither: [] }), /dither must be true or false, not an? Array/],
    [() => api.quantize(ppm, 4, 'dither'), /options must be an object/],
  ]) {
    await assert.rejects(call(), (error) => error instanceof TypeError && named.test(error.message), String(named));
  }
  // What is accepted: the three kinds of bytes, options left out or true/false.
  for (const bytes of [ras, new Uint8ClampedArray(ras), ras.buffer.slice(ras.byteOffset, ras.byteOffset + ras.length)]) {
    assert.equal((await api.decode(bytes)).width, 1);
  }
  assert.ok(sameBytes(await api.encode(ppm, {}), ras));
  assert.ok(sameBytes(await api.encode(ppm, { rle: undefined }), ras));
  assert.equal((await api.quantize(picture, 4, { dither: false })).width, 1);
});

test('small files that claim huge pictures: dsunras\'s result, or out of memory, not a failed write', { skip }, async () => {
  const groups = Buffer.from('80ff1180ff1180ff1180ff11', 'hex');
  // 8000x8000 and 20000x20000 grey pixels in a few bytes: converted as
  // dsunras converts them (rows past the data left 0).
  for (const side of [8000, 20000]) {
    const claim = rasterfile(side, side, 8, 0, 2, 0, 0, groups);
    const file = writeTemporary(dir, 'claim.ras', claim);
    const want = native('dsunras', [file]);
    assert.equal(want.status, 0, want.err);
    assert.ok(sameBytes(await api.decodeToPNM(claim), want.out), `${side}x${side}`);
  }
  // 46340x46340: 2 GB as PGM, 8.6 GB as RGBA; more than the module holds.
  const huge = Buffer.from('59a66a950000b5040000b50400000008000000000000000200000000000000000080ff1180ff1180ff1180ff11', 'hex');
  await assert.rejects(api.decodeToPNM(huge), { message: 'out of memory' });
  await assert.rejects(api.decode(huge), { message: 'out of memory' });
  // A claim whose data dsunras refuses (an index beyond a map of two
  // entries) is refused with its message, however large.
  const refused = rasterfile(46340, 46340, 8, 0, 2, 1, 6, Buffer.concat([Buffer.alloc(6), groups]));
  const message = native('dsunras', [writeTemporary(dir, 'refused.ras', refused)]).err.replace(/^dsunras: /, '').trim();
  assert.ok(message.length > 0);
  await assert.rejects(api.decodeToPNM(refused), { message });
  await assert.rejects(api.decode(refused), { message });
  // And the module goes on working.
  assert.equal((await api.decode(await api.encode(Buffer.from('P1 2 1 01')))).width, 2);
});

test('rows past what 32-bit memory addresses are refused, never wrapped', { skip }, async () => {
  // 1431655766 x 3 and 1073741825 x 4 bytes a row wrap to 2 and 4 in 32 bits.
  for (const width of [1431655766, 1073741825]) {
    const file = rasterfile(width, 1, 1, 12, 2, 0, 0, Buffer.alloc(12));
    await assert.rejects(api.decode(file), { message: /too large for this machine's memory|out of memory/ }, String(width));
  }
  // In the standard layout, the data's shortness is found first: dsunras's message.
  const cut = rasterfile(2147483632, 1, 1, 12, 1, 0, 0, Buffer.alloc(12));
  await assert.rejects(api.decode(cut), { message: 'unexpected end of file in the image data' });
  assert.equal((await api.decode(await api.encode(Buffer.from('P1 2 1 01')))).width, 2);
});

test('bounds are those of the kind the file holds', { skip }, async () => {
  // A bilevel 20000x20000 rasterfile becomes a PBM of 2500 bytes a row.
  const bilevel = rasterfile(20000, 20000, 1, 0, 2, 0, 0);
  assert.equal(await api.decodeToPNMBound(bilevel), 32 + 2500 * 20000);
  assert.ok(await api.decodeToPNMBound(bilevel, { plain: true }) >= 2 * 20000 * 20000);
  const grey = rasterfile(300, 200, 8, 0, 2, 0, 0);
  assert.equal(await api.decodeToPNMBound(grey), 32 + 300 * 200);
  const colour = rasterfile(300, 200, 24, 0, 2, 0, 0);
  assert.equal(await api.decodeToPNMBound(colour), 32 + 3 * 300 * 200);
  // Each bound holds what decodeToPNM gives, plain and raw.
  for (const file of [grey, colour, rasterfile(33, 7, 1, 0, 2, 0, 0)]) {
    for (const plain of [false, true]) {
      assert.ok((await api.decodeToPNM(file, { plain })).length <= await api.decodeToPNMBound(file, { plain }));
    }
  }
  // A PBM of 50 MB becomes a 1-bit rasterfile: its bound is that of 1 bit,
  // not of 24 (1.2 GB).
  const pbm = Buffer.from('P4\n20000 20000\n');
  const bound = await api.encodeBound(pbm);
  assert.ok(bound > 2500 * 20000 && bound < 2 * 2500 * 20000 + 1024, String(bound));
  assert.ok(await api.encodeBound(Buffer.from('P6\n20000 20000\n255\n')) > 3 * 20000 * 20000);
  // No rasterfile holds a row of 2^31 - 1 pixels.
  await assert.rejects(api.encodeBound({ width: 2147483647, height: 0, data: new Uint8ClampedArray(0) }), RangeError);
});

test('a PNM header that claims more than its bytes hold takes no memory for its pixels', { skip }, async () => {
  const before = await api.memoryBytes();
  // 30000x30000 RGBA is 3.6 GB; the data holds 4 bytes.
  for (const text of ['P6\n30000 30000\n255\nabcd', 'P5\n30000 30000\n255\nab', 'P3\n30000 30000\n255\n1 2 3\n']) {
    const bytes = Buffer.from(text, 'latin1');
    const want = native('csunras', [], bytes);
    assert.equal(want.status, 1, text);
    await assert.rejects(api.decodePNM(bytes), { message: want.err.toString().replace(/^csunras: /, '').trim() }, text);
  }
  assert.ok(await api.memoryBytes() < before + (256 << 20), `the module grew from ${before} to ${await api.memoryBytes()} bytes`);
});
