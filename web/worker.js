// The worker isotree.mjs starts: a page's Web Worker (classic, so that it
// can load the Emscripten module with importScripts) or a Node worker
// thread. It owns the module and answers requests one at a time; a long
// walk never blocks the page.
(function () {
  'use strict';

  const inNode = typeof importScripts !== 'function';
  let engineApi;
  let factory;
  let port;
  let nodeFs = null;
  if (inNode) {
    const { parentPort } = require('worker_threads');
    nodeFs = require('fs');
    engineApi = require('./engine.js');
    factory = require('./isotree-wasm.js');
    port = {
      post: (message, transfer) => parentPort.postMessage(message, transfer),
      listen: (handler) => parentPort.on('message', handler),
    };
  } else {
    importScripts('isotree-wasm.js', 'engine.js');
    engineApi = self.isotreeEngine;
    factory = self.createIsotreeModule;
    port = {
      post: (message, transfer) => self.postMessage(message, transfer),
      listen: (handler) => { self.onmessage = (event) => handler(event.data); },
    };
  }

  let enginePromise = null;
  const discs = new Map();
  let lastDisc = 0;

  function engine() {
    if (!enginePromise) {
      const binary = inNode
        ? nodeFs.readFileSync(require('path').join(__dirname, 'isotree-wasm.wasm'))
        : null;
      enginePromise = engineApi.createEngine(factory, binary);
    }
    return enginePromise;
  }

  // What the module reads each file through.
  function blobFile(blob, name) {
    const reader = new FileReaderSync();
    return {
      name,
      size: blob.size,
      read(position, destination) {
        const bytes = reader.readAsArrayBuffer(blob.slice(position, position + destination.length));
        destination.set(new Uint8Array(bytes));
        return bytes.byteLength;
      },
    };
  }

  function bytesFile(bytes, name) {
    return {
      name,
      size: bytes.length,
      read(position, destination) {
        const part = bytes.subarray(position, position + destination.length);
        destination.set(part);
        return part.length;
      },
    };
  }

  function pathFile(path, name) {
    const fd = nodeFs.openSync(path, 'r');
    const size = nodeFs.fstatSync(fd).size;
    return {
      name,
      size,
      fd,
      read(position, destination) {
        let done = 0;
        while (done < destination.length) {
          const got = nodeFs.readSync(fd, destination, done, destination.length - done, position + done);
          if (got === 0) break;
          done += got;
        }
        return done;
      },
    };
  }

  function openDisc(core, request) {
    const files = [];
    let resolve = null;
    let list = null;
    for (const source of request.files) {
      if (source.path !== undefined) {
        const pathModule = require('path');
        files.push(pathFile(source.path, pathModule.basename(source.path)));
        // A sheet's files are looked up beside it when it names them.
        const folder = pathModule.dirname(source.path);
        resolve = (name) => {
          const full = pathModule.join(folder, name);
          try {
            if (!nodeFs.statSync(full).isFile()) return null;
          } catch {
            return null;
          }
          const file = pathFile(full, name);
          files.push(file);
          return file;
        };
        list = () => {
          try {
            return nodeFs.readdirSync(folder);
          } catch {
            return [];
          }
        };
      } else if (source.blob !== undefined) {
        files.push(blobFile(source.blob, source.name));
      } else {
        files.push(bytesFile(source.bytes, source.name));
      }
    }
    const chosen = engineApi.pickImage(files.map((f) => f.name), files.map((f) => f.size));
    const disc = core.open(files.slice(), files[chosen].name, request.options, resolve, list);
    disc.files = files;
    return disc;
  }

  function closeDisc(disc) {
    disc.close();
    for (const file of disc.files) if (file.fd !== undefined) nodeFs.closeSync(file.fd);
  }

  function find(id) {
    const disc = discs.get(id);
    if (!disc) throw new Error('the disc is closed');
    return disc;
  }

  // Entries sent as the lines' text in batches: parsing them is the
  // receiver's, so that walking and parsing run side by side.
  function walk(request) {
    const disc = find(request.disc);
    const decoder = new TextDecoder();
    disc.walk(request.path, (bytes) => {
      port.post({ id: request.id, block: decoder.decode(bytes) });
    });
  }

  // The few fields the page's tree shows, in columns: a million entries
  // cost tens of megabytes rather than the hundreds their objects would.
  function columns(request) {
    const disc = find(request.disc);
    const decoder = new TextDecoder();
    const batch = 16384;
    let names = [];
    let parents = new Int32Array(batch);
    let kinds = new Uint8Array(batch);
    let sizes = new Float64Array(batch);
    let sectors = new Float64Array(batch);
    let modes = new Int32Array(batch);
    let times = [];
    let count = 0;
    let total = 0;
    // The directories that hold the entry being read, innermost last: the
    // walk hands out a directory's entries right after it.
    const stack = [];
    const kindCode = { file: 0, directory: 1, symlink: 2, other: 3 };
    const send = () => {
      if (count === 0) return;
      const message = {
        id: request.id,
        columns: {
          names, times,
          parents: parents.slice(0, count), kinds: kinds.slice(0, count),
          sizes: sizes.slice(0, count), sectors: sectors.slice(0, count),
          modes: modes.slice(0, count),
        },
      };
      const c = message.columns;
      port.post(message, [c.parents.buffer, c.kinds.buffer, c.sizes.buffer, c.sectors.buffer,
        c.modes.buffer]);
      names = [];
      times = [];
      count = 0;
    };
    let summary = null;
    let rest = '';
    disc.walk(request.path, (bytes) => {
      const text = rest + decoder.decode(bytes);
      let start = 0;
      for (;;) {
        const end = text.indexOf('\n', start);
        if (end < 0) break;
        const entry = JSON.parse(text.slice(start, end));
        start = end + 1;
        if (entry.summary) {
          summary = entry.summary;
          continue;
        }
        while (stack.length && !entry.path.startsWith(stack[stack.length - 1].prefix)) stack.pop();
        const parent = stack.length ? stack[stack.length - 1] : null;
        parents[count] = parent ? parent.index : -1;
        if (entry.type === 'directory') {
          stack.push({ index: total, prefix: entry.path === '/' ? '/' : `${entry.path}/` });
        }
        kinds[count] = kindCode[entry.type] ?? 3;
        names.push(parent ? entry.path.slice(parent.prefix.length) : entry.path);
        sizes[count] = entry.size;
        sectors[count] = entry.extents.length ? entry.extents[0].sector : -1;
        modes[count] = entry.mode ?? -1;
        times.push(entry.mtime ?? null);
        ++count;
        ++total;
        if (count === batch) send();
      }
      rest = text.slice(start);
    });
    send();
    return summary;
  }

  async function handle(request) {
    const core = await engine();
    switch (request.op) {
      case 'open': {
        const disc = openDisc(core, request);
        discs.set(++lastDisc, disc);
        return lastDisc;
      }
      case 'walk':
        return walk(request);
      case 'columns':
        return columns(request);
      case 'info':
        return find(request.disc).info();
      case 'audit':
        return find(request.disc).audit();
      case 'openFile':
        return find(request.disc).openFile(request.path);
      case 'read': {
        const bytes = find(request.disc).read(request.file, request.offset, request.length);
        return { bytes, transfer: [bytes.buffer] };
      }
      case 'closeFile':
        return find(request.disc).closeFile(request.file);
      case 'close': {
        const disc = discs.get(request.disc);
        if (disc) closeDisc(disc);
        discs.delete(request.disc);
        return null;
      }
      default:
        throw new Error(`unknown request ${request.op}`);
    }
  }

  // One request at a time, in order: the module is not reentrant.
  let queue = Promise.resolve();
  port.listen((request) => {
    queue = queue.then(async () => {
      try {
        const result = await handle(request);
        if (result && result.transfer) {
          port.post({ id: request.id, done: true, result: result.bytes }, result.transfer);
        } else {
          port.post({ id: request.id, done: true, result });
        }
      } catch (e) {
        port.post({ id: request.id, done: true, error: String(e && e.message ? e.message : e) });
      }
    });
  });
})();
