// The page: choose or drop an image, see its tree, info and audit, and take
// files or folders out of it. Everything runs here; the image never leaves
// the machine.

import * as isotree from './isotree.mjs';
import { TreeModel, TreeView } from './tree.mjs';
import { zipStream } from './zip.mjs';

const $ = (id) => document.getElementById(id);

const state = {
  files: null,
  disc: null,
  model: new TreeModel(),
  // Bumped by every open, so that a slow answer for an image no longer
  // shown is dropped.
  generation: 0,
};

// What the tests and the console can reach.
window.isotreePage = { isotree, state, ready: false, opened: 0 };

const view = new TreeView($('tree'), $('spacer'), state.model, (i, activated) => {
  const m = state.model;
  $('selected').textContent = i >= 0 ? m.path(i) : '';
  $('download').disabled = i < 0 || m.kinds[i] > 1;
  $('download').textContent = i >= 0 && m.isDirectory(i) ? 'Download as ZIP' : 'Download';
  if (activated) download(i);
});

function showError(text) {
  $('error').textContent = text;
  $('error').hidden = !text;
}

function status(text) {
  $('status').textContent = text;
}

function setTheme(theme) {
  document.documentElement.dataset.theme = theme;
  try {
    localStorage.setItem('isotree-theme', theme);
  } catch {
    // Storage may be refused (private windows); the theme still applies.
  }
}

function initialTheme() {
  let saved = null;
  try {
    saved = localStorage.getItem('isotree-theme');
  } catch {
    saved = null;
  }
  return saved || (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
}

function field(parent, name, value) {
  const dt = document.createElement('dt');
  dt.textContent = name;
  const dd = document.createElement('dd');
  if (value !== null && typeof value === 'object') dd.append(render(value));
  else dd.textContent = value === null ? '—' : String(value);
  parent.append(dt, dd);
}

// A report's JSON as nested lists.
function render(value) {
  const dl = document.createElement('dl');
  if (Array.isArray(value)) {
    if (value.length === 0) field(dl, '', 'none');
    value.forEach((item, n) => field(dl, String(n + 1), item));
  } else {
    for (const [name, item] of Object.entries(value)) field(dl, name, item);
  }
  return dl;
}

async function showPanels(disc, generation) {
  $('info').textContent = 'Reading…';
  $('audit').textContent = 'Reading…';
  try {
    const info = await disc.info();
    if (generation !== state.generation) return;
    $('info').replaceChildren(render(info));
    fillTracks(info.tracks || []);
  } catch (e) {
    if (generation === state.generation) $('info').textContent = e.message;
  }
  try {
    const audit = await disc.audit();
    if (generation !== state.generation) return;
    const grade = document.createElement('p');
    const names = ['consistent', 'what mastering tools do', 'suspicious'];
    grade.className = `grade-${audit.exit_code}`;
    grade.textContent = `Grade: ${names[audit.exit_code] ?? audit.exit_code}`;
    const copy = { ...audit };
    delete copy.exit_code;
    $('audit').replaceChildren(grade, render(copy));
  } catch (e) {
    if (generation === state.generation) $('audit').textContent = e.message;
  }
}

function fillTracks(tracks) {
  const select = $('track');
  const chosen = select.value;
  select.replaceChildren(new Option('first data', '0'));
  for (const track of tracks) {
    select.append(new Option(`${track.number} (${track.mode})`, String(track.number)));
  }
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '0';
}

async function openFiles(files) {
  const generation = ++state.generation;
  showError('');
  if (state.disc) {
    const old = state.disc;
    state.disc = null;
    old.close();
  }
  state.files = files;
  state.model = new TreeModel();
  view.setModel(state.model);
  $('drop').hidden = true;
  $('view').hidden = false;
  $('panels').hidden = false;
  const names = [...files].map((f) => f.name).join(', ');
  status(`Opening ${names}…`);
  const started = performance.now();
  let disc;
  try {
    disc = await isotree.open([...files], {
      names: $('names').value,
      track: Number($('track').value),
    });
  } catch (e) {
    if (generation !== state.generation) return;
    status('');
    showError(`${names}: ${e.message}`);
    $('info').textContent = '';
    $('audit').textContent = '';
    return;
  }
  if (generation !== state.generation) {
    disc.close();
    return;
  }
  state.disc = disc;
  let last = 0;
  try {
    await disc.columns('/', (columns) => {
      if (generation !== state.generation) return;
      state.model.add(columns);
      const now = performance.now();
      if (now - last > 250) {
        last = now;
        view.refresh();
        status(`${state.model.count.toLocaleString('en-US')} entries…`);
      }
    });
  } catch (e) {
    if (generation === state.generation) showError(`${names}: ${e.message}`);
  }
  if (generation !== state.generation) return;
  view.refresh($('filter').value.trim());
  const seconds = ((performance.now() - started) / 1000).toFixed(2);
  status(`${names}: ${state.model.count.toLocaleString('en-US')} entries in ${seconds} s`);
  window.isotreePage.opened += 1;
  showPanels(disc, generation);
}

// A stream handed to the service worker, which answers a download link
// with it: the browser saves the bytes as they come, however many.
async function saveStream(stream, name, size, type) {
  const worker = navigator.serviceWorker && navigator.serviceWorker.controller;
  if (!worker) {
    // No service worker (a first visit that has not been taken over yet,
    // or a browser without them): the bytes are gathered first.
    const blob = await new Response(stream).blob();
    clickLink(URL.createObjectURL(blob), name);
    return;
  }
  const id = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  const channel = new MessageChannel();
  const ready = new Promise((resolve) => { channel.port1.onmessage = resolve; });
  worker.postMessage({ download: id, name, size, type, stream }, [channel.port2, stream]);
  await ready;
  // A frame's navigation is answered by the service worker and saved as an
  // attachment; a link's download may bypass the worker.
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = `download/${id}/${encodeURIComponent(name)}`;
  document.body.append(frame);
  setTimeout(() => frame.remove(), 60000);
}

function clickLink(href, name) {
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

async function download(i) {
  const m = state.model;
  const disc = state.disc;
  if (!disc || i < 0) return;
  const path = m.path(i);
  showError('');
  try {
    if (!m.isDirectory(i)) {
      if (m.kinds[i] !== 0) return;
      await saveStream(disc.stream(path), m.names[i], m.sizes[i], 'application/octet-stream');
      return;
    }
    const ends = m.subtreeEnds();
    const entries = [];
    const base = i === 0 ? '' : `${m.names[i]}/`;
    const cut = path === '/' ? 1 : path.length + 1;
    for (let at = i + 1; at < ends[i]; ++at) {
      if (m.kinds[at] > 1) continue;
      entries.push({
        name: base + m.path(at).slice(cut),
        path: m.path(at),
        directory: m.isDirectory(at),
        size: m.sizes[at],
        mtime: m.times[at],
      });
    }
    const zipName = `${i === 0 ? 'image' : m.names[i]}.zip`;
    await saveStream(zipStream(entries, (entry) => disc.stream(entry.path)), zipName, -1,
      'application/zip');
  } catch (e) {
    showError(`${path}: ${e.message}`);
  }
}

function wire() {
  setTheme(initialTheme());
  $('theme').addEventListener('click', () => {
    setTheme(document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark');
  });
  $('file').addEventListener('change', (event) => {
    if (event.target.files.length) openFiles(event.target.files);
    event.target.value = '';
  });
  for (const id of ['names', 'track']) {
    $(id).addEventListener('change', () => { if (state.files) openFiles(state.files); });
  }
  let pending = 0;
  $('filter').addEventListener('input', () => {
    clearTimeout(pending);
    pending = setTimeout(() => view.refresh($('filter').value.trim()), 60);
  });
  $('filter').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      $('filter').value = '';
      view.refresh('');
      $('tree').focus();
    } else if (event.key === 'ArrowDown' || event.key === 'Enter') {
      event.preventDefault();
      $('tree').focus();
      if (view.rows.length) view.select(view.rows[0]);
    }
  });
  document.addEventListener('keydown', (event) => {
    const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
    if (event.key === '/' && !typing) {
      event.preventDefault();
      $('filter').focus();
      $('filter').select();
    }
  });
  $('download').addEventListener('click', () => download(view.selected));
  const main = document.querySelector('main');
  main.addEventListener('dragover', (event) => {
    event.preventDefault();
    main.classList.add('over');
  });
  main.addEventListener('dragleave', () => main.classList.remove('over'));
  main.addEventListener('drop', (event) => {
    event.preventDefault();
    main.classList.remove('over');
    if (event.dataTransfer.files.length) openFiles(event.dataTransfer.files);
  });
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('sw.js').catch(() => {
      // Without it the page still works; only offline use and streamed
      // saving are lost.
    });
  }
  window.isotreePage.ready = true;
}

wire();
