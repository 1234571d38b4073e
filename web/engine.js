// The synchronous side of isotree in JavaScript: the WebAssembly module, a
// file system in it whose files are read slice by slice from the caller's
// own (a Blob in a worker, a file or Buffer in Node), and the calls on an
// open disc. It runs in a worker (a page's Web Worker, or a Node worker
// thread), where blocking reads are allowed; isotree.mjs talks to it.
//
// A classic script and a CommonJS module at once: a Web Worker loads it with
// importScripts, Node with require.
(function (root) {
  'use strict';

  // Emscripten's numbers for these errors (WASI's).
  const EIO = 29;
  const EINVAL = 28;
  const ENOENT = 44;
  const EPERM = 63;
  const NAMES = { auto: 0, udf: 1, rockridge: 2, joliet: 3, iso: 4 };
  // Files a sheet names beside it: the image is opened by the sheet's name.
  const SHEET = /\.(cue|mds|ccd)$/i;

  // A folder of files, each { name, size, read(position, destination) }
  // where read fills the Uint8Array destination and returns how many bytes
  // it put there. Lookup of a name not given (a cue sheet's bin file) goes
  // to opts.resolve, so that Node opens a sheet's files only when asked.
  function makeSliceFS(FS) {
    const DIR_MODE = 0o40000 | 0o555;
    const FILE_MODE = 0o100000 | 0o444;
    const fs = {
      mount(mount) {
        const rootNode = fs.createNode(null, '/', DIR_MODE, null);
        rootNode.resolve = mount.opts.resolve || null;
        rootNode.list = mount.opts.list || null;
        for (const file of mount.opts.files) fs.createNode(rootNode, file.name, FILE_MODE, file);
        return rootNode;
      },
      createNode(parent, name, mode, file) {
        const node = FS.createNode(parent, name, mode);
        node.mode = mode;
        node.node_ops = fs.node_ops;
        node.stream_ops = fs.stream_ops;
        node.timestamp = Date.now();
        if (file) {
          node.size = file.size;
          node.file = file;
        } else {
          node.size = 4096;
          node.contents = {};
        }
        if (parent) parent.contents[name] = node;
        return node;
      },
      node_ops: {
        getattr(node) {
          const time = new Date(node.timestamp);
          return {
            dev: 1, ino: node.id, mode: node.mode, nlink: 1, uid: 0, gid: 0, rdev: 0,
            size: node.size, atime: time, mtime: time, ctime: time, blksize: 4096,
            blocks: Math.ceil(node.size / 4096),
          };
        },
        setattr() { throw new FS.ErrnoError(EPERM); },
        lookup(parent, name) {
          const file = parent.resolve ? parent.resolve(name) : null;
          if (!file) throw new FS.ErrnoError(ENOENT);
          return fs.createNode(parent, name, FILE_MODE, file);
        },
        mknod() { throw new FS.ErrnoError(EPERM); },
        rename() { throw new FS.ErrnoError(EPERM); },
        unlink() { throw new FS.ErrnoError(EPERM); },
        rmdir() { throw new FS.ErrnoError(EPERM); },
        readdir(node) {
          const names = new Set(Object.keys(node.contents));
          if (node.list) for (const name of node.list()) names.add(name);
          return ['.', '..', ...names];
        },
        symlink() { throw new FS.ErrnoError(EPERM); },
        readlink() { throw new FS.ErrnoError(EINVAL); },
      },
      stream_ops: {
        read(stream, buffer, offset, length, position) {
          const node = stream.node;
          if (position >= node.size) return 0;
          const count = Math.min(length, node.size - position);
          const destination = new Uint8Array(buffer.buffer, buffer.byteOffset + offset, count);
          try {
            return node.file.read(position, destination);
          } catch (e) {
            throw new FS.ErrnoError(EIO);
          }
        },
        write() { throw new FS.ErrnoError(EPERM); },
        llseek(stream, offset, whence) {
          let position = offset;
          if (whence === 1) position += stream.position;
          else if (whence === 2) position += stream.node.size;
          if (position < 0) throw new FS.ErrnoError(EINVAL);
          return position;
        },
      },
    };
    return fs;
  }

  class Engine {
    constructor(module) {
      this.module = module;
      this.sliceFS = makeSliceFS(module.FS);
      this.folders = 0;
      this.sink = null;
      module.onIsotreeBlock = (pointer, size) => {
        this.sink(module.HEAPU8.subarray(pointer, pointer + size));
      };
    }

    call(name, types, args) {
      return this.module.ccall(name, types[0], types.slice(1), args);
    }

    text() {
      return this.module.UTF8ToString(this.module._isotree_web_text());
    }

    // files: what the folder holds; image: the name to open in it.
    open(files, image, options = {}, resolve = null, list = null) {
      const names = NAMES[options.names || 'auto'];
      if (names === undefined) throw new Error(`names: one of ${Object.keys(NAMES).join(', ')}`);
      const track = options.track || 0;
      if (!Number.isInteger(track) || track < 0 || track > 99) throw new Error('track: 1 to 99');
      const folder = `/in${++this.folders}`;
      const FS = this.module.FS;
      FS.mkdir(folder);
      FS.mount(this.sliceFS, { files, resolve, list }, folder);
      const handle = this.call('isotree_web_open', ['number', 'string', 'number', 'number'],
        [`${folder}/${image}`, names, track]);
      if (handle === 0) {
        const reason = this.text();
        FS.unmount(folder);
        FS.rmdir(folder);
        throw new Error(reason);
      }
      return new DiscCore(this, handle, folder);
    }
  }

  class DiscCore {
    constructor(engine, handle, folder) {
      this.engine = engine;
      this.handle = handle;
      this.folder = folder;
    }

    // onBlock gets Uint8Arrays of whole NDJSON lines, valid only during the
    // call: the lines --json prints, the summary last.
    walk(path, onBlock) {
      const engine = this.engine;
      engine.sink = onBlock;
      let answer;
      try {
        answer = engine.call('isotree_web_walk', ['string', 'number', 'string'], [this.handle, path]);
      } finally {
        engine.sink = null;
      }
      if (answer.startsWith('error:')) throw new Error(answer.slice(6));
    }

    info() {
      const answer = this.engine.call('isotree_web_info', ['string', 'number'], [this.handle]);
      if (answer.startsWith('error:')) throw new Error(answer.slice(6));
      return JSON.parse(answer);
    }

    audit() {
      const answer = this.engine.call('isotree_web_audit', ['string', 'number'], [this.handle]);
      if (answer.startsWith('error:')) throw new Error(answer.slice(6).trim());
      const report = JSON.parse(answer.slice(1));
      report.exit_code = Number(answer[0]);
      return report;
    }

    openFile(path) {
      const file = this.engine.call('isotree_web_open_file', ['number', 'number', 'string'],
        [this.handle, path]);
      if (file === 0) throw new Error(this.engine.text());
      return { file, size: Number(this.engine.text()) };
    }

    // Up to length bytes of an open file from offset, as a new Uint8Array.
    read(file, offset, length) {
      const module = this.engine.module;
      const pointer = module._malloc(length);
      try {
        const got = module._isotree_web_read(file, offset, pointer, length);
        if (got < 0) throw new Error(this.engine.text());
        return module.HEAPU8.slice(pointer, pointer + got);
      } finally {
        module._free(pointer);
      }
    }

    closeFile(file) {
      this.engine.module._isotree_web_close_file(file);
    }

    close() {
      const FS = this.engine.module.FS;
      this.engine.module._isotree_web_close(this.handle);
      FS.unmount(this.folder);
      FS.rmdir(this.folder);
    }
  }

  async function createEngine(factory, wasmBinary) {
    const options = { noInitialRun: true };
    if (wasmBinary) options.wasmBinary = wasmBinary;
    return new Engine(await factory(options));
  }

  // Which of the files chosen together is the image to open: a sheet if
  // one is among them, else the largest.
  function pickImage(names, sizes) {
    const sheet = names.findIndex((name) => SHEET.test(name));
    if (sheet >= 0) return sheet;
    let best = 0;
    for (let i = 1; i < sizes.length; ++i) if (sizes[i] > sizes[best]) best = i;
    return best;
  }

  const api = { createEngine, pickImage, NAMES };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.isotreeEngine = api;
})(typeof self !== 'undefined' ? self : globalThis);
