// GIMP against our rasterfiles both ways: what GIMP writes (its length word
// is the unencoded size) read by dsunras, and what csunras writes read by
// GIMP. GIMP starts a plug-in process for every file it loads or saves, about
// a second each, so these tests carry the CTest label `gimp` and run apart
// from the quick suite, in `ctest --preset long` (as .ci/run does), and only
// in the main build: the sanitizer and 32-bit suites run the same reading
// code on the hand-made files of the reader tests. They skip where GIMP is
// not installed, except under CI.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "peer_files.h"
#include "test_util.h"

using namespace testutil;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGimpSuite = false;
#else
constexpr bool kGimpSuite = sizeof(void*) == 8;
#endif
#define REQUIRE_GIMP(var)                                                    \
  if (!kGimpSuite) GTEST_SKIP() << "GIMP's batch runs belong to the main build"; \
  REQUIRE_TOOL(var, "gimp-console")

// Runs GIMP's console with one Script-Fu expression; its status.
int run_gimp(const std::string& gimp, const std::string& script) {
  const run_result r = run({gimp, "-i", "-d", "-f", "-n", "-b", "(begin " + script + ")", "-b", "(gimp-quit 0)"});
  EXPECT_EQ(r.err.find("execution error"), std::string::npos) << r.err;
  return r.status;
}

// GIMP writes the unencoded size in the length word of its run-length files,
// so its encoded data is often shorter or longer than the word says. Images
// exported as RGB, grey, indexed and bilevel, encoded and standard, read
// through dsunras (from the file and from standard input) to the picture
// GIMP itself saves as PNM.
TEST(Interop, GimpFiles) {
  REQUIRE_GIMP(gimp);
  const std::string script_head =
      "(define (export in kind base)"
      "  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE in in))))"
      "    (cond ((equal? kind \"grey\") (gimp-image-convert-grayscale image))"
      "          ((equal? kind \"indexed\") (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 256 FALSE FALSE \"\"))"
      "          ((equal? kind \"bilevel\") (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-MONO 2 FALSE FALSE \"\")))"
      "    (let ((drawable (car (gimp-image-get-active-drawable image))))"
      "      (file-sunras-save RUN-NONINTERACTIVE image drawable (string-append base \"-rle.ras\") \"\" 1)"
      "      (file-sunras-save RUN-NONINTERACTIVE image drawable (string-append base \"-std.ras\") \"\" 0)"
      "      (file-pnm-save RUN-NONINTERACTIVE image drawable (string-append base \".pnm\") \"\" 1))"
      "    (gimp-image-delete image)))";
  std::string script = script_head;
  std::vector<std::pair<std::string, std::string>> exports;  // base name, what it is
  std::vector<std::string> inputs;
  for (const int width : {1, 7, 16, 17, 33, 300}) {
    inputs.push_back(temp_file(source_ppm(width, 3), ".ppm"));
    for (const char* kind : {"rgb", "grey", "indexed", "bilevel"}) {
      const std::string base = temp_file({}, "");
      script += " (export \"" + inputs.back() + "\" \"" + kind + "\" \"" + base + "\")";
      exports.emplace_back(base, std::string(kind) + " width " + std::to_string(width));
    }
  }
  ASSERT_EQ(run_gimp(gimp, script), 0);
  for (const auto& [base, what] : exports) {
    const std::vector<rgb> want = pnm_pixels(read_file(base + ".pnm"));
    for (const char* layout : {"-rle.ras", "-std.ras"}) {
      SCOPED_TRACE(testing::Message() << "GIMP " << what << " " << layout);
      const std::string ras = base + layout;
      const run_result from_file = run({DSUNRAS_PATH, ras});
      ASSERT_EQ(from_file.status, 0) << from_file.err;
      EXPECT_EQ(pnm_pixels(from_file.out), want);
      const run_result from_stdin = run({DSUNRAS_PATH}, read_file(ras));
      EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
      EXPECT_EQ(from_stdin.out, from_file.out);
      ::unlink(ras.c_str());
    }
    ::unlink((base + ".pnm").c_str());
    ::unlink(base.c_str());
  }
  for (const std::string& in : inputs) ::unlink(in.c_str());
}

// GIMP reads every kind of file csunras writes, at every width the other
// peers are given, in one batch.
TEST(PeersDecodeInOneBatch, GimpReadsWhatCsunrasWrites) {
  REQUIRE_GIMP(gimp);
  std::vector<written_file> files;
  for (const int width : {1, 7, 8, 9, 15, 16, 17, 33}) {
    for (written_file& f : csunras_files(width)) files.push_back(std::move(f));
  }
  std::string script;
  for (const written_file& f : files) {
    script += " (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"" + f.ras + "\" \"\")))"
              " (drawable (car (gimp-image-get-active-drawable image))))"
              " (file-pnm-save RUN-NONINTERACTIVE image drawable \"" + f.ras + ".pnm\" \"\" 1)"
              " (gimp-image-delete image))";
  }
  ASSERT_EQ(run_gimp(gimp, script), 0);
  for (const written_file& f : files) {
    SCOPED_TRACE(testing::Message() << "GIMP on " << f.label);
    EXPECT_EQ(pnm_pixels(read_file(f.ras + ".pnm")), f.want);
    ::unlink((f.ras + ".pnm").c_str());
    ::unlink(f.ras.c_str());
  }
}

}  // namespace
