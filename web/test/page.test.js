// The page in a real browser: Debian's Chromium driven by Playwright, over
// the page as built for publishing and served on localhost. What it saves is
// compared with the native commands (the build beside this one), what it
// shows with dsunras's pixels, its PNG files read back by a reader of our
// own. Screenshots go to SUNRAS_SCREENSHOTS when that names a folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { NATIVE, PACKAGE, messageOf, native, pnmToRgba, rasterfile, sameBytes } from '../../js/test/helpers.js';
import { serve } from '../tools/serve.js';
import { decodePng, encodePng } from './png.js';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const CHROMIUM = '/usr/bin/chromium';

function missingParts() {
  const missing = [];
  if (!existsSync(join(PACKAGE, 'lib/sunras_wasm.js'))) missing.push(`the npm package (${PACKAGE})`);
  if (!existsSync(join(NATIVE, 'csunras'))) missing.push(`the native commands (${NATIVE})`);
  if (!existsSync(CHROMIUM)) missing.push(CHROMIUM);
  if (!existsSync(join(web, 'node_modules/playwright-core'))) missing.push('playwright-core (npm ci in web/)');
  return missing;
}
const missing = missingParts();
if (missing.length > 0 && process.env.CI) throw new Error(`missing ${missing.join(', ')}`);
const skip = missing.length > 0 && `missing ${missing.join(', ')}`;

let server;
let context;
let page;
let origin;
let work;
const requests = [];

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'sunras-page-'));
  const dist = join(work, 'dist');
  const built = spawnSync(process.execPath, [join(web, 'tools/build.js'), dist], {
    env: { ...process.env, SUNRAS_NPM_DIR: PACKAGE }, encoding: 'utf8',
  });
  assert.equal(built.status, 0, built.stderr);
  server = await serve(dist, { port: 0 });
  origin = `http://localhost:${server.address().port}`;
  const { chromium } = await import('playwright-core');
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    colorScheme: 'light',
  });
  context.on('request', (request) => requests.push(request.url()));
  page = context.pages()[0] ?? await context.newPage();
  page.on('pageerror', (error) => { throw error; });
  await page.goto(`${origin}/`);
  await page.locator('#version').filter({ hasText: /\d/ }).waitFor();
});

after(async () => {
  await context?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// --- Test pictures -------------------------------------------------------

function generator(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
}

// An RGBA picture whose pixel (x, y) is colour(x, y) = [r, g, b].
function picture(width, height, colour) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const o = 4 * (y * width + x);
      data.set(colour(x, y), o);
      data[o + 3] = 255;
    }
  }
  return { width, height, data };
}

function pnmOf({ width, height, data }, kind) {
  if (kind === 'bilevel') {
    const rowBytes = Math.ceil(width / 8);
    const rows = Buffer.alloc(rowBytes * height);
    for (let i = 0; i < width * height; ++i) {
      if (data[4 * i] === 0) rows[Math.floor(i / width) * rowBytes + ((i % width) >> 3)] |= 0x80 >> (i % width & 7);
    }
    return Buffer.concat([Buffer.from(`P4\n${width} ${height}\n`), rows]);
  }
  const channels = kind === 'grey' ? 1 : 3;
  const samples = Buffer.alloc(width * height * channels);
  for (let i = 0; i < width * height; ++i) {
    for (let c = 0; c < channels; ++c) samples[channels * i + c] = data[4 * i + c];
  }
  return Buffer.concat([Buffer.from(`${kind === 'grey' ? 'P5' : 'P6'}\n${width} ${height}\n255\n`), samples]);
}

// A photograph's likeness: smooth fields of colour over each other, grain.
function photo(width, height, seed) {
  const next = generator(seed);
  return picture(width, height, (x, y) => {
    const u = x / width;
    const v = y / height;
    const grain = () => (next() % 9) - 4;
    return [
      110 + 90 * Math.sin(6 * u + 2 * v) + 30 * Math.cos(17 * u * v) + grain(),
      120 + 80 * Math.sin(4 * v - 3 * u + 1) + grain(),
      100 + 70 * Math.cos(5 * u + 7 * v) + 40 * v + grain(),
    ];
  });
}

const images = (() => {
  const bits = generator(7);
  const colours = generator(11);
  const palette = Array.from({ length: 200 }, () => [colours() & 255, colours() & 255, colours() & 255]);
  const make = (name, kind, image) => ({ name, kind, image, pnm: pnmOf(image, kind) });
  return [
    make('bilevel', 'bilevel', picture(37, 21, () => (bits() & 1 ? [0, 0, 0] : [255, 255, 255]))),
    make('grey', 'grey', picture(50, 30, (x, y) => { const g = (x * 5 + y * 3) & 255; return [g, g, g]; })),
    make('mapped', 'rgb', picture(41, 29, (x, y) => palette[(x * 7 + y * 13) % 200])),
    make('photo', 'rgb', photo(321, 203, 3)),
  ];
})();

// --- Driving the page ----------------------------------------------------

const card = (name) => page.locator(`li.card[data-name="${name}"]`);

async function closeAll() {
  const button = page.getByRole('button', { name: 'Close all' });
  if (await button.isEnabled()) await button.click();
  await page.locator('li.card').first().waitFor({ state: 'detached' });
}

// Files chosen in the file input; large ones are written to a file first,
// which Playwright hands over quicker than bytes.
async function openByInput(files) {
  await page.locator('#files').setInputFiles(files.map(({ name, bytes, type }) => {
    if (bytes.length < 1 << 20) return { name, mimeType: type ?? 'application/octet-stream', buffer: Buffer.from(bytes) };
    const folder = mkdtempSync(join(work, 'input-'));
    writeFileSync(join(folder, name), bytes);
    return join(folder, name);
  }));
}

// Files dropped on the page, as a person drags them from a file manager.
async function openByDrop(files) {
  const handle = await page.evaluateHandle((list) => {
    const transfer = new DataTransfer();
    for (const { name, type, bytes } of list) transfer.items.add(new File([new Uint8Array(bytes)], name, { type }));
    return transfer;
  }, files.map(({ name, type, bytes }) => ({ name, type: type ?? '', bytes: [...bytes] })));
  await page.locator('#drop').dispatchEvent('drop', { dataTransfer: handle });
  await handle.dispose();
}

// Waits until a card has its picture or its message.
async function settled(name) {
  await page.locator(`li.card[data-name="${name}"]:is(.ready, :has(.error:not([hidden])))`).waitFor({ timeout: 60_000 });
}

async function setOptions({ rle = true, colours = 0, dither = false }) {
  await page.getByLabel(rle ? 'Run-length encoded' : 'Standard', { exact: true }).check();
  if (colours > 0) {
    await page.getByLabel('Reduce to').check();
    await page.locator('#count').fill(String(colours));
  } else {
    await page.getByLabel('As they are').check();
  }
  await page.getByLabel('Dither (Floyd–Steinberg)').setChecked(dither);
}

// Chromium drops, without a word, an anchor's download past the tenth in a
// second (ten quick saves and the eleventh never comes, on a bare page as on
// ours), so no save is clicked while ten have started in the last 1.1 s.
const DOWNLOADS_A_SECOND = 10;
const downloadStarts = [];

async function paced() {
  const window = 1100;
  if (downloadStarts.length >= DOWNLOADS_A_SECOND) {
    const wait = downloadStarts[downloadStarts.length - DOWNLOADS_A_SECOND] + window - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  }
}

// Clicks a button (or runs a step that saves) and gives the saved file's
// name and bytes, and the seconds from the click to its download starting.
async function saved(button) {
  await paced();
  const started = performance.now();
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120_000 }), typeof button === 'function' ? button() : button.click()]);
  downloadStarts.push(performance.now());
  const seconds = (performance.now() - started) / 1000;
  const path = await download.path();
  return { name: download.suggestedFilename(), bytes: readFileSync(path), seconds };
}

// Whether a card's canvas holds exactly the RGBA pixels `want` (compared by
// their SHA-256, so that large pictures need not leave the browser).
async function shows(name, want, which = 'original') {
  const digest = await card(name).locator(`.view.${which} canvas`).evaluate(async (canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))].map((b) => b.toString(16).padStart(2, '0')).join('');
  });
  return digest === createHash('sha256').update(want).digest('hex');
}

// The entries of a ZIP archive of stored files.
function unzip(bytes) {
  const entries = new Map();
  let at = 0;
  while (bytes.readUInt32LE(at) === 0x04034b50) {
    const size = bytes.readUInt32LE(at + 18);
    const nameLength = bytes.readUInt16LE(at + 26);
    const extra = bytes.readUInt16LE(at + 28);
    const name = bytes.toString('utf8', at + 30, at + 30 + nameLength);
    entries.set(name, bytes.subarray(at + 30 + nameLength + extra, at + 30 + nameLength + extra + size));
    at += 30 + nameLength + extra + size;
  }
  return entries;
}

function csunras(pnm, rle) {
  const r = native('csunras', ['-quiet', rle ? '-rle' : '-standard'], pnm);
  assert.equal(r.status, 0, r.err);
  return r.out;
}

function dsunrasPixels(ras) {
  const r = native('dsunras', [], ras);
  assert.equal(r.status, 0, r.err);
  return pnmToRgba(r.out).data;
}

// --- The tests -----------------------------------------------------------

describe('the page in Chromium', { skip }, () => {
  test('PNM images through the file input and PNG files dropped: csunras\'s rasterfiles, dsunras\'s pixels, PNG of the same pixels', async () => {
    const opened = [];
    await openByInput(images.map(({ name, kind, pnm }) => ({ name: `${name}.${{ bilevel: 'pbm', grey: 'pgm', rgb: 'ppm' }[kind]}`, bytes: pnm })));
    for (const { name, kind } of images) opened.push({ file: `${name}.${{ bilevel: 'pbm', grey: 'pgm', rgb: 'ppm' }[kind]}`, name });
    await openByDrop(images.map(({ name, kind, image }) => ({ name: `${name}.png`, type: 'image/png', bytes: encodePng(image, { grey: kind !== 'rgb' }) })));
    for (const { name } of images) opened.push({ file: `${name}.png`, name });

    for (const { file, name } of opened) {
      const { pnm } = images.find((image) => image.name === name);
      await settled(file);
      assert.equal(await card(file).locator('.error').isHidden(), true, file);
      for (const rle of [true, false]) {
        await setOptions({ rle });
        const out = await saved(card(file).getByRole('button', { name: 'Save as rasterfile' }));
        assert.equal(out.name, `${name}.ras`);
        assert.ok(sameBytes(out.bytes, csunras(pnm, rle)), `${file} rle=${rle}`);
      }
      const want = dsunrasPixels(csunras(pnm, true));
      assert.ok(await shows(file, want), `${file}: shown pixels`);
      const png = await saved(card(file).getByRole('button', { name: 'Save as PNG' }));
      assert.equal(png.name, `${name}.png`);
      assert.ok(sameBytes(decodePng(png.bytes).data, want), `${file}: PNG`);
    }

    // What the page keeps of a file is still there after a save: the PNM
    // image made of a PNG, twice.
    for (let i = 0; i < 2; ++i) {
      const pnm = await saved(card('photo.png').getByRole('button', { name: 'Save as PNM' }));
      assert.equal(pnm.name, 'photo.ppm');
      assert.ok(sameBytes(pnm.bytes, images[3].pnm), `photo.png as PNM, time ${i + 1}`);
    }

    // All at once: one archive, a file for each (the PNG files' names made unique).
    await setOptions({ rle: true });
    const archive = await saved(page.getByRole('button', { name: 'Save all as rasterfiles' }));
    const entries = unzip(archive.bytes);
    assert.equal(entries.size, opened.length);
    for (const { name, pnm } of images) {
      assert.ok(sameBytes(entries.get(`${name}.ras`), csunras(pnm, true)), name);
      assert.ok(sameBytes(entries.get(`${name}-2.ras`), csunras(pnm, true)), `${name} from PNG`);
    }
    await closeAll();
  });

  test('a PNM image whose header holds a long comment saves as itself, named by its kind', async () => {
    const comment = `# ${'a comment longer than a line '.repeat(8)}\n`;
    const bytes = Buffer.concat([Buffer.from(`P5\n${comment}3 2\n255\n`, 'latin1'), Buffer.from([0, 50, 100, 150, 200, 250])]);
    await setOptions({ rle: true });
    await openByInput([{ name: 'commented.pnm', bytes }]);
    await settled('commented.pnm');
    assert.equal(await card('commented.pnm').locator('.error').isHidden(), true, await card('commented.pnm').innerText());
    const pnm = await saved(card('commented.pnm').getByRole('button', { name: 'Save as PNM' }));
    assert.equal(pnm.name, 'commented.pgm');
    assert.ok(sameBytes(pnm.bytes, bytes));
    await closeAll();
  });

  test('rasterfiles open as dsunras reads them, with their facts and oddities, and save as dsunras\'s PNM', async () => {
    const mapped = csunras(images[2].pnm, false);
    // GIMP's length word (the unencoded size), a set pad bit and bytes after the image.
    const gimp = rasterfile(4, 2, 8, 8, 2, 0, 0, [0x80, 7, 9]);
    const odd = rasterfile(9, 1, 1, 2, 1, 0, 0, [0xff, 0xc0, 0, 0, 1, 2, 3]);
    const files = [{ name: 'mapped.ras', bytes: mapped }, { name: 'gimp.ras', bytes: gimp }, { name: 'odd.im1', bytes: odd }];
    await openByInput(files);
    for (const { name, bytes } of files) {
      await settled(name);
      assert.ok(await shows(name, dsunrasPixels(bytes)), name);
      const pnm = await saved(card(name).getByRole('button', { name: 'Save as PNM' }));
      assert.ok(sameBytes(pnm.bytes, native('dsunras', [], bytes).out), name);
    }
    const text = async (name) => (await card(name).innerText()).replace(/\s+/g, ' ');
    assert.match(await text('mapped.ras'), /Size 41 × 29 pixels.*Depth 8 bits a pixel.*Type 1 \(standard\).*Colour map 256 entries.*Length 1218 \(right\)/);
    assert.match(await text('gimp.ras'), /Length 8 \(the unencoded size, in GIMP's style; the data is 3 bytes\)/);
    assert.match(await text('odd.im1'), /Length 2 \(right\).*Pad bits after the last pixel of some rows are not 0\..*5 byte\(s\) after the image data\./);
    await closeAll();
  });

  test('large pictures, one after another, each show and save their own pixels (decoded into memory the page gave back)', async () => {
    // Pictures from 1 MiB go back to the worker once drawn; the next is
    // decoded into that memory when it is large enough, a smaller one into
    // part of it.
    const ppm = (width, height, seed) => {
      const body = Buffer.alloc(width * height * 3);
      let v = seed;
      for (let i = 0; i < body.length; ++i) body[i] = (v = (v * 1103515245 + 12345) >>> 0) >>> 24;
      return Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), body]);
    };
    const files = [[700, 500, 1], [800, 500, 2], [800, 500, 3], [700, 500, 4]].map(([w, h, seed], i) =>
      ({ name: `large-${i}.ras`, bytes: csunras(ppm(w, h, seed), i % 2 === 0) }));
    await openByInput(files);
    for (const { name, bytes } of files) {
      await settled(name);
      assert.ok(await shows(name, dsunrasPixels(bytes)), name);
    }
    // The first file's picture, made again for a PNG once the others came.
    const png = await saved(card('large-0.ras').getByRole('button', { name: 'Save as PNG' }));
    assert.ok(sameBytes(decodePng(png.bytes).data, dsunrasPixels(files[0].bytes)));
    await closeAll();
  });

  test('a photo reduced to 256 colours is tintcut | csunras, shown beside the original with its PSNR', async (t) => {
    const big = photo(4000, 3000, 5);
    const ppm = pnmOf(big, 'rgb');
    await openByInput([{ name: 'big.ppm', bytes: ppm }]);
    await settled('big.ppm');
    await setOptions({ rle: true, colours: 256 });

    // The page stays live while the worker works, and shows progress.
    await page.evaluate(() => {
      window.ticks = 0;
      window.ticker = setInterval(() => { window.ticks += 1; }, 100);
    });
    const progress = card('big.ppm').locator('progress:not([hidden])').waitFor({ timeout: 60_000 });
    const out = await saved(card('big.ppm').getByRole('button', { name: 'Save as rasterfile' }));
    await progress;
    assert.equal(await card('big.ppm').locator('progress').isHidden(), true, 'progress gone once done');
    const { seconds } = out;
    const ticks = await page.evaluate(() => { clearInterval(window.ticker); return window.ticks; });
    t.diagnostic(`4000x3000 photo reduced to 256 colours and saved as a rasterfile: ${seconds.toFixed(2)} s`);
    console.log(`# timing: 4000x3000 photo, 256 colours, saved as a rasterfile in ${seconds.toFixed(2)} s`);
    assert.ok(ticks >= Math.floor(seconds * 10 / 2), `the page's timer ticked ${ticks} times in ${seconds} s`);
    assert.equal(out.name, 'big-256.ras');

    const reduced = native('tintcut', ['-quiet', '256'], ppm);
    assert.equal(reduced.status, 0, reduced.err);
    assert.ok(sameBytes(out.bytes, csunras(reduced.out, true)), 'tintcut 256 | csunras');

    // Shown beside the original, with the PSNR of tintcut's picture.
    await card('big.ppm').getByRole('button', { name: 'Show reduced colours' }).click();
    const caption = card('big.ppm').locator('.view.reduced figcaption');
    await caption.filter({ hasText: 'PSNR' }).waitFor();
    const want = pnmToRgba(reduced.out).data;
    assert.ok(await shows('big.ppm', want, 'reduced'));
    let sum = 0;
    for (let p = 0; p < want.length; p += 4) {
      for (let c = 0; c < 3; ++c) sum += (want[p + c] - big.data[p + c]) ** 2;
    }
    const psnr = 10 * Math.log10((255 * 255 * 3 * (want.length / 4)) / sum);
    assert.match(await caption.innerText(), new RegExp(`Reduced to 256 colours: PSNR ${psnr.toFixed(2)} dB`));

    // Dithered, and a grey image (reduced through its PGM), in the standard layout.
    await closeAll();
    for (const { name, pnm } of [images[3], images[1]]) {
      await openByInput([{ name, bytes: pnm }]);
      await settled(name);
      await setOptions({ rle: false, colours: 16, dither: true });
      const dithered = await saved(card(name).getByRole('button', { name: 'Save as rasterfile' }));
      const want16 = native('tintcut', ['-quiet', '-dither', '16'], pnm);
      assert.ok(sameBytes(dithered.bytes, csunras(want16.out, false)), name);
      for (const button of ['Save as PNM', 'Save as PNM', 'Save as rasterfile']) {
        const again = await saved(card(name).getByRole('button', { name: button }));
        assert.ok(sameBytes(again.bytes, button === 'Save as PNM' ? want16.out : csunras(want16.out, false)), `${name}: ${button}`);
      }
      await closeAll();
    }
    await setOptions({});
  });

  test('a broken file shows the commands\' message beside its name, and the next file still converts', async () => {
    const truncated = images[3].pnm.subarray(0, 500);
    const badRaster = Buffer.concat([csunras(images[2].pnm, false).subarray(0, 32), Buffer.alloc(10)]);
    const notAnImage = Buffer.from('hello, this is text\n');
    await openByInput([
      { name: 'truncated.ppm', bytes: truncated },
      { name: 'bad.ras', bytes: badRaster },
      { name: 'notes.txt', bytes: notAnImage },
      { name: 'grey.pgm', bytes: images[1].pnm },
    ]);
    for (const [name, message] of [
      ['truncated.ppm', messageOf(native('csunras', [], truncated).err)],
      ['bad.ras', messageOf(native('dsunras', [], badRaster).err)],
      ['notes.txt', 'not a rasterfile, a PNM image or an image this browser reads'],
    ]) {
      await settled(name);
      assert.equal(await card(name).locator('.error').innerText(), message, name);
      assert.equal(await card(name).locator('.views').isHidden(), true, `${name}: an empty preview is shown`);
    }
    await settled('grey.pgm');
    const out = await saved(card('grey.pgm').getByRole('button', { name: 'Save as rasterfile' }));
    assert.ok(sameBytes(out.bytes, csunras(images[1].pnm, true)));
    // A number of colours out of range is said, and nothing is saved.
    await setOptions({ colours: 65537 });
    await card('grey.pgm').getByRole('button', { name: 'Save as rasterfile' }).click();
    assert.equal(await card('grey.pgm').locator('.error').innerText(), 'the number of colours must be a whole number from 1 to 65536');
    await setOptions({});
    await closeAll();
  });

  test('a file closed while it waits its turn is never sent to the worker; the footer has no blank before the version comes', async () => {
    // A page of its own whose worker is told nothing of the version, and
    // whose first file is held back until the test lets it go.
    const other = await context.newPage();
    try {
      await other.addInitScript(() => {
        window.posted = [];
        const held = [];
        const post = Worker.prototype.postMessage;
        Worker.prototype.postMessage = function (message, transfer) {
          window.posted.push({ type: message.type, id: message.id });
          if (message.type === 'version') return undefined;
          if (message.type === 'open' && !window.released) {
            held.push(() => post.call(this, message, transfer));
            return undefined;
          }
          return post.call(this, message, transfer);
        };
        window.release = () => { window.released = true; for (const send of held.splice(0)) send(); };
      });
      await other.goto(`${origin}/`);
      assert.match(await other.locator('footer p').innerText(), /^sunras: Sun rasterfiles read as dsunras reads them/);
      await other.locator('#files').setInputFiles(['a.pgm', 'b.pgm', 'c.pgm'].map((name) =>
        ({ name, mimeType: 'image/x-portable-graymap', buffer: Buffer.from(images[1].pnm) })));
      await other.waitForFunction(() => window.posted.some(({ type }) => type === 'open'));
      await other.locator('li.card[data-name="c.pgm"] .close').click();
      await other.evaluate(() => window.release());
      await other.locator('li.card[data-name="b.pgm"].ready').waitFor({ timeout: 60_000 });
      const opened = await other.evaluate(() => window.posted.filter(({ type }) => type === 'open').map(({ id }) => id));
      assert.deepEqual(opened, [1, 2], 'only the files still open were sent');
      assert.equal(await other.locator('li.card').count(), 2);
    } finally {
      await other.close();
    }
    assert.match(await page.locator('footer p').innerText(), /^sunras \d+\.\d+\.\d+: Sun rasterfiles/);
  });

  test('a job that grows the worker\'s memory past its bound replaces the worker, and the open files still convert', async () => {
    // 44 bytes that claim 30000x30000 grey pixels: the module grows past a
    // gigabyte before it runs out of memory for the picture.
    const claim = rasterfile(30000, 30000, 8, 0, 2, 0, 0, Buffer.from('80ff1180ff1180ff', 'hex'));
    const root = page.locator('html');
    const restartsBefore = Number(await root.getAttribute('data-worker-restarts') ?? 0);
    await openByInput([{ name: 'grey.pgm', bytes: images[1].pnm }]);
    await settled('grey.pgm');
    await openByInput([{ name: 'claim.ras', bytes: claim }]);
    await settled('claim.ras');
    assert.equal(await card('claim.ras').locator('.error').innerText(), 'out of memory');
    await page.waitForFunction((n) => Number(document.documentElement.dataset.workerRestarts ?? 0) > n, restartsBefore);
    // The new worker has the file the old one had, and little memory.
    const out = await saved(card('grey.pgm').getByRole('button', { name: 'Save as rasterfile' }));
    assert.ok(sameBytes(out.bytes, csunras(images[1].pnm, true)));
    const memory = Number(await root.getAttribute('data-worker-memory'));
    assert.ok(memory > 0 && memory <= 512 * 2 ** 20, `${memory} bytes after the replacement`);
    await closeAll();
  });

  test('by keyboard, in a window 360 pixels wide, offline, and nothing sent anywhere', async () => {
    await page.setViewportSize({ width: 360, height: 780 });
    await openByInput([{ name: 'mapped.ppm', bytes: images[2].pnm }, { name: 'photo.ppm', bytes: images[3].pnm }]);
    await settled('mapped.ppm');
    await settled('photo.ppm');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360, 'no sideways scrolling');
    const shots = process.env.SUNRAS_SCREENSHOTS;
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await card('mapped.ppm').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, 'page-narrow.png') });
    }

    // From the top, Tab reaches the file input first and then, in order, every control.
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'files');
    const path = [];
    for (let i = 0; i < 40 && path.at(-1) !== 'mapped.ppm: Save as rasterfile'; ++i) {
      await page.keyboard.press('Tab');
      path.push(await page.evaluate(() => {
        const focused = document.activeElement;
        const name = focused.closest('li.card')?.dataset.name;
        return `${name ? `${name}: ` : ''}${focused.textContent.trim() || focused.labels?.[0]?.textContent.trim() || focused.id}`;
      }));
    }
    assert.equal(path.at(-1), 'mapped.ppm: Save as rasterfile', path.join(' / '));
    const byKey = await saved(() => page.keyboard.press('Enter'));
    assert.ok(sameBytes(byKey.bytes, csunras(images[2].pnm, true)));

    // Fitted, the 41-pixel-wide picture is enlarged a whole number of times
    // to the card's width; Space on the 1:1 box shows it as it is.
    const shownWidth = () => card('mapped.ppm').locator('.view.original canvas').evaluate((c) => c.getBoundingClientRect().width);
    const fitted = await shownWidth();
    assert.ok(fitted > 41 * 4 && fitted % 41 === 0, `fitted width ${fitted}`);
    await card('mapped.ppm').getByLabel('Actual size (1:1)').focus();
    await page.keyboard.press('Space');
    assert.equal(await shownWidth(), 41);

    // Offline: the service worker serves the page and the library.
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.evaluate(() => navigator.serviceWorker.ready);
    await context.setOffline(true);
    try {
      await page.reload();
      await page.locator('#version').filter({ hasText: /\d/ }).waitFor();
      await openByInput([{ name: 'photo.ppm', bytes: images[3].pnm }, { name: 'bilevel.pbm', bytes: images[0].pnm }]);
      await settled('photo.ppm');
      await settled('bilevel.pbm');
      if (shots) await page.screenshot({ path: join(shots, 'page-light.png'), fullPage: true });
      const out = await saved(card('photo.ppm').getByRole('button', { name: 'Save as rasterfile' }));
      assert.ok(sameBytes(out.bytes, csunras(images[3].pnm, true)));
    } finally {
      await context.setOffline(false);
    }
    const elsewhere = requests.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:'));
    assert.deepEqual(elsewhere, []);
  });
});
