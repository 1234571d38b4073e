// What the web tests share: where the build and the native program are,
// the native program's answers, and one disc in every container form.

import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const source = process.env.ISOTREE_SOURCE || fileURLToPath(new URL('../..', import.meta.url));
export const build = process.env.ISOTREE_WEB_BUILD || join(source, 'build/web');
export const native = process.env.ISOTREE_NATIVE || join(source, 'build/program/isotree');
export const corpus = join(source, 'tests/data/corpus/images');

export function nativeRun(args) {
  return spawnSync(native, args, { maxBuffer: 1 << 30 });
}

// Entries and summary of `isotree --json`, as objects.
export function nativeJson(image, extra = []) {
  const run = nativeRun(['--json', ...extra, image]);
  const lines = run.stdout.toString('utf8').split('\n').filter((line) => line !== '');
  const parsed = lines.map((line) => JSON.parse(line));
  const summary = parsed.length && parsed[parsed.length - 1].summary ? parsed.pop().summary : null;
  return { status: run.status, entries: parsed, summary };
}

export function nativeCat(image, path) {
  const run = nativeRun(['--cat', image, path]);
  return { status: run.status, bytes: run.stdout };
}

export function has(tool) {
  return spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
}

function be32(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(value >>> 0);
  return b;
}

function be64(value) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(value));
  return b;
}

// A Nero image (version 2, one track of 2048-byte sectors with the DAO
// pregap before it).
function nero(iso) {
  const pregap = Buffer.alloc(150 * 2048);
  const body = Buffer.alloc(22);
  body[20] = 1;
  body[21] = 1;
  const track = Buffer.concat([Buffer.alloc(12), Buffer.from([0x08, 0x00, 0, 0, 0, 0]),
    be64(0), be64(pregap.length), be64(pregap.length + iso.length)]);
  const chunks = pregap.length + iso.length;
  return Buffer.concat([pregap, iso, Buffer.from('DAOX'), be32(22 + 42), body, track,
    Buffer.from('SINF'), be32(4), be32(1), Buffer.from('END!'), be32(0),
    Buffer.from('NER5'), be64(chunks)]);
}

// An Alcohol descriptor of one Mode 1 track of raw 2352-byte sectors.
function mds(sectors) {
  const d = Buffer.alloc(0xe0);
  d.write('MEDIA DESCRIPTOR', 0, 'latin1');
  d[0x10] = 1;
  d[0x11] = 3;
  d[0x14] = 1;
  d.writeUInt32LE(0x58, 0x50);
  d.writeInt32LE(-150, 0x58);
  d.writeUInt32LE(sectors, 0x5c);
  d[0x60] = 1;
  d[0x62] = 1;
  d[0x64] = 1;
  d[0x66] = 1;
  d.writeUInt32LE(0x70, 0x6c);
  d[0x70] = 0xaa;
  d[0x74] = 1;
  d.writeUInt32LE(0xc0, 0x7c);
  d.writeUInt16LE(2352, 0x80);
  d.writeUInt32LE(1, 0xa0);
  d.writeUInt32LE(0xc8, 0xa4);
  d.writeUInt32LE(150, 0xc0);
  d.writeUInt32LE(sectors, 0xc4);
  d.writeUInt32LE(0xd8, 0xc8);
  d.write('*.mdf\0', 0xd8, 'latin1');
  return d;
}

// A CloneCD table of contents of one Mode 1 track.
function ccd(sectors) {
  const lines = ['[CloneCD]', 'Version=3', '[Disc]', 'TocEntries=4', 'Sessions=1', '[Session 1]',
    'PreGapMode=1'];
  const entry = (n, point, control, lba) => lines.push(`[Entry ${n}]`, 'Session=1',
    `Point=${point}`, 'ADR=0x01', `Control=${control}`, `PLBA=${lba}`);
  entry(0, '0xa0', 4, 4350);
  entry(1, '0xa1', 4, 0);
  entry(2, '0xa2', 4, sectors);
  entry(3, '0x01', 4, 0);
  lines.push('[TRACK 1]', 'MODE=1', 'INDEX 1=0');
  return `${lines.join('\r\n')}\r\n`;
}

// 2048-byte sectors as raw 2352-byte Mode 1 ones: sync, header, data, and
// no error codes (which isotree does not check).
function rawSectors(iso) {
  const count = iso.length / 2048;
  const raw = Buffer.alloc(count * 2352);
  const bcd = (n) => ((n / 10) << 4) | (n % 10);
  for (let i = 0; i < count; ++i) {
    const at = i * 2352;
    raw.fill(0xff, at + 1, at + 11);
    const lba = i + 150;
    raw[at + 12] = bcd(Math.floor(lba / 4500));
    raw[at + 13] = bcd(Math.floor(lba / 75) % 60);
    raw[at + 14] = bcd(lba % 75);
    raw[at + 15] = 1;
    iso.copy(raw, at + 16, i * 2048, (i + 1) * 2048);
  }
  return raw;
}

// The demo disc in every form isotree opens: { form: [files...] }, the
// file to open first.
export function containerForms() {
  const dir = mkdtempSync(join(tmpdir(), 'isotree-web-'));
  const iso = join(dir, 'demo.iso');
  copyFileSync(join(source, 'demo/demo.iso'), iso);
  const forms = { iso: [iso] };
  const bytes = readFileSync(iso);
  for (const [form, command, suffix] of [['gzip', 'gzip', 'gz'], ['xz', 'xz', 'xz'],
    ['zstd', 'zstd', 'zst'], ['bzip2', 'bzip2', 'bz2']]) {
    if (!has(command)) continue;
    writeFileSync(join(dir, `demo.iso.${suffix}`), execFileSync(command, ['-c', iso]));
    forms[form] = [join(dir, `demo.iso.${suffix}`)];
  }
  writeFileSync(join(dir, 'demo.nrg'), nero(bytes));
  forms.nrg = [join(dir, 'demo.nrg')];
  mkdirSync(join(dir, 'raw'));
  const raw = rawSectors(bytes);
  const sectors = raw.length / 2352;
  writeFileSync(join(dir, 'raw/demo.bin'), raw);
  writeFileSync(join(dir, 'raw/demo.cue'), 'FILE "demo.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n');
  forms.cue = [join(dir, 'raw/demo.cue'), join(dir, 'raw/demo.bin')];
  writeFileSync(join(dir, 'raw/demo.img'), raw);
  writeFileSync(join(dir, 'raw/demo.ccd'), ccd(sectors));
  forms.ccd = [join(dir, 'raw/demo.ccd'), join(dir, 'raw/demo.img')];
  writeFileSync(join(dir, 'raw/demo.mdf'), raw);
  writeFileSync(join(dir, 'raw/demo.mds'), mds(sectors));
  forms.mds = [join(dir, 'raw/demo.mds'), join(dir, 'raw/demo.mdf')];
  if (has('chdman')) {
    execFileSync('chdman', ['createcd', '-i', join(dir, 'raw/demo.cue'), '-o', join(dir, 'demo.chd')],
      { stdio: 'ignore' });
    forms.chd = [join(dir, 'demo.chd')];
  }
  return { dir, forms };
}

// Every image of the corpus, by name.
export function corpusImages() {
  return readFileSync(join(corpus, 'SHA256SUMS'), 'utf8').split('\n')
    .map((line) => line.trim().split(/\s+\*?/)[1])
    .filter((name) => name && existsSync(join(corpus, name)))
    .sort();
}
