// The archive "Save all" writes, extracted by Python's zipfile and by
// unzip: whatever the entries' names, every file lands inside the folder
// extracted into, under a plain, unique, bounded name, with its bytes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { safeNames, zip } from '../src/zip.js';

const work = mkdtempSync(join(tmpdir(), 'sunras-zip-'));
after(() => rmSync(work, { recursive: true, force: true }));

const HOSTILE = [
  '../../../etc/evil.ras',
  '..\\..\\..\\Windows\\evil.ras',
  '/etc/passwd',
  'C:\\Windows\\system.ini',
  'D:evil.ras',
  '..',
  '.',
  '',
  'a/b/',
  'photo.ras',
  'PHOTO.ras',
  'photo.ras',
  'line\nfeed\u0000nul\u007f.ras',
  'CON.ras',
  'nul',
  'trailing dots. . .',
  ' .hidden.ras',
  'inside?*<>|".ras',
  `${'x'.repeat(70000)}.ras`,
  `${'é'.repeat(200)}.ras`,
];

// Extracts `archive` with `tool` into a fresh folder of a fresh parent: the
// names found in the folder and the names found beside it.
function extract(archive, tool, label) {
  const parent = join(work, label);
  const into = join(parent, 'out');
  mkdirSync(into, { recursive: true });
  const path = join(parent, 'archive.zip');
  writeFileSync(path, archive);
  const run = tool === 'python'
    ? spawnSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])', path, into],
      { encoding: 'utf8' })
    : spawnSync('unzip', ['-q', '-o', path, '-d', into], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  assert.equal(run.error, undefined, `${tool} did not run: ${run.error?.message}`);
  assert.equal(run.status, 0, `${tool}: ${run.stderr}`);
  return { into, inside: readdirSync(into).sort(), beside: readdirSync(parent).sort() };
}

describe('archive names', () => {
  const names = safeNames(HOSTILE);

  test('every name is a plain, unique, bounded file name', () => {
    assert.equal(names.length, HOSTILE.length);
    const folded = new Set(names.map((n) => n.toLowerCase()));
    assert.equal(folded.size, names.length, names.join(' | '));
    for (const name of names) {
      assert.doesNotMatch(name, /[/\\:\u0000-\u001f\u007f*?"<>|]/, name);
      assert.ok(!name.startsWith('.') && !name.endsWith('.') && !name.endsWith(' '), name);
      assert.doesNotMatch(name, /^(con|nul|prn|aux)(\.|$)/i, name);
      assert.ok(new TextEncoder().encode(name).length <= 255, `${name.length} characters`);
      assert.ok(name.length > 0);
    }
    assert.equal(names[0], 'evil.ras');
    assert.equal(names[1], 'evil-2.ras');
    assert.deepEqual(names.slice(9, 12), ['photo.ras', 'PHOTO-2.ras', 'photo-3.ras']);
    assert.ok(names[18].endsWith('.ras') && names[18].startsWith('xxx'));
    assert.ok(names[19].endsWith('.ras') && !names[19].includes('\ufffd'));
  });

  for (const tool of ['python', 'unzip']) {
    test(`extracted by ${tool}, every file lands inside the folder`, async () => {
      const entries = HOSTILE.map((name, i) => ({ name, bytes: new Uint8Array([i, 0x59, 0xa6, 0x6a, 0x95]) }));
      const archive = new Uint8Array(await zip(entries).arrayBuffer());
      const { into, inside, beside } = extract(archive, tool, tool);
      assert.deepEqual(beside, ['archive.zip', 'out']);
      assert.deepEqual(inside, [...names].sort());
      for (const [i, name] of names.entries()) {
        assert.deepEqual([...readFileSync(join(into, name))], [i, 0x59, 0xa6, 0x6a, 0x95], name);
      }
    });
  }

  test('a thousand random names, fuzzed: plain, unique and extracted inside the folder', async () => {
    let state = 20261216;
    const next = () => {
      state ^= state << 13; state >>>= 0;
      state ^= state >>> 17;
      state ^= state << 5; state >>>= 0;
      return state;
    };
    // Pieces a hostile name is made of, and any code point (lone surrogates too).
    const pieces = ['/', '\\', '..', '.', ' ', ':', 'C:', 'con', 'NUL', '.ras', 'a', 'é', '\u0000', '\n', '\u202e', '*', '?'];
    const names = Array.from({ length: 1000 }, () => {
      let name = '';
      for (let n = next() % 12; n-- > 0;) {
        name += next() % 3 === 0 ? String.fromCharCode(next() % 0x10000) : pieces[next() % pieces.length];
      }
      return name;
    });
    const safe = safeNames(names);
    assert.equal(new Set(safe.map((n) => n.toLowerCase())).size, safe.length);
    for (const name of safe) {
      assert.doesNotMatch(name, /[/\\:\u0000-\u001f]/, JSON.stringify(name));
      assert.ok(name !== '.' && name !== '..' && !name.startsWith('.'), JSON.stringify(name));
    }
    const entries = names.map((name, i) => ({ name, bytes: new Uint8Array([i & 255, i >> 8]) }));
    const { inside, beside } = extract(new Uint8Array(await zip(entries).arrayBuffer()), 'python', 'random');
    assert.deepEqual(beside, ['archive.zip', 'out']);
    assert.equal(inside.length, names.length);
  });

  test('what the format cannot hold is refused with a message, not written corrupt', () => {
    const many = Array.from({ length: 0x10000 }, (_, i) => ({ name: `${i}.ras`, bytes: new Uint8Array(0) }));
    assert.throws(() => zip(many), /too many files for one ZIP archive/);
  });
});
