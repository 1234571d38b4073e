// isotree in JavaScript: open a disc image and walk, read and report on it,
// the same in a page and in Node. The reading runs in a worker (a Web Worker
// or a Node worker thread) that reads the image slice by slice, never
// whole, so an image of any size costs no more memory than a small one.
//
//   import * as isotree from 'isotree';
//   const disc = await isotree.open(file);  // File/Blob, path, Buffer, or an array of them
//   for await (const entry of disc.walk('/')) console.log(entry.path);
//   const bytes = await disc.read('/boot/grub/grub.cfg');
//   await disc.close();

const inNode = typeof process === 'object' && process.versions != null &&
  process.versions.node != null && typeof window === 'undefined';

const CHUNK = 1 << 20;

class Channel {
  constructor(worker, nodeStyle) {
    this.worker = worker;
    this.next = 0;
    this.pending = new Map();
    const onMessage = (message) => {
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      if (!message.done) {
        waiting.progress(message);
        return;
      }
      this.pending.delete(message.id);
      this.settle();
      if (message.error !== undefined) waiting.reject(new Error(message.error));
      else waiting.resolve(message.result);
    };
    const onError = (error) => {
      const failure = new Error(`the isotree worker stopped: ${error && error.message ? error.message : error}`);
      for (const waiting of this.pending.values()) waiting.reject(failure);
      this.pending.clear();
      this.settle();
      this.broken = failure;
    };
    if (nodeStyle) {
      worker.on('message', onMessage);
      worker.on('error', onError);
      // The worker keeps Node running only while a request waits on it:
      // an idle one lets the program end (see request and settle).
      worker.unref();
    } else {
      worker.onmessage = (event) => onMessage(event.data);
      worker.onerror = (event) => {
        event.preventDefault();
        onError(event.message || 'failed to start');
      };
    }
    this.nodeStyle = nodeStyle;
  }

  request(message, progress = () => {}, transfer = []) {
    if (this.broken) return Promise.reject(this.broken);
    const id = ++this.next;
    return new Promise((resolve, reject) => {
      if (this.nodeStyle && this.pending.size === 0) this.worker.ref();
      this.pending.set(id, { resolve, reject, progress });
      this.worker.postMessage({ ...message, id }, transfer);
    });
  }

  settle() {
    if (this.nodeStyle && this.pending.size === 0) this.worker.unref();
  }

  terminate() {
    this.worker.terminate();
  }
}

async function startWorker(base) {
  if (inNode) {
    const { Worker } = await import('node:worker_threads');
    return new Channel(new Worker(new URL('./worker.js', base)), true);
  }
  return new Channel(new Worker(new URL('./worker.js', base)), false);
}

async function describe(source) {
  if (typeof source === 'string') return { path: source };
  if (typeof Blob !== 'undefined' && source instanceof Blob) {
    if (inNode) {
      // Node has no synchronous Blob reader: its bytes are taken whole.
      return { name: source.name || 'image', bytes: new Uint8Array(await source.arrayBuffer()) };
    }
    return { name: source.name || 'image', blob: source };
  }
  if (source instanceof Uint8Array) return { name: 'image', bytes: source };
  if (source instanceof ArrayBuffer) return { name: 'image', bytes: new Uint8Array(source) };
  if (source && typeof source === 'object' && source.name && (source.bytes || source.blob)) {
    return source;
  }
  throw new TypeError('isotree.open: a File, Blob, path, Buffer or Uint8Array');
}

function splitLines(text, rest, onEntry) {
  const all = rest + text;
  let start = 0;
  for (;;) {
    const end = all.indexOf('\n', start);
    if (end < 0) break;
    onEntry(JSON.parse(all.slice(start, end)));
    start = end + 1;
  }
  return all.slice(start);
}

export class Disc {
  constructor(channel, handle, ownsChannel) {
    this.channel = channel;
    this.handle = handle;
    this.ownsChannel = ownsChannel;
    // The last walk's closing record: the volume and the problems met.
    this.summary = null;
  }

  // Every entry at or below path, parents before children, as the objects
  // `isotree --json` prints; the summary line goes to disc.summary.
  async *walk(path = '/') {
    const queue = [];
    let wake = null;
    let finished = false;
    let failure = null;
    let rest = '';
    const done = this.channel.request({ op: 'walk', disc: this.handle, path }, (message) => {
      queue.push(message.block);
      if (wake) wake();
    }).then(() => { finished = true; }, (e) => { failure = e; finished = true; })
      .finally(() => { if (wake) wake(); });
    for (;;) {
      if (queue.length === 0) {
        if (finished) break;
        await new Promise((resolve) => { wake = resolve; });
        wake = null;
        continue;
      }
      const entries = [];
      rest = splitLines(queue.shift(), rest, (entry) => {
        if (entry.summary) this.summary = entry.summary;
        else entries.push(entry);
      });
      yield* entries;
    }
    await done;
    if (failure) throw failure;
  }

  // The tree's columns for a view of many entries (see worker.js).
  columns(path, onColumns) {
    return this.channel.request({ op: 'columns', disc: this.handle, path },
      (message) => onColumns(message.columns));
  }

  // What `isotree --info --json` reports.
  info() {
    return this.channel.request({ op: 'info', disc: this.handle });
  }

  // What `isotree --audit --json` reports, with exit_code: 0 consistent,
  // 1 what mastering tools do, 2 suspicious.
  audit() {
    return this.channel.request({ op: 'audit', disc: this.handle });
  }

  // A file's bytes as a ReadableStream of Uint8Arrays, read a chunk at a
  // time as the reader asks: a file of any size streams in bounded memory.
  // The stream errors when the image ends before the file does.
  stream(path) {
    const channel = this.channel;
    const disc = this.handle;
    let file = 0;
    let size = 0;
    let offset = 0;
    const close = () => {
      if (file) channel.request({ op: 'closeFile', disc, file }).catch(() => {});
      file = 0;
    };
    return new ReadableStream({
      async start() {
        ({ file, size } = await channel.request({ op: 'openFile', disc, path }));
      },
      async pull(controller) {
        if (offset >= size) {
          close();
          controller.close();
          return;
        }
        const length = Math.min(CHUNK, size - offset);
        const bytes = await channel.request({ op: 'read', disc, file, offset, length });
        if (bytes.length === 0) {
          close();
          controller.error(new Error(`${path}: the image ends ${size - offset} bytes before the file does`));
          return;
        }
        offset += bytes.length;
        controller.enqueue(bytes);
      },
      cancel: close,
    }, { highWaterMark: 2 });
  }

  // A file's bytes whole, as one Uint8Array.
  async read(path) {
    const parts = [];
    let total = 0;
    const reader = this.stream(path).getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
      total += value.length;
    }
    const whole = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      whole.set(part, at);
      at += part.length;
    }
    return whole;
  }

  async close() {
    await this.channel.request({ op: 'close', disc: this.handle }).catch(() => {});
    if (this.ownsChannel) this.channel.terminate();
  }
}

let shared = null;

// source: a File or Blob (in a page), a path or Buffer (in Node), or an
// array of them chosen together (a cue sheet with its bin files).
// options.names: 'auto' (default), 'udf', 'rockridge', 'joliet' or 'iso';
// options.track: 1-based, 0 or none for the first data track.
// options.worker: false to share one worker between discs (default), true
// for a worker of its own.
export async function open(source, options = {}) {
  const sources = Array.isArray(source) ? source : [source];
  if (sources.length === 0) throw new TypeError('isotree.open: no file given');
  const files = await Promise.all(sources.map(describe));
  const own = options.worker === true;
  let channel;
  if (own) {
    channel = await startWorker(import.meta.url);
  } else {
    if (!shared || shared.broken) shared = await startWorker(import.meta.url);
    channel = shared;
  }
  try {
    const handle = await channel.request({
      op: 'open', files, options: { names: options.names, track: options.track },
    });
    return new Disc(channel, handle, own);
  } catch (e) {
    if (own) channel.terminate();
    throw e;
  }
}
