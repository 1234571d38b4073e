// The page's service worker: its own files from the cache, so that it works
// offline once loaded, and downloads answered with the stream the page
// hands over, so that a file of any size is saved as it is read.
'use strict';

const CACHE = 'isotree-v1';
const FILES = [
  './', 'index.html', 'style.css', 'app.mjs', 'tree.mjs', 'zip.mjs', 'isotree.mjs',
  'engine.js', 'worker.js', 'isotree-wasm.js', 'isotree-wasm.wasm',
];
const downloads = new Map();

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
    await self.clients.claim();
  })());
});

self.addEventListener('message', (event) => {
  const message = event.data;
  if (!message || !message.download) return;
  downloads.set(message.download, message);
  event.ports[0].postMessage('ready');
});

function attachment(name) {
  const plain = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `attachment; filename="${plain}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  const scope = new URL(self.registration.scope);
  const local = url.pathname.slice(scope.pathname.length);
  if (local.startsWith('download/')) {
    const id = local.split('/')[1];
    const pending = downloads.get(id);
    downloads.delete(id);
    if (!pending) {
      event.respondWith(new Response('This download has already been taken.', { status: 410 }));
      return;
    }
    const headers = {
      'Content-Type': pending.type,
      'Content-Disposition': attachment(pending.name),
    };
    if (pending.size >= 0) headers['Content-Length'] = String(pending.size);
    event.respondWith(new Response(pending.stream, { headers }));
    return;
  }
  event.respondWith(caches.match(event.request, { ignoreSearch: true })
    .then((hit) => hit || fetch(event.request)));
});
