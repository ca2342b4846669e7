// The page's server against what a hostile or unlucky client does: links
// out of its folder, FIFOs and devices, folders named like files, files
// removed while they are served, clients that go away early; the server
// stays up, leaks no file, and sends its security headers on every answer.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { serve } from '../tools/serve.js';

let work;
let site;
let server;
let port;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'sunras-serve-'));
  site = join(work, 'site');
  mkdirSync(join(site, 'sub/index.html'), { recursive: true });
  writeFileSync(join(site, 'index.html'), '<!doctype html><title>page</title>\n');
  writeFileSync(join(site, 'big.bin'), Buffer.alloc(4 << 20, 7));
  writeFileSync(join(site, 'empty.js'), '');
  writeFileSync(join(work, 'secret.txt'), 'not for the web\n');
  symlinkSync('/etc', join(site, 'leakdir'));
  symlinkSync(join(work, 'secret.txt'), join(site, 'secret.txt'));
  symlinkSync('/dev/zero', join(site, 'zero'));
  symlinkSync('index.html', join(site, 'alias.html'));  // a link that stays inside is served
  const fifo = spawnSync('mkfifo', [join(site, 'fifo')]);
  assert.equal(fifo.status, 0, 'mkfifo');
  server = await serve(site, { port: 0 });
  port = server.address().port;
});

after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// One request: the status, headers and body, or `keep` bytes of the body
// after which the client goes away.
function get(path, { method = 'GET', keep = Infinity, timeout = 5000 } = {}) {
  return new Promise((done, failed) => {
    const req = request({ host: '127.0.0.1', port, path, method, agent: false, timeout }, (res) => {
      const chunks = [];
      let length = 0;
      res.on('data', (chunk) => {
        chunks.push(chunk);
        length += chunk.length;
        if (length >= keep) {
          req.destroy();
          done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), cut: true });
        }
      });
      res.on('end', () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), cut: true }));
    });
    req.on('timeout', () => {
      req.destroy();
      failed(new Error(`${method} ${path}: no answer in ${timeout} ms`));
    });
    req.on('error', (error) => {
      if (!req.destroyed || error.code !== 'ECONNRESET') failed(error);
    });
    req.end();
  });
}

const openFiles = () => readdirSync('/proc/self/fd').length;

async function settled(count, limit = 3000) {
  const end = Date.now() + limit;
  while (openFiles() > count && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  return openFiles();
}

describe('what is served', () => {
  test('regular files inside the folder, links within it included', async () => {
    const page = await get('/');
    assert.equal(page.status, 200);
    assert.match(page.body.toString(), /<title>page/);
    assert.equal((await get('/alias.html')).body.toString(), page.body.toString());
    const empty = await get('/empty.js');
    assert.equal(empty.status, 200);
    assert.equal(empty.body.length, 0);
    const head = await get('/big.bin', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(4 << 20));
  });

  test('links out of the folder, FIFOs, devices and folders named like files are refused', async () => {
    for (const path of ['/leakdir/passwd', '/secret.txt', '/zero', '/fifo', '/sub/', '/sub/index.html',
      '/../secret.txt', '/%2e%2e/secret.txt', '/x%00.html']) {
      const answer = await get(path);
      assert.ok(answer.status >= 400 && answer.status < 500, `${path}: ${answer.status}`);
      assert.doesNotMatch(answer.body.toString(), /root:|not for the web/, path);
    }
    // A FIFO asked for again and again holds none of the server's threads.
    await Promise.all(Array.from({ length: 12 }, () => get('/fifo')));
    assert.equal((await get('/', { timeout: 2000 })).status, 200);
  });

  test('every answer carries the security headers', async () => {
    for (const [path, method, status] of [['/', 'GET', 200], ['/nothing', 'GET', 404], ['/leakdir/passwd', 'GET', 403],
      ['/', 'POST', 405], ['/%zz', 'GET', 400], ['/big.bin', 'HEAD', 200]]) {
      const answer = await get(path, { method });
      assert.equal(answer.status, status, `${method} ${path}`);
      assert.match(answer.headers['content-security-policy'] ?? '', /frame-ancestors 'none'/, `${method} ${path}`);
      assert.match(answer.headers['content-security-policy'], /default-src 'self'/);
      assert.equal(answer.headers['x-content-type-options'], 'nosniff', `${method} ${path}`);
      assert.equal(answer.headers['x-frame-options'], 'DENY');
    }
  });
});

describe('the server stays up and leaks no file', () => {
  test('clients that go away early, and clients that read everything', async () => {
    await get('/big.bin');  // streams and sockets made once
    const before = openFiles();
    for (let round = 0; round < 30; ++round) {
      await Promise.all(Array.from({ length: 20 }, (_, i) =>
        get(i % 2 === 0 ? '/big.bin' : '/index.html', { keep: i % 2 === 0 ? 100 : Infinity })));
    }
    assert.ok(await settled(before) <= before, `${openFiles()} files open after 600 requests, ${before} before`);
    assert.equal((await get('/')).status, 200);
  });

  test('the folder rebuilt while it is served', async () => {
    const before = openFiles();
    let rebuilding = true;
    const rebuilds = (async () => {
      for (let i = 0; i < 40; ++i) {
        rmSync(join(site, 'big.bin'), { force: true });
        rmSync(join(site, 'index.html'), { force: true });
        await new Promise((r) => setTimeout(r, 2));
        writeFileSync(join(site, 'index.html'), '<!doctype html><title>page</title>\n');
        cpSync(join(site, 'index.html'), join(site, 'big.bin'));
        await new Promise((r) => setTimeout(r, 2));
      }
      rebuilding = false;
    })();
    let answered = 0;
    while (rebuilding) {
      const answers = await Promise.all(Array.from({ length: 8 }, () => get('/big.bin').catch(() => ({ status: 0 }))));
      answered += answers.filter((a) => a.status === 200 || a.status === 404).length;
    }
    await rebuilds;
    writeFileSync(join(site, 'big.bin'), Buffer.alloc(4 << 20, 7));
    assert.ok(answered > 0);
    assert.equal((await get('/')).status, 200);
    assert.equal((await get('/big.bin')).body.length, 4 << 20);
    assert.ok(await settled(before) <= before, `${openFiles()} files open, ${before} before`);
  });

  test('a file cut short while it is sent ends the connection rather than hang', async () => {
    writeFileSync(join(site, 'shrinks.bin'), Buffer.alloc(16 << 20, 1));
    const answer = get('/shrinks.bin', { timeout: 5000 });
    writeFileSync(join(site, 'shrinks.bin'), Buffer.alloc(10, 1));  // truncated in place
    const got = await answer;
    assert.equal(got.status, 200);
    assert.ok(got.cut || got.body.length === Number(got.headers['content-length']));
    assert.equal((await get('/')).status, 200);
  });
});
