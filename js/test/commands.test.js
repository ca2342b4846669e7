// The commands through Node (the package's bin entries) against the native
// ones: the same bytes from files and from standard input, the same
// messages and exit status, nothing on standard output after a failure.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';

import { NATIVE, PACKAGE, native, node, rasterfile, skip, temporaryFolder, testImages, writeTemporary } from './helpers.js';

const dir = skip ? null : temporaryFolder();

// Runs a command through Node without waiting, so that two run at once.
function nodeAsync(command, args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [join(PACKAGE, 'bin', `${command}.js`), ...args]);
    const out = [];
    const err = [];
    child.stdout.on('data', (b) => out.push(b));
    child.stderr.on('data', (b) => err.push(b));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, out: Buffer.concat(out), err: Buffer.concat(err).toString() }));
    child.stdin.on('error', () => {});  // a command that stops reading early
    child.stdin.end(input ?? Buffer.alloc(0));
  });
}

// Runs every case's check, two at a time.
async function inPairs(cases, check) {
  let next = 0;
  const worker = async () => {
    while (next < cases.length) await check(cases[next++]);
  };
  await Promise.all([worker(), worker()]);
}

function expectSame(have, want, label) {
  assert.equal(have.status, want.status, `${label}: ${have.err}`);
  assert.equal(have.err, want.err, label);
  assert.ok(have.out.equals(want.out), `${label}: different output`);
}

test('csunras through Node gives the native bytes for every image of the forms table, both layouts', { skip }, async () => {
  const cases = [];
  testImages().forms.forEach((f, i) => cases.push([f, '-rle', i], [f, '-standard', i]));
  await inPairs(cases, async ([{ file, bytes, label }, layout, i]) => {
    // Files named, every third image given on standard input.
    const fromStdin = i % 3 === 0;
    const args = fromStdin ? [layout] : [layout, file];
    expectSame(await nodeAsync('csunras', args, fromStdin ? bytes : null),
      native('csunras', args, fromStdin ? bytes : null), `${label} ${layout}`);
  });
});

test('dsunras and tintcut through Node give the native bytes', { skip }, async () => {
  const cases = [];
  for (const { bytes, label } of testImages().rasters) {
    cases.push(['dsunras', ['-quiet'], bytes, label], ['dsunras', ['-plain'], bytes, `${label} plain`]);
  }
  testImages().forms.filter(({ form }, i) => (form === 3 || form === 6) && i % 4 === 0).forEach(({ file, label }, i) => {
    cases.push(['tintcut', i % 2 ? ['-dither', '16', file] : ['16', file], null, label]);
    cases.push(['dsunras', [], native('csunras', ['-quiet', file]).out, `${label} as a rasterfile`]);
  });
  await inPairs(cases, async ([command, args, input, label]) => {
    expectSame(await nodeAsync(command, args, input), native(command, args, input), `${command} ${label}`);
  });
});

test('rasinfo through Node gives the native report of every file, refused ones named', { skip }, () => {
  const files = testImages().rasters.map(({ file }) => file);
  files.push(join(dir, 'missing.ras'));
  for (const args of [files, ['-json', ...files], ['-v', files[3]]]) {
    const want = native('rasinfo', args);
    assert.equal(want.status, args.length > 2 ? 1 : 0);
    expectSame(node('rasinfo', args), want, `rasinfo ${args[0]}`);
  }
  const bytes = testImages().rasters[3].bytes;
  expectSame(node('rasinfo', [], bytes), native('rasinfo', [], bytes), 'rasinfo on standard input');
});

test('failures give the native messages and status 1, with nothing on standard output', { skip }, async () => {
  const raster = testImages().rasters[13].bytes;
  const cases = [
    ['csunras', ['-x'], null],
    ['csunras', ['a', 'b'], null],
    ['csunras', [join(dir, 'missing.ppm')], null],
    ['csunras', [dir], null],
    ['csunras', [], Buffer.from('P6 2 2 255\nabc')],
    ['csunras', [], Buffer.from('P2 1 1 300\n301')],
    ['csunras', [], Buffer.from('')],
    ['dsunras', [], Buffer.from('P6 1 1 255 abc and more bytes than a header has')],
    ['dsunras', [], raster.subarray(0, raster.length - 3)],
    ['dsunras', [writeTemporary(dir, 'short.ras', raster.subarray(0, 40))], null],
    ['dsunras', [], rasterfile(40000, 40000, 8, 0, 1, 0, 0, Buffer.alloc(40))],
    ['dsunras', [], rasterfile(4, 4, 8, 16, 1, 3, 3, Buffer.alloc(40))],
    ['tintcut', [], null],
    ['tintcut', ['0'], Buffer.from('P1 1 1 1')],
    ['tintcut', ['4'], Buffer.from('P3 1 1 255 1 2')],
  ];
  for (const [command, args, input] of cases) {
    const want = native(command, args, input);
    assert.equal(want.status, 1, `${command} ${args}`);
    expectSame(node(command, args, input), want, `${command} ${args.join(' ')}`);
  }
  // -version and -help go to standard output with status 0.
  for (const args of [['-version'], ['--help']]) expectSame(node('csunras', args), native('csunras', args), args[0]);
});

test('a closed output pipe is a failed write', { skip }, async () => {
  const big = Buffer.concat([Buffer.from('P5 3000 2000 255\n'), Buffer.alloc(3000 * 2000, 7)]);
  const file = writeTemporary(dir, 'big.pgm', big);
  const child = spawn(process.execPath, [join(PACKAGE, 'bin/csunras.js'), '-standard', file]);
  child.stdout.destroy();
  const err = [];
  child.stderr.on('data', (b) => err.push(b));
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(status, 1);
  assert.equal(Buffer.concat(err).toString(), 'csunras: error writing rasterfile\n');
});

// What a shell hands a command besides files and pipes: a FIFO by name, a
// process substitution, closed standard streams. The native commands are
// the reference, run the same way.
test('FIFOs, process substitution and closed standard streams as the native commands meet them', { skip }, () => {
  const pgm = writeTemporary(dir, 'small.pgm', Buffer.from('P5 3 2 255\n\x01\x02\x03\x04\x05\x06', 'latin1'));
  const ras = writeTemporary(dir, 'small.ras', native('csunras', [pgm]).out);
  const fifo = join(dir, 'fifo');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const cases = [
    ['csunras', `"$C" <(cat '${pgm}')`],
    ['csunras', `cat '${pgm}' > '${fifo}' & "$C" '${fifo}'; wait`],
    ['dsunras', `cat '${ras}' > '${fifo}' & "$C" '${fifo}'; wait`],
    ['tintcut', `"$C" 4 <(cat '${pgm}')`],
    ['csunras', `"$C" <&-`],
    ['dsunras', `"$C" <&-`],
    ['tintcut', `"$C" 4 <&-`],
    ['csunras', `"$C" '${pgm}' >&-`],
    ['dsunras', `"$C" '${ras}' >&-`],
    ['tintcut', `"$C" 4 '${pgm}' >&-`],
    ['csunras', `"$C" '${pgm}' > /dev/null`],
  ];
  const shell = (command, script, viaNode) => {
    const program = viaNode ? `${process.execPath} ${join(PACKAGE, 'bin', `${command}.js`)}` : join(NATIVE, command);
    const r = spawnSync('bash', ['-c', script.replaceAll('"$C"', program)], { maxBuffer: 1 << 24 });
    return { status: r.status, out: r.stdout, err: r.stderr.toString() };
  };
  for (const [command, script] of cases) {
    const want = shell(command, script, false);
    expectSame(shell(command, script, true), want, `${command}: ${script}`);
  }
});
