/* wide_rows: rows past what the machine addresses, through the C API of
 * the library it is linked with (built for Windows beside sunras.dll, and
 * run under wine by the Windows tests): a depth-1 run-length file of
 * 1431655766x1 needs 4294967298 bytes a row in RGB8, 1073741825x1 needs
 * 4294967300 in RGBA8. Where size_t has 32 bits, sunras_row_size is
 * SIZE_MAX and decoding is refused with SUNRAS_ERROR_LIMIT; where it has
 * 64, the row size is the true one. Prints a line for each case; status 0
 * when each is as it must be. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sunras/sunras.h>

static void be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static int no_rows(void *user, const sunras_info *info, uint32_t y, const uint8_t *row) {
  (void)user;
  (void)info;
  (void)y;
  (void)row;
  return 0;
}

int main(void) {
  static const struct {
    uint32_t width;
    int format;
    uint64_t row;
  } cases[] = {{1431655766u, SUNRAS_FORMAT_RGB8, 4294967298u}, {1073741825u, SUNRAS_FORMAT_RGBA8, 4294967300u}};
  int failures = 0;
  sunras_ctx *ctx = sunras_ctx_new();
  if (ctx == NULL) return 2;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    unsigned char file[44];
    const uint32_t words[8] = {0x59a66a95u, cases[i].width, 1, 1, 12, 2, 0, 0};
    memset(file, 0, sizeof file);
    for (int w = 0; w < 8; ++w) be32(file + 4 * w, words[w]);
    SUNRAS_INIT(sunras_input, in);
    in.data = file;
    in.size = sizeof file;
    SUNRAS_INIT(sunras_info, info);
    unsigned char pixels[16];
    if (sunras_read_header(ctx, &in, &info) != SUNRAS_OK) return 2;
    const size_t row = sunras_row_size(&info, cases[i].format);
    const int decoded = sunras_decode(ctx, &in, cases[i].format, pixels, sizeof pixels, sizeof pixels, NULL);
    const int wide = (uint64_t)(size_t)cases[i].row != cases[i].row; /* past size_t */
    /* Row by row only where it is refused: elsewhere the row is 4 GB. */
    const int rows = wide ? sunras_decode_rows(ctx, &in, cases[i].format, no_rows, NULL, NULL) : SUNRAS_OK;
    const int ok = wide ? row == SIZE_MAX && decoded == SUNRAS_ERROR_LIMIT && rows == SUNRAS_ERROR_LIMIT
                        : (uint64_t)row == cases[i].row && decoded == SUNRAS_ERROR_ARGUMENT;
    printf("%s: %lux1: row %llu, decode %d, rows %d\n", ok ? "ok" : "FAIL", (unsigned long)cases[i].width,
           (unsigned long long)row, decoded, rows);
    failures += !ok;
  }
  sunras_ctx_free(ctx);
  return failures == 0 ? 0 : 1;
}
