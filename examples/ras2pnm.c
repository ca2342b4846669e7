/* ras2pnm: a rasterfile to PNM through libsunras, as dsunras converts it.
 *   ras2pnm [-plain] [rasfile]    (standard input without a file)
 * The PNM image goes to standard output once the whole rasterfile is read;
 * a failure prints "ras2pnm: message" and exits with status 1. */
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

static int fail(const char *message) {
  fprintf(stderr, "ras2pnm: %s\n", message);
  return 1;
}

int main(int argc, char **argv) {
  int plain = 0;
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "-plain") == 0) {
    plain = 1;
    ++arg;
  }
  FILE *in = stdin;
  if (arg < argc && strcmp(argv[arg], "-") != 0) {
    in = fopen(argv[arg], "rb");
    if (in == NULL) {
      fprintf(stderr, "ras2pnm: %s: %s\n", argv[arg], strerror(errno));
      return 1;
    }
  }
  if (arg + 1 < argc) return fail("usage: ras2pnm [-plain] [rasfile]");
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);  /* lines end as the commands end them */
#endif

  sunras_ctx *ctx = sunras_ctx_new();
  if (ctx == NULL) return fail("out of memory");
  SUNRAS_INIT(sunras_input, input);
  input.read = read_file;
  input.user = in;
  SUNRAS_INIT(sunras_output, output);
  output.write = write_file;
  output.user = stdout;
  int status = sunras_to_pnm(ctx, &input, plain, &output);
  if (status == SUNRAS_OK && fflush(stdout) != 0) status = SUNRAS_ERROR_WRITE;
  int code = 0;
  if (status != SUNRAS_OK) code = fail(sunras_message(ctx)[0] != '\0' ? sunras_message(ctx) : "error writing PNM image");
  sunras_ctx_free(ctx);
  if (in != stdin) fclose(in);
  return code;
}
