// Compiled with tsc --noEmit by the tests: the declarations describe the
// calls as an application makes them.
import {
  decode, decodeToPNM, decodeToPNMBound, encode, encodeBound, quantize, type DecodedRaster, type ReducedPicture, type TooSmallError,
} from 'sunras';

export async function roundTrip(picture: ImageData): Promise<ImageData> {
  const file: Uint8Array = await encode(picture, { rle: false });
  const back: DecodedRaster = await decode(file);
  if (back.kind === 'indexed' && back.colormap !== null) console.log(back.colormap.length / 3);
  const reduced: ReducedPicture = await quantize(back, 16, { dither: true });
  const pnm: Uint8Array = await quantize(new Uint8Array(file), 4);
  console.log(pnm.length, reduced.indices.length);
  return new ImageData(reduced.data, reduced.width, reduced.height);
}

// Results into memory kept from call to call.
export async function intoKept(picture: ImageData, kept: ImageData, bytes: Uint8Array): Promise<number> {
  const file = await encode(picture, { into: new Uint8Array(await encodeBound(picture)) });
  const back: DecodedRaster = await decode(file, { into: kept });
  const pnm: Uint8Array = await decodeToPNM(file, { plain: true, into: new ArrayBuffer(await decodeToPNMBound(file, { plain: true })) });
  const reduced = await quantize(back, 300, { into: kept, indicesInto: new Uint16Array(picture.width * picture.height) });
  try {
    await decode(file, { into: bytes });
  } catch (error) {
    if (error instanceof RangeError) return (error as TooSmallError).bytesNeeded;
  }
  return pnm.length + reduced.indices.length;
}
