// The npm package against the native commands, on this machine: the
// functions on the 4000x3000 photo in Node, warm (the module loaded, each
// call timed alone), beside the native command doing the same job on the
// same picture from a file; and the commands through Node beside the native
// ones on every image of the corpus (whole runs, output discarded). Medians.
// Writes bench/js-results.md (or $RESULTS).
//
// Usage: node bench/js_bench.mjs [corpus-dir]    (default /tmp/sunras-bench)
//   RUNS=N  runs of each (default 9)
// Needs the native build (cmake --workflow --preset build), the package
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
const out = process.env.RESULTS ?? join(root, 'bench/js-results.md');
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

const lines = ['# The npm package against the native commands', '',
  `Medians of ${runs} runs on this machine (${new Date().toISOString().slice(0, 10)}), made by \`node bench/js_bench.mjs\`.`, '',
  '## Functions in Node, warm, on the 4000x3000 photo', '',
  'The call alone (bytes or pixels already in memory, result copied out) beside a whole run of the native command on the same picture from a file.', '',
  '| job | function | s | native command | s | x native |', '|---|---|---:|---|---:|---:|'];
const jobs = [
  ['PPM to rasterfile', 'encode(ppm bytes)', () => sunras.encode(photoBytes), ['csunras', [photo]]],
  ['PPM to rasterfile, standard', 'encode(ppm bytes, {rle: false})', () => sunras.encode(photoBytes, { rle: false }), ['csunras', ['-standard', photo]]],
  ['pixels to rasterfile', 'encode(RGBA picture)', () => sunras.encode(picture), ['csunras', [photo]]],
  ['rasterfile to pixels', 'decode(ras bytes)', () => sunras.decode(ras), ['dsunras', [rasFile]]],
  ['256 colours', 'quantize(RGBA picture, 256)', () => sunras.quantize(picture, 256), ['tintcut', ['256', photo]]],
  ['256 colours, PNM out', 'quantize(ppm bytes, 256)', () => sunras.quantize(photoBytes, 256), ['tintcut', ['256', photo]]],
];
for (const [job, call, f, [name, args]] of jobs) {
  const api = await timeCall(f);
  const cmd = timeRun(command(name), ['-quiet', ...args]);
  lines.push(`| ${job} | \`${call}\` | ${fmt(api)} | \`${name} ${args.map((a) => a.replace(corpus + '/', '').replace(work + '/', '')).join(' ')}\` | ${fmt(cmd)} | ${ratio(api, cmd)} |`);
  console.error(lines[lines.length - 1]);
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
