// The check a page and a worker run: a small picture written as a
// rasterfile, read back and reduced, reported as one line of text.
export async function check(sunras) {
  const picture = { width: 3, height: 2, data: new Uint8ClampedArray([
    255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255,
    0, 0, 0, 255, 255, 0, 0, 128, 10, 200, 30, 0]) };
  const file = await sunras.encode(picture);
  const back = await sunras.decode(file);
  const reduced = await sunras.quantize(picture, 2);
  const hex = Array.from(file, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex} ${back.width}x${back.height} ${Array.from(back.data).join(',')} ${reduced.palette.length / 3}`;
}
