// The tree of an image's entries, held in columns (typed arrays and one
// array of names), and a view of it that keeps only the rows in sight in
// the page: a million entries scroll like a hundred.

const KIND_DIRECTORY = 1;
const KIND_SYMLINK = 2;

function grow(array, size) {
  const bigger = new array.constructor(size);
  bigger.set(array);
  return bigger;
}

export class TreeModel {
  constructor() {
    this.count = 0;
    this.names = [];
    this.times = [];
    const room = 1024;
    this.parents = new Int32Array(room);
    this.kinds = new Uint8Array(room);
    this.sizes = new Float64Array(room);
    this.sectors = new Float64Array(room);
    this.modes = new Int32Array(room);
    this.depths = new Uint16Array(room);
    this.expanded = new Uint8Array(room);
    this.ends = null;
    this.lowerNames = null;
  }

  // A batch of columns from the worker, in walk order (parents first).
  add(columns) {
    const n = columns.names.length;
    const need = this.count + n;
    if (need > this.parents.length) {
      const size = Math.max(need, this.parents.length * 2);
      for (const key of ['parents', 'kinds', 'sizes', 'sectors', 'modes', 'depths', 'expanded']) {
        this[key] = grow(this[key], size);
      }
    }
    const at = this.count;
    this.parents.set(columns.parents, at);
    this.kinds.set(columns.kinds, at);
    this.sizes.set(columns.sizes, at);
    this.sectors.set(columns.sectors, at);
    this.modes.set(columns.modes, at);
    for (let i = 0; i < n; ++i) {
      const parent = columns.parents[i];
      this.depths[at + i] = parent < 0 ? 0 : this.depths[parent] + 1;
      this.names.push(columns.names[i]);
      this.times.push(columns.times[i]);
    }
    if (at === 0 && n > 0) this.expanded[0] = 1;
    this.count = need;
    this.ends = null;
    this.lowerNames = null;
  }

  isDirectory(i) {
    return this.kinds[i] === KIND_DIRECTORY;
  }

  // Where each entry's subtree ends: the walk hands out a directory's
  // entries right after it, so every subtree is one run of indexes.
  subtreeEnds() {
    if (this.ends && this.ends.length >= this.count) return this.ends;
    const ends = new Int32Array(this.count);
    const stack = [];
    for (let i = 0; i < this.count; ++i) {
      const depth = this.depths[i];
      while (stack.length > depth) ends[stack.pop()] = i;
      stack.push(i);
    }
    while (stack.length) ends[stack.pop()] = this.count;
    this.ends = ends;
    return ends;
  }

  // The entries shown with the folders open as they are.
  visibleRows() {
    const ends = this.subtreeEnds();
    const rows = new Int32Array(this.count);
    let n = 0;
    let i = 0;
    while (i < this.count) {
      rows[n++] = i;
      i = this.isDirectory(i) && !this.expanded[i] ? ends[i] : i + 1;
    }
    return rows.subarray(0, n);
  }

  // Entries whose name holds text, any case.
  matching(text) {
    if (!this.lowerNames) this.lowerNames = this.names.map((name) => name.toLowerCase());
    const wanted = text.toLowerCase();
    const rows = new Int32Array(this.count);
    let n = 0;
    const lower = this.lowerNames;
    for (let i = 1; i < this.count; ++i) if (lower[i].includes(wanted)) rows[n++] = i;
    return rows.subarray(0, n);
  }

  path(i) {
    const parts = [];
    for (let at = i; at > 0; at = this.parents[at]) parts.push(this.names[at]);
    return `/${parts.reverse().join('/')}`;
  }
}

const sizeFormat = new Intl.NumberFormat('en-US');

function modeText(mode) {
  if (mode < 0) return '';
  const type = { 0o040000: 'd', 0o120000: 'l', 0o100000: '-' }[mode & 0o170000] ?? '?';
  const bits = 'rwxrwxrwx';
  let text = type;
  for (let b = 0; b < 9; ++b) text += mode & (1 << (8 - b)) ? bits[b] : '-';
  return text;
}

function dateText(time) {
  return time ? time.slice(0, 16).replace('T', ' ') : '';
}

export class TreeView {
  constructor(scroller, spacer, model, onChange) {
    this.scroller = scroller;
    this.spacer = spacer;
    this.model = model;
    this.onChange = onChange;
    this.rows = new Int32Array(0);
    this.filtered = false;
    this.selected = -1;
    this.rowHeight = 26;
    this.pool = [];
    this.scroller.addEventListener('scroll', () => this.render());
    new ResizeObserver(() => this.render()).observe(this.scroller);
    this.scroller.addEventListener('click', (event) => this.click(event));
    this.scroller.addEventListener('dblclick', (event) => {
      const row = event.target.closest('.row');
      if (row) this.activate(Number(row.dataset.entry));
    });
    this.scroller.addEventListener('keydown', (event) => this.key(event));
  }

  setModel(model) {
    this.model = model;
    this.selected = -1;
    this.scroller.scrollTop = 0;
    this.refresh();
  }

  setRows(rows, filtered) {
    this.rows = rows;
    this.filtered = filtered;
    this.render();
  }

  refresh(filter = this.filter) {
    this.filter = filter;
    if (filter) this.setRows(this.model.matching(filter), true);
    else this.setRows(this.model.visibleRows(), false);
  }

  render() {
    const height = getComputedStyle(this.scroller).getPropertyValue('--row');
    this.rowHeight = parseFloat(height) || 26;
    this.spacer.style.height = `${this.rows.length * this.rowHeight}px`;
    const first = Math.max(0, Math.floor(this.scroller.scrollTop / this.rowHeight) - 5);
    const last = Math.min(this.rows.length,
      Math.ceil((this.scroller.scrollTop + this.scroller.clientHeight) / this.rowHeight) + 5);
    let used = 0;
    for (let r = first; r < last; ++r) {
      let element = this.pool[used];
      if (!element) {
        element = document.createElement('div');
        element.className = 'row';
        element.setAttribute('role', 'treeitem');
        for (const name of ['name', 'size', 'date', 'mode', 'sector']) {
          const cell = document.createElement('span');
          cell.className = name;
          element.append(cell);
        }
        this.pool.push(element);
      }
      if (!element.isConnected) this.spacer.append(element);
      this.fill(element, this.rows[r], r);
      ++used;
    }
    for (let i = used; i < this.pool.length; ++i) this.pool[i].remove();
  }

  fill(element, i, r) {
    const m = this.model;
    element.style.top = `${r * this.rowHeight}px`;
    element.dataset.entry = i;
    element.classList.toggle('selected', i === this.selected);
    element.setAttribute('aria-selected', i === this.selected ? 'true' : 'false');
    const [name, size, date, mode, sector] = element.children;
    const directory = m.isDirectory(i);
    if (this.filtered) {
      name.style.paddingLeft = '0';
      name.textContent = m.path(i);
    } else {
      name.style.paddingLeft = `${m.depths[i] * 1.1}em`;
      name.textContent = '';
      const twisty = document.createElement('span');
      twisty.className = 'twisty';
      twisty.textContent = directory ? (m.expanded[i] ? '▾' : '▸') : '';
      name.append(twisty, m.kinds[i] === KIND_SYMLINK ? `${m.names[i]} →` : m.names[i]);
    }
    if (directory) element.setAttribute('aria-expanded', m.expanded[i] ? 'true' : 'false');
    else element.removeAttribute('aria-expanded');
    size.textContent = directory ? '' : sizeFormat.format(m.sizes[i]);
    date.textContent = dateText(m.times[i]);
    mode.textContent = modeText(m.modes[i]);
    sector.textContent = m.sectors[i] >= 0 ? String(m.sectors[i]) : '';
  }

  select(i, scroll = true) {
    this.selected = i;
    if (scroll) {
      const r = this.rowOf(i);
      if (r >= 0) {
        const top = r * this.rowHeight;
        if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
        else if (top + this.rowHeight > this.scroller.scrollTop + this.scroller.clientHeight) {
          this.scroller.scrollTop = top + this.rowHeight - this.scroller.clientHeight;
        }
      }
    }
    this.render();
    this.onChange(i, false);
  }

  rowOf(i) {
    // The rows are in entry order, so the row is found by halving.
    let low = 0;
    let high = this.rows.length - 1;
    while (low <= high) {
      const mid = (low + high) >> 1;
      if (this.rows[mid] === i) return mid;
      if (this.rows[mid] < i) low = mid + 1;
      else high = mid - 1;
    }
    return -1;
  }

  toggle(i, open = !this.model.expanded[i]) {
    if (!this.model.isDirectory(i) || this.filtered) return;
    this.model.expanded[i] = open ? 1 : 0;
    this.refresh();
  }

  activate(i) {
    if (this.model.isDirectory(i) && !this.filtered) this.toggle(i);
    else this.onChange(i, true);
  }

  click(event) {
    const row = event.target.closest('.row');
    if (!row) return;
    const i = Number(row.dataset.entry);
    if (event.target.classList.contains('twisty')) this.toggle(i);
    this.select(i, false);
    this.scroller.focus();
  }

  key(event) {
    const r = this.selected >= 0 ? this.rowOf(this.selected) : -1;
    const page = Math.max(1, Math.floor(this.scroller.clientHeight / this.rowHeight) - 1);
    const to = (row) => {
      if (this.rows.length === 0) return;
      this.select(this.rows[Math.max(0, Math.min(this.rows.length - 1, row))]);
    };
    const i = this.selected;
    switch (event.key) {
      case 'ArrowDown': to(r + 1); break;
      case 'ArrowUp': to(r < 0 ? 0 : r - 1); break;
      case 'PageDown': to(r + page); break;
      case 'PageUp': to(r - page); break;
      case 'Home': to(0); break;
      case 'End': to(this.rows.length - 1); break;
      case 'ArrowRight':
        if (i >= 0 && this.model.isDirectory(i)) {
          if (!this.model.expanded[i]) this.toggle(i, true);
          else to(r + 1);
        }
        break;
      case 'ArrowLeft':
        if (i >= 0) {
          if (this.model.isDirectory(i) && this.model.expanded[i] && !this.filtered) this.toggle(i, false);
          else if (this.model.parents[i] >= 0 && !this.filtered) this.select(this.model.parents[i]);
        }
        break;
      case 'Enter':
        if (i >= 0) this.activate(i);
        break;
      default:
        return;
    }
    event.preventDefault();
  }
}
