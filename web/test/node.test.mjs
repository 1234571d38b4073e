// The WebAssembly module through the JavaScript API in Node, against the
// native program: the same entries as --json, the same bytes as --cat, the
// same reports as --info and --audit.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  build, containerForms, corpus, corpusImages, has, nativeCat, nativeJson, nativeRun,
} from './fixtures.mjs';

const isotree = await import(pathToFileURL(join(build, 'isotree.mjs')));

async function walkAll(disc, path = '/') {
  const entries = [];
  for await (const entry of disc.walk(path)) entries.push(entry);
  return entries;
}

function firstFile(entries) {
  return entries.find((e) => e.type === 'file' && e.size > 0 && !e.flags.includes('truncated'));
}

test('every corpus image lists as the native --json does', async () => {
  const images = corpusImages();
  assert.ok(images.length > 20, 'the corpus is there');
  for (const name of images) {
    const image = join(corpus, name);
    const expected = nativeJson(image);
    let disc;
    try {
      disc = await isotree.open(image);
    } catch (e) {
      // The program refuses it too, and says so on standard error.
      assert.notEqual(expected.status, 0, `${name}: ${e.message}`);
      continue;
    }
    try {
      assert.deepEqual(await walkAll(disc), expected.entries, name);
      assert.deepEqual(disc.summary, expected.summary, `${name}: summary`);
      const file = firstFile(expected.entries);
      if (file) {
        assert.deepEqual(Buffer.from(await disc.read(file.path)), nativeCat(image, file.path).bytes,
          `${name}: ${file.path}`);
      }
    } finally {
      await disc.close();
    }
  }
});

test('each container form of one disc lists and reads as the native program', async (t) => {
  const { dir, forms } = containerForms();
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const reference = nativeJson(forms.iso[0]).entries;
  assert.ok(reference.length > 3);
  for (const [form, files] of Object.entries(forms)) {
    const expected = nativeJson(files[0]);
    assert.equal(expected.status, 0, `${form}: the native program reads it`);
    const disc = await isotree.open(files[0]);
    try {
      const entries = await walkAll(disc);
      assert.deepEqual(entries, expected.entries, form);
      assert.deepEqual(entries.map((e) => e.path), reference.map((e) => e.path), `${form}: the demo's tree`);
      for (const file of expected.entries.filter((e) => e.type === 'file').slice(0, 3)) {
        assert.deepEqual(Buffer.from(await disc.read(file.path)), nativeCat(files[0], file.path).bytes,
          `${form}: ${file.path}`);
      }
    } finally {
      await disc.close();
    }
  }
  // In a page the sheet comes with its files chosen beside it, as bytes.
  for (const form of ['cue', 'ccd', 'mds']) {
    if (!forms[form]) continue;
    const chosen = forms[form].map((file) => ({ name: file.split('/').pop(), bytes: readFileSync(file) }));
    const disc = await isotree.open(chosen.reverse());
    try {
      assert.deepEqual(await walkAll(disc), nativeJson(forms[form][0]).entries, `${form} chosen as bytes`);
    } finally {
      await disc.close();
    }
  }
});

// A tree with a file of several read chunks, names in every namespace and a
// folder to walk alone.
function makeImage(dir) {
  const tree = join(dir, 'tree');
  mkdirSync(join(tree, 'docs/deep'), { recursive: true });
  const big = Buffer.alloc(3 * 1024 * 1024 + 17);
  for (let i = 0; i < big.length; ++i) big[i] = (i * 2654435761) >>> 24;
  writeFileSync(join(tree, 'big.bin'), big);
  writeFileSync(join(tree, 'docs/Read Me.txt'), 'hello\n');
  writeFileSync(join(tree, 'docs/deep/empty'), '');
  const image = join(dir, 'made.iso');
  execFileSync('xorriso', ['-as', 'mkisofs', '-quiet', '-R', '-J', '-o', image, tree], { stdio: 'ignore' });
  return { image, big };
}

test('reading, streaming, subtrees and name choices', { skip: !has('xorriso') }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const { image, big } = makeImage(dir);

  const disc = await isotree.open(image);
  t.after(() => disc.close());
  assert.deepEqual(Buffer.from(await disc.read('/big.bin')), big);
  let chunks = 0;
  let total = 0;
  for await (const chunk of disc.stream('big.bin')) {
    chunks += 1;
    total += chunk.length;
  }
  assert.equal(total, big.length);
  assert.ok(chunks > 1, 'a large file comes in several chunks');
  assert.deepEqual(await walkAll(disc, '/docs'), nativeJson(image, []).entries
    .filter((e) => e.path === '/docs' || e.path.startsWith('/docs/')));

  for (const names of ['iso', 'joliet', 'rockridge']) {
    const other = await isotree.open(image, { names });
    assert.deepEqual(await walkAll(other), nativeJson(image, ['--names', names]).entries, names);
    await other.close();
  }

  // The same bytes given whole, as a Buffer.
  const fromBytes = await isotree.open(readFileSync(image));
  assert.deepEqual(await walkAll(fromBytes), await walkAll(disc));
  await fromBytes.close();
});

test('errors are rejections with the reason, and the worker goes on', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const junk = join(dir, 'junk.iso');
  writeFileSync(junk, Buffer.alloc(64 * 1024, 0x5a));
  const demo = join(build, '..', '..', 'demo', 'demo.iso');
  const cases = [
    { what: 'no file system', run: () => isotree.open(junk), message: /no file system/ },
    { what: 'a missing file', run: () => isotree.open(join(dir, 'none.iso')), message: /./ },
    { what: 'unknown names', run: () => isotree.open(demo, { names: 'hfs' }), message: /names/ },
    { what: 'no such track', run: () => isotree.open(demo, { track: 100 }), message: /track/ },
  ];
  for (const c of cases) await assert.rejects(c.run(), c.message, c.what);

  const disc = await isotree.open(demo);
  t.after(() => disc.close());
  const file = firstFile(await walkAll(disc));
  const reads = [
    { what: 'a path not in the image', path: '/no/such/file', message: /not in the image/ },
    { what: 'a folder', path: '/', message: /not a file/ },
    { what: 'a dot part', path: '/a/../b', message: /not a path/ },
  ];
  for (const r of reads) await assert.rejects(disc.read(r.path), r.message, r.what);
  await assert.rejects(walkAll(disc, '/no/such/folder'), /not in the image/);
  assert.ok((await disc.read(file.path)).length === file.size, 'the disc still reads after errors');
});

test('info and audit report as --info --json and --audit --json', async () => {
  for (const name of ['libcdio-joliet.iso', 'isolyzer-iso9660_udf.iso', 'kdomanski-iso9660-test_rockridge.iso.gz']) {
    const image = join(corpus, name);
    const disc = await isotree.open(image);
    try {
      assert.deepEqual(await disc.info(), JSON.parse(nativeRun(['--info', '--json', image]).stdout), name);
      const audit = nativeRun(['--audit', '--json', image]);
      const report = await disc.audit();
      assert.equal(report.exit_code, audit.status, `${name}: grade`);
      delete report.exit_code;
      assert.deepEqual(report, JSON.parse(audit.stdout), `${name}: audit`);
    } finally {
      await disc.close();
    }
  }
});

test('a file past 4 GiB into the image is read where it lies', { skip: !has('truncate') }, async (t) => {
  // Offsets past 32 bits go through JavaScript numbers and Emscripten's file
  // calls: a cut there would read the wrong bytes. The demo's first file is
  // moved past 4.5 GiB of a sparse image, its records pointed there.
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const demoPath = join(build, '..', '..', 'demo', 'demo.iso');
  const demo = readFileSync(demoPath);
  const file = firstFile(nativeJson(demoPath, ['--names', 'iso']).entries);
  const from = file.extents[0].sector;
  const to = 4.5 * 1024 * 1024 * 1024 / 2048;
  const both = (value) => {
    const b = Buffer.alloc(8);
    b.writeUInt32LE(value, 0);
    b.writeUInt32BE(value, 4);
    return b;
  };
  const record = Buffer.concat([both(from), both(file.size)]);
  let moved = 0;
  for (let at = demo.indexOf(record); at >= 0; at = demo.indexOf(record, at + 1)) {
    both(to).copy(demo, at);
    ++moved;
  }
  assert.ok(moved >= 1, 'the file\'s records are found');
  const blocks = to + Math.ceil(file.size / 2048);
  for (let sector = 16; demo[sector * 2048] !== 255; ++sector) {
    both(blocks).copy(demo, sector * 2048 + 80);
  }
  const image = join(dir, 'far.iso');
  writeFileSync(image, demo);
  execFileSync('truncate', ['-s', String(blocks * 2048), image]);
  const bytes = readFileSync(demoPath).subarray(from * 2048, from * 2048 + file.size);
  const handle = await import('node:fs/promises').then((fs) => fs.open(image, 'r+'));
  await handle.write(bytes, 0, bytes.length, to * 2048);
  await handle.close();

  const expected = nativeJson(image);
  assert.equal(expected.status, 0);
  const disc = await isotree.open(image);
  t.after(() => disc.close());
  assert.deepEqual(await walkAll(disc), expected.entries);
  const moves = expected.entries.filter((e) => e.extents.length && e.extents[0].sector === to);
  assert.ok(moves.length >= 1);
  for (const e of moves) assert.deepEqual(Buffer.from(await disc.read(e.path)), bytes, e.path);
});
