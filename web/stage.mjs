// Before `npm pack` in web/: the built module copied beside the sources,
// from the web preset's build folder, so that the package holds it.
import { copyFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const built = fileURLToPath(new URL('../build/web/', import.meta.url));
for (const name of ['isotree-wasm.js', 'isotree-wasm.wasm']) {
  if (existsSync(built + name) && built !== here) copyFileSync(built + name, here + name);
  if (!existsSync(here + name)) {
    console.error(`isotree: ${name} is not built; run cmake --workflow --preset web first`);
    process.exit(1);
  }
}
