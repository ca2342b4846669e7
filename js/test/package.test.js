// The package as a user gets it: the tarball npm pack makes, installed into
// an empty folder with no compiler, its functions and its three commands
// through npx; its browser entry free of Node's modules; and the same module
// working unchanged in a page, a worker and a Vite app's bundle, checked in
// Chromium where it is installed.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { PACKAGE, native, skip, temporaryFolder, writeTemporary } from './helpers.js';

const here = dirname(fileURLToPath(import.meta.url));
const tarball = process.env.SUNRAS_TARBALL ?? join(PACKAGE, '../sunras-1.0.0.tgz');
const chromium = '/usr/bin/chromium';
const browserSkip = skip || (!existsSync(chromium) && !process.env.CI && `${chromium} is not installed`);
const dir = skip ? null : temporaryFolder();

function sh(command, args, cwd, input) {
  const r = spawnSync(command, args, { cwd, input, maxBuffer: 1 << 28, env: { ...process.env, npm_config_update_notifier: 'false' } });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr.toString() };
}

function npm(args, cwd) {
  const r = sh('npm', [...args, '--no-audit', '--no-fund'], cwd);
  assert.equal(r.status, 0, `npm ${args.join(' ')}: ${r.err}`);
  return r;
}

// An empty folder with the tarball installed, without the registry.
let installed = null;
function installedFolder() {
  if (installed !== null) return installed;
  assert.ok(existsSync(tarball), `${tarball} is missing: cmake --build --preset wasm makes it`);
  installed = join(dir, 'app');
  cpSync(join(here, 'browser'), installed, { recursive: true });
  writeTemporary(installed, 'package.json', '{"name": "app", "private": true, "type": "module"}');
  npm(['install', '--offline', tarball], installed);
  return installed;
}

test('the tarball holds the package\'s files and nothing else', { skip }, () => {
  const listing = sh('tar', ['-tzf', tarball]).out.toString().trim().split('\n').sort();
  assert.deepEqual(listing, ['package/LICENSE', 'package/README.md', 'package/bin/csunras.js', 'package/bin/dsunras.js',
    'package/bin/rasinfo.js', 'package/bin/run.js', 'package/bin/tintcut.js', 'package/index.d.ts', 'package/index.js',
    'package/lib/csunras.cjs', 'package/lib/csunras.wasm', 'package/lib/dsunras.cjs', 'package/lib/dsunras.wasm',
    'package/lib/rasinfo.cjs', 'package/lib/rasinfo.wasm', 'package/lib/sunras_wasm.js',
    'package/lib/tintcut.cjs', 'package/lib/tintcut.wasm', 'package/package.json']);
  const manifest = JSON.parse(readFileSync(join(PACKAGE, 'package.json'), 'utf8'));
  assert.equal(manifest.exports['.'].default, './index.js');
  assert.equal(manifest.exports['.'].types, './index.d.ts');
  assert.deepEqual(Object.keys(manifest.bin).sort(), ['csunras', 'dsunras', 'rasinfo', 'tintcut']);
  assert.equal(manifest.dependencies, undefined);
  // The licence, named and carried.
  assert.equal(manifest.license, 'MIT');
  assert.match(sh('tar', ['-xzOf', tarball, 'package/LICENSE']).out.toString(), /^MIT License\n\nCopyright \(c\) 2026 the sunras authors\n/);
});

test('the entry that pages load imports nothing of Node\'s', { skip }, () => {
  for (const file of ['index.js', 'lib/sunras_wasm.js']) {
    const text = readFileSync(join(PACKAGE, file), 'utf8');
    assert.doesNotMatch(text, /\brequire\s*\(/, file);
    assert.doesNotMatch(text, /from\s*['"](node:|fs|path|url|module|os|crypto)/, file);
    assert.doesNotMatch(text, /import\s*\(/, file);
    // Nothing is fetched from a file: the WebAssembly is inside.
    assert.doesNotMatch(text, /\.wasm['"]/, file);
  }
});

test('installed from the tarball, the functions and the npx commands work', { skip }, () => {
  const app = installedFolder();
  const sample = join(here, '../../examples/sample.ppm');
  const script = writeTemporary(app, 'convert.mjs', `
    import { readFileSync } from 'node:fs';
    import { decode, encode, quantize } from 'sunras';
    const ppm = readFileSync(process.argv[2]);
    const file = await encode(ppm);
    const picture = await decode(file);
    const reduced = await quantize(picture, 4);
    process.stdout.write(Buffer.concat([Buffer.from(file), Buffer.from(await encode(reduced, { rle: false }))]));
  `);
  const r = sh(process.execPath, [script, sample], app);
  assert.equal(r.status, 0, r.err);
  const want = native('csunras', ['-quiet', sample]).out;
  assert.ok(r.out.subarray(0, want.length).equals(want));
  const reduced = native('tintcut', ['-quiet', '4', sample]).out;
  assert.ok(r.out.subarray(want.length).equals(native('csunras', ['-quiet', '-standard'], reduced).out));

  for (const [command, args, input] of [
    ['csunras', ['-standard', sample], null],
    ['tintcut', ['-dither', '3', sample], null],
    ['dsunras', ['-plain'], want],
    ['csunras', ['-q'], readFileSync(sample)],
    ['rasinfo', ['-json'], want],
  ]) {
    const have = sh('npx', ['--no-install', command, ...args], app, input);
    const expected = native(command, args, input);
    assert.equal(have.status, 0, have.err);
    assert.equal(have.err, expected.err);
    assert.ok(have.out.equals(expected.out), `npx ${command} ${args.join(' ')}`);
  }
  const missing = sh('npx', ['--no-install', 'dsunras', 'missing.ras'], app);
  assert.equal(missing.status, 1);
  assert.equal(missing.err, 'dsunras: missing.ras: No such file or directory\n');
});

// Serves `root` on a free port of 127.0.0.1 while `body(url)` runs. A
// request for /wait is answered once /report is asked for, so that a page
// can keep its load event back until its work is done.
async function serving(root, body) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json' };
  const waiting = [];
  const server = createServer((request, response) => {
    const name = new URL(request.url, 'http://x').pathname;
    if (name === '/wait') {
      waiting.push(response);
      return;
    }
    if (name === '/report') {
      for (const held of waiting.splice(0)) held.writeHead(204).end();
      response.writeHead(204).end();
      return;
    }
    const path = normalize(join(root, decodeURIComponent(name)));
    if (!path.startsWith(root) || !existsSync(path)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
    response.end(readFileSync(path));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    return await body(`http://127.0.0.1:${server.address().port}`);
  } finally {
    server.close();
  }
}

// The page's text once its scripts have run, from headless Chromium (run
// without blocking, so that this process goes on serving the page).
function pageText(url) {
  const profile = temporaryFolder();
  const child = spawn(chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', `--user-data-dir=${profile}`,
    '--virtual-time-budget=20000', '--dump-dom', url], { timeout: 120000 });
  const out = [];
  const err = [];
  child.stdout.on('data', (b) => out.push(b));
  child.stderr.on('data', (b) => err.push(b));
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (status) => {
      if (status !== 0) reject(new Error(`chromium ended with ${status}: ${Buffer.concat(err)}`));
      else resolve(Buffer.concat(out).toString());
    });
  });
}

function paragraph(html, id) {
  const match = new RegExp(`<p id="${id}">([^<]*)</p>`).exec(html);
  return match ? match[1] : `no paragraph ${id}`;
}

test('in Chromium, a plain page and a worker load the module and give csunras\'s bytes', { skip: browserSkip }, async () => {
  const app = installedFolder();
  const html = await serving(app, (url) => pageText(`${url}/page.html`));
  const ppm = writeTemporary(dir, 'check.ppm', Buffer.concat([Buffer.from('P6\n3 2\n255\n'),
    Buffer.from([255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 10, 200, 30])]));
  const hex = native('csunras', ['-quiet', ppm]).out.toString('hex');
  for (const id of ['page', 'worker']) {
    const text = paragraph(html, id);
    assert.ok(text.startsWith(`${hex} 3x2 `), `${id}: ${text}`);
    assert.ok(text.endsWith(' 2'), `${id}: ${text}`);
  }
});

test('a Vite app that imports the package builds with no option for it, type-checks, and runs in Chromium', { skip: browserSkip }, async () => {
  const app = join(dir, 'vite-app');
  cpSync(join(here, 'vite-app'), app, { recursive: true, filter: (path) => !path.includes('node_modules') && !path.includes('dist') });
  npm(['ci'], app);
  npm(['install', '--offline', '--no-save', tarball], app);
  const build = sh('npx', ['--no-install', 'vite', 'build'], app);
  assert.equal(build.status, 0, build.err);
  // The declarations type an application's calls (types.ts) under strict checks.
  const types = sh('npx', ['--no-install', 'tsc', '-p', '.'], app);
  assert.equal(types.status, 0, types.out.toString());
  const assets = readdirSync(join(app, 'dist/assets'));
  assert.ok(assets.every((name) => name.endsWith('.js')), assets.join(' '));
  const html = await serving(join(app, 'dist'), (url) => pageText(`${url}/index.html`));
  assert.equal(paragraph(html, 'result'), '2x1 depth 8 255,0,0,255,0,0,255,255');
});
