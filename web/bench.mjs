#!/usr/bin/env node
// Listing an image through the WebAssembly module in Node against the
// native program's --json, each run several times; prints the medians.
//
//   node web/bench.mjs IMAGE [RUNS]     (build/web and build/program by default)

import { spawnSync } from 'node:child_process';
import { openSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const source = fileURLToPath(new URL('..', import.meta.url));
const build = process.env.ISOTREE_WEB_BUILD || join(source, 'build/web');
const native = process.env.ISOTREE_NATIVE || join(source, 'build/program/isotree');
const [image, runsText] = process.argv.slice(2);
if (!image) {
  console.error('usage: node web/bench.mjs IMAGE [RUNS]');
  process.exit(2);
}
const runs = Number(runsText || 5);
const isotree = await import(pathToFileURL(join(build, 'isotree.mjs')));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const nativeTimes = [];
const wasmTimes = [];
let entries = 0;
for (let run = 0; run < runs; ++run) {
  const devNull = openSync('/dev/null', 'w');
  let started = process.hrtime.bigint();
  spawnSync(native, ['--json', image], { stdio: ['ignore', devNull, 'ignore'] });
  nativeTimes.push(Number(process.hrtime.bigint() - started) / 1e6);
  closeSync(devNull);

  started = process.hrtime.bigint();
  const disc = await isotree.open(image, { worker: true });
  entries = 0;
  for await (const entry of disc.walk('/')) if (entry) ++entries;
  await disc.close();
  wasmTimes.push(Number(process.hrtime.bigint() - started) / 1e6);
}
const result = {
  image, entries, runs,
  nativeMs: Math.round(median(nativeTimes)),
  wasmMs: Math.round(median(wasmTimes)),
};
result.ratio = Number((result.wasmMs / result.nativeMs).toFixed(2));
result.peakRssMiB = Math.round(process.resourceUsage().maxRSS / 1024);
console.log(JSON.stringify(result));
