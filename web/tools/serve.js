#!/usr/bin/env node
// Serves a folder (the built page, dist/, by default) on localhost:
// node tools/serve.js [FOLDER] [--port N]. GET and HEAD of regular files
// only, and only of files whose real path (links followed) lies inside the
// folder; FIFOs, devices and folders named like files are refused. The
// page's content security policy and the other security headers go with
// every answer, errors included. A read that fails answers 500, or ends the
// connection once the answer has begun; a client that goes away closes its
// file. Nothing a client does stops the server.
import { createServer } from 'node:http';
import { constants, createReadStream, realpathSync } from 'node:fs';
import { open, realpath } from 'node:fs/promises';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.wasm': 'application/wasm',
};
const POLICY = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; img-src 'self' blob: data:; " +
  "style-src 'self'; connect-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; " +
  "frame-ancestors 'none'";
const SECURITY = {
  'Content-Security-Policy': POLICY,
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-cache',
};
const TEXTS = { 400: 'bad request', 403: 'forbidden', 404: 'not found', 405: 'method not allowed', 500: 'read error' };
// Opened without blocking (a FIFO would hold one of Node's file threads
// until a writer came) and without following a last link (its target was
// checked through realpath already).
const OPEN_FLAGS = constants.O_RDONLY | (constants.O_NONBLOCK ?? 0) | (constants.O_NOFOLLOW ?? 0);

function fail(response, status, extra = {}) {
  if (response.headersSent) {
    response.destroy();
    return;
  }
  const body = `${TEXTS[status]}\n`;
  response.writeHead(status, { ...SECURITY, 'Content-Type': 'text/plain; charset=utf-8', ...extra,
    'Content-Length': Buffer.byteLength(body) });
  response.end(body);
}

function inside(top, file) {
  return file === top || file.startsWith(top.endsWith(sep) ? top : top + sep);
}

// The open regular file a request names inside `top`, with its size, or the
// status that refuses it. A folder gives its index.html, once.
async function openFile(top, file, folderIndex = true) {
  let real;
  try {
    real = await realpath(file);
  } catch {
    return { status: 404 };
  }
  if (!inside(top, real)) return { status: 403 };
  let handle;
  try {
    handle = await open(real, OPEN_FLAGS);
    const info = await handle.stat();
    if (info.isFile()) return { handle, size: info.size, name: real };
    await handle.close();
    if (info.isDirectory()) return folderIndex ? openFile(top, join(real, 'index.html'), false) : { status: 404 };
    return { status: 403 };
  } catch {
    await handle?.close().catch(() => {});
    return { status: 404 };
  }
}

async function answer(top, request, response) {
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    fail(response, 405, { Allow: 'GET, HEAD' });
    return;
  }
  let path;
  try {
    path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  } catch {
    fail(response, 400);
    return;
  }
  if (path.includes('\0')) {
    fail(response, 400);
    return;
  }
  const file = resolve(top, `.${path}`);
  if (!inside(top, file)) {
    fail(response, 403);
    return;
  }
  const found = await openFile(top, file);
  if (found.status !== undefined) {
    fail(response, found.status);
    return;
  }
  const { handle, size, name } = found;
  if (request.method === 'HEAD' || response.destroyed) {
    await handle.close();
    if (!response.destroyed) {
      response.writeHead(200, { ...SECURITY, 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream',
        'Content-Length': size });
      response.end();
    }
    return;
  }
  // The stream owns the file from here: it closes it at its end, on an
  // error, and when the client goes away (destroy).
  const stream = createReadStream(null, { fd: handle, start: 0, end: Math.max(size - 1, 0), autoClose: true });
  stream.on('error', () => fail(response, 500));
  // A file cut short while it is sent ends the connection: the client must
  // not wait for the bytes its length promised.
  stream.on('end', () => {
    if (stream.bytesRead < size) response.destroy();
  });
  response.on('close', () => stream.destroy());
  response.writeHead(200, { ...SECURITY, 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream',
    'Content-Length': size });
  if (size === 0) {
    stream.destroy();
    response.end();
    return;
  }
  stream.pipe(response);
}

/** Starts serving `folder`; resolves with the server once it listens. */
export function serve(folder, { port = 8080, host = '127.0.0.1' } = {}) {
  const top = realpathSync(resolve(folder));
  const server = createServer((request, response) => {
    answer(top, request, response).catch(() => fail(response, 500));
  });
  // A client that sends nonsense or goes away mid-request is its own trouble.
  server.on('clientError', (error, socket) => socket.destroy());
  return new Promise((done, failed) => {
    server.once('error', failed);
    server.listen(port, host, () => done(server));
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--port');
  const port = at >= 0 ? Number(args.splice(at, 2)[1]) : Number(process.env.PORT ?? 8080);
  const folder = args[0] ?? join(dirname(fileURLToPath(import.meta.url)), '../dist');
  const server = await serve(folder, { port });
  console.log(`sunras page: http://localhost:${server.address().port}/ (Ctrl-C stops)`);
}
