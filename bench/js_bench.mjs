// The npm package against the native code, on this machine: the functions
// on the 4000x3000 photo in Node, warm (the module loaded, each call timed
// alone), both ways (a fresh result, and into memory kept from call to
// call), beside the native library called in-process for the same work
// (bench/inprocess_bench, every result into kept memory) and the native
// command doing the same job from a file; the page in Chromium, from a
// dropped rasterfile to the picture on screen (bench/page_bench.mjs, when
// web/node_modules has playwright-core); and the commands through Node
// beside the native ones on every image of the corpus (whole runs, output
// discarded). Medians. Writes js-results.md beside the corpus (or $RESULTS;
// RESULTS=bench/js-results.md brings the recorded one up to date).
//
// Usage: node bench/js_bench.mjs [corpus-dir]    (default /tmp/sunras-bench)
//   RUNS=N  runs of each (default 9)
// Needs the native build with its benchmarks (cmake --preset build &&
// cmake --build --preset test), the package
// (cmake --workflow --preset wasm) and the corpus of bench/compare.sh
// (CORPUS_ONLY=1 bench/compare.sh makes it).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const corpus = process.argv[2] ?? '/tmp/sunras-bench';
const runs = Number(process.env.RUNS ?? 9);
const native = join(root, 'build');
const npmDir = join(root, 'build-wasm/npm');
const out = process.env.RESULTS ?? join(corpus, 'js-results.md');
for (const path of [join(native, 'csunras'), join(npmDir, 'index.js'), join(corpus, 'photo.ppm')]) {
  if (!existsSync(path)) {
    console.error(`missing ${path}: build both trees and make the corpus first (see the top of this file)`);
    process.exit(1);
  }
}
const sunras = await import(join(npmDir, 'index.js'));
const work = mkdtempSync(join(tmpdir(), 'sunras-js-bench-'));
const devNull = openSync('/dev/null', 'w');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Seconds a whole run of a program takes, its output discarded.
function timeRun(program, args) {
  const times = [];
  for (let i = 0; i < runs + 1; ++i) {
    const start = performance.now();
    const r = spawnSync(program, args, { stdio: ['ignore', devNull, 'pipe'] });
    const seconds = (performance.now() - start) / 1000;
    if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.stderr}`);
    if (i > 0) times.push(seconds);  // the first warms the page cache
  }
  return median(times);
}

// Seconds a call takes, warm.
async function timeCall(call) {
  await call();
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = performance.now();
    await call();
    times.push((performance.now() - start) / 1000);
  }
  return median(times);
}

const command = (name) => join(native, name);
const nodeCommand = (name) => [join(npmDir, 'bin', `${name}.js`)];
const fmt = (s) => s.toFixed(3);
const ratio = (a, b) => (a / b).toFixed(2);

const photo = join(corpus, 'photo.ppm');
const photoBytes = readFileSync(photo);
const ras = spawnSync(command('csunras'), ['-quiet', photo], { maxBuffer: 1 << 30 }).stdout;
const rasFile = join(work, 'photo.ras');
writeFileSync(rasFile, ras);
const picture = await sunras.decode(ras);

// The native library in-process: the same work, no process start.
const inprocessRun = spawnSync(join(native, 'bench/inprocess_bench'), [photo, String(runs)], { encoding: 'utf8' });
if (inprocessRun.status !== 0) throw new Error(`bench/inprocess_bench: ${inprocessRun.stderr} (build it: cmake --build --preset test)`);
const inprocess = JSON.parse(inprocessRun.stdout);

const lines = ['# The npm package against the native code', '',
  `Medians of ${runs} runs on this machine (${new Date().toISOString().slice(0, 10)}), made by \`node bench/js_bench.mjs\`.`, '',
  '## Functions in Node, warm, on the 4000x3000 photo', '',
  'Each call alone (bytes or pixels already in memory) with a fresh result, and with `into` memory kept from call to call; ' +
  'beside the native library called in-process for the same work (`build/bench/inprocess_bench`, results into kept memory) ' +
  'and a whole run of the native command on the same picture from a file, output discarded.', '',
  '| job | function | fresh s | into s | in-process s | into x in-process | command | s | into x command |',
  '|---|---|---:|---:|---:|---:|---|---:|---:|'];
const encodeInto = new Uint8Array(await sunras.encodeBound(photoBytes));
const pixelsInto = new Uint8ClampedArray(picture.data.length);
const pnmInto = new Uint8Array(await sunras.decodeToPNMBound(ras));
const reducedInto = new Uint8ClampedArray(picture.data.length);
const indicesInto = new Uint8Array(picture.width * picture.height);
const quantizedInto = new Uint8Array(photoBytes.length + 64);
const jobs = [
  ['PPM to rasterfile', 'encode(ppm bytes)', () => sunras.encode(photoBytes), () => sunras.encode(photoBytes, { into: encodeInto }),
    'encode_pnm', ['csunras', [photo]]],
  ['PPM to rasterfile, standard', 'encode(ppm bytes, {rle: false})', () => sunras.encode(photoBytes, { rle: false }),
    () => sunras.encode(photoBytes, { rle: false, into: encodeInto }), 'encode_pnm_standard', ['csunras', ['-standard', photo]]],
  ['pixels to rasterfile', 'encode(RGBA picture)', () => sunras.encode(picture), () => sunras.encode(picture, { into: encodeInto }),
    'encode_rgba', ['csunras', [photo]]],
  ['rasterfile to pixels', 'decode(ras bytes)', () => sunras.decode(ras), () => sunras.decode(ras, { into: pixelsInto }),
    'decode_rgba', ['dsunras', [rasFile]]],
  ['rasterfile to PNM', 'decodeToPNM(ras bytes)', () => sunras.decodeToPNM(ras), () => sunras.decodeToPNM(ras, { into: pnmInto }),
    'decode_pnm', ['dsunras', [rasFile]]],
  ['256 colours', 'quantize(RGBA picture, 256)', () => sunras.quantize(picture, 256),
    () => sunras.quantize(picture, 256, { into: reducedInto, indicesInto }), 'quantize_rgba_256', ['tintcut', ['256', photo]]],
  ['256 colours, PNM out', 'quantize(ppm bytes, 256)', () => sunras.quantize(photoBytes, 256),
    () => sunras.quantize(photoBytes, 256, { into: quantizedInto }), 'quantize_pnm_256', ['tintcut', ['256', photo]]],
];
for (const [job, call, fresh, into, key, [name, args]] of jobs) {
  const freshTime = await timeCall(fresh);
  const intoTime = await timeCall(into);
  const cmd = timeRun(command(name), ['-quiet', ...args]);
  const shown = `${name} ${args.map((a) => a.replace(corpus + '/', '').replace(work + '/', '')).join(' ')}`;
  lines.push(`| ${job} | \`${call}\` | ${fmt(freshTime)} | ${fmt(intoTime)} | ${fmt(inprocess[key])} | ${ratio(intoTime, inprocess[key])} | ` +
    `\`${shown}\` | ${fmt(cmd)} | ${ratio(intoTime, cmd)} |`);
  console.error(lines[lines.length - 1]);
}

// decode with no copies: the file in memory lent by buffer(), the pixels a
// view of the module's memory. Each run fills freshly lent bytes (not
// timed, as the in-process decode starts from bytes in memory) and times
// the decode alone.
{
  const times = [];
  for (let i = 0; i <= runs; ++i) {
    const lent = await sunras.buffer(ras.length);
    lent.set(ras);
    const start = performance.now();
    await sunras.decode(lent, { view: true });
    if (i > 0) times.push((performance.now() - start) / 1000);
  }
  const lentTime = median(times);
  lines.push('', '`decode(await buffer(size), { view: true })`: the rasterfile read into the module\'s own memory and the pixels ' +
    'left there, no copy in or out.', '',
    '| job | s | x in-process |', '|---|---:|---:|',
    `| rasterfile to pixels, no copies | ${fmt(lentTime)} | ${ratio(lentTime, inprocess.decode_rgba)} |`);
  console.error(lines[lines.length - 1]);
}

// The page: a dropped rasterfile of the photo to the picture on screen.
if (existsSync(join(root, 'web/node_modules/playwright-core')) && existsSync('/usr/bin/chromium')) {
  const pageRun = spawnSync(process.execPath, [join(root, 'bench/page_bench.mjs'), rasFile, String(Math.min(runs, 5))],
    { encoding: 'utf8' });
  if (pageRun.status !== 0) throw new Error(`bench/page_bench.mjs: ${pageRun.stderr}`);
  const p = JSON.parse(pageRun.stdout);
  const ms = (v) => (v / 1000).toFixed(3);
  lines.push('', '## The page in Chromium, the 4000x3000 photo\'s rasterfile', '',
    'From the drop to the frame after the picture is drawn (`bench/page_bench.mjs`), beside `decode` timed in a worker of the page\'s own.', '',
    '| what | s | x the worker\'s fresh decode |', '|---|---:|---:|',
    `| \`decode\` in a worker, fresh result | ${ms(p.worker_decode_fresh_ms)} | 1.00 |`,
    `| \`decode\` in a worker, \`into\` kept memory | ${ms(p.worker_decode_into_ms)} | ${ratio(p.worker_decode_into_ms, p.worker_decode_fresh_ms)} |`,
    `| first drop (the picture's memory fresh) | ${ms(p.page_first_drop_ms)} | ${ratio(p.page_first_drop_ms, p.worker_decode_fresh_ms)} |`,
    `| drops after (memory handed back by the page) | ${ms(p.page_drop_ms)} | ${ratio(p.page_drop_ms, p.worker_decode_fresh_ms)} |`);
  console.error(lines.slice(-2).join('\n'));
}

// What Node itself takes to start and end, which every run through it pays.
const nodeStart = timeRun(process.execPath, ['-e', '']);
lines.push('', '## The commands through Node beside the native ones, on the corpus', '',
  'Whole runs from a named file, output to `/dev/null`: `node build-wasm/npm/bin/csunras.js` (as `npx csunras` runs it) against `build/csunras`. ' +
  `Node's own start and end (\`node -e ''\`) take ${fmt(nodeStart)} s of every run through it; "beyond start" is the ratio of what is left to the native run.`, '',
  '| image | command | via Node s | native s | x native | x native beyond start |', '|---|---|---:|---:|---:|---:|');
for (const image of ['photo.ppm', 'graphic.ppm', 'grey.pgm', 'document.pbm', 'photo16.ppm', 'plain.ppm', 'noise256.ppm']) {
  const file = join(corpus, image);
  if (!existsSync(file)) continue;
  const encoded = join(work, 'image.ras');
  writeFileSync(encoded, spawnSync(command('csunras'), ['-quiet', file], { maxBuffer: 1 << 30 }).stdout);
  for (const [name, args, shown] of [['csunras', [file], 'csunras'], ['csunras', ['-standard', file], 'csunras -standard'],
    ['dsunras', [encoded], 'dsunras (its rasterfile)']]) {
    const viaNode = timeRun(process.execPath, [...nodeCommand(name), '-quiet', ...args]);
    const own = timeRun(command(name), ['-quiet', ...args]);
    lines.push(`| ${image} | \`${shown}\` | ${fmt(viaNode)} | ${fmt(own)} | ${ratio(viaNode, own)} | ${ratio(viaNode - nodeStart, own)} |`);
    console.error(lines[lines.length - 1]);
  }
}
writeFileSync(out, `${lines.join('\n')}\n`);
rmSync(work, { recursive: true, force: true });
console.error(`written to ${out}`);
