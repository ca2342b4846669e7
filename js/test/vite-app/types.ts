// Compiled with tsc --noEmit by the tests: the declarations describe the
// calls as an application makes them.
import { decode, encode, quantize, type DecodedRaster, type ReducedPicture } from 'sunras';

export async function roundTrip(picture: ImageData): Promise<ImageData> {
  const file: Uint8Array = await encode(picture, { rle: false });
  const back: DecodedRaster = await decode(file);
  if (back.kind === 'indexed' && back.colormap !== null) console.log(back.colormap.length / 3);
  const reduced: ReducedPicture = await quantize(back, 16, { dither: true });
  const pnm: Uint8Array = await quantize(new Uint8Array(file), 4);
  console.log(pnm.length, reduced.indices.length);
  return new ImageData(reduced.data, reduced.width, reduced.height);
}
