// The page in Debian's Chromium, served from 127.0.0.1: files chosen as a
// person would, the entries the page holds against the native --json, a
// download against --cat, a hostile image and the one after it, a large
// image scrolled and filtered, and no request leaving the machine.
// Screenshots go to build/web/artifacts.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { chromium } from 'playwright-core';

import { build, containerForms, corpus, corpusImages, nativeCat, nativeJson, source } from './fixtures.mjs';

const { serve } = await import(pathToFileURL(join(build, 'serve.mjs')));
const browserPath = process.env.ISOTREE_CHROMIUM || '/usr/bin/chromium';
const artifacts = join(build, 'artifacts');
const largeFiles = Number(process.env.ISOTREE_WEB_LARGE_FILES || 1000000);

let server;
let origin;
let browser;
let context;
let page;
const strayRequests = [];

async function openInPage(files) {
  const before = await page.evaluate(() => window.isotreePage.opened);
  const errorBefore = await page.locator('#error').textContent();
  await page.setInputFiles('#file', files);
  // Either the tree is done, or an error is shown.
  await page.waitForFunction(([count, previous]) => window.isotreePage.opened > count ||
    (!document.getElementById('error').hidden && document.getElementById('error').textContent !== previous),
  [before, errorBefore], { timeout: 120000 });
  const error = await page.locator('#error');
  return (await error.isHidden()) ? null : await error.textContent();
}

// The entries the page's disc holds, through its own API.
function pageEntries() {
  return page.evaluate(async () => {
    const entries = [];
    for await (const entry of window.isotreePage.state.disc.walk('/')) entries.push(entry);
    return entries;
  });
}

test.before(async () => {
  mkdirSync(artifacts, { recursive: true });
  server = await serve(build, 0);
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps'],
  });
  context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
  context.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('blob:')) strayRequests.push(url);
  });
  page = await context.newPage();
  page.on('pageerror', (error) => strayRequests.push(`page error: ${error.message}`));
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => window.isotreePage && window.isotreePage.ready);
  // Downloads are streamed through the service worker once it controls the page.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

test('every corpus image and container form shows the entries --json lists', async () => {
  await page.screenshot({ path: join(artifacts, 'start.png') });
  const { dir, forms } = containerForms();
  try {
    const cases = corpusImages().map((name) => ({ what: name, files: [join(corpus, name)] }));
    for (const [form, files] of Object.entries(forms)) cases.push({ what: form, files });
    for (const c of cases) {
      const expected = nativeJson(c.files[0]);
      const error = await openInPage(c.files);
      if (error !== null) {
        assert.notEqual(expected.status, 0, `${c.what}: the page says ${error}`);
        continue;
      }
      const entries = await pageEntries();
      assert.deepEqual(entries, expected.entries, c.what);
      // The tree in the page: the root and its first entries, in order.
      const shown = await page.locator('#tree .row .name').allTextContents();
      const names = expected.entries.filter((e) => e.path.split('/').length === 2 && e.path !== '/')
        .map((e) => e.path.slice(1));
      assert.ok(shown.length >= Math.min(3, names.length + 1), `${c.what}: rows shown`);
      for (const name of names.slice(0, Math.min(5, shown.length - 1))) {
        assert.ok(shown.some((text) => text.includes(name)), `${c.what}: ${name} shown`);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a chosen file downloads byte for byte as --cat gives it, a folder as a ZIP', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const image = join(source, 'demo/demo.iso');
  assert.equal(await openInPage([image]), null);
  const expected = nativeJson(image).entries;
  const file = expected.find((e) => e.type === 'file' && e.size > 0 && e.path.split('/').length === 2);
  await page.locator('#tree .row', { hasText: file.path.slice(1) }).first().click();
  await page.screenshot({ path: join(artifacts, 'tree.png') });
  let [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), file.path.slice(1));
  assert.deepEqual(readFileSync(await download.path()), nativeCat(image, file.path).bytes);

  // The whole image as a ZIP, with Enter on the root row.
  await page.locator('#tree .row').first().click();
  [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const zip = join(dir, 'image.zip');
  await download.saveAs(zip);
  execFileSync('bsdtar', ['-xf', zip, '-C', dir]);
  for (const entry of expected.filter((e) => e.type === 'file')) {
    assert.deepEqual(readFileSync(join(dir, entry.path)), nativeCat(image, entry.path).bytes, entry.path);
  }
});

test('a hostile image shows an error, and the next one opens', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const hostile = join(dir, 'hostile.iso');
  // Bytes that hold no file system, but a sector 16 of almost one.
  const bytes = Buffer.alloc(40 * 2048, 0x5a);
  bytes.set([1, ...Buffer.from('CD0O1'), 1], 16 * 2048);
  writeFileSync(hostile, bytes);
  const error = await openInPage([hostile]);
  assert.ok(error && error.includes('hostile.iso'), `an error is shown: ${error}`);
  await page.screenshot({ path: join(artifacts, 'error.png') });
  const image = join(source, 'demo/demo.iso');
  assert.equal(await openInPage([image]), null);
  assert.ok(await page.locator('#error').isHidden());
  assert.deepEqual(await pageEntries(), nativeJson(image).entries);
});

test('info and audit panels, dark theme and a phone screen', async () => {
  const image = join(corpus, 'libcdio-joliet.iso');
  assert.equal(await openInPage([image]), null);
  await page.waitForFunction(() => !document.getElementById('info').textContent.startsWith('Reading'));
  await page.waitForFunction(() => !document.getElementById('audit').textContent.startsWith('Reading'));
  assert.match(await page.locator('#info').textContent(), /volume|descriptor/i);
  await page.locator('#audit-panel summary').click();
  assert.match(await page.locator('#audit').textContent(), /Grade/);
  await page.screenshot({ path: join(artifacts, 'panels.png') });
  await page.keyboard.press('Escape');
  await page.click('#theme');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.screenshot({ path: join(artifacts, 'dark.png') });
  await page.click('#theme');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(artifacts, 'phone.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('a large image is shown, scrolls and filters within seconds', { timeout: 600000 }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const image = join(dir, 'large.iso');
  execFileSync('/usr/bin/python3', [join(source, 'bench/iso_writer.py'), '--files', String(largeFiles),
    '--out', image]);
  const started = Date.now();
  assert.equal(await openInPage([image]), null);
  const shownMs = Date.now() - started;
  const count = await page.evaluate(() => window.isotreePage.state.model.count);
  assert.ok(count > largeFiles, `${count} entries`);
  // A piece of the last entry's name, which the filter must find.
  const wanted = await page.evaluate(() => {
    const m = window.isotreePage.state.model;
    return m.names[m.count - 1].slice(1, 6).toLowerCase();
  });
  const filterStarted = Date.now();
  await page.keyboard.press('/');
  await page.keyboard.type(wanted);
  await page.waitForFunction((text) => {
    const rows = document.querySelectorAll('#tree .row .name');
    return rows.length > 0 && [...rows].every((r) => r.textContent.toLowerCase().includes(text));
  }, wanted, { timeout: 30000 });
  const filterMs = Date.now() - filterStarted;
  await page.screenshot({ path: join(artifacts, 'large-filtered.png') });
  // Most names hold an "a": hundreds of thousands of rows, of which only
  // those in sight are in the page, down to the last.
  await page.fill('#filter', 'a');
  await page.waitForFunction(() => document.getElementById('spacer').offsetHeight > 1e6, null,
    { timeout: 30000 });
  await page.locator('#tree').focus();
  await page.keyboard.press('End');
  await page.waitForFunction(() => document.getElementById('tree').scrollTop > 1e6);
  assert.ok(await page.locator('#tree .row').count() < 200);
  const memory = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  const note = { entries: count, shownMs, filterMs, pageHeapBytes: memory };
  writeFileSync(join(artifacts, 'large.json'), `${JSON.stringify(note, null, 2)}\n`);
  t.diagnostic(JSON.stringify(note));
  assert.ok(shownMs < 60000, `shown in ${shownMs} ms`);
});

test('no request left 127.0.0.1', () => {
  assert.deepEqual(strayRequests, []);
  assert.ok(existsSync(join(artifacts, 'tree.png')));
});
