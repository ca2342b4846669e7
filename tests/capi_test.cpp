// The C API of the shared library, against the commands' own code run in
// this process: the same bytes, pixels and messages, through every kind of
// input and output, with the caller's limits, notes and threads.
#include <gtest/gtest.h>

#include <sunras/sunras.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "convert_util.h"
#include "quantizer/quantizer.h"
#include "capi_util.h"
#include "test_util.h"

using namespace testutil;

namespace {

// EXPECT_NE rather than ASSERT_NE, because gtest's ASSERT macros need a function that returns
// void. A null context is recorded as a failure and still returned.
context make_ctx() {
  context c(sunras_ctx_new());
  EXPECT_NE(c, nullptr);
  return c;
}

// A read function over bytes, a few at a time, so that groups and headers
// are split between reads.
struct trickle {
  // Borrowed, not owned: the bytes must outlive every read made through this struct.
  const bytes* data;
  // Nothing rewinds this, so one trickle serves one pass over its bytes. A second call given the
  // same object would go on from where the first stopped, which is why the tests make a fresh one
  // for each input.
  std::size_t at = 0;
  // At 7 bytes a read, the 32-byte header takes at least five reads.
  std::size_t step = 7;
  static std::ptrdiff_t read(void* user, void* buffer, std::size_t size) {
    auto* t = static_cast<trickle*>(user);
    // The smallest of what was asked for, the step and what is left, so neither buffer is overrun.
    // With 10 bytes, a step of 7 and a request for 64, the reads give 7, then 3, then 0, which
    // marks the end of the input.
    const std::size_t n = std::min({size, t->step, t->data->size() - t->at});
    // Skipped when n is 0, since an empty vector's data() may be null and memcpy wants valid
    // pointers even for no bytes.
    if (n != 0) std::memcpy(buffer, t->data->data() + t->at, n);
    t->at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

// The output of a call into memory the library allocates, as bytes.
bytes take(sunras_output& out) {
  // The copy has to come before sunras_free. Where data is null and size is 0 the range is empty,
  // so the result is empty too.
  bytes b(static_cast<const std::uint8_t*>(out.data), static_cast<const std::uint8_t*>(out.data) + out.size);
  sunras_free(out.data);
  // Lets the same struct go into a further call without carrying a pointer to freed memory; a
  // non-null data would stand for a buffer of the caller's.
  out.data = nullptr;
  return b;
}

// What dsunras writes for a rasterfile, and its message, run in this process.
run_result dsunras_of(const bytes& file, bool plain = false) {
  std::FILE* in = stream_of(file);
  // The stream is read inside this call, so it can be closed only after it. The result holds the
  // status, the output bytes and the text of the error stream.
  run_result r = run_in_process([&](std::FILE* out) { dsunras_write(in, out, plain); });
  std::fclose(in);
  return r;
}

// Cuts out what lies between the first ": " and the end of that line. For "dsunras: no\n" start is
// 7, so the text begins at 9 and is 11 - 7 - 2 = 2 long. It needs an err that holds ": ", so the
// tests call it for refused runs only.
std::string message_of(const run_result& r) {
  const auto start = r.err.find(": ");
  return r.err.substr(start + 2, r.err.find('\n', start) - start - 2);
}

// The PNM image of a decoded picture in RGBA8, to compare with dsunras's
// output through the test's PNM reader.
std::vector<rgb> rgb_of_rgba(const bytes& rgba) {
  std::vector<rgb> px;
  // The fourth byte of each group is dropped here; the test that uses this checks alpha by itself.
  // The condition i + 3 < size also stops before an incomplete last group.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) px.push_back({rgba[i], rgba[i + 1], rgba[i + 2]});
  return px;
}

}  // namespace

TEST(CApi, VersionStatusNamesAndArguments) {
  EXPECT_STREQ(sunras_version(), SUNRAS_VERSION_STRING);
  EXPECT_EQ(sunras_version_number(), SUNRAS_VERSION_NUMBER);
  // Relies on the status codes being consecutive: a number without a name in between would give
  // "unknown status" and fail the prefix check.
  for (int status = SUNRAS_OK; status <= SUNRAS_ERROR_INTERNAL; ++status) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the name
    // begins with SUNRAS_.
    EXPECT_EQ(std::string(sunras_strerror(status)).rfind("SUNRAS_", 0), 0u) << status;
  }
  EXPECT_STREQ(sunras_strerror(999), "unknown status");
  const std::uint8_t magic[] = {0x59, 0xa6, 0x6a, 0x95};
  EXPECT_EQ(sunras_identify(magic, 4), SUNRAS_FILE_RASTER);
  // Three of the four magic bytes are not enough to name the file.
  EXPECT_EQ(sunras_identify(magic, 3), 0);
  EXPECT_EQ(sunras_identify("P6\n", 3), SUNRAS_FILE_PNM);
  // After P and the digit must come white space or the # of a comment; the x below is neither.
  EXPECT_EQ(sunras_identify("P6#", 3), SUNRAS_FILE_PNM);
  EXPECT_EQ(sunras_identify("P7 ", 3), 0);
  EXPECT_EQ(sunras_identify("P6x", 3), 0);
  EXPECT_EQ(sunras_identify(nullptr, 0), 0);
  EXPECT_STREQ(sunras_type_name(2), "run-length encoded");
  EXPECT_STREQ(sunras_type_name(0x7777), "unknown");
  SUNRAS_INIT(sunras_info, info);
  // Without a context there is nowhere to keep a message, so the status alone is checked.
  EXPECT_EQ(sunras_read_header(nullptr, nullptr, &info), SUNRAS_ERROR_ARGUMENT);
  const context c = make_ctx();
  EXPECT_EQ(sunras_read_header(c.get(), nullptr, &info), SUNRAS_ERROR_ARGUMENT);
  // Zeroed by hand instead of by SUNRAS_INIT, so struct_size stays 0 and the call has to refuse
  // the struct before filling it in.
  sunras_info unsized{};
  const bytes file = valid_rasters()[0];
  const sunras_input in = from(file);
  EXPECT_EQ(sunras_read_header(c.get(), &in, &unsized), SUNRAS_ERROR_ARGUMENT);
  EXPECT_STREQ(sunras_message(c.get()), "sunras_info's struct_size is not set");
  EXPECT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_OK);
  // The refusal just above left its text in this context; a call that succeeds must clear it.
  EXPECT_STREQ(sunras_message(c.get()), "");
}

// Every file the reader's tests are made from, and every cut of each: the
// PNM image and the message dsunras gives, whole from memory and from a
// read function that gives a few bytes at a time; the status that message
// stands for.
TEST(CApi, ToPnmIsDsunrasOnEveryFileAndCut) {
  // One context serves all the inputs, so anything a refused call left behind would show up in the
  // calls after it.
  const context c = make_ctx();
  int refused = 0;
  std::map<int, int> seen;  // refusals by status
  std::vector<bytes> inputs;
  for (const bytes& file : valid_rasters()) {
    // Cuts go byte by byte up to 40, which covers every place the 32-byte header can break off,
    // and by 5 from there on.
    for (std::size_t cut = 0; cut <= file.size(); cut += (cut < 40 ? 1 : 5)) {
      inputs.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(cut, file.size())));
    }
    bytes other = file;  // another format's magic number
    // Two of the four magic bytes are overwritten and the rest stays as it was, so the magic
    // number is the one thing wrong with this copy.
    other[0] = 'P';
    other[1] = '6';
    inputs.push_back(other);
  }
  for (const bytes& data : inputs) {
    for (const bool plain : {false, true}) {
      const run_result want = dsunras_of(data, plain);
      const sunras_input memory = from(data);
      trickle t{&data};
      SUNRAS_INIT(sunras_input, function);
      function.read = &trickle::read;
      function.user = &t;
      // The cast gives both list elements the type const sunras_input*; without it the pointers
      // differ in constness and the list has no single type to deduce.
      for (const sunras_input* in : {&memory, static_cast<const sunras_input*>(&function)}) {
        SUNRAS_INIT(sunras_output, out);
        const int status = sunras_to_pnm(c.get(), in, plain ? 1 : 0, &out);
        // Taken before the status is looked at, so the library's memory is released even if an
        // ASSERT below leaves the test early.
        const bytes got = take(out);
        if (want.status == 0) {
          ASSERT_EQ(status, SUNRAS_OK) << sunras_message(c.get());
          EXPECT_EQ(got, want.out);
        } else {
          ++refused;
          ++seen[status];
          ASSERT_NE(status, SUNRAS_OK);
          EXPECT_EQ(sunras_message(c.get()), message_of(want));
          EXPECT_EQ(out.data, nullptr);
          const std::string text = sunras_message(c.get());
          // The message has been matched to dsunras's by now, so its wording can decide which
          // status is the right one.
          if (text.starts_with("bad magic")) {
            EXPECT_EQ(status, SUNRAS_ERROR_NOT_RECOGNISED);
          }
          if (text.find("not supported") != std::string::npos || text.find("cannot be shown") != std::string::npos) {
            EXPECT_EQ(status, SUNRAS_ERROR_UNSUPPORTED);
          }
          if (text.starts_with("unexpected end")) {
            EXPECT_EQ(status, SUNRAS_ERROR_INVALID);
          }
        }
      }
    }
  }
  // Guards against a loop that passes because hardly anything in it was refused.
  EXPECT_GT(refused, 100);
  // Each kind of refusal above was met.
  for (const int status : {SUNRAS_ERROR_NOT_RECOGNISED, SUNRAS_ERROR_UNSUPPORTED, SUNRAS_ERROR_INVALID}) {
    // A status that never came up reads as 0 from the map and fails here.
    EXPECT_GT(seen[status], 0) << sunras_strerror(status);
  }
}

// Decoding into the caller's buffer in each format gives dsunras's
// pixels; a row at a time gives the same rows; formats that do not suit
// the picture are refused.
TEST(CApi, DecodeFormatsGiveDsunrasPixels) {
  const context c = make_ctx();
  for (const bytes& file : valid_rasters()) {
    const run_result want = dsunras_of(file);
    const sunras_input in = from(file);
    SUNRAS_INIT(sunras_info, info);
    // Judged only once dsunras is known to accept the file; for a file it refuses, the test asks
    // for a refusal from sunras_to_pnm instead.
    const int header = sunras_read_header(c.get(), &in, &info);
    if (want.status != 0) {
      SUNRAS_INIT(sunras_output, out);
      EXPECT_NE(sunras_to_pnm(c.get(), &in, 0, &out), SUNRAS_OK);
      continue;
    }
    ASSERT_EQ(header, SUNRAS_OK);
    const auto width = static_cast<std::size_t>(info.width);
    const auto height = static_cast<std::size_t>(info.height);
    // RGBA8, rows padded by 8 bytes.
    const std::size_t stride = width * 4 + 8;
    // The fill shows up any write outside the pixels. For a width of 4 the stride is 24: bytes 0
    // to 15 of a row are pixels, and 16 to 23 must keep 0xee.
    bytes pixels(stride * height, 0xee);
    ASSERT_EQ(sunras_decode(c.get(), &in, SUNRAS_FORMAT_RGBA8, pixels.data(), stride, pixels.size(), nullptr), SUNRAS_OK)
        << sunras_message(c.get());
    bytes packed;
    for (std::size_t y = 0; y < height; ++y) {
      // Copies the pixels without the padding, since rgb_of_rgba expects groups of four that
      // follow on from each other.
      packed.insert(packed.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y * stride),
                    pixels.begin() + static_cast<std::ptrdiff_t>(y * stride + width * 4));
      EXPECT_EQ(pixels[y * stride + width * 4], 0xee) << "written past the row";
    }
    EXPECT_EQ(rgb_of_rgba(packed), pnm_pixels(want.out));
    // Starts at 3 and steps by 4, so it visits the alpha bytes: a rasterfile's pixels come out
    // opaque.
    for (std::size_t i = 3; i < packed.size(); i += 4) ASSERT_EQ(packed[i], 255);

    // Each format, whole and row by row, agree.
    for (int format = SUNRAS_FORMAT_NATIVE; format <= SUNRAS_FORMAT_BILEVEL8; ++format) {
      // A row size of 0 is how the library says that a format does not suit this picture; decoding
      // to that format must then end with SUNRAS_ERROR_FORMAT.
      const std::size_t row = sunras_row_size(&info, format);
      // At least one byte, so that data() is a real pointer even when row is 0 and the refusal
      // below is about the format, not about the buffer.
      bytes whole(std::max<std::size_t>(row * height, 1));
      const int status = sunras_decode(c.get(), &in, format, whole.data(), row, whole.size(), nullptr);
      if (row == 0) {
        EXPECT_EQ(status, SUNRAS_ERROR_FORMAT) << format;
        continue;
      }
      ASSERT_EQ(status, SUNRAS_OK) << format << " " << sunras_message(c.get());
      struct rows_seen {
        bytes all;
        std::uint32_t next = 0;
        std::size_t row;
      } seen{{}, 0, row};
      // The lambda captures nothing, so that it converts to a plain function pointer; its state
      // comes in through user.
      const auto collect = [](void* user, const sunras_info* facts, std::uint32_t y, const std::uint8_t* bytes_of_row) {
        auto* s = static_cast<rows_seen*>(user);
        // Rows must arrive from 0 upwards, with no gap and no repeat.
        EXPECT_EQ(y, s->next++);
        EXPECT_GT(facts->width, 0);
        s->all.insert(s->all.end(), bytes_of_row, bytes_of_row + s->row);
        return 0;
      };
      ASSERT_EQ(sunras_decode_rows(c.get(), &in, format, collect, &seen, nullptr), SUNRAS_OK);
      whole.resize(row * height);
      EXPECT_EQ(seen.all, whole) << format;
    }
    // A buffer too small is refused before anything is read.
    bytes small(width * 4 * height - 1);
    // One byte short with an otherwise right stride: a 4x2 picture needs 32 bytes and gets 31.
    EXPECT_EQ(sunras_decode(c.get(), &in, SUNRAS_FORMAT_RGBA8, small.data(), width * 4, small.size(), nullptr),
              SUNRAS_ERROR_ARGUMENT);
  }
}

TEST(CApi, RowFunctionMayStop) {
  const context c = make_ctx();
  const bytes file = valid_rasters()[3];  // depth 1, run-length
  const sunras_input in = from(file);
  int calls = 0;
  const auto stop = [](void* user, const sunras_info*, std::uint32_t, const std::uint8_t*) {
    ++*static_cast<int*>(user);
    // Any answer but 0 would do to stop; decode_rows then reports SUNRAS_ERROR_STOPPED and must
    // not call again, which the count of 1 confirms.
    return 1;
  };
  EXPECT_EQ(sunras_decode_rows(c.get(), &in, SUNRAS_FORMAT_RGB8, stop, &calls, nullptr), SUNRAS_ERROR_STOPPED);
  EXPECT_EQ(calls, 1);
}

// The facts of files with each oddity, made by hand.
TEST(CApi, InspectNamesEachOddity) {
  struct odd_case {
    const char* label;
    bytes file;
    std::uint32_t oddities;
    // Expected bytes of image data really present, whatever the header claims: the "data short"
    // case claims 8 and holds 5.
    std::uint64_t data_bytes;
    std::uint64_t trailing;
  };
  // Takes the header by value, so it extends a copy. It also joins a map to its rows, or rows to
  // extra bytes.
  const auto file = [](bytes header, const bytes& rest) {
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
  };
  // 4x2 at depth 8: rows of 4 bytes.
  const bytes rows = {1, 2, 3, 4, 5, 6, 7, 8};
  // The count byte is one less than the run, so 0x80 3 9 stands for four bytes. These 7 bytes
  // unpack to 8, which tells a right length (7) from the length of the unencoded data (8).
  const bytes rle = {1, 2, 3, 4, 0x80, 3, 9};  // 1 2 3 4 then four 9s
  // In "pad bits" 0xe1 is 1110 0001: three pixels, then a set bit in the padding. In the last case
  // 7 map bytes and 8 row bytes make 15. The expected 8 bytes of data and 1 trailing byte leave 6
  // for the map, so two whole entries are used and the data starts at the seventh map byte.
  const std::vector<odd_case> cases = {
      {"right", file(raster_header_bytes(4, 2, 8, 8, RT_STANDARD, RMT_NONE, 0), rows), 0, 8, 0},
      {"length 0", file(raster_header_bytes(4, 2, 8, 0, RT_STANDARD, RMT_NONE, 0), rows), SUNRAS_ODD_LENGTH_ZERO, 8, 0},
      {"length wrong", file(raster_header_bytes(4, 2, 8, 99, RT_STANDARD, RMT_NONE, 0), rows), SUNRAS_ODD_LENGTH_WRONG, 8, 0},
      {"bytes after", file(raster_header_bytes(4, 2, 8, 8, RT_STANDARD, RMT_NONE, 0), file(rows, {0, 0, 0})),
       SUNRAS_ODD_TRAILING_BYTES, 8, 3},
      {"data short", file(raster_header_bytes(4, 2, 8, 8, RT_STANDARD, RMT_NONE, 0), {1, 2, 3, 4, 5}),
       SUNRAS_ODD_DATA_SHORT, 5, 0},
      {"pad bits", file(raster_header_bytes(3, 1, 1, 2, RT_STANDARD, RMT_NONE, 0), {0xe1, 0}), SUNRAS_ODD_PAD_BITS, 2, 0},
      {"run-length right", file(raster_header_bytes(4, 2, 8, 7, RT_BYTE_ENCODED, RMT_NONE, 0), rle), 0, 7, 0},
      {"run-length, GIMP's length", file(raster_header_bytes(4, 2, 8, 8, RT_BYTE_ENCODED, RMT_NONE, 0), rle),
       SUNRAS_ODD_LENGTH_UNENCODED, 7, 0},
      // Cut short after the length word was written: the length is the
      // whole data's, not wrong; one that is less than what is left is.
      {"run-length ends early", file(raster_header_bytes(4, 2, 8, 7, RT_BYTE_ENCODED, RMT_NONE, 0), {1, 2, 3, 0x80}),
       SUNRAS_ODD_DATA_SHORT, 4, 0},
      {"run-length ends early, length short", file(raster_header_bytes(4, 2, 8, 2, RT_BYTE_ENCODED, RMT_NONE, 0), {1, 2, 3, 0x80}),
       SUNRAS_ODD_DATA_SHORT | SUNRAS_ODD_LENGTH_WRONG, 4, 0},
      {"map length no multiple of 3",
       file(raster_header_bytes(4, 2, 8, 8, RT_STANDARD, RMT_EQUAL_RGB, 7), file(bytes(7, 0x40), file(rows, {}))),
       SUNRAS_ODD_MAP_REMAINDER | SUNRAS_ODD_TRAILING_BYTES, 8, 1},
  };
  const context c = make_ctx();
  for (const odd_case& k : cases) {
    // One byte at a time, then a step larger than any of these files, so that the step never
    // shortens a read. The facts must not depend on how the input is split.
    for (const std::size_t step : {std::size_t{1}, std::size_t{1} << 20}) {
      trickle t{&k.file, 0, step};
      SUNRAS_INIT(sunras_input, in);
      in.read = &trickle::read;
      in.user = &t;
      SUNRAS_INIT(sunras_info, info);
      ASSERT_EQ(sunras_inspect(c.get(), &in, &info), SUNRAS_OK) << k.label << ": " << sunras_message(c.get());
      EXPECT_EQ(info.oddities, k.oddities) << k.label;
      EXPECT_EQ(info.data_bytes, k.data_bytes) << k.label;
      EXPECT_EQ(info.trailing_bytes, k.trailing) << k.label;
      EXPECT_EQ(info.data_examined, 1);
    }
  }
  // The colour map, as it lies.
  const bytes mapped = file(raster_header_bytes(4, 2, 8, 8, RT_STANDARD, RMT_EQUAL_RGB, 6), file({1, 2, 3, 4, 5, 6}, rows));
  const sunras_input in = from(mapped);
  SUNRAS_INIT(sunras_info, info);
  ASSERT_EQ(sunras_inspect(c.get(), &in, &info), SUNRAS_OK);
  EXPECT_EQ(info.kind, SUNRAS_KIND_INDEXED);
  EXPECT_EQ(info.layout, SUNRAS_LAYOUT_BYTES);
  // The 32-byte header plus 6 bytes of map.
  EXPECT_EQ(info.data_offset, 38u);
  std::uint32_t entries = 0;
  const std::uint8_t* map = sunras_colormap(c.get(), &entries);
  // Fatal on purpose: the next line reads six bytes through map, which only two entries make
  // valid.
  ASSERT_EQ(entries, 2u);
  // The file keeps all reds, then greens, then blues: 1 2, 3 4, 5 6. The library hands them back
  // entry by entry, so entry 0 is 1 3 5 and entry 1 is 2 4 6.
  EXPECT_EQ(bytes(map, map + 6), (bytes{1, 3, 5, 2, 4, 6}));
}

// Pictures and PNM images written as csunras writes them, with its notes,
// into each kind of output.
TEST(CApi, EncodeAndConvertAreCsunras) {
  const context c = make_ctx();
  std::vector<std::string> notes;
  // The context holds on to the address of notes for its later calls, so the vector must live as
  // long as calls are made. push_back builds a std::string, which copies the text inside the
  // callback.
  sunras_set_note_function(
      c.get(), [](void* user, const char* note) { static_cast<std::vector<std::string>*>(user)->push_back(note); },
      &notes);
  for (const form_case& f : forms_table()) {
    for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) {
      const run_result want = convert_in_process(f.pnm, type);
      ASSERT_EQ(want.status, 0) << f.label;
      // Notes pile up across calls, so each conversion starts from an empty list.
      notes.clear();
      const sunras_input in = from(f.pnm);
      SUNRAS_INIT(sunras_output, out);
      const unsigned options = type == RT_STANDARD ? SUNRAS_STANDARD : SUNRAS_RLE;
      ASSERT_EQ(sunras_convert_pnm(c.get(), &in, options, &out), SUNRAS_OK) << f.label << sunras_message(c.get());
      EXPECT_EQ(take(out), want.out) << f.label;
      std::string printed;
      for (const std::string& note : notes) printed += "sunras: " + note + "\n";
      std::string want_err = want.err;
      for (std::size_t at; (at = want_err.find("csunras: ")) != std::string::npos;) want_err.replace(at, 9, "sunras: ");
      EXPECT_EQ(printed.size() > 0, want_err.size() > 0) << f.label;
    }
  }
  // An RGB picture through sunras_encode: the PPM's bytes; RGBA8 the same.
  std::mt19937 rng(5);
  const std::vector<rgb> px = random_pixels(rng, 40 * 30, 255, 300);
  bytes rgb8, rgba8;
  for (const rgb& p : px) {
    for (int a = 0; a < 3; ++a) rgb8.push_back(static_cast<std::uint8_t>(p[static_cast<std::size_t>(a)]));
    for (int a = 0; a < 3; ++a) rgba8.push_back(static_cast<std::uint8_t>(p[static_cast<std::size_t>(a)]));
    // Random alpha: equal output for RGB8 and RGBA8 then shows that alpha does not reach the file.
    rgba8.push_back(static_cast<std::uint8_t>(rng()));
  }
  const run_result want = convert_in_process(make_pnm(6, 40, 30, 255, px));
  SUNRAS_INIT(sunras_picture, picture);
  picture.format = SUNRAS_FORMAT_RGB8;
  picture.width = 40;
  picture.height = 30;
  picture.pixels = rgb8.data();
  // Strides are in bytes: 40 pixels of 3 bytes here, and 40 of 4, or 160, for RGBA8 below. Format,
  // pixels and stride have to change together.
  picture.stride = 120;
  SUNRAS_INIT(sunras_output, out);
  ASSERT_EQ(sunras_encode(c.get(), &picture, SUNRAS_RLE, &out), SUNRAS_OK);
  EXPECT_EQ(take(out), want.out);
  picture.format = SUNRAS_FORMAT_RGBA8;
  picture.pixels = rgba8.data();
  picture.stride = 160;
  ASSERT_EQ(sunras_encode(c.get(), &picture, SUNRAS_RLE, &out), SUNRAS_OK);
  EXPECT_EQ(take(out), want.out);

  // Into the caller's buffer: too small says how much is needed, and then fits.
  bytes buffer(100);
  SUNRAS_INIT(sunras_output, into);
  into.data = buffer.data();
  into.capacity = buffer.size();
  EXPECT_EQ(sunras_encode(c.get(), &picture, SUNRAS_RLE, &into), SUNRAS_ERROR_OUTPUT_FULL);
  // Even when the buffer is too small, size gives the full length needed, so a caller can allocate
  // and try again.
  EXPECT_EQ(into.size, want.out.size());
  buffer.resize(sunras_encode_bound(40, 30));
  // Set again because resize may have moved the buffer; the old pointer would dangle.
  into.data = buffer.data();
  into.capacity = buffer.size();
  ASSERT_EQ(sunras_encode(c.get(), &picture, SUNRAS_RLE, &into), SUNRAS_OK);
  // The buffer is as large as the bound, so only the first size bytes are the file.
  EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(into.size)), want.out);

  // To a write function, and one that fails.
  bytes written;
  SUNRAS_INIT(sunras_output, to_function);
  // Appends, because the output may come in several pieces; returning 0 asks for more.
  to_function.write = [](void* user, const void* data, std::size_t size) {
    auto* b = static_cast<bytes*>(user);
    b->insert(b->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return 0;
  };
  to_function.user = &written;
  ASSERT_EQ(sunras_encode(c.get(), &picture, SUNRAS_RLE, &to_function), SUNRAS_OK);
  EXPECT_EQ(written, want.out);
  // size counts the bytes handed to the function, although there is no buffer to fill.
  EXPECT_EQ(to_function.size, want.out.size());
  SUNRAS_INIT(sunras_output, failing);
  failing.write = [](void*, const void*, std::size_t) { return -1; };
  EXPECT_EQ(sunras_encode(c.get(), &picture, SUNRAS_RLE, &failing), SUNRAS_ERROR_WRITE);
  EXPECT_STREQ(sunras_message(c.get()), "error writing rasterfile");
}

// Two routes are held to the same reference: the PNM output must match tintcut's byte for byte,
// and the indices with their palette must give the same pixels.
TEST(CApi, QuantizeIsTintcut) {
  const context c = make_ctx();
  std::mt19937 rng(9);
  const std::vector<rgb> px = random_pixels(rng, 30 * 20, 255, 500);
  const bytes ppm = make_pnm(6, 30, 20, 255, px);
  for (const int dither : {0, 1}) {
    // Opened anew for each dither setting, since a run reads the stream to its end.
    std::FILE* in = stream_of(ppm);
    const run_result want = run_in_process([&](std::FILE* out) { tintcut_write_stream(in, out, 16, dither != 0); });
    std::fclose(in);
    const sunras_input input = from(ppm);
    SUNRAS_INIT(sunras_output, out);
    ASSERT_EQ(sunras_quantize_pnm(c.get(), &input, 16, dither, &out), SUNRAS_OK);
    const bytes reduced = take(out);
    EXPECT_EQ(reduced, want.out);
    // The picture's indices and palette give the same pixels.
    bytes rgb8;
    for (const rgb& p : px) {
      for (int a = 0; a < 3; ++a) rgb8.push_back(static_cast<std::uint8_t>(p[static_cast<std::size_t>(a)]));
    }
    SUNRAS_INIT(sunras_picture, picture);
    picture.format = SUNRAS_FORMAT_RGB8;
    picture.width = 30;
    picture.height = 20;
    picture.pixels = rgb8.data();
    picture.stride = 90;
    // One index byte for each of the 30 x 20 pixels; the palette has room for the 16 colours asked
    // for, 3 bytes each.
    bytes indices(600);
    bytes palette(16 * 3);
    std::uint32_t entries = 0;
    ASSERT_EQ(sunras_quantize(c.get(), &picture, 16, dither, indices.data(), 30, indices.size(), palette.data(), palette.size(), &entries), SUNRAS_OK);
    ASSERT_LE(entries, 16u);
    std::vector<rgb> shown;
    for (const std::uint8_t i : indices) {
      // Fatal, because i indexes the palette next: with at most 16 entries the highest byte read
      // is 3 * 15 + 2 = 47 of 48.
      ASSERT_LT(i, entries);
      shown.push_back({palette[3u * i], palette[3u * i + 1], palette[3u * i + 2]});
    }
    EXPECT_EQ(shown, pnm_pixels(want.out));
  }
  EXPECT_EQ(sunras_quantize(c.get(), nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr), SUNRAS_ERROR_ARGUMENT);
}

TEST(CApi, PnmHeadersAsCsunrasReadsThem) {
  const context c = make_ctx();
  struct pnm_case {
    const char* text;
    int form, plain, kind;
    std::uint32_t width, height, maxval;
  };
  // The texts stop where pixels would begin, so reading a header must not ask for image data. P1
  // has no maxval field and is reported as 1; the second text has a comment line to skip.
  for (const pnm_case& k : {pnm_case{"P1 3 2 ", 1, 1, SUNRAS_KIND_BILEVEL, 3, 2, 1},
                            pnm_case{"P5\n# comment\n7 1 65535\n", 5, 0, SUNRAS_KIND_GREY, 7, 1, 65535},
                            pnm_case{"P6 1 1 255 ", 6, 0, SUNRAS_KIND_RGB, 1, 1, 255}}) {
    const bytes text = to_bytes(k.text);
    const sunras_input in = from(text);
    SUNRAS_INIT(sunras_pnm_info, info);
    ASSERT_EQ(sunras_read_pnm_header(c.get(), &in, &info), SUNRAS_OK) << sunras_message(c.get());
    EXPECT_EQ(std::tie(info.form, info.plain, info.kind), std::tie(k.form, k.plain, k.kind)) << k.text;
    EXPECT_EQ(std::tie(info.width, info.height, info.maxval), std::tie(k.width, k.height, k.maxval)) << k.text;
  }
  const bytes bad = to_bytes("P6 1 1 0 ");
  const sunras_input in = from(bad);
  SUNRAS_INIT(sunras_pnm_info, info);
  EXPECT_EQ(sunras_read_pnm_header(c.get(), &in, &info), SUNRAS_ERROR_INVALID);
  EXPECT_STREQ(sunras_message(c.get()), "maxval 0 out of range: it must be 1 to 65535");
}

// A small file that claims a huge picture is refused from its header when
// the caller set limits, before memory is taken; without limits, as dsunras.
TEST(CApi, LimitsRefuseFromTheHeader) {
  // 46340 x 46340 is 2,147,395,600 pixels, just under 2^31, claimed by a 44-byte file. Its four
  // groups each stand for 256 bytes, so the data really unpacks to 1,024.
  const bytes bomb = [] {
    bytes b = raster_header_bytes(46340, 46340, 8, 0, RT_BYTE_ENCODED, RMT_NONE, 0);
    for (int i = 0; i < 4; ++i) b.insert(b.end(), {0x80, 0xff, 0x11});
    return b;
  }();
  const context c = make_ctx();
  // At most 16,777,216 pixels; the 0 sets no limit on bytes.
  ASSERT_EQ(sunras_set_limits(c.get(), 4096 * 4096, 0), SUNRAS_OK);
  const sunras_input in = from(bomb);
  SUNRAS_INIT(sunras_output, out);
  EXPECT_EQ(sunras_to_pnm(c.get(), &in, 0, &out), SUNRAS_ERROR_LIMIT);
  EXPECT_EQ(out.data, nullptr);
  trickle t{&bomb};
  SUNRAS_INIT(sunras_input, function);
  function.read = &trickle::read;
  function.user = &t;
  EXPECT_EQ(sunras_to_pnm(c.get(), &function, 0, &out), SUNRAS_ERROR_LIMIT);
  SUNRAS_INIT(sunras_info, info);
  EXPECT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_ERROR_LIMIT);
  // Now the other way round: pixels are unlimited and bytes are held to 1,048,576, so the same
  // header has to be refused for its size in bytes.
  ASSERT_EQ(sunras_set_limits(c.get(), 0, 1 << 20), SUNRAS_OK);
  EXPECT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_ERROR_LIMIT);
  // A PNM image's header, from memory and from a read function; an image
  // within the limits converts, from a function whose bytes are read once.
  const bytes big = to_bytes("P5 5000 5000 255\n");
  // 25,000,000 bytes of grey are claimed and none follow. The status must be the limit's, which
  // shows that the header is judged before the missing pixels are noticed.
  const sunras_input pnm = from(big);
  EXPECT_EQ(sunras_convert_pnm(c.get(), &pnm, SUNRAS_RLE, &out), SUNRAS_ERROR_LIMIT);
  const bytes ok = make_pnm(5, 3, 2, 255, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}});
  // Steps of 3 split the header. The function cannot go back, so checking the limits must not use
  // up bytes that the conversion needs; the byte limit set above still holds.
  trickle once{&ok, 0, 3};
  SUNRAS_INIT(sunras_input, ok_in);
  ok_in.read = &trickle::read;
  ok_in.user = &once;
  ASSERT_EQ(sunras_convert_pnm(c.get(), &ok_in, SUNRAS_RLE, &out), SUNRAS_OK) << sunras_message(c.get());
  EXPECT_EQ(take(out), convert_in_process(ok).out);
}

// Calls in separate contexts on several threads at once: each gives the
// bytes and messages it gives alone.
TEST(CApi, ContextsOnManyThreads) {
  const std::vector<bytes> files = valid_rasters();
  std::vector<run_result> want;
  // The expected results are made before any thread starts, and from then on they are only read,
  // so they need no lock.
  for (const bytes& f : files) want.push_back(dsunras_of(f));
  std::vector<std::thread> threads;
  // One counter for each thread, written by that thread alone.
  std::array<int, 6> mismatches{};
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      // Created, used and freed within one thread: contexts are not shared here.
      sunras_ctx* c = sunras_ctx_new();
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < files.size(); ++i) {
          const sunras_input in = from(files[i]);
          SUNRAS_INIT(sunras_output, out);
          const int status = sunras_to_pnm(c, &in, 0, &out);
          const bytes got = take(out);
          // Accepted files must match in bytes, refused ones in message. Differences are counted
          // here and judged after the threads have ended.
          const bool same = want[i].status == 0 ? status == SUNRAS_OK && got == want[i].out
                                                : status != SUNRAS_OK && sunras_message(c) == message_of(want[i]);
          if (!same) ++mismatches[t];
        }
      }
      sunras_ctx_free(c);
    });
  }
  // Joining comes first: it makes the counters safe to read and keeps the captured locals alive
  // while threads use them.
  for (std::thread& t : threads) t.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}
