#!/usr/bin/env node
// Builds the page into dist/ (or the folder given): the page's files, the
// npm package's module under sunras/, and the service worker's file list.
// The package comes from SUNRAS_NPM_DIR, else ../build-wasm/npm; when it is
// not built yet, it is built here with CMake's wasm preset (emscripten).
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const root = resolve(web, '..');
const out = resolve(process.argv[2] ?? join(web, 'dist'));
const npmDir = resolve(process.env.SUNRAS_NPM_DIR ?? join(root, 'build-wasm/npm'));

function run(command, args) {
  console.error(`+ ${command} ${args.join(' ')}`);
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (r.error || r.status !== 0) {
    console.error(`build: ${command} failed${r.error ? `: ${r.error.message}` : ''}`);
    process.exit(1);
  }
}

if (!existsSync(join(npmDir, 'lib/sunras_wasm.js'))) {
  if (process.env.SUNRAS_NPM_DIR) {
    console.error(`build: ${npmDir} holds no built package`);
    process.exit(1);
  }
  console.error('build: the npm package is not built yet; building it (emscripten is needed)');
  run('cmake', ['--preset', 'wasm']);
  run('cmake', ['--build', '--preset', 'wasm', '--target', 'sunras_npm']);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'sunras/lib'), { recursive: true });
cpSync(join(web, 'src'), out, { recursive: true });
for (const file of ['index.js', 'lib/sunras_wasm.js', 'package.json']) cpSync(join(npmDir, file), join(out, 'sunras', file));

// Every file but the service worker, for it to keep.
function list(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? list(join(dir, entry.name)) : [join(dir, entry.name)]);
}
const files = list(out).filter((file) => relative(out, file) !== 'sw.js').sort();
const hash = createHash('sha256');
for (const file of files) hash.update(relative(out, file)).update(readFileSync(file));
const urls = ['./', ...files.map((file) => `./${relative(out, file).split('\\').join('/')}`)];
const sw = readFileSync(join(out, 'sw.js'), 'utf8')
  .replace('__HASH__', hash.digest('hex').slice(0, 16))
  .replace('__FILES__', JSON.stringify(urls));
writeFileSync(join(out, 'sw.js'), sw);
console.error(`build: the page is in ${out}`);
