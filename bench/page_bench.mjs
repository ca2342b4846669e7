// The page in Chromium (Debian's /usr/bin/chromium, driven by playwright-core
// from web/node_modules): how long a dropped 4000x3000 rasterfile takes to
// be on screen, beside the worker's own decode of the same file. Prints
// JSON: the drop of the first such file (fresh memory for the picture) and
// of those after it (the memory the page handed back), each from the drop
// to the frame after the picture is drawn; and decode in a worker, a fresh
// result and into kept memory. Medians.
//
// Usage: node bench/page_bench.mjs RASTERFILE [RUNS]
// Needs the package (cmake --workflow --preset wasm) and npm ci in web/.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const [file, runsArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: node bench/page_bench.mjs RASTERFILE [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg ?? 5);
const work = mkdtempSync(join(tmpdir(), 'sunras-page-bench-'));
const dist = join(work, 'dist');
const built = spawnSync(process.execPath, [join(root, 'web/tools/build.js'), dist], {
  env: { ...process.env, SUNRAS_NPM_DIR: process.env.SUNRAS_NPM_DIR ?? join(root, 'build-wasm/npm') }, encoding: 'utf8',
});
if (built.status !== 0) throw new Error(built.stderr);
copyFileSync(file, join(dist, 'bench.ras'));
// A worker of the page's origin (its policy allows no other) timing decode.
writeFileSync(join(dist, 'bench-worker.js'), `import { decode } from './sunras/index.js';
const runs = Number(new URL(location.href).searchParams.get('runs'));
onmessage = async ({ data: bytes }) => {
  const time = async (f) => {
    await f();
    const t = [];
    for (let i = 0; i < runs; ++i) { const s = performance.now(); await f(); t.push(performance.now() - s); }
    return t;
  };
  const fresh = await time(() => decode(bytes));
  const into = new Uint8ClampedArray((await decode(bytes)).data.length);
  const kept = await time(() => decode(bytes, { into }));
  postMessage({ fresh, kept });
};
`);
const { serve } = await import(join(root, 'web/tools/serve.js'));
const { chromium } = createRequire(join(root, 'web/package.json'))('playwright-core');
const server = await serve(dist, { port: 0 });
const origin = `http://localhost:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
});
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('crash', () => console.error('the page crashed'));
  await page.goto(`${origin}/`);
  // The worker's own decode, in a worker of its own over the same module.
  const worker = await page.evaluate(async (runs) => {
    const w = new Worker(`/bench-worker.js?runs=${runs}`, { type: 'module' });
    const bytes = new Uint8Array(await (await fetch('/bench.ras')).arrayBuffer());
    const answer = await new Promise((resolve) => { w.onmessage = ({ data }) => resolve(data); w.postMessage(bytes); });
    w.terminate();
    return answer;
  }, runs);
  // Drops: the file made in the page, then dropped; the time from the drop
  // to the frame after its card shows the picture. A small file first, so
  // that the module's start is not timed.
  const drops = await page.evaluate(async (runs) => {
    const bytes = new Uint8Array(await (await fetch('/bench.ras')).arrayBuffer());
    const drop = async (name, data) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], name));
      const shown = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          const card = document.querySelector(`li.card[data-name="${name}"]`);
          if (card?.classList.contains('ready')) {
            seen.disconnect();
            requestAnimationFrame(() => resolve(performance.now()));
          }
        });
        seen.observe(document.body, { subtree: true, attributes: true, childList: true });
      });
      const start = performance.now();
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      return (await shown) - start;
    };
    const small = bytes.slice(0, 32);
    new DataView(small.buffer).setUint32(4, 1);
    new DataView(small.buffer).setUint32(8, 1);
    new DataView(small.buffer).setUint32(12, 24);
    new DataView(small.buffer).setUint32(16, 4);
    new DataView(small.buffer).setUint32(20, 1);
    new DataView(small.buffer).setUint32(24, 0);
    new DataView(small.buffer).setUint32(28, 0);
    await drop('small.ras', new Uint8Array([...small, 0, 0, 0, 0]));
    const times = [];
    for (let i = 0; i < runs + 1; ++i) {
      times.push(await drop(`photo-${i}.ras`, bytes));
      document.querySelector(`li.card[data-name="photo-${i}.ras"] button.close`)?.click();
    }
    return times;
  }, runs);
  const result = {
    worker_decode_fresh_ms: median(worker.fresh),
    worker_decode_into_ms: median(worker.kept),
    page_first_drop_ms: drops[0],
    page_drop_ms: median(drops.slice(1)),
  };
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
