// The page: files opened or dropped become cards, each with its picture,
// its facts and buttons that save it as a rasterfile, PNG or PNM. The work
// itself runs in worker.js, so the page answers while it goes on; a step that
// takes more than half a second shows what it is doing.
import { zip } from './zip.js';

// The worker's WebAssembly memory grows with the largest job and never
// shrinks; once idle past this, the worker is replaced by a new one, which
// is given the open files again. Its count and the last memory reported are
// on the page's root element (data-worker-restarts, data-worker-memory).
const WORKER_MEMORY_BOUND = 512 * 2 ** 20;
const RECYCLED_BYTES = 2 ** 20;  // pictures from 1 MiB up go back to the worker once drawn
const pending = new Map();  // seq -> { resolve, reject, onProgress }
let nextSeq = 1;
let nextId = 1;
let restarts = 0;
let restoring = Promise.resolve();  // the new worker given the open files
let worker = startWorker();

function startWorker() {
  const started = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  started.onmessage = ({ data }) => {
    const job = pending.get(data.seq);
    if (!job) return;
    if (data.progress !== undefined) {
      job.onProgress?.(data.progress);
      return;
    }
    pending.delete(data.seq);
    if (data.ok) job.resolve(data);
    else job.reject(new Error(data.message));
    document.documentElement.dataset.workerMemory = String(data.memory);
    // Once the page has taken the answer (a card it opened is ready then).
    if (data.memory > WORKER_MEMORY_BOUND) setTimeout(replaceIfIdle, 0);
  };
  started.onerror = (event) => {
    for (const job of pending.values()) job.reject(new Error(event.message || 'the worker stopped'));
    pending.clear();
  };
  return started;
}

function replaceIfIdle() {
  if (pending.size > 0 || Number(document.documentElement.dataset.workerMemory) <= WORKER_MEMORY_BOUND) return;
  worker.terminate();
  worker = startWorker();
  document.documentElement.dataset.workerRestarts = String(++restarts);
  document.documentElement.dataset.workerMemory = '0';
  const ready = [...cards.values()].filter((card) => card.ready);
  restoring = (async () => {
    for (const card of ready) {
      const bytes = await readWhole(card.file);
      post({ type: 'restore', id: card.id, name: card.file.name, mimeType: card.file.type, bytes, record: card.record },
        { transfer: [bytes] }).catch(() => {});
    }
  })();
}

// A file's bytes in one ArrayBuffer, read through its stream straight into
// it: in Chromium about half the time of arrayBuffer(), which copies them
// once more. Where a file's stream has no reader into given memory,
// arrayBuffer().
async function readWhole(file) {
  let reader;
  try {
    reader = file.stream().getReader({ mode: 'byob' });
  } catch {
    return file.arrayBuffer();
  }
  let buffer = new ArrayBuffer(file.size);
  let at = 0;
  try {
    while (at < buffer.byteLength) {
      const { done, value } = await reader.read(new Uint8Array(buffer, at));
      if (done) break;
      buffer = value.buffer;  // the same memory, handed back
      at += value.byteLength;
    }
  } finally {
    reader.releaseLock();
  }
  return at === buffer.byteLength ? buffer : buffer.slice(0, at);
}

function post(job, { transfer = [], onProgress } = {}) {
  const seq = nextSeq++;
  return new Promise((resolve, reject) => {
    pending.set(seq, { resolve, reject, onProgress });
    worker.postMessage({ ...job, seq }, transfer);
  });
}

// Sends a job to the worker, after the files it may need; resolves with its
// answer.
async function ask(job, options) {
  await restoring;
  return post(job, options);
}

// Runs `work(onProgress)` with `status` showing progress once it has taken
// more than half a second.
async function withProgress(status, text, work) {
  const bar = status.querySelector('progress') ?? status.appendChild(document.createElement('progress'));
  const step = status.querySelector('.step') ?? status.appendChild(Object.assign(document.createElement('span'), { className: 'step' }));
  let current = text;
  let shown = false;
  const timer = setTimeout(() => {
    shown = true;
    bar.hidden = false;
    step.textContent = current;
  }, 500);
  try {
    return await work((progress) => {
      current = progress;
      if (shown) step.textContent = progress;
    });
  } finally {
    clearTimeout(timer);
    bar.hidden = true;
    step.textContent = '';
  }
}

// The options of the Convert section.
function options() {
  const reduce = document.querySelector('input[name="colours"]:checked').value === 'reduce';
  const count = document.getElementById('count');
  const colours = Number(count.value);
  if (reduce && !(Number.isInteger(colours) && colours >= 1 && colours <= 65536)) {
    count.focus();
    throw new Error('the number of colours must be a whole number from 1 to 65536');
  }
  return {
    rle: document.querySelector('input[name="layout"]:checked').value === 'rle',
    colours: reduce ? colours : 0,
    dither: document.getElementById('dither').checked,
  };
}

function save(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

const EXTENSIONS = { PBM: 'pbm', PGM: 'pgm', PPM: 'ppm' };

function outputName(card, format, pnmKind, colours) {
  const base = baseName(card.name) + (colours > 0 ? `-${colours}` : '');
  if (format === 'ras') return `${base}.ras`;
  if (format === 'png') return `${base}.png`;
  return `${base}.${EXTENSIONS[pnmKind] ?? 'pnm'}`;
}

// Draws an RGBA picture on a canvas, and sizes the canvas for its frame.
// The canvas keeps its own copy: a large picture's memory goes back to the
// worker, to decode the next picture into.
function show(canvas, { width, height, data }) {
  canvas.width = width;
  canvas.height = height;
  if (width > 0 && height > 0) {
    canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(data.buffer, data.byteOffset, data.byteLength), width, height), 0, 0);
  }
  fit(canvas);
  if (data.buffer.byteLength >= RECYCLED_BYTES) worker.postMessage({ type: 'recycle', buffer: data.buffer }, [data.buffer]);
}

// Fitted, a picture fills its frame's width (at most 70 % of the window's
// height); small pictures are enlarged a whole number of times, so that their
// pixels stay square and crisp. At 1:1 it is shown as it is, scrolling.
function fit(canvas) {
  const frame = canvas.parentElement;
  const actual = frame.closest('.card').classList.contains('actual-size');
  const { width, height } = canvas;
  if (width === 0 || height === 0) return;
  let scale = 1;
  if (!actual) {
    const room = Math.min(frame.clientWidth / width, (window.innerHeight * 0.7) / height);
    scale = room >= 1 ? Math.max(1, Math.floor(Math.min(room, 512 / Math.max(width, height)))) : room;
  }
  canvas.style.width = `${width * scale}px`;
  canvas.style.height = `${height * scale}px`;
  canvas.classList.toggle('crisp', scale >= 1);
}

window.addEventListener('resize', () => {
  for (const canvas of document.querySelectorAll('.frame canvas')) fit(canvas);
});

const list = document.getElementById('list');
const cards = new Map();  // id -> card state

function updateAll() {
  const ready = [...cards.values()].some((c) => c.ready);
  for (const id of ['save-all-ras', 'save-all-png', 'save-all-pnm']) document.getElementById(id).disabled = !ready;
  document.getElementById('close-all').disabled = cards.size === 0;
  const reduce = document.querySelector('input[name="colours"]:checked').value === 'reduce';
  for (const button of list.querySelectorAll('.preview')) button.disabled = !reduce;
}

// A card's action: its progress shown, its failure beside its name.
async function act(card, text, work) {
  card.error.hidden = true;
  try {
    return await withProgress(card.status, text, work);
  } catch (error) {
    card.error.textContent = error.message;
    card.error.hidden = false;
    return null;
  }
}

async function convert(card, format, opts, onProgress) {
  const answer = await ask({ type: 'convert', id: card.id, format, ...opts }, { onProgress });
  return { name: outputName(card, format, answer.pnmKind, opts.colours), bytes: answer.bytes };
}

const TYPES = { ras: 'image/x-sun-raster', png: 'image/png', pnm: 'image/x-portable-anymap' };

// The options for a card's action, or null with the reason shown on the card.
function optionsFor(card) {
  try {
    return options();
  } catch (error) {
    card.error.textContent = error.message;
    card.error.hidden = false;
    return null;
  }
}

async function saveOne(card, format) {
  const opts = optionsFor(card);
  if (!opts) return;
  const out = await act(card, 'Converting…', (onProgress) => convert(card, format, opts, onProgress));
  if (out) save(new Blob([out.bytes], { type: TYPES[format] }), out.name);
}

async function preview(card) {
  const opts = optionsFor(card);
  if (!opts || opts.colours === 0) return;
  const answer = await act(card, 'Reducing…', (onProgress) =>
    ask({ type: 'reduce', id: card.id, colours: opts.colours, dither: opts.dither }, { onProgress }));
  if (!answer) return;
  const figure = card.element.querySelector('.view.reduced');
  figure.hidden = false;
  show(figure.querySelector('canvas'), answer);
  const quality = answer.psnr === Infinity ? 'the same picture' : `PSNR ${answer.psnr.toFixed(2)} dB`;
  figure.querySelector('figcaption').textContent =
    `Reduced to ${opts.colours} colours${opts.dither ? ', dithered' : ''}: ${quality}`;
}

function close(card) {
  cards.delete(card.id);
  card.element.remove();
  ask({ type: 'close', id: card.id }).catch(() => {});
  updateAll();
}

function addCard(file) {
  const element = document.getElementById('card').content.firstElementChild.cloneNode(true);
  const card = {
    id: nextId++,
    name: file.name,
    element,
    status: element.querySelector('.status'),
    error: element.querySelector('.error'),
    ready: false,
  };
  element.dataset.name = file.name;
  element.querySelector('.name').textContent = file.name;
  element.querySelector('.name-again').textContent = file.name;
  element.querySelector('.close').addEventListener('click', () => close(card));
  element.querySelector('.save-ras').addEventListener('click', () => saveOne(card, 'ras'));
  element.querySelector('.save-png').addEventListener('click', () => saveOne(card, 'png'));
  element.querySelector('.save-pnm').addEventListener('click', () => saveOne(card, 'pnm'));
  element.querySelector('.preview').addEventListener('click', () => preview(card));
  element.querySelector('.actual input').addEventListener('change', (event) => {
    element.classList.toggle('actual-size', event.target.checked);
    for (const canvas of element.querySelectorAll('canvas')) fit(canvas);
  });
  list.append(element);
  cards.set(card.id, card);
  updateAll();
  return card;
}

function describe(card, answer) {
  const { info } = answer;
  card.element.querySelector('.format').textContent = info.format;
  const facts = card.element.querySelector('.facts');
  for (const [term, value] of info.facts) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    facts.append(dt, dd);
  }
  const odd = card.element.querySelector('.odd');
  for (const text of info.odd) odd.append(Object.assign(document.createElement('li'), { textContent: text }));
  odd.hidden = info.odd.length === 0;
}

// Opens files one after another; one that cannot be read shows the
// message beside its name, and the others go on.
async function open(files) {
  const added = [...files].map((file) => ({ file, card: addCard(file) }));
  for (const { file, card } of added) {
    if (!cards.has(card.id)) continue;  // closed while it waited its turn: never sent
    const answer = await act(card, 'Reading…', async (onProgress) => {
      const bytes = await readWhole(file);
      return ask({ type: 'open', id: card.id, name: file.name, mimeType: file.type, bytes }, { transfer: [bytes], onProgress });
    });
    if (!cards.has(card.id) || !answer) continue;
    card.file = file;
    card.record = answer.record;
    card.ready = true;
    card.element.classList.add('ready');
    card.element.querySelector('.views').hidden = false;
    card.element.querySelector('.details').hidden = false;
    show(card.element.querySelector('.view.original canvas'), answer);
    describe(card, answer);
    updateAll();
  }
}

async function saveAll(format) {
  const status = document.getElementById('all-status');
  let opts;
  try {
    opts = options();
  } catch (error) {
    status.textContent = error.message;
    return;
  }
  const entries = [];
  const failed = [];
  await withProgress(status, 'Converting…', async (onProgress) => {
    for (const card of cards.values()) {
      if (!card.ready) continue;
      onProgress(`Converting ${card.name}…`);
      try {
        const out = await convert(card, format, opts, (step) => onProgress(`${card.name}: ${step}`));
        entries.push({ name: out.name, bytes: out.bytes });  // zip() makes the names safe and unique
      } catch (error) {
        failed.push(`${card.name}: ${error.message}`);
      }
    }
  });
  if (entries.length > 0) {
    try {
      save(zip(entries), `sunras-${format === 'ras' ? 'rasterfiles' : format}.zip`);
    } catch (error) {
      failed.push(error.message);
    }
  }
  status.textContent = failed.length === 0 ? `Saved ${entries.length} file(s).` : `Saved ${entries.length} file(s); not saved: ${failed.join('; ')}`;
}

const input = document.getElementById('files');
input.addEventListener('change', () => {
  const files = [...input.files];
  input.value = '';
  open(files);
});

const drop = document.getElementById('drop');
for (const target of [drop, document.body]) {
  target.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  target.addEventListener('dragleave', () => drop.classList.remove('over'));
  target.addEventListener('drop', (event) => {
    event.preventDefault();
    event.stopPropagation();
    drop.classList.remove('over');
    if (event.dataTransfer?.files.length) open(event.dataTransfer.files);
  });
}

document.getElementById('save-all-ras').addEventListener('click', () => saveAll('ras'));
document.getElementById('save-all-png').addEventListener('click', () => saveAll('png'));
document.getElementById('save-all-pnm').addEventListener('click', () => saveAll('pnm'));
document.getElementById('close-all').addEventListener('click', () => {
  for (const card of [...cards.values()]) close(card);
});
for (const radio of document.querySelectorAll('input[name="colours"]')) radio.addEventListener('change', updateAll);
document.getElementById('count').addEventListener('input', () => {
  document.querySelector('input[name="colours"][value="reduce"]').checked = true;
  updateAll();
});

// "sunras 1.0.0: ..." once the worker answers, "sunras: ..." until then.
ask({ type: 'version' }).then(({ version }) => { document.getElementById('version').textContent = ` ${version}`; });

// Once loaded, the page and the library are kept for offline use.
if ('serviceWorker' in navigator && window.isSecureContext) {
  navigator.serviceWorker.register('./sw.js').catch(() => {});
}
