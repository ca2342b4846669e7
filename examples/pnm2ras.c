/* pnm2ras: a PNM image to a rasterfile through libsunras, as csunras
 * converts it.
 *   pnm2ras [-standard] [pnmfile]    (standard input without a file)
 * The rasterfile goes to standard output, run-length encoded unless
 * -standard is given; the progress notes and a failure's message go to
 * standard error as "pnm2ras: text", and a failure exits with status 1. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sunras/sunras.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

static ptrdiff_t read_file(void *user, void *buffer, size_t size) {
  FILE *in = user;
  size_t got = fread(buffer, 1, size, in);
  return got == 0 && ferror(in) ? -1 : (ptrdiff_t)got;
}

static int write_file(void *user, const void *data, size_t size) {
  return fwrite(data, 1, size, (FILE *)user) == size ? 0 : -1;
}

static void note(void *user, const char *text) {
  (void)user;
  fprintf(stderr, "pnm2ras: %s\n", text);
}

static int fail(const char *message) {
  fprintf(stderr, "pnm2ras: %s\n", message);
  return 1;
}

int main(int argc, char **argv) {
  unsigned options = SUNRAS_RLE;
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "-standard") == 0) {
    options = SUNRAS_STANDARD;
    ++arg;
  }
  FILE *in = stdin;
  if (arg < argc && strcmp(argv[arg], "-") != 0) {
    in = fopen(argv[arg], "rb");
    if (in == NULL) {
      fprintf(stderr, "pnm2ras: %s: %s\n", argv[arg], strerror(errno));
      return 1;
    }
  }
  if (arg + 1 < argc) return fail("usage: pnm2ras [-standard] [pnmfile]");
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);  /* lines end as the commands end them */
#endif

  sunras_ctx *ctx = sunras_ctx_new();
  if (ctx == NULL) return fail("out of memory");
  sunras_set_note_function(ctx, note, NULL);
  /* The library refuses an image before it writes the rasterfile's first
   * byte, so it can go straight to standard output. */
  SUNRAS_INIT(sunras_input, input);
  input.read = read_file;
  input.user = in;
  SUNRAS_INIT(sunras_output, output);
  output.write = write_file;
  output.user = stdout;
  int status = sunras_convert_pnm(ctx, &input, options, &output);
  if (status == SUNRAS_OK && fflush(stdout) != 0) status = SUNRAS_ERROR_WRITE;
  int code = 0;
  if (status != SUNRAS_OK) code = fail(sunras_message(ctx)[0] != '\0' ? sunras_message(ctx) : "error writing rasterfile");
  sunras_ctx_free(ctx);
  if (in != stdin) fclose(in);
  return code;
}
