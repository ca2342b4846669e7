// The C API's promises to the programs built on it: structs of any size
// from the first release's up, a status for each failure from where it is
// raised, and input read once over a pipe.
#include <gtest/gtest.h>

#include <sunras/sunras.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convert_util.h"
#include "capi_util.h"
#include "test_util.h"

using namespace testutil;

namespace {

// A caller's struct of `size` bytes, followed by bytes the library must
// not touch: the fields a struct of that size holds are the test's.
template <class T>
class sized {
 public:
  explicit sized(std::size_t size) : size_(size), bytes_(size + kTail, kCanary) {
    std::memset(bytes_.data(), 0, std::min(size, sizeof(T)));
    std::memcpy(bytes_.data(), &size_, sizeof size_);
  }
  T* get() { return reinterpret_cast<T*>(bytes_.data()); }
  // The fields the caller's size holds, the rest 0.
  T value() const {
    T v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, bytes_.data(), std::min(size_, sizeof(T)));
    return v;
  }
  // Whether every byte past the fields both sides know is as it was.
  bool tail_untouched() const {
    for (std::size_t i = std::min(size_, sizeof(T)); i < bytes_.size(); ++i) {
      if (bytes_[i] != kCanary) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kTail = 64;
  static constexpr std::uint8_t kCanary = 0xa5;
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

// The first release's size of each struct: up to the end of its last field.
constexpr std::size_t kInfoFirst = offsetof(sunras_info, oddities) + sizeof(std::uint32_t);
constexpr std::size_t kPnmInfoFirst = offsetof(sunras_pnm_info, maxval) + sizeof(std::uint32_t);
constexpr std::size_t kInputFirst = offsetof(sunras_input, path) + sizeof(const char*);
constexpr std::size_t kOutputFirst = offsetof(sunras_output, size) + sizeof(std::size_t);
constexpr std::size_t kPictureFirst = offsetof(sunras_picture, palette_entries) + sizeof(std::uint32_t);

}  // namespace

// Each struct at the first release's size, this build's and a larger one:
// the same facts and bytes, nothing written past the caller's size; a size
// below the first release's is refused before anything is read.
TEST(CApiContract, StructsOfEverySizeFromTheFirstRelease) {
  const context c(sunras_ctx_new());
  const bytes file = valid_rasters()[4];  // depth 1, run-length, a colour map
  const bytes pnm = to_bytes("P2 3 2 255 0 10 20 30 40 50\n");
  SUNRAS_INIT(sunras_info, want_info);
  const sunras_input whole = from(file);
  ASSERT_EQ(sunras_inspect(c.get(), &whole, &want_info), SUNRAS_OK);
  SUNRAS_INIT(sunras_output, want_out);
  const sunras_input pnm_in = from(pnm);
  ASSERT_EQ(sunras_convert_pnm(c.get(), &pnm_in, SUNRAS_RLE, &want_out), SUNRAS_OK);
  const bytes want_ras(static_cast<std::uint8_t*>(want_out.data), static_cast<std::uint8_t*>(want_out.data) + want_out.size);
  sunras_free(want_out.data);

  for (const std::size_t grow : {std::size_t{0}, sizeof(sunras_info) - kInfoFirst, std::size_t{24}}) {
    SCOPED_TRACE(grow);
    sized<sunras_info> info(kInfoFirst + grow);
    ASSERT_EQ(sunras_inspect(c.get(), &whole, info.get()), SUNRAS_OK) << sunras_message(c.get());
    sunras_info got = info.value();
    got.struct_size = want_info.struct_size;
    EXPECT_EQ(std::memcmp(&got, &want_info, kInfoFirst), 0);
    EXPECT_TRUE(info.tail_untouched());

    sized<sunras_pnm_info> pnm_info(kPnmInfoFirst + grow);
    ASSERT_EQ(sunras_read_pnm_header(c.get(), &pnm_in, pnm_info.get()), SUNRAS_OK);
    EXPECT_EQ(pnm_info.value().width, 3u);
    EXPECT_EQ(pnm_info.value().maxval, 255u);
    EXPECT_TRUE(pnm_info.tail_untouched());

    sized<sunras_input> in(kInputFirst + grow);
    in.get()->data = pnm.data();
    in.get()->size = pnm.size();
    sized<sunras_output> out(kOutputFirst + grow);
    ASSERT_EQ(sunras_convert_pnm(c.get(), in.get(), SUNRAS_RLE, out.get()), SUNRAS_OK);
    EXPECT_EQ(bytes(static_cast<std::uint8_t*>(out.get()->data), static_cast<std::uint8_t*>(out.get()->data) + out.get()->size),
              want_ras);
    sunras_free(out.get()->data);
    EXPECT_TRUE(in.tail_untouched());
    EXPECT_TRUE(out.tail_untouched());

    const std::uint8_t grey[6] = {0, 10, 20, 30, 40, 50};
    sized<sunras_picture> picture(kPictureFirst + grow);
    picture.get()->format = SUNRAS_FORMAT_GREY8;
    picture.get()->width = 3;
    picture.get()->height = 2;
    picture.get()->pixels = grey;
    picture.get()->stride = 3;
    SUNRAS_INIT(sunras_output, encoded);
    ASSERT_EQ(sunras_encode(c.get(), picture.get(), SUNRAS_RLE, &encoded), SUNRAS_OK);
    EXPECT_EQ(bytes(static_cast<std::uint8_t*>(encoded.data), static_cast<std::uint8_t*>(encoded.data) + encoded.size), want_ras);
    sunras_free(encoded.data);
  }

  // One byte short of the first release's, or not set: refused, the input unread.
  std::size_t reads = 0;
  SUNRAS_INIT(sunras_input, counted);
  counted.user = &reads;
  counted.read = [](void* user, void*, std::size_t) -> std::ptrdiff_t {
    ++*static_cast<std::size_t*>(user);
    return -1;
  };
  for (const std::size_t size : {std::size_t{0}, kInfoFirst - 1}) {
    sized<sunras_info> info(size);
    EXPECT_EQ(sunras_read_header(c.get(), &counted, info.get()), SUNRAS_ERROR_ARGUMENT);
    EXPECT_STREQ(sunras_message(c.get()), "sunras_info's struct_size is not set");
  }
  EXPECT_EQ(reads, 0u);
  sized<sunras_input> short_in(kInputFirst - 1);
  SUNRAS_INIT(sunras_info, info);
  EXPECT_EQ(sunras_read_header(c.get(), short_in.get(), &info), SUNRAS_ERROR_ARGUMENT);
  EXPECT_STREQ(sunras_message(c.get()), "sunras_input's struct_size is not set");
  sized<sunras_output> short_out(kOutputFirst - 1);
  EXPECT_EQ(sunras_convert_pnm(c.get(), &pnm_in, SUNRAS_RLE, short_out.get()), SUNRAS_ERROR_ARGUMENT);
  EXPECT_STREQ(sunras_message(c.get()), "sunras_output's struct_size is not set");
}

namespace {

// A read function that fails, a write function that fails, and a row
// function that stops.
std::ptrdiff_t failing_read(void*, void*, std::size_t) { return -1; }
int failing_write(void*, const void*, std::size_t) { return -1; }
int stop_at_once(void*, const sunras_info*, std::uint32_t, const std::uint8_t*) { return 1; }

// In a child whose address space is held to what it uses now and 256 MB
// more: a run-length row of 100,000,000 grey pixels (its data a few
// megabytes) decoded to RGBA8, whose 400 MB row cannot be had.
int no_memory_in_a_child() {
  const std::int32_t width = 100'000'000;
  bytes file = raster_header_bytes(width, 1, 8, 0, RT_BYTE_ENCODED, RMT_NONE, 0);
  for (std::int32_t left = width; left > 0; left -= 256) {
    const std::int32_t run = std::min(left, 256);
    file.insert(file.end(), {0x80, static_cast<std::uint8_t>(run - 1), 0x00});
  }
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(99);
    std::fclose(statm);
    limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (256ul << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(98);
    sunras_ctx* ctx = sunras_ctx_new();
    const sunras_input in = from(file);
    const int status = sunras_decode_rows(ctx, &in, SUNRAS_FORMAT_RGBA8, stop_at_once, nullptr, nullptr);
    const bool message = std::strcmp(sunras_message(ctx), "out of memory") == 0;
    _exit(message ? status : 97);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace

// Every status the header lists but INTERNAL (a state the code cannot
// reach) and NO_MEMORY (the next test) comes from a real input or call,
// with the message raised with it.
TEST(CApiContract, EveryStatusFromWhereItIsRaised) {
  const context c(sunras_ctx_new());
  const bytes ras = valid_rasters()[0];  // depth 1, standard, no map
  const bytes grey_ras = valid_rasters()[9];  // depth 8, standard, no map
  const bytes ppm = to_bytes("P3 2 1 255 1 2 3 4 5 6\n");
  bytes type_old = ras;
  type_old[23] = 0;  // the type word's low byte: RT_OLD
  const bytes cut(ras.begin(), ras.begin() + 20);
  SUNRAS_INIT(sunras_info, info);
  SUNRAS_INIT(sunras_pnm_info, pnm_info);

  struct reached {
    int status;
    std::string message;
  };
  const auto run = [&](const std::function<int()>& call) { return reached{call(), sunras_message(c.get())}; };
  const auto in = [](const bytes& b) { return from(b); };
  std::map<int, std::vector<reached>> seen;
  const auto expect = [&](int status, const char* message, const reached& r) {
    EXPECT_EQ(r.status, status) << message << ": " << r.message;
    EXPECT_EQ(r.message.rfind(message, 0), 0u) << r.message;
    seen[r.status].push_back(r);
  };

  expect(SUNRAS_ERROR_ARGUMENT, "no input", run([&] { return sunras_read_header(c.get(), nullptr, &info); }));
  expect(SUNRAS_ERROR_NOT_RECOGNISED, "bad magic number - not a rasterfile", run([&] {
           const sunras_input i = in(ppm);
           return sunras_read_header(c.get(), &i, &info);
         }));
  expect(SUNRAS_ERROR_NOT_RECOGNISED, "bad magic number - not a PNM file", run([&] {
           const sunras_input i = in(ras);
           return sunras_read_pnm_header(c.get(), &i, &pnm_info);
         }));
  expect(SUNRAS_ERROR_INVALID, "unexpected end of file", run([&] {
           const sunras_input i = in(cut);
           return sunras_read_header(c.get(), &i, &info);
         }));
  expect(SUNRAS_ERROR_UNSUPPORTED, "old rasterfile type is not supported", run([&] {
           const sunras_input i = in(type_old);
           SUNRAS_INIT(sunras_output, o);
           return sunras_to_pnm(c.get(), &i, 0, &o);
         }));
  std::uint8_t pixels[64];
  expect(SUNRAS_ERROR_FORMAT, "the pixel format does not suit the picture", run([&] {
           const sunras_input i = in(grey_ras);
           return sunras_decode(c.get(), &i, SUNRAS_FORMAT_INDEX8, pixels, 8, sizeof pixels, nullptr);
         }));
  expect(SUNRAS_ERROR_LIMIT, "the picture has more pixels than the limit allows", run([&] {
           sunras_set_limits(c.get(), 1, 0);
           const sunras_input i = in(ras);
           const int status = sunras_read_header(c.get(), &i, &info);
           sunras_set_limits(c.get(), 0, 0);
           return status;
         }));
  expect(SUNRAS_ERROR_READ, "error reading the rasterfile", run([&] {
           SUNRAS_INIT(sunras_input, i);
           i.read = failing_read;
           return sunras_read_header(c.get(), &i, &info);
         }));
  expect(SUNRAS_ERROR_READ, "/no/such/folder/x.ras: No such file or directory", run([&] {
           SUNRAS_INIT(sunras_input, i);
           i.path = "/no/such/folder/x.ras";
           return sunras_read_header(c.get(), &i, &info);
         }));
  expect(SUNRAS_ERROR_WRITE, "error writing PNM image", run([&] {
           const sunras_input i = in(ras);
           SUNRAS_INIT(sunras_output, o);
           o.write = failing_write;
           return sunras_to_pnm(c.get(), &i, 0, &o);
         }));
  expect(SUNRAS_ERROR_OUTPUT_FULL, "the output buffer is too small", run([&] {
           const sunras_input i = in(ras);
           SUNRAS_INIT(sunras_output, o);
           o.data = pixels;
           o.capacity = 1;
           return sunras_to_pnm(c.get(), &i, 0, &o);
         }));
  expect(SUNRAS_ERROR_STOPPED, "the row function stopped the decoding", run([&] {
           const sunras_input i = in(ras);
           return sunras_decode_rows(c.get(), &i, SUNRAS_FORMAT_RGB8, stop_at_once, nullptr, nullptr);
         }));
  for (int status = SUNRAS_ERROR_ARGUMENT; status < SUNRAS_ERROR_INTERNAL; ++status) {
    if (status == SUNRAS_ERROR_NO_MEMORY) continue;  // the test below
    EXPECT_TRUE(seen.count(status) != 0) << sunras_strerror(status) << " is never reached";
  }
}

// Memory running out where the library takes it: NO_MEMORY with "out of
// memory", in a child whose address space is held to a limit.
TEST(CApiContract, NoMemoryFromWhereItIsRaised) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's memory cannot be held to a limit";
  EXPECT_EQ(no_memory_in_a_child(), SUNRAS_ERROR_NO_MEMORY);
}

namespace {

// A pipe whose writing end a thread fills with `data` and closes.
class pipe_of {
 public:
  explicit pipe_of(bytes data) : data_(std::move(data)) {
    EXPECT_EQ(pipe(fds_), 0);
    writer_ = std::thread([this] {
      for (std::size_t at = 0; at < data_.size();) {
        const ssize_t n = write(fds_[1], data_.data() + at, data_.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fds_[1]);
    });
  }
  ~pipe_of() {
    close(fds_[0]);
    writer_.join();
  }
  int fd() const { return fds_[0]; }

 private:
  bytes data_;
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

}  // namespace

// A header read and then the picture decoded, over one pipe read once:
// the header call keeps what it read for the next call on the same read
// function; other calls start afresh.
TEST(CApiContract, HeaderThenPictureOverOnePipe) {
  const context c(sunras_ctx_new());
  for (const bytes& file : valid_rasters()) {
    SUNRAS_INIT(sunras_info, want);
    const sunras_input memory = from(file);
    if (sunras_read_header(c.get(), &memory, &want) != SUNRAS_OK) continue;  // a raw map, refused
    const std::size_t row = sunras_row_size(&want, SUNRAS_FORMAT_RGBA8);
    bytes want_pixels(row * static_cast<std::size_t>(want.height));
    if (sunras_decode(c.get(), &memory, SUNRAS_FORMAT_RGBA8, want_pixels.data(), row, want_pixels.size(), nullptr) !=
        SUNRAS_OK) {
      continue;  // an index beyond the map
    }

    for (const bool descriptor : {true, false}) {
      pipe_of p(file);
      std::FILE* stream = descriptor ? nullptr : fdopen(dup(p.fd()), "rb");
      SUNRAS_INIT(sunras_input, in);
      in.read = descriptor ? sunras_read_descriptor : sunras_read_file;
      in.user = descriptor ? reinterpret_cast<void*>(static_cast<std::intptr_t>(p.fd())) : stream;
      SUNRAS_INIT(sunras_info, info);
      ASSERT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_OK) << sunras_message(c.get());
      EXPECT_EQ(info.width, want.width);
      ASSERT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_OK) << "a header read twice";
      bytes pixels(want_pixels.size());
      ASSERT_EQ(sunras_decode(c.get(), &in, SUNRAS_FORMAT_RGBA8, pixels.data(), row, pixels.size(), nullptr), SUNRAS_OK)
          << sunras_message(c.get());
      EXPECT_EQ(pixels, want_pixels);
      // The picture's call drops what was kept: the pipe is at its end.
      EXPECT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_ERROR_INVALID);
      if (stream != nullptr) std::fclose(stream);
    }
  }

  // What was kept goes only to the same read function and user.
  const bytes a = valid_rasters()[0];
  const bytes b = valid_rasters()[9];
  pipe_of pa(a);
  pipe_of pb(b);
  SUNRAS_INIT(sunras_input, in_a);
  in_a.read = sunras_read_descriptor;
  in_a.user = reinterpret_cast<void*>(static_cast<std::intptr_t>(pa.fd()));
  SUNRAS_INIT(sunras_input, in_b);
  in_b.read = sunras_read_descriptor;
  in_b.user = reinterpret_cast<void*>(static_cast<std::intptr_t>(pb.fd()));
  SUNRAS_INIT(sunras_info, info);
  ASSERT_EQ(sunras_read_header(c.get(), &in_a, &info), SUNRAS_OK);
  ASSERT_EQ(sunras_read_header(c.get(), &in_b, &info), SUNRAS_OK);
  EXPECT_EQ(info.depth, 8);
  SUNRAS_INIT(sunras_output, out);
  ASSERT_EQ(sunras_to_pnm(c.get(), &in_b, 0, &out), SUNRAS_OK);
  const bytes pnm(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
  sunras_free(out.data);
  SUNRAS_INIT(sunras_output, want_out);
  const sunras_input memory_b = from(b);
  ASSERT_EQ(sunras_to_pnm(c.get(), &memory_b, 0, &want_out), SUNRAS_OK);
  EXPECT_EQ(pnm, bytes(static_cast<std::uint8_t*>(want_out.data), static_cast<std::uint8_t*>(want_out.data) + want_out.size));
  sunras_free(want_out.data);
}

// A file by its path, and through a FILE*: the bytes of memory.
TEST(CApiContract, FilesByPathAndStream) {
  const context c(sunras_ctx_new());
  const bytes file = valid_rasters()[18];  // depth 24, standard
  const std::string path = temp_file(file, ".ras");
  const sunras_input memory = from(file);
  SUNRAS_INIT(sunras_output, want);
  ASSERT_EQ(sunras_to_pnm(c.get(), &memory, 1, &want), SUNRAS_OK);
  const bytes want_pnm(static_cast<std::uint8_t*>(want.data), static_cast<std::uint8_t*>(want.data) + want.size);
  sunras_free(want.data);
  for (int twice = 0; twice < 2; ++twice) {  // a path is read from its start by each call
    SUNRAS_INIT(sunras_input, in);
    in.path = path.c_str();
    std::FILE* written = std::tmpfile();
    SUNRAS_INIT(sunras_output, out);
    out.write = sunras_write_file;
    out.user = written;
    ASSERT_EQ(sunras_to_pnm(c.get(), &in, 1, &out), SUNRAS_OK) << sunras_message(c.get());
    std::rewind(written);
    EXPECT_EQ(drain(written), want_pnm);
    std::fclose(written);
  }
  std::remove(path.c_str());
}

// A PNM image decoded to pixels: those of the rasterfile csunras writes for
// it, decoded, for every form of the forms table and every format that
// suits it; the others refused.
TEST(CApiContract, PnmDecodesToTheRasterfilesPixels) {
  const context c(sunras_ctx_new());
  for (const form_case& f : forms_table()) {
    SCOPED_TRACE(f.label);
    const sunras_input pnm = from(f.pnm);
    SUNRAS_INIT(sunras_output, ras);
    ASSERT_EQ(sunras_convert_pnm(c.get(), &pnm, SUNRAS_RLE, &ras), SUNRAS_OK);
    const bytes file(static_cast<std::uint8_t*>(ras.data), static_cast<std::uint8_t*>(ras.data) + ras.size);
    sunras_free(ras.data);
    const sunras_input raster = from(file);
    SUNRAS_INIT(sunras_pnm_info, info);
    ASSERT_EQ(sunras_read_pnm_header(c.get(), &pnm, &info), SUNRAS_OK);
    for (const int format : {SUNRAS_FORMAT_RGBA8, SUNRAS_FORMAT_RGB8, SUNRAS_FORMAT_GREY8, SUNRAS_FORMAT_BILEVEL8}) {
      const bool suits = format == SUNRAS_FORMAT_RGBA8 || format == SUNRAS_FORMAT_RGB8 ||
                         (format == SUNRAS_FORMAT_GREY8 && info.kind != SUNRAS_KIND_RGB) ||
                         (format == SUNRAS_FORMAT_BILEVEL8 && info.kind == SUNRAS_KIND_BILEVEL);
      const std::size_t row = info.width * sunras_format_pixel_bytes(format) + 3;  // a stride with room after each row
      bytes got(row * info.height, 0x5a);
      SUNRAS_INIT(sunras_pnm_info, facts);
      const int status = sunras_decode_pnm(c.get(), &pnm, format, got.data(), row, got.size(), &facts);
      if (!suits) {
        EXPECT_EQ(status, SUNRAS_ERROR_FORMAT) << format;
        continue;
      }
      ASSERT_EQ(status, SUNRAS_OK) << format << ": " << sunras_message(c.get());
      EXPECT_EQ(facts.width, info.width);
      bytes want(got.size(), 0x5a);
      ASSERT_EQ(sunras_decode(c.get(), &raster, format, want.data(), row, want.size(), nullptr), SUNRAS_OK)
          << format << ": " << sunras_message(c.get());
      EXPECT_EQ(got, want) << format;
    }
  }
  // Refused as csunras refuses it, with its message.
  const bytes cut = to_bytes("P5 4 4 255\n\x01\x02");
  const sunras_input in = from(cut);
  std::uint8_t pixels[64];
  EXPECT_EQ(sunras_decode_pnm(c.get(), &in, SUNRAS_FORMAT_RGBA8, pixels, 16, sizeof pixels, nullptr), SUNRAS_ERROR_INVALID);
  EXPECT_STREQ(sunras_message(c.get()), "unexpected end of file in row 0");
  EXPECT_EQ(sunras_decode_pnm(c.get(), &in, SUNRAS_FORMAT_RGBA8, pixels, 16, 63, nullptr), SUNRAS_ERROR_ARGUMENT);
}

// The names every face takes from the library, and the decoded size.
TEST(CApiContract, NamesAndSizes) {
  EXPECT_STREQ(sunras_kind_name(SUNRAS_KIND_INDEXED), "indexed");
  EXPECT_STREQ(sunras_kind_name(4), "unknown");
  EXPECT_STREQ(sunras_layout_name(SUNRAS_LAYOUT_XRGB), "xrgb");
  EXPECT_STREQ(sunras_layout_text(SUNRAS_LAYOUT_BITS), "eight pixels a byte");
  EXPECT_STREQ(sunras_layout_name(-1), "unknown");
  EXPECT_STREQ(sunras_oddity_name(SUNRAS_ODD_DATA_SHORT), "data_short");
  EXPECT_STREQ(sunras_oddity_text(SUNRAS_ODD_LENGTH_ZERO), "the length word is 0");
  EXPECT_STREQ(sunras_oddity_name(SUNRAS_ODD_LENGTH_ZERO | SUNRAS_ODD_PAD_BITS), "unknown");
  for (std::uint32_t bit = 1; bit <= SUNRAS_ODD_MAP_REMAINDER; bit <<= 1) {
    EXPECT_STRNE(sunras_oddity_name(bit), "unknown") << bit;
  }
  EXPECT_STREQ(sunras_status_name(SUNRAS_ERROR_OUTPUT_FULL), "SUNRAS_ERROR_OUTPUT_FULL");
  EXPECT_STREQ(sunras_strerror(SUNRAS_ERROR_OUTPUT_FULL), "SUNRAS_ERROR_OUTPUT_FULL: the output buffer is too small");
  EXPECT_STREQ(sunras_status_name(99), "unknown");

  // 2147483647 x 2147483647 RGB: past any size_t of 32 bits, whole in 64.
  SUNRAS_INIT(sunras_info, info);
  info.width = 2147483647;
  info.height = 2147483647;
  info.kind = SUNRAS_KIND_RGB;
  EXPECT_EQ(sunras_decoded_size(&info, SUNRAS_FORMAT_RGBA8), std::uint64_t{2147483647} * 4 * 2147483647);
  EXPECT_EQ(sunras_decoded_size(&info, SUNRAS_FORMAT_INDEX8), 0u);
  EXPECT_EQ(sunras_decoded_size(nullptr, SUNRAS_FORMAT_RGB8), 0u);
}

// Facts that name no kind of the library's give no size.
TEST(CApiContract, AnUnknownKindHasNoSize) {
  SUNRAS_INIT(sunras_info, info);
  info.width = 10;
  info.height = 2;
  for (const int kind : {-1, 4, 1000}) {
    info.kind = kind;
    EXPECT_EQ(sunras_row_size(&info, SUNRAS_FORMAT_RGBA8), 0u) << kind;
    EXPECT_EQ(sunras_decoded_size(&info, SUNRAS_FORMAT_RGB8), 0u) << kind;
  }
  info.kind = SUNRAS_KIND_RGB;
  EXPECT_EQ(sunras_row_size(&info, SUNRAS_FORMAT_RGBA8), 40u);
}

// ---- Rows on demand -------------------------------------------------------------

namespace {

struct rows_closer {
  void operator()(sunras_rows* r) const noexcept { sunras_rows_close(r); }
};
using rows_handle = std::unique_ptr<sunras_rows, rows_closer>;

// Taller pictures than valid_rasters' of every kind, as sunras_encode
// writes them in both layouts: bands of them lie in several blocks.
std::vector<bytes> tall_rasters() {
  const context c(sunras_ctx_new());
  std::vector<bytes> files;
  constexpr std::uint32_t kWidth = 37;
  constexpr std::uint32_t kHeight = 300;
  for (const int format : {SUNRAS_FORMAT_BILEVEL8, SUNRAS_FORMAT_GREY8, SUNRAS_FORMAT_RGB8}) {
    const std::size_t channels = format == SUNRAS_FORMAT_RGB8 ? 3 : 1;
    bytes pixels(kWidth * kHeight * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i / 5 + i / 777) * 37 % (format == SUNRAS_FORMAT_RGB8 ? 251 : 9) * 29);
    for (const unsigned options : {SUNRAS_RLE, SUNRAS_STANDARD}) {
      SUNRAS_INIT(sunras_picture, picture);
      picture.format = format;
      picture.width = kWidth;
      picture.height = kHeight;
      picture.pixels = pixels.data();
      picture.stride = kWidth * channels;
      SUNRAS_INIT(sunras_output, out);
      EXPECT_EQ(sunras_encode(c.get(), &picture, options, &out), SUNRAS_OK) << sunras_message(c.get());
      files.emplace_back(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size);
      sunras_free(out.data);
    }
  }
  return files;
}

// The picture sunras_decode gives in `format`, or nothing where it refuses.
bytes decoded(sunras_ctx* c, const bytes& file, int format, sunras_info& info) {
  const sunras_input in = from(file);
  if (sunras_read_header(c, &in, &info) != SUNRAS_OK) return {};
  const std::size_t row = sunras_row_size(&info, format);
  bytes pixels(std::max<std::size_t>(row * static_cast<std::size_t>(info.height), 1));
  if (sunras_decode(c, &in, format, pixels.data(), row, pixels.size(), nullptr) != SUNRAS_OK) return {};
  return pixels;
}

}  // namespace

// Any band of rows, in any order and more than once: the rows sunras_decode
// gives, from memory and from a file by its path; from a read function in
// order, a band before the last refused and the next still given.
TEST(CApiRows, AnyBandInAnyOrderIsThePicturesRows) {
  const context c(sunras_ctx_new());
  std::vector<bytes> files = valid_rasters();
  for (bytes& file : tall_rasters()) files.push_back(std::move(file));
  int checked = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (const int format : {SUNRAS_FORMAT_NATIVE, SUNRAS_FORMAT_RGBA8, SUNRAS_FORMAT_BITS1}) {
      SUNRAS_INIT(sunras_info, info);
      const bytes want = decoded(c.get(), files[f], format, info);
      if (want.empty()) continue;
      const std::size_t row = sunras_row_size(&info, format);
      const auto height = static_cast<std::uint32_t>(info.height);
      const std::uint32_t bands[][2] = {{height - 2, 2}, {0, 1}, {height / 2, std::min(height - height / 2, 100u)},
                                        {1, height - 1}, {height - 1, 1}, {0, height}, {height / 3, 0}};
      const std::string path = temp_file(files[f], ".ras");
      for (const bool by_path : {false, true}) {
        SCOPED_TRACE(testing::Message() << "file " << f << " format " << format << (by_path ? " by path" : " in memory"));
        SUNRAS_INIT(sunras_input, in);
        if (by_path) {
          in.path = path.c_str();
        } else {
          in = from(files[f]);
        }
        SUNRAS_INIT(sunras_info, got);
        sunras_rows* opened = nullptr;
        ASSERT_EQ(sunras_rows_open(c.get(), &in, format, &got, &opened), SUNRAS_OK) << sunras_message(c.get());
        const rows_handle rows(opened);
        EXPECT_EQ(got.width, info.width);
        for (const auto& [y, n] : bands) {
          bytes band(std::max<std::size_t>(row * n, 1), 0xee);
          ASSERT_EQ(sunras_rows_read(c.get(), rows.get(), y, n, band.data(), row, band.size()), SUNRAS_OK)
              << "rows " << y << "+" << n << ": " << sunras_message(c.get());
          const auto at = [](const bytes& b, std::size_t offset) { return b.begin() + static_cast<std::ptrdiff_t>(offset); };
          if (n != 0) {
            EXPECT_TRUE(std::equal(at(band, 0), at(band, row * n), at(want, row * y))) << "rows " << y << "+" << n;
          }
        }
        ++checked;
      }
      std::remove(path.c_str());

      pipe_of p(files[f]);
      SUNRAS_INIT(sunras_input, piped);
      piped.read = sunras_read_descriptor;
      piped.user = reinterpret_cast<void*>(static_cast<std::intptr_t>(p.fd()));
      sunras_rows* opened = nullptr;
      ASSERT_EQ(sunras_rows_open(c.get(), &piped, format, nullptr, &opened), SUNRAS_OK) << sunras_message(c.get());
      const rows_handle rows(opened);
      bytes band(row * height);
      ASSERT_EQ(sunras_rows_read(c.get(), rows.get(), 1, 1, band.data(), row, band.size()), SUNRAS_OK) << sunras_message(c.get());
      EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 0, 1, band.data(), row, band.size()), SUNRAS_ERROR_ARGUMENT);
      EXPECT_STREQ(sunras_message(c.get()), "the rows of a read function's input are read in order");
      ASSERT_EQ(sunras_rows_read(c.get(), rows.get(), 2, height - 2, band.data(), row, band.size()), SUNRAS_OK)
          << sunras_message(c.get());
      EXPECT_TRUE(std::equal(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(row * (height - 2)),
                             want.begin() + static_cast<std::ptrdiff_t>(row * 2)));
    }
  }
  EXPECT_GT(checked, 60);
}

// A bilevel picture's own bits (BITS1) are its BILEVEL8 pixels packed,
// eight to a byte, 1 black, the bits past a row's end 0 (whatever the file
// holds there), through every decoding call; other kinds refuse it.
TEST(CApiRows, BitsAreTheBilevelPixelsPacked) {
  const context c(sunras_ctx_new());
  std::vector<bytes> files = valid_rasters();
  for (bytes& file : tall_rasters()) files.push_back(std::move(file));
  int bilevel = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(testing::Message() << "file " << f);
    SUNRAS_INIT(sunras_info, info);
    const bytes pixels = decoded(c.get(), files[f], SUNRAS_FORMAT_BILEVEL8, info);
    const sunras_input in = from(files[f]);
    if (pixels.empty()) {
      if (sunras_read_header(c.get(), &in, &info) == SUNRAS_OK && info.kind != SUNRAS_KIND_BILEVEL) {
        EXPECT_EQ(sunras_row_size(&info, SUNRAS_FORMAT_BITS1), 0u);
        bytes out(1024);
        EXPECT_EQ(sunras_decode(c.get(), &in, SUNRAS_FORMAT_BITS1, out.data(), 1, out.size(), nullptr), SUNRAS_ERROR_FORMAT);
      }
      continue;
    }
    ++bilevel;
    const auto width = static_cast<std::size_t>(info.width);
    const std::size_t row = (width + 7) / 8;
    ASSERT_EQ(sunras_row_size(&info, SUNRAS_FORMAT_BITS1), row);
    EXPECT_EQ(sunras_decoded_size(&info, SUNRAS_FORMAT_BITS1), row * static_cast<std::uint64_t>(info.height));
    bytes want(row * static_cast<std::size_t>(info.height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(info.height); ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        if (pixels[y * width + x] == 0) want[y * row + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
    }
    // Rows a stride apart, the bytes between them untouched.
    const std::size_t stride = row + 3;
    bytes got(stride * static_cast<std::size_t>(info.height), 0xee);
    ASSERT_EQ(sunras_decode(c.get(), &in, SUNRAS_FORMAT_BITS1, got.data(), stride, got.size(), nullptr), SUNRAS_OK)
        << sunras_message(c.get());
    for (std::size_t y = 0; y < static_cast<std::size_t>(info.height); ++y) {
      const auto at = [&](const bytes& b, std::size_t offset) { return b.begin() + static_cast<std::ptrdiff_t>(offset); };
      EXPECT_TRUE(std::equal(at(got, y * stride), at(got, y * stride + row), at(want, y * row))) << "row " << y;
      EXPECT_EQ(got[y * stride + row], 0xee);
    }
    bytes rows;
    const auto keep = [](void* user, const sunras_info*, uint32_t, const uint8_t* r) {
      auto* kept = static_cast<std::pair<bytes*, std::size_t>*>(user);
      kept->first->insert(kept->first->end(), r, r + kept->second);
      return 0;
    };
    std::pair<bytes*, std::size_t> kept{&rows, row};
    ASSERT_EQ(sunras_decode_rows(c.get(), &in, SUNRAS_FORMAT_BITS1, keep, &kept, nullptr), SUNRAS_OK);
    EXPECT_EQ(rows, want);
  }
  EXPECT_GE(bilevel, 4);
}

// What is wrong with the rows read is refused with sunras_decode's status
// and message, and given again by every later read; what is wrong beyond
// them is not looked for. A wrong band or buffer is refused and leaves the
// rows readable.
TEST(CApiRows, TheRowsReadAreRefusedAsDecodingRefusesThem) {
  const context c(sunras_ctx_new());
  // A grey picture in the standard layout, cut short in its row 200.
  bytes cut = tall_rasters()[3];
  SUNRAS_INIT(sunras_info, grey);
  const sunras_input whole_in = from(cut);
  ASSERT_EQ(sunras_read_header(c.get(), &whole_in, &grey), SUNRAS_OK);
  ASSERT_EQ(grey.type, RT_STANDARD);
  cut.resize(static_cast<std::size_t>(grey.data_offset + 200 * grey.row_bytes + 11));
  const sunras_input cut_in = from(cut);
  bytes whole(38 * 300);
  ASSERT_EQ(sunras_decode(c.get(), &cut_in, SUNRAS_FORMAT_NATIVE, whole.data(), 37, whole.size(), nullptr), SUNRAS_ERROR_INVALID);
  const std::string cut_message = sunras_message(c.get());
  sunras_rows* opened = nullptr;
  ASSERT_EQ(sunras_rows_open(c.get(), &cut_in, SUNRAS_FORMAT_NATIVE, nullptr, &opened), SUNRAS_OK);
  rows_handle rows(opened);
  bytes band(37 * 300);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 0, 200, band.data(), 37, band.size()), SUNRAS_OK) << sunras_message(c.get());
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 0, 300, band.data(), 37, 37 * 299), SUNRAS_ERROR_ARGUMENT);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 290, 11, band.data(), 37, band.size()), SUNRAS_ERROR_ARGUMENT);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 190, 20, band.data(), 37, band.size()), SUNRAS_ERROR_INVALID);
  EXPECT_EQ(sunras_message(c.get()), cut_message);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 0, 1, band.data(), 37, band.size()), SUNRAS_ERROR_INVALID);
  EXPECT_EQ(sunras_message(c.get()), cut_message);

  // An 8-bit picture with a map of two entries and index 5 in row 10.
  bytes mapped = raster_header_bytes(4, 20, 8, 80, RT_STANDARD, RMT_EQUAL_RGB, 6);
  for (const int v : {0, 255, 0, 255, 0, 255}) mapped.push_back(static_cast<std::uint8_t>(v));
  for (int i = 0; i < 80; ++i) mapped.push_back(static_cast<std::uint8_t>(i == 10 * 4 + 3 ? 5 : i % 2));
  const sunras_input mapped_in = from(mapped);
  ASSERT_EQ(sunras_decode(c.get(), &mapped_in, SUNRAS_FORMAT_RGBA8, whole.data(), 16, whole.size(), nullptr), SUNRAS_ERROR_INVALID);
  const std::string index_message = sunras_message(c.get());
  EXPECT_NE(index_message.find("index 5 at row 10 column 3"), std::string::npos) << index_message;
  ASSERT_EQ(sunras_rows_open(c.get(), &mapped_in, SUNRAS_FORMAT_RGBA8, nullptr, &opened), SUNRAS_OK);
  rows.reset(opened);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 11, 9, band.data(), 16, band.size()), SUNRAS_OK) << sunras_message(c.get());
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 0, 10, band.data(), 16, band.size()), SUNRAS_OK) << sunras_message(c.get());
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 8, 4, band.data(), 16, band.size()), SUNRAS_ERROR_INVALID);
  EXPECT_EQ(sunras_message(c.get()), index_message);

  // A header that claims a huge run-length picture over a few bytes: opened
  // at once, its last row refused as data short, with little memory.
  bytes claim = raster_header_bytes(30000, 30000, 8, 6, RT_BYTE_ENCODED, RMT_NONE, 0);
  for (const int v : {0x80, 0xff, 0x11, 0x80, 0xff, 0x11}) claim.push_back(static_cast<std::uint8_t>(v));
  const sunras_input claim_in = from(claim);
  ASSERT_EQ(sunras_rows_open(c.get(), &claim_in, SUNRAS_FORMAT_NATIVE, nullptr, &opened), SUNRAS_OK);
  rows.reset(opened);
  bytes one(30000);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 0, 1, one.data(), one.size(), one.size()), SUNRAS_OK);
  EXPECT_EQ(one[0], 0x11);
  EXPECT_EQ(sunras_rows_read(c.get(), rows.get(), 29999, 1, one.data(), one.size(), one.size()), SUNRAS_OK)
      << "run-length data that ends after its length word's bytes leaves the rest black";
  EXPECT_EQ(one[0], 0);

  EXPECT_EQ(sunras_rows_open(c.get(), &claim_in, SUNRAS_FORMAT_NATIVE, nullptr, nullptr), SUNRAS_ERROR_ARGUMENT);
  EXPECT_EQ(sunras_rows_read(c.get(), nullptr, 0, 1, one.data(), one.size(), one.size()), SUNRAS_ERROR_ARGUMENT);
  sunras_rows_close(nullptr);
}

// Rows packed for a file in the standard layout are what the reader takes
// back, for every depth, byte order and map; the pad bits and bytes are 0;
// what no reader would take and an info of no rasterfile are refused.
TEST(CApiRows, PackedRowsReadBackAsThePicture) {
  const context c(sunras_ctx_new());
  constexpr std::int32_t kWidth = 13;
  constexpr std::int32_t kHeight = 3;
  struct form {
    std::int32_t depth, type, map_entries;
  };
  for (const form& f : {form{1, RT_STANDARD, 0}, form{1, RT_STANDARD, 2}, form{8, RT_STANDARD, 0}, form{8, RT_STANDARD, 5},
                        form{24, RT_STANDARD, 0}, form{24, RT_FORMAT_RGB, 0}, form{32, RT_STANDARD, 0},
                        form{32, RT_FORMAT_RGB, 0}}) {
    SCOPED_TRACE(testing::Message() << "depth " << f.depth << " type " << f.type << " map " << f.map_entries);
    bytes file = raster_header_bytes(kWidth, kHeight, f.depth, 0, f.type, f.map_entries != 0 ? RMT_EQUAL_RGB : RMT_NONE,
                                     3 * f.map_entries);
    for (std::int32_t i = 0; i < 3 * f.map_entries; ++i) file.push_back(static_cast<std::uint8_t>(i * 40));
    SUNRAS_INIT(sunras_info, info);
    const sunras_input header_in = from(file);
    ASSERT_EQ(sunras_read_header(c.get(), &header_in, &info), SUNRAS_OK) << sunras_message(c.get());
    const std::size_t row = sunras_row_size(&info, SUNRAS_FORMAT_NATIVE);
    const auto levels = static_cast<std::size_t>(f.map_entries != 0 ? f.map_entries : f.depth == 1 ? 2 : 256);
    bytes native(row * kHeight);
    for (std::size_t i = 0; i < native.size(); ++i) native[i] = static_cast<std::uint8_t>(i * 71 % 255 % levels);
    bytes data(info.row_bytes * kHeight + 1, 0xee);
    ASSERT_EQ(sunras_pack_rows(c.get(), &info, native.data(), row, kHeight, data.data(), data.size() - 1), SUNRAS_OK)
        << sunras_message(c.get());
    EXPECT_EQ(data.back(), 0xee) << "nothing past the rows";
    data.pop_back();
    file.insert(file.end(), data.begin(), data.end());
    const sunras_input in = from(file);
    SUNRAS_INIT(sunras_info, facts);
    ASSERT_EQ(sunras_inspect(c.get(), &in, &facts), SUNRAS_OK) << sunras_message(c.get());
    EXPECT_EQ(facts.oddities & (SUNRAS_ODD_PAD_BITS | SUNRAS_ODD_DATA_SHORT | SUNRAS_ODD_TRAILING_BYTES), 0u);
    bytes back(native.size());
    ASSERT_EQ(sunras_decode(c.get(), &in, SUNRAS_FORMAT_NATIVE, back.data(), row, back.size(), nullptr), SUNRAS_OK)
        << sunras_message(c.get());
    EXPECT_EQ(back, native);
    if (f.depth == 32) {
      for (std::size_t i = 0; i < data.size(); i += 4) EXPECT_EQ(data[i], 0) << "the pad byte of pixel " << i / 4;
    }
    if (f.map_entries != 0) {
      native[row + 4] = static_cast<std::uint8_t>(f.map_entries);
      EXPECT_EQ(sunras_pack_rows(c.get(), &info, native.data(), row, kHeight, data.data(), data.size()), SUNRAS_ERROR_ARGUMENT);
      EXPECT_STREQ(sunras_message(c.get()), "a colour map index beyond the map");
    }
    EXPECT_EQ(sunras_pack_rows(c.get(), &info, native.data(), row, kHeight, data.data(), data.size() - 1), SUNRAS_ERROR_ARGUMENT);
    sunras_info wrong = info;
    wrong.row_bytes += 2;
    EXPECT_EQ(sunras_pack_rows(c.get(), &wrong, native.data(), row, 1, data.data(), data.size()), SUNRAS_ERROR_ARGUMENT);
    EXPECT_STREQ(sunras_message(c.get()), "the info is not a rasterfile's");
  }
}
