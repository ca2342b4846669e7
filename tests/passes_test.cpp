// The commands on a regular file, in passes over it, against the same
// commands on the image held in memory (what a pipe gets): the same bytes
// and the same messages in the same order, for every image of the forms
// table and for broken ones; and a file that changes between the passes is
// refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "convert_util.h"
#include "converter/converter.h"
#include "quantizer/quantizer.h"
#include "support/pnm_file.h"
#include "test_util.h"

using namespace testutil;

namespace {

// The command's work on `input`, from the image held in memory and from the
// file in passes (stream_of gives a temporary regular file).
struct both_paths {
  run_result memory;
  run_result file;
};

both_paths csunras(const bytes& pnm, std::int32_t type) {
  both_paths r{convert_in_process(pnm, type), {}};
  std::FILE* in = stream_of(pnm);
  r.file = run_in_process([&](std::FILE* out) { csunras_write_file(in, out, type); });
  std::fclose(in);
  return r;
}

both_paths dsunras(const bytes& ras, bool plain) {
  both_paths r;
  for (const bool passes : {false, true}) {
    std::FILE* in = stream_of(ras);
    (passes ? r.file : r.memory) = run_in_process([&](std::FILE* out) {
      if (passes) {
        dsunras_write_file(in, out, plain);
      } else {
        dsunras_write(in, out, plain);
      }
    });
    std::fclose(in);
  }
  return r;
}

both_paths tintcut(const bytes& pnm, int ncolors, bool dither) {
  both_paths r;
  for (const bool passes : {false, true}) {
    std::FILE* in = stream_of(pnm);
    (passes ? r.file : r.memory) = run_in_process([&](std::FILE* out) {
      if (passes) {
        tintcut_write_file(in, out, ncolors, dither);
      } else {
        int cols = 0, nrows = 0, format = 0;
        std::uint32_t maxval = 0;
        pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
        tintcut_write(rows, cols, nrows, maxval, ncolors, dither, out);
      }
    });
    std::fclose(in);
  }
  return r;
}

void expect_same(const both_paths& r) {
  EXPECT_EQ(r.file.status, r.memory.status) << r.file.err;
  EXPECT_EQ(r.file.err, r.memory.err);
  EXPECT_EQ(r.file.out, r.memory.out) << first_difference(r.file.out, r.memory.out);
}

TEST(Passes, EveryImageOfTheFormsTableGivesTheBytesAndMessagesOfTheImageInMemory) {
  int n = 0;
  for (const form_case& f : forms_table()) {
    const bool bilevel = f.form == 1 || f.form == 4;
    for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) {
      SCOPED_TRACE(testing::Message() << f.label << " type " << type);
      const both_paths conversion = csunras(f.pnm, type);
      ASSERT_EQ(conversion.memory.status, 0) << conversion.memory.err;
      expect_same(conversion);
      for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "dsunras -plain" : "dsunras");
        expect_same(dsunras(conversion.memory.out, plain));
      }
    }
    SCOPED_TRACE(testing::Message() << f.label << " tintcut");
    expect_same(tintcut(f.pnm, bilevel ? 1 : 16, ++n % 2 == 0));
  }
}

// Run-length code written to a regular file goes in as it is made, and its
// length into the header after: the bytes of the image in memory, from any
// place in the file; a file open for appending, where nothing can be written
// back, gets them as a pipe does. One image's code is larger than what the
// conversion keeps in memory.
TEST(Passes, RunLengthCodeWrittenStraightIntoAFileIsTheImageInMemorysBytes) {
  std::vector<bytes> images;
  for (const form_case& f : forms_table()) {
    if (images.size() < 40 && f.pnm.size() > 64) images.push_back(f.pnm);
  }
  // Grey noise of 5000 x 4000: 20 MB of code.
  std::vector<rgb> noise(5000 * 4000);
  std::uint32_t state = 1;
  for (rgb& px : noise) {
    state = state * 1664525u + 1013904223u;
    px = rgb{state >> 24, state >> 24, state >> 24};
  }
  images.push_back(make_pnm(5, 5000, 4000, 255, noise));
  tvk_set_exit_handler([](int status) { throw fatal_exit{status}; });
  for (const bytes& pnm : images) {
    const run_result memory = convert_in_process(pnm, RT_BYTE_ENCODED);
    ASSERT_EQ(memory.status, 0) << memory.err;
    for (const char* how : {"from the start", "after other bytes", "appending"}) {
      SCOPED_TRACE(testing::Message() << pnm.size() << " bytes, " << how);
      std::FILE* out = std::tmpfile();
      ASSERT_NE(out, nullptr);
      const std::string before = how[0] == 'f' ? "" : "bytes before";
      std::fputs(before.c_str(), out);
      std::fflush(out);
      if (how[0] == 'a') {
        ASSERT_EQ(::fcntl(::fileno(out), F_SETFL, O_APPEND), 0);
      }
      std::FILE* in = stream_of(pnm);
      csunras_write_file(in, out, RT_BYTE_ENCODED);
      std::fclose(in);
      ASSERT_EQ(std::fflush(out), 0);
      std::rewind(out);
      const bytes written = drain(out);
      std::fclose(out);
      ASSERT_EQ(written.size(), before.size() + memory.out.size());
      EXPECT_EQ(std::string(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
      const bytes image(written.begin() + static_cast<std::ptrdiff_t>(before.size()), written.end());
      EXPECT_EQ(image, memory.out) << first_difference(image, memory.out);
    }
  }
  tvk_set_exit_handler(nullptr);
}

// Images of several blocks of rows, whose next block is read while one is
// worked on: raw forms of each kind, samples checked against a maxval, and
// colour images of a few colours in runs, of 256 in noise, and of more.
TEST(Passes, ImagesOfManyBlocksGiveTheBytesOfTheImageInMemory) {
  struct big {
    const char* what;
    int form;
    int cols;
    int rows;
    std::uint32_t maxval;
    std::uint32_t colours;
  };
  for (const big& b : {big{"bilevel", 4, 8000, 5000, 1, 2}, big{"grey", 5, 3000, 2000, 255, 200},
                       big{"grey of maxval 1000", 5, 1500, 2000, 1000, 900}, big{"few colours", 6, 1700, 1200, 255, 40},
                       big{"256 colours", 6, 1700, 1200, 255, 256}, big{"many colours", 6, 1700, 1200, 255, 5000},
                       big{"16-bit colour", 6, 900, 1200, 40000, 200}}) {
    SCOPED_TRACE(b.what);
    const bytes pnm = make_pnm(b.form, b.cols, b.rows, b.maxval, pattern(b.cols, b.rows, b.maxval, b.colours));
    ASSERT_GT(pnm.size(), std::size_t{4} << 20);  // more than one block
    for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) {
      const both_paths r = csunras(pnm, type);
      ASSERT_EQ(r.memory.status, 0) << r.memory.err;
      expect_same(r);
    }
    if (b.form == 6) expect_same(tintcut(pnm, 16, false));
  }
  // Grey runs across where a block's halves would meet (coded in halves
  // that meet further on), and one grey alone (coded whole).
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "one grey" : "grey runs");
    std::vector<rgb> px(std::size_t{2000} * 3000, rgb{0x80, 0x80, 0x80});
    for (std::size_t i = 0; i < px.size() && !flat; ++i) {
      const std::uint32_t v = i % 1500000 < 1400000 ? 0x80 : static_cast<std::uint32_t>(i * 7 % 5);
      px[i] = rgb{v, v, v};
    }
    const bytes pnm = make_pnm(5, 2000, 3000, 255, px);
    for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) expect_same(csunras(pnm, type));
  }
}

// Broken images: every cut of a small image of each form, samples above
// maxval and junk in plain data; and every cut of rasterfiles in both
// layouts. Each refusal has the same message from the file as from memory,
// and nothing is written.
TEST(Passes, BrokenInputIsRefusedAsInMemory) {
  const std::vector<rgb> px = {{0, 1, 2}, {2, 2, 2}, {1, 0, 0}, {2, 0, 1}, {0, 0, 0}, {1, 1, 1}};
  for (const int form : {1, 2, 3, 4, 5, 6}) {
    const bytes pnm = make_pnm(form, 3, 2, 2, px);
    std::vector<bytes> broken;
    for (std::size_t cut = 0; cut < pnm.size(); ++cut) broken.emplace_back(pnm.begin(), pnm.begin() + static_cast<std::ptrdiff_t>(cut));
    bytes too_big = pnm;
    too_big.back() = form >= 4 ? 0x03 : '9';  // above maxval 2 (raw), or a bad digit (plain)
    broken.push_back(too_big);
    if (form <= 3) {
      bytes junk = pnm;
      junk[junk.size() - 2] = 'x';
      broken.push_back(junk);
    }
    for (const bytes& b : broken) {
      SCOPED_TRACE(testing::Message() << "P" << form << " " << std::string(b.begin(), b.end()));
      for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) {
        const both_paths r = csunras(b, type);
        expect_same(r);
        if (r.file.status != 0) {
          EXPECT_TRUE(r.file.out.empty());
        }
      }
      const both_paths reduced = tintcut(b, 2, false);
      expect_same(reduced);
      if (reduced.file.status != 0) {
        EXPECT_TRUE(reduced.file.out.empty());
      }
    }
  }
  const std::vector<rgb> colours = pattern(9, 7, 255, 30);
  for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) {
    const bytes ras = convert_in_process(make_pnm(6, 9, 7, 255, colours), type).out;
    for (std::size_t cut = 0; cut < ras.size(); cut += 3) {
      SCOPED_TRACE(testing::Message() << "rasterfile of type " << type << " cut at " << cut);
      const both_paths r = dsunras(bytes(ras.begin(), ras.begin() + static_cast<std::ptrdiff_t>(cut)), false);
      expect_same(r);
      if (r.file.status != 0) {
        EXPECT_TRUE(r.file.out.empty());
      }
    }
  }
}

// --- A file that changes between the passes --------------------------------------

std::FILE* g_changing = nullptr;
bytes g_replacement;

// Rewrites the file the command reads with g_replacement, cut to its length.
void rewrite_file() {
  const int fd = ::fileno(g_changing);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, g_replacement.data(), g_replacement.size(), 0), static_cast<ssize_t>(g_replacement.size()));
}

TEST(Passes, AFileThatChangesBetweenThePassesIsRefused) {
  // Of more than 256 colours: csunras keeps the positions of fewer, and
  // does not read the file again.
  const bytes pnm = make_pnm(6, 40, 30, 255, pattern(40, 30, 255, 1000));
  bytes shorter(pnm.begin(), pnm.end() - 500);
  bytes other = pnm;
  other[other.size() - 7] ^= 0x55;
  const bytes ras = convert_in_process(pnm, RT_BYTE_ENCODED).out;
  bytes other_ras = ras;
  other_ras[other_ras.size() - 3] ^= 0x01;
  tvk_set_file_pass_hook(rewrite_file);
  struct change {
    const char* what;
    const bytes* input;
    bytes replacement;
  };
  for (const auto& [what, input, replacement] :
       {change{"an image cut short", &pnm, shorter}, change{"an image rewritten", &pnm, other},
        change{"a rasterfile rewritten", &ras, other_ras}}) {
    SCOPED_TRACE(what);
    g_replacement = replacement;
    for (int command = 0; command < 3; ++command) {
      if ((input == &ras) != (command == 2)) continue;
      g_changing = stream_of(*input);
      // Times a file records may not tell a rewrite that comes at once.
      ::usleep(10000);
      const run_result r = run_in_process([&](std::FILE* out) {
        if (command == 0) csunras_write_file(g_changing, out, RT_BYTE_ENCODED);
        if (command == 1) tintcut_write_file(g_changing, out, 8, false);
        if (command == 2) dsunras_write_file(g_changing, out, false);
      });
      std::fclose(g_changing);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_NE(r.err.find(command == 2 ? "the rasterfile changed while it was read" : "the image file changed while it was read"),
                std::string::npos)
          << r.err;

      // Into a regular file, whatever the run wrote before it failed is cut
      // off again: the file holds what it held before, and no more.
      g_changing = stream_of(*input);
      ::usleep(10000);
      const bytes before = to_bytes("what the file held before\n");
      std::FILE* file = stream_of(before);
      ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
      const run_result into_file = run_in_process([&](std::FILE*) {
        tvk_guard_output(file);
        if (command == 0) csunras_write_file(g_changing, file, RT_BYTE_ENCODED);
        if (command == 1) tintcut_write_file(g_changing, file, 8, false);
        if (command == 2) dsunras_write_file(g_changing, file, false);
      });
      tvk_guard_output(nullptr);
      std::fclose(g_changing);
      EXPECT_EQ(into_file.status, 1) << command;
      std::fflush(file);
      std::rewind(file);
      EXPECT_EQ(drain(file), before) << command;
      std::fclose(file);
    }
  }
  tvk_set_file_pass_hook(nullptr);
}

// A failed run into a file appended to (>>) keeps every byte the file held;
// one that succeeds is not touched.
TEST(Passes, AGuardedOutputKeepsWhatTheFileHeldAndWhatASuccessWrote) {
  const std::string path = temp_file(to_bytes("kept\n"));
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  const run_result failed = run_in_process([&](std::FILE*) {
    tvk_guard_output(file);
    std::fputs("part of a file", file);
    std::fflush(file);
    tvk_error("a failure after writing began");
  });
  EXPECT_EQ(failed.status, 1);
  const run_result done = run_in_process([&](std::FILE*) {
    tvk_guard_output(file);
    std::fputs("a whole file", file);
  });
  tvk_guard_output(nullptr);
  EXPECT_EQ(done.status, 0);
  std::fclose(file);
  std::FILE* back = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(drain(back), to_bytes("kept\na whole file"));
  std::fclose(back);
}

// A small file whose header claims rows far beyond it fails as from a pipe,
// without a block the size of the rows it claims: a row of 6.3 GB here,
// under a limit of 256 MB of address space.
TEST(Passes, AShortFileClaimingHugeRowsFailsAsFromAPipe) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit here";
#else
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process cannot hold such a row anyway";
  const bytes claim = to_bytes("P6\n2100000055 7\n5\n\x01\x02\x03\x04");
  const std::string file = temp_file(claim, ".ppm");
  for (const std::vector<std::string>& argv : {std::vector<std::string>{CSUNRAS_PATH}, {TINTCUT_PATH, "8"}}) {
    SCOPED_TRACE(argv[0]);
    std::vector<std::string> named = argv;
    named.push_back(file);
    const run_result from_file = run(named, {}, nullptr, std::uint64_t{256} << 20);
    const run_result from_pipe = run(argv, claim, nullptr, std::uint64_t{256} << 20);
    EXPECT_EQ(from_file.status, 1);
    EXPECT_EQ(from_file.err, from_pipe.err);
    EXPECT_TRUE(from_file.out.empty());
  }
  ::unlink(file.c_str());
#endif
}

}  // namespace
