// isotree in JavaScript: disc images read in place, in a page or in Node.

/** One entry, as `isotree --json` prints it. */
export interface Entry {
  /** UTF-8 from the root, '/'-separated; U+FFFD where a name is not text. */
  path: string;
  type: 'file' | 'directory' | 'symlink' | 'other';
  size: number;
  /** ISO 8601 with the recorded offset from UTC; null where there is no date. */
  mtime: string | null;
  extents: { sector: number; length: number; file_offset: number | null }[];
  flags: string[];
  name_hex?: string;
  mode?: number;
  uid?: number;
  gid?: number;
  nlink?: number;
  serial?: number;
  device?: number;
  link?: string;
  times?: Partial<Record<'access' | 'change' | 'create' | 'backup' | 'expire' | 'effective', string | null>>;
}

/** The closing record of a walk: the volume and what was met on the way. */
export interface Summary {
  volume?: { label?: string; format?: string; names?: string; layout?: string; block_size?: number; blocks?: number };
  warnings?: { level: string; code: string; block: number; offset: number; text: string }[];
  [field: string]: unknown;
}

/** What `isotree --audit --json` reports, with its exit code. */
export interface AuditReport {
  /** 0 consistent, 1 what mastering tools do, 2 suspicious. */
  exit_code: 0 | 1 | 2;
  [field: string]: unknown;
}

export type Source = string | Uint8Array | ArrayBuffer | Blob;

export interface OpenOptions {
  /** Which tree to show; 'auto' prefers UDF, then Rock Ridge, then Joliet. */
  names?: 'auto' | 'udf' | 'rockridge' | 'joliet' | 'iso';
  /** 1-based; 0 or none for the first data track. */
  track?: number;
  /** True for a worker of the disc's own; by default discs share one. */
  worker?: boolean;
}

export interface Disc {
  /** The last walk's summary line, once the walk is over. */
  readonly summary: Summary | null;
  /** Every entry at or below path, parents before children. */
  walk(path?: string): AsyncGenerator<Entry, void, undefined>;
  /** A file's bytes, whole. */
  read(path: string): Promise<Uint8Array>;
  /** A file's bytes as they are read, a chunk at a time. */
  stream(path: string): ReadableStream<Uint8Array>;
  /** What `isotree --info --json` reports. */
  info(): Promise<Record<string, unknown>>;
  audit(): Promise<AuditReport>;
  close(): Promise<void>;
}

/**
 * Opens a disc image: a File or Blob in a page, a path or Buffer in Node, or
 * an array of them chosen together (a cue sheet with its bin files). Rejects
 * with the reason when the image cannot be read.
 */
export function open(source: Source | Source[], options?: OpenOptions): Promise<Disc>;
