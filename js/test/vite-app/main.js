// Writes a small picture as a rasterfile and reads it back.
import { decode, encode } from 'sunras';

const picture = { width: 2, height: 1, data: new Uint8ClampedArray([255, 0, 0, 255, 0, 0, 255, 255]) };
globalThis.sunrasCheck = encode(picture)
  .then(decode)
  .then((back) => `${back.width}x${back.height} depth ${back.depth} ${Array.from(back.data).join(',')}`);
if (typeof document !== 'undefined') {
  globalThis.sunrasCheck.then((text) => { document.getElementById('result').textContent = text; },
    (error) => { document.getElementById('result').textContent = `failed: ${error.message}`; });
}
