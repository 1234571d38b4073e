// A ZIP archive of stored (uncompressed) files, made as a ReadableStream
// while the files are read: nothing is held but the file being copied and
// the central directory. Stored, because the archive exists to carry the
// files out of the page as they are, and deflating gigabytes in a page
// would cost more than the smaller download saves. Zip64 records are
// written where a size, an offset or the count passes what the classic
// fields hold, so a folder of 4 GB files works too.

const CRC_TABLE = (() => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
})();

export function crc32(bytes, crc = 0) {
  let c = ~crc;
  for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

const MAX16 = 0xffff;
const MAX32 = 0xffffffff;

class Writer {
  constructor(size) {
    this.bytes = new Uint8Array(size);
    this.view = new DataView(this.bytes.buffer);
    this.at = 0;
  }
  u16(value) { this.view.setUint16(this.at, value, true); this.at += 2; }
  u32(value) { this.view.setUint32(this.at, value >>> 0, true); this.at += 4; }
  u64(value) { this.view.setBigUint64(this.at, BigInt(value), true); this.at += 8; }
  raw(bytes) { this.bytes.set(bytes, this.at); this.at += bytes.length; }
}

// The MS-DOS date and time of an ISO 8601 text, 1980-01-01 when there is
// none or it lies outside what the format holds.
function dosTime(text) {
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime()) || date.getUTCFullYear() < 1980 ||
      date.getUTCFullYear() > 2107) {
    return { time: 0, date: (0 << 9) | (1 << 5) | 1 };
  }
  return {
    time: (date.getUTCHours() << 11) | (date.getUTCMinutes() << 5) | (date.getUTCSeconds() >> 1),
    date: ((date.getUTCFullYear() - 1980) << 9) | ((date.getUTCMonth() + 1) << 5) | date.getUTCDate(),
  };
}

const encoder = new TextEncoder();

// entries: [{ name, directory, size, mtime }] in the archive's order, names
// '/'-separated without a leading '/'. open(entry) gives a file's bytes as a
// ReadableStream. The archive's total length is known before any byte is
// read (see zipSize), so a download can say how big it is.
export function zipStream(entries, open) {
  const central = [];
  let offset = 0;
  let index = 0;
  let current = null;

  function localHeader(entry) {
    const name = encoder.encode(entry.directory ? `${entry.name}/` : entry.name);
    const zip64 = !entry.directory && entry.size >= MAX32;
    const w = new Writer(30 + name.length + (zip64 ? 20 : 0));
    const { time, date } = dosTime(entry.mtime);
    w.u32(0x04034b50);
    w.u16(zip64 ? 45 : 20);
    // Sizes and checksum follow the data (bit 3); names are UTF-8 (bit 11).
    w.u16(entry.directory ? 0x0800 : 0x0808);
    w.u16(0);
    w.u16(time);
    w.u16(date);
    w.u32(0);
    w.u32(zip64 ? MAX32 : 0);
    w.u32(zip64 ? MAX32 : 0);
    w.u16(name.length);
    w.u16(zip64 ? 20 : 0);
    w.raw(name);
    if (zip64) {
      w.u16(0x0001);
      w.u16(16);
      w.u64(0);
      w.u64(0);
    }
    return { bytes: w.bytes, name, time, date, zip64 };
  }

  function descriptor(crc, size, zip64) {
    const w = new Writer(zip64 ? 24 : 16);
    w.u32(0x08074b50);
    w.u32(crc);
    if (zip64) {
      w.u64(size);
      w.u64(size);
    } else {
      w.u32(size);
      w.u32(size);
    }
    return w.bytes;
  }

  function centralDirectory() {
    const parts = [];
    const start = offset;
    for (const e of central) {
      const bigSize = e.size >= MAX32;
      const bigOffset = e.offset >= MAX32;
      const extra = (bigSize ? 16 : 0) + (bigOffset ? 8 : 0);
      const w = new Writer(46 + e.name.length + (extra ? 4 + extra : 0));
      w.u32(0x02014b50);
      w.u16((3 << 8) | 45);
      w.u16(extra ? 45 : 20);
      w.u16(e.directory ? 0x0800 : 0x0808);
      w.u16(0);
      w.u16(e.time);
      w.u16(e.date);
      w.u32(e.crc);
      w.u32(bigSize ? MAX32 : e.size);
      w.u32(bigSize ? MAX32 : e.size);
      w.u16(e.name.length);
      w.u16(extra ? 4 + extra : 0);
      w.u16(0);
      w.u16(0);
      w.u16(0);
      // Unix permissions in the high half: rw-r--r-- files, rwxr-xr-x folders.
      w.u32(e.directory ? ((0o40755 << 16) | 0x10) : (0o100644 << 16));
      w.u32(bigOffset ? MAX32 : e.offset);
      w.raw(e.name);
      if (extra) {
        w.u16(0x0001);
        w.u16(extra);
        if (bigSize) {
          w.u64(e.size);
          w.u64(e.size);
        }
        if (bigOffset) w.u64(e.offset);
      }
      parts.push(w.bytes);
      offset += w.bytes.length;
    }
    const size = offset - start;
    const zip64 = central.length >= MAX16 || size >= MAX32 || start >= MAX32;
    if (zip64) {
      const w = new Writer(56 + 20);
      w.u32(0x06064b50);
      w.u64(44);
      w.u16((3 << 8) | 45);
      w.u16(45);
      w.u32(0);
      w.u32(0);
      w.u64(central.length);
      w.u64(central.length);
      w.u64(size);
      w.u64(start);
      w.u32(0x07064b50);
      w.u32(0);
      w.u64(offset);
      w.u32(1);
      parts.push(w.bytes);
    }
    const w = new Writer(22);
    w.u32(0x06054b50);
    w.u16(0);
    w.u16(0);
    w.u16(zip64 ? MAX16 : central.length);
    w.u16(zip64 ? MAX16 : central.length);
    w.u32(zip64 ? MAX32 : size);
    w.u32(zip64 ? MAX32 : start);
    w.u16(0);
    parts.push(w.bytes);
    return parts;
  }

  return new ReadableStream({
    async pull(controller) {
      if (current) {
        const { value, done } = await current.reader.read();
        if (!done) {
          current.crc = crc32(value, current.crc);
          current.size += value.length;
          offset += value.length;
          controller.enqueue(value);
          return;
        }
        const { entry, header } = current;
        if (current.size !== entry.size) {
          controller.error(new Error(`${entry.name}: ${current.size} bytes read of ${entry.size}`));
          return;
        }
        const tail = descriptor(current.crc, current.size, header.zip64);
        offset += tail.length;
        controller.enqueue(tail);
        central.push({ ...header, directory: false, crc: current.crc, size: current.size,
          offset: current.offset });
        current = null;
        return;
      }
      if (index < entries.length) {
        const entry = entries[index++];
        const header = localHeader(entry);
        const at = offset;
        offset += header.bytes.length;
        controller.enqueue(header.bytes);
        if (entry.directory) {
          central.push({ ...header, directory: true, crc: 0, size: 0, offset: at });
          return;
        }
        current = { entry, header, reader: open(entry).getReader(), crc: 0, size: 0, offset: at };
        return;
      }
      for (const part of centralDirectory()) controller.enqueue(part);
      controller.close();
    },
    cancel() {
      if (current) current.reader.cancel();
    },
  });
}
