/* libsunras: Sun rasterfiles read, inspected and written, PNM images
 * converted both ways, and colours reduced, from C and any language that
 * calls C.
 *
 * Every call works in a context (sunras_ctx) that holds the caller's limits,
 * its function for progress notes, and the message of the last call that
 * failed. A context serves one call at a time; calls in different contexts
 * may run at once on different threads. The library keeps no state that
 * calls share, never prints and never ends the process.
 *
 * Every call returns a status: SUNRAS_OK (0) or one of the errors below,
 * whose names sunras_strerror gives. After a failure sunras_message gives
 * the text the commands print for the same input (csunras, dsunras,
 * tintcut: "bad magic number - not a rasterfile", "unexpected end of file
 * in the image data", ...), without the program's name.
 *
 * Bytes come from a sunras_input (memory, a function that reads, or a file
 * by its path) and go to a sunras_output (the caller's buffer, memory the
 * library allocates, or a function that writes).
 *
 * Every struct a caller passes starts with its size, which the caller sets
 * (SUNRAS_INIT): the sizeof the caller was built with. Structs grow only
 * at their end, so that the library takes any size from its first
 * release's (1.0) up, reads and writes only the fields both sides know,
 * leaves bytes past its own struct alone, and gives 0 for fields the
 * caller's struct lacks. A size below the first release's is
 * SUNRAS_ERROR_ARGUMENT.
 *
 * Copyright (c) 2026 the sunras authors. MIT licence (see LICENSE). */
#ifndef SUNRAS_SUNRAS_H
#define SUNRAS_SUNRAS_H

#include <stddef.h>
#include <stdint.h>

#define SUNRAS_VERSION_MAJOR 1
#define SUNRAS_VERSION_MINOR 0
#define SUNRAS_VERSION_PATCH 0
#define SUNRAS_VERSION_STRING "1.0.0"
/* One number that grows with each release: major * 10000 + minor * 100 + patch. */
#define SUNRAS_VERSION_NUMBER (SUNRAS_VERSION_MAJOR * 10000 + SUNRAS_VERSION_MINOR * 100 + SUNRAS_VERSION_PATCH)

#if defined(_WIN32) && !defined(SUNRAS_STATIC)
#ifdef SUNRAS_BUILDING
#define SUNRAS_API __declspec(dllexport)
#else
#define SUNRAS_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SUNRAS_API __attribute__((visibility("default")))
#else
#define SUNRAS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status ------------------------------------------------------------ */

enum sunras_status {
  SUNRAS_OK = 0,
  SUNRAS_ERROR_ARGUMENT = 1,  /* a null pointer, or an option or size out of range */
  SUNRAS_ERROR_NOT_RECOGNISED = 2, /* not a rasterfile (or not a PNM image): its magic number */
  SUNRAS_ERROR_INVALID = 3,   /* the input is refused: a bad header, data cut short, ... */
  SUNRAS_ERROR_UNSUPPORTED = 4, /* a valid file the library cannot show: a type, depth or map it does not read */
  SUNRAS_ERROR_FORMAT = 5,    /* the pixel format asked for does not suit the picture */
  SUNRAS_ERROR_LIMIT = 6,     /* over a limit the caller set (sunras_set_limits), the format's, or past what the machine addresses */
  SUNRAS_ERROR_NO_MEMORY = 7, /* memory ran out */
  SUNRAS_ERROR_READ = 8,      /* the input could not be read (its function failed) */
  SUNRAS_ERROR_WRITE = 9,     /* the output could not be written (its function failed) */
  SUNRAS_ERROR_OUTPUT_FULL = 10, /* the caller's buffer is too small: see sunras_output.size */
  SUNRAS_ERROR_STOPPED = 11,  /* the caller's row function asked to stop */
  SUNRAS_ERROR_INTERNAL = 12
};

/* The status's name and meaning, such as "SUNRAS_ERROR_INVALID: the input is
 * refused"; a text for unknown codes too. Never null. */
SUNRAS_API const char *sunras_strerror(int status);
/* The status's name alone, such as "SUNRAS_ERROR_INVALID"; "unknown" for
 * an unknown code. */
SUNRAS_API const char *sunras_status_name(int status);

/* The library's version, "MAJOR.MINOR.PATCH", as built (compare with
 * SUNRAS_VERSION_STRING, the header's). */
SUNRAS_API const char *sunras_version(void);
SUNRAS_API int sunras_version_number(void);

/* ---- Contexts ------------------------------------------------------------ */

typedef struct sunras_ctx sunras_ctx;

/* A new context with no limits but the format's and no note function; null
 * when memory runs out. */
SUNRAS_API sunras_ctx *sunras_ctx_new(void);
SUNRAS_API void sunras_ctx_free(sunras_ctx *ctx);

/* The most pixels a picture may have (width times height), and the most
 * bytes of image data a call may hold or make: the raster of a rasterfile,
 * the rows of a PNM image, a file written. Checked from the headers before
 * any memory is taken for the image, so that a small file that claims a
 * huge picture is refused at once (SUNRAS_ERROR_LIMIT). 0: no limit but the
 * format's own. */
SUNRAS_API int sunras_set_limits(sunras_ctx *ctx, uint64_t max_pixels, uint64_t max_bytes);

/* The progress notes the commands print ("computing colormap...", "%d
 * colors found", ...), each handed to `note` without the program's name,
 * on the calling thread, during the call. Null drops them (the default). */
typedef void (*sunras_note_fn)(void *user, const char *note);
SUNRAS_API int sunras_set_note_function(sunras_ctx *ctx, sunras_note_fn note, void *user);

/* The message of the context's last call that failed; "" after one that
 * succeeded. Valid until the next call in the context. */
SUNRAS_API const char *sunras_message(const sunras_ctx *ctx);

/* Releases memory the library allocated for a caller (sunras_output). */
SUNRAS_API void sunras_free(void *p);

/* Memory of `size` bytes for a caller's picture, laid out for filling fast
 * (aligned to and advised onto huge pages where the system has them, so
 * that decoding into fresh memory does not fault every 4 KiB); null when
 * none can be had. Released with sunras_free_block, not sunras_free. */
SUNRAS_API void *sunras_allocate_block(size_t size);
SUNRAS_API void sunras_free_block(void *block);

/* ---- Input and output ------------------------------------------------------ */

/* Reads up to `size` bytes into `buffer`: the count read, 0 at the end of
 * the input, -1 on a failure. */
typedef ptrdiff_t (*sunras_read_fn)(void *user, void *buffer, size_t size);
/* Writes all `size` bytes at `data`: 0, or -1 on a failure. */
typedef int (*sunras_write_fn)(void *user, const void *data, size_t size);

/* Where bytes come from. When `read` is set, the read function; else when
 * `path` is set, the file at that path (UTF-8 on Windows), opened and
 * closed by the call; else `size` bytes at `data`.
 *
 * Memory and files are read from their start by each call. A read
 * function is a stream read once: the calls that read a header only
 * (sunras_read_header, sunras_read_pnm_header) keep what they read in the
 * context, and the next call in the context with the same read function
 * and `user` reads those bytes again before it reads on, so that a header
 * read and then the picture decoded need one pass over a pipe. Every other
 * call, and a call on any other input, drops what was kept; those that
 * read a picture (decode, inspect, convert, reduce) read on through its
 * data and may read past its end. */
typedef struct sunras_input {
  size_t struct_size; /* sizeof(sunras_input), set by the caller */
  const void *data;
  size_t size;
  sunras_read_fn read;
  void *user;
  const char *path;
} sunras_input;

/* Read functions over an open file, for sunras_input.read: `user` is a
 * FILE* of the C library the library was built with (sunras_read_file),
 * or a file descriptor cast to intptr_t (sunras_read_descriptor). */
SUNRAS_API ptrdiff_t sunras_read_file(void *user, void *buffer, size_t size);
SUNRAS_API ptrdiff_t sunras_read_descriptor(void *user, void *buffer, size_t size);
/* A write function over an open FILE*, for sunras_output.write. */
SUNRAS_API int sunras_write_file(void *user, const void *data, size_t size);

/* Where bytes go. With `write` set, to the write function. Else with `data`
 * set, into the caller's `capacity` bytes there (SUNRAS_ERROR_OUTPUT_FULL
 * when they are too few). Else into memory the library allocates, given in
 * `data`, released with sunras_free. `size` is set to the bytes written.
 * Nothing reaches the output of a call that fails before its first byte;
 * the output of one that fails after is to be dropped (a write function
 * is told nothing more). */
typedef struct sunras_output {
  size_t struct_size; /* sizeof(sunras_output), set by the caller */
  void *data;
  size_t capacity;
  sunras_write_fn write;
  void *user;
  size_t size;
} sunras_output;

/* ---- Pictures ----------------------------------------------------------------- */

/* How a picture's pixels lie in memory, row after row. */
enum sunras_format {
  SUNRAS_FORMAT_NATIVE = 0,   /* decoding: the picture's own samples, by its kind (see sunras_kind) */
  SUNRAS_FORMAT_RGBA8 = 1,    /* red, green, blue, alpha: 255 when decoded, ignored when encoded */
  SUNRAS_FORMAT_RGB8 = 2,     /* red, green, blue */
  SUNRAS_FORMAT_GREY8 = 3,    /* a grey level a pixel; decoded only from a grey picture */
  SUNRAS_FORMAT_INDEX8 = 4,   /* an index into a colour map a pixel; decoded only from an indexed one */
  SUNRAS_FORMAT_BILEVEL8 = 5, /* a byte a pixel: 0 black, else white (decoded: 1) */
  SUNRAS_FORMAT_GREY16 = 6,   /* two bytes a pixel, in the machine's byte order; encoding and reducing */
  SUNRAS_FORMAT_RGB16 = 7,    /* red, green, blue of two bytes each, in the machine's byte order; likewise */
  SUNRAS_FORMAT_BITS1 = 8     /* decoding a bilevel picture: eight pixels a byte, the leftmost in the high
                                 bit, 1 black (the file's own bits), the bits past a row's last pixel 0;
                                 a row takes (width + 7) / 8 bytes */
};

/* Bytes a pixel takes in a format (NATIVE: 0, as it depends on the picture;
 * BITS1: 0, as a pixel takes a bit; see sunras_row_size). */
SUNRAS_API size_t sunras_format_pixel_bytes(int format);

/* A rasterfile's type codes (the header's `type`) and colour map types
 * (`maptype`). */
#define SUNRAS_TYPE_OLD 0
#define SUNRAS_TYPE_STANDARD 1
#define SUNRAS_TYPE_BYTE_ENCODED 2
#define SUNRAS_TYPE_FORMAT_RGB 3
#define SUNRAS_TYPE_FORMAT_TIFF 4
#define SUNRAS_TYPE_FORMAT_IFF 5
#define SUNRAS_TYPE_EXPERIMENTAL 0xffff
#define SUNRAS_MAPTYPE_NONE 0
#define SUNRAS_MAPTYPE_EQUAL_RGB 1
#define SUNRAS_MAPTYPE_RAW 2

/* What a rasterfile's pixels are. */
enum sunras_kind {
  SUNRAS_KIND_BILEVEL = 0, /* depth 1 without a colour map; NATIVE: 0 black, 1 white */
  SUNRAS_KIND_GREY = 1,    /* depth 8 without a colour map; NATIVE: the level */
  SUNRAS_KIND_INDEXED = 2, /* depth 1 or 8 with a colour map; NATIVE: the index */
  SUNRAS_KIND_RGB = 3      /* depth 24 or 32; NATIVE: red, green, blue */
};

/* How the image data lies, by depth and byte order. */
enum sunras_layout {
  SUNRAS_LAYOUT_BITS = 0,  /* depth 1: eight pixels a byte, the leftmost in the high bit */
  SUNRAS_LAYOUT_BYTES = 1, /* depth 8 */
  SUNRAS_LAYOUT_BGR = 2,   /* depth 24, blue, green, red */
  SUNRAS_LAYOUT_RGB = 3,   /* depth 24 of type 3, red, green, blue */
  SUNRAS_LAYOUT_XBGR = 4,  /* depth 32, a pad byte, then blue, green, red */
  SUNRAS_LAYOUT_XRGB = 5   /* depth 32 of type 3, a pad byte, then red, green, blue */
};

/* What is odd about a rasterfile: readers differ on these. */
#define SUNRAS_ODD_LENGTH_ZERO 0x01u      /* the length word is 0, as old writers leave it */
#define SUNRAS_ODD_LENGTH_UNENCODED 0x02u /* run-length data whose length word holds the raster's size */
#define SUNRAS_ODD_LENGTH_WRONG 0x04u     /* the length word is neither the data's size nor the above */
#define SUNRAS_ODD_PAD_BITS 0x08u         /* bits after a row's last pixel that are not 0 */
#define SUNRAS_ODD_TRAILING_BYTES 0x10u   /* bytes after the data that makes the picture */
#define SUNRAS_ODD_DATA_SHORT 0x20u       /* the data ends before it fills the image (run-length: the rest is 0) */
#define SUNRAS_ODD_MAP_REMAINDER 0x40u    /* an RGB map length that is no multiple of 3: its last bytes are read as image data */

/* The names every face gives these values, lower-case words joined by
 * '_': kinds ("bilevel", "grey", "indexed", "rgb"), layouts ("bits",
 * "bytes", "bgr", "rgb", "xbgr", "xrgb") and oddities, one bit
 * ("length_zero", "length_unencoded", "length_wrong", "pad_bits",
 * "trailing_bytes", "data_short", "map_remainder"); "unknown" for a value
 * of none. The _text calls say the same in words ("eight pixels a byte",
 * "the length word is 0"). Never null. */
SUNRAS_API const char *sunras_kind_name(int kind);
SUNRAS_API const char *sunras_layout_name(int layout);
SUNRAS_API const char *sunras_layout_text(int layout);
SUNRAS_API const char *sunras_oddity_name(uint32_t bit);
SUNRAS_API const char *sunras_oddity_text(uint32_t bit);

/* What a file's first bytes say it is: a rasterfile (its magic number, 4
 * bytes), a PNM image ("P1" to "P6", then white space or a comment: 3
 * bytes), or neither (0); what follows is the readers' to judge. */
#define SUNRAS_FILE_RASTER 1
#define SUNRAS_FILE_PNM 2
SUNRAS_API int sunras_identify(const void *data, size_t size);

/* A rasterfile's facts. */
typedef struct sunras_info {
  size_t struct_size; /* sizeof(sunras_info), set by the caller */
  /* The header's eight words, as they are. */
  int32_t magic, width, height, depth, length, type, maptype, maplength;
  int kind;             /* enum sunras_kind */
  int layout;           /* enum sunras_layout */
  uint32_t map_entries; /* colours in the colour map (see sunras_colormap) */
  int map_grey;         /* 1 when every entry is grey (red = green = blue): the picture decodes as GREY8 */
  uint64_t data_offset; /* where the image data starts: 32 + maplength */
  uint64_t raster_bytes; /* the image's bytes, unencoded: height rows of the row's bytes */
  uint32_t row_bytes;    /* a row's bytes in the file, padded to 16 bits */
  /* Known once the data is read (sunras_inspect, or after decoding): */
  int data_examined;    /* 1 when the fields below are set */
  uint64_t data_bytes;  /* the bytes of image data that make the picture */
  uint64_t trailing_bytes; /* bytes after them */
  uint32_t oddities;    /* SUNRAS_ODD_ bits */
} sunras_info;

/* The name of a rasterfile type code: "standard", "run-length encoded",
 * "standard, red-green-blue order", "old", "TIFF", "IFF", "experimental",
 * or "unknown". Never null. */
SUNRAS_API const char *sunras_type_name(int32_t type);

/* A PNM image's header, as csunras reads it. */
typedef struct sunras_pnm_info {
  size_t struct_size; /* sizeof(sunras_pnm_info), set by the caller */
  int form;           /* 1 to 6: the digit of the magic number, P1 to P6 */
  int plain;          /* 1 for the text forms, P1 to P3 */
  int kind;           /* SUNRAS_KIND_BILEVEL (PBM), SUNRAS_KIND_GREY (PGM) or SUNRAS_KIND_RGB (PPM) */
  uint32_t width, height;
  uint32_t maxval;    /* 1 for PBM */
} sunras_pnm_info;

/* Declares a struct of the API with its size set: SUNRAS_INIT(sunras_info, info); */
#ifdef __cplusplus
#define SUNRAS_INIT(type, name) type name = [] { type v{}; v.struct_size = sizeof(type); return v; }()
#else
#define SUNRAS_INIT(type, name) type name = {.struct_size = sizeof(type)}
#endif

/* The header and colour map of a rasterfile, refused as dsunras refuses
 * them; the image data is not read. From the input's start; what it reads
 * from a read function is kept for the next call on it (see sunras_input). */
SUNRAS_API int sunras_read_header(sunras_ctx *ctx, const sunras_input *in, sunras_info *info);

/* All the facts, from the input's start to its end, the image data read
 * through (a row at a time, run-length data decoded) to find its size and
 * oddities. A file dsunras refuses for
 * its data (cut short, an index beyond the map) is inspected all the same
 * (SUNRAS_ODD_DATA_SHORT); its header must be good. */
SUNRAS_API int sunras_inspect(sunras_ctx *ctx, const sunras_input *in, sunras_info *info);

/* The header of a PNM image, refused as csunras refuses it. From the
 * input's start; what it reads from a read function is kept for the next
 * call on it. */
SUNRAS_API int sunras_read_pnm_header(sunras_ctx *ctx, const sunras_input *in, sunras_pnm_info *info);

/* Decodes a PNM image into the caller's `pixels`: height rows of width
 * times sunras_format_pixel_bytes(format) bytes, one every `stride` bytes,
 * within `size` bytes; the pixels of the rasterfile csunras writes for it,
 * as sunras_decode gives them (samples rescaled to 8 bits as csunras
 * rescales them). RGBA8 and RGB8 for any image, GREY8 for a PBM or PGM,
 * BILEVEL8 for a PBM; else SUNRAS_ERROR_FORMAT. `info` (may be null) is
 * filled as sunras_read_pnm_header fills it. Refuses what csunras refuses,
 * with its messages. */
SUNRAS_API int sunras_decode_pnm(sunras_ctx *ctx, const sunras_input *in, int format, void *pixels, size_t stride,
                                 size_t size, sunras_pnm_info *info);

/* The colour map of the context's last rasterfile: map_entries entries of
 * three bytes, red, green, blue; null when it has none. Valid until the
 * next call in the context. */
SUNRAS_API const uint8_t *sunras_colormap(const sunras_ctx *ctx, uint32_t *entries);

/* The bytes a row of a picture of `info` takes in `format`: width times the
 * format's pixel bytes (NATIVE: 3 for RGB, else 1); 0 where the format does
 * not suit the picture or `info` holds no kind of the library's; SIZE_MAX
 * where the row is more than this machine can address (a 32-bit system,
 * WebAssembly), where decoding it is refused with SUNRAS_ERROR_LIMIT. */
SUNRAS_API size_t sunras_row_size(const sunras_info *info, int format);

/* The bytes of a whole picture of `info` decoded in `format`: its row size
 * (as sunras_row_size, but never cut to SIZE_MAX) times its height, in 64
 * bits; 0 where the format does not suit the picture. */
SUNRAS_API uint64_t sunras_decoded_size(const sunras_info *info, int format);

/* Decodes a rasterfile into the caller's `pixels`: height rows of
 * sunras_row_size bytes, one every `stride` bytes, within `size` bytes.
 * The pixels are dsunras's, in `format`. `info` (may be null) is filled as
 * sunras_read_header fills it; use sunras_read_header first to learn the
 * size (over a pipe too: its bytes are read again from the context). From
 * the input's start through the picture's data. Refuses what dsunras
 * refuses, with its messages. */
SUNRAS_API int sunras_decode(sunras_ctx *ctx, const sunras_input *in, int format, void *pixels, size_t stride,
                             size_t size, sunras_info *info);

/* Decodes a row at a time: `row` is called for each row, top to bottom,
 * with the file's facts (as sunras_read_header gives them, before the first
 * row), the row's number and its sunras_row_size bytes, valid during the
 * call; a nonzero return stops the decoding (SUNRAS_ERROR_STOPPED). The
 * library holds a few rows, whatever the picture's size. A failure may
 * come after rows were given. */
typedef int (*sunras_row_fn)(void *user, const sunras_info *info, uint32_t y, const uint8_t *row);
SUNRAS_API int sunras_decode_rows(sunras_ctx *ctx, const sunras_input *in, int format, sunras_row_fn row,
                                  void *user, sunras_info *info);

/* ---- Rows on demand ---------------------------------------------------------
 *
 * A rasterfile opened for its rows, read in any order and as often as asked,
 * for a caller that shows or serves part of a picture (a band of rows, a
 * window, a tile) without holding it whole. */
typedef struct sunras_rows sunras_rows;

/* Opens the rasterfile of `in` for its rows in `format`: the header and the
 * colour map read and refused as sunras_decode refuses them (the limits
 * included), their facts to `info` where given, the rows object to *rows
 * (null on failure). `in` (its memory, its file, or its read function and
 * user) must stay as it is until sunras_rows_close. Memory for a piece of
 * the input and a few rows, whatever the picture's size. */
SUNRAS_API int sunras_rows_open(sunras_ctx *ctx, const sunras_input *in, int format, sunras_info *info,
                                sunras_rows **rows);

/* Rows y to y + n - 1 into `pixels`, a row every `stride` bytes, `size`
 * bytes in all: the rows sunras_decode gives. Rows in the standard layout
 * are read where they lie, and run-length data is decoded on from the last
 * row read; for a row before it, the data is read again from its start,
 * which a read function's input cannot be (SUNRAS_ERROR_ARGUMENT: read its
 * rows in order). What is wrong with the rows read is refused as
 * sunras_decode refuses it (data that ends before them, a colour map index
 * beyond the map in them), with dsunras's messages; the rest of the file is
 * not looked at. After such a failure every read gives it again. */
SUNRAS_API int sunras_rows_read(sunras_ctx *ctx, sunras_rows *rows, uint32_t y, uint32_t n, void *pixels,
                                size_t stride, size_t size);

/* Closes what sunras_rows_open opened; null is allowed. */
SUNRAS_API void sunras_rows_close(sunras_rows *rows);

/* The file's bytes for `n` rows of a rasterfile of `info` (as
 * sunras_read_header gives it), for a caller that writes rows of a file in
 * the standard layout in place, row y at info->data_offset + y *
 * info->row_bytes: `pixels` holds the rows in the picture's own samples (as
 * sunras_rows_read gives them in SUNRAS_FORMAT_NATIVE), a row every
 * `stride` bytes; `out`, within `size` bytes, gets n * info->row_bytes
 * bytes, the pad bits and bytes (and a 32-bit pixel's pad byte) 0. An index
 * beyond the colour map, which no reader would take, is refused
 * (SUNRAS_ERROR_ARGUMENT). */
SUNRAS_API int sunras_pack_rows(sunras_ctx *ctx, const sunras_info *info, const void *pixels, size_t stride, uint32_t n,
                                void *out, size_t size);

/* A picture in the caller's memory, to write or to reduce. */
typedef struct sunras_picture {
  size_t struct_size; /* sizeof(sunras_picture), set by the caller */
  int format;         /* enum sunras_format, not NATIVE */
  uint32_t width, height;
  const void *pixels;
  size_t stride;      /* bytes from a row's start to the next's */
  const uint8_t *palette;   /* INDEX8: red, green, blue an entry */
  uint32_t palette_entries; /* up to 256 */
} sunras_picture;

/* Options of the writers, bit flags; a bit the library does not know is
 * SUNRAS_ERROR_ARGUMENT. */
#define SUNRAS_RLE 0u      /* run-length encoded (type 2): the default, no flag */
#define SUNRAS_STANDARD 1u /* the standard layout (type 1) */

/* The rasterfile csunras writes for the PNM image of the picture's pixels
 * (a PBM for BILEVEL8, a PGM for grey, a PPM otherwise, of maxval 255, or
 * 65535 for 16-bit samples), byte for byte, with its notes. */
SUNRAS_API int sunras_encode(sunras_ctx *ctx, const sunras_picture *picture, unsigned options, sunras_output *out);

/* The most bytes sunras_encode writes for a picture of this size, of any
 * format: room enough for a caller's buffer; SIZE_MAX past the format's
 * limits. */
SUNRAS_API size_t sunras_encode_bound(uint32_t width, uint32_t height);

/* The same for a picture of one format, whose pixels may make only some
 * depths (BILEVEL8: 1 bit; grey and INDEX8: 1 or 8; colour: 1, 8 or 24): a
 * tighter bound; SIZE_MAX where no rasterfile it can become holds it. */
SUNRAS_API size_t sunras_encode_bound_for(int format, uint32_t width, uint32_t height);

/* csunras: the rasterfile of the PNM image read from `in`, byte for byte,
 * with its notes and messages. */
SUNRAS_API int sunras_convert_pnm(sunras_ctx *ctx, const sunras_input *in, unsigned options, sunras_output *out);

/* dsunras: the PNM image of the rasterfile read from `in`, raw or, with
 * `plain` nonzero, plain, byte for byte, with its messages. */
SUNRAS_API int sunras_to_pnm(sunras_ctx *ctx, const sunras_input *in, int plain, sunras_output *out);

/* The most bytes sunras_to_pnm writes for a rasterfile of `info` (as
 * sunras_read_header fills it): a PBM for a bilevel picture, a PGM for a
 * grey one or one of an all-grey map, else a PPM; raw, or with `plain`
 * nonzero plain. SIZE_MAX where the count exceeds what a size_t holds;
 * 0 for a null `info`. */
SUNRAS_API size_t sunras_pnm_bound(const sunras_info *info, int plain);

/* ---- Colour reduction ---------------------------------------------------- */

/* The most colours a reduction gives. */
#define SUNRAS_MAX_COLORS 65536

/* Reduces a grey or colour picture (GREY8, GREY16, RGB8, RGBA8, RGB16) to
 * at most `colors` colours as tintcut reduces its PNM image, with
 * Floyd-Steinberg dithering when `dither` is nonzero. Each pixel's index
 * goes to `indices`, `index_size` bytes (a byte, or two in the machine's
 * byte order above 256 colours), a row every `index_stride` bytes; the
 * colours to `palette`, `palette_size` bytes, room for `colors` entries of
 * three samples (red, green, blue; equal for grey) of the picture's sample
 * size, one or two bytes; their count to *palette_entries. Buffers too
 * small are SUNRAS_ERROR_OUTPUT_FULL before anything is written, the
 * message saying the size needed: index_stride * (height - 1) plus a row's
 * index bytes, and colors * 3 samples. */
SUNRAS_API int sunras_quantize(sunras_ctx *ctx, const sunras_picture *picture, int colors, int dither,
                               void *indices, size_t index_stride, size_t index_size, void *palette,
                               size_t palette_size, uint32_t *palette_entries);

/* tintcut: the PNM image of the PNM image read from `in` reduced to at most
 * `colors` colours, byte for byte, with its notes and messages. */
SUNRAS_API int sunras_quantize_pnm(sunras_ctx *ctx, const sunras_input *in, int colors, int dither,
                                   sunras_output *out);

#ifdef __cplusplus
}
#endif

#endif /* SUNRAS_SUNRAS_H */
