// csunras on an image in a regular file: passes over the file, each reading
// a block of rows at a time, so that memory holds a block, the colour table
// and a fixed output buffer whatever the image's size. The first pass checks
// every row and counts a colour image's colours, so that every refusal comes
// before the first byte written; the next packs the rows into raster rows
// and writes them. Run-length code goes straight into a file that can be
// written in place, its length written in the header after it; else its
// length is found first: counted in the first pass for the grey and bilevel
// rows it checks, or in a pass of its own (the code is kept, when it is
// small enough, to spare a third). The next block is read while one is
// worked on, and large blocks are worked on in halves on two threads. The
// bytes and messages are those of the conversion of the image held in
// memory.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "converter/converter.h"
#include "converter/internal.h"
#include "support/alloc_fault.h"
#include "support/halves.h"
#include "support/platform.h"
#include "support/pnm_file.h"

namespace {

// Run-length code kept for writing without a third pass.
constexpr std::size_t kHeldCode = std::size_t{16} << 20;
// A colour image of up to this many pixels keeps each pixel's position among
// its colours (a byte) from counting, so that packing reads the file no more.
constexpr std::uint64_t kHeldPositions = std::uint64_t{16} << 20;

// Where the header's length word lies, from the header's first byte.
constexpr std::uint64_t kLengthWord = 16;

void write_bytes(std::FILE* out, const std::uint8_t* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, out) != n) tvk_error("error writing rasterfile");
}

// The run-length code of an image's raster rows, given a block at a time:
// a large block coded in two halves, the second on another thread. The
// halves meet where a byte differs from the one before it, so that no run
// crosses them and the code of the block is the first half's, its held run
// ended, and then the second's: the bytes of coding the block whole.
class block_coder {
 public:
  explicit block_coder(std::size_t block_bytes)
      : code_(rle_encoder::bound(block_bytes) + 16, work_buffer::fill::none) {}

  // Codes the block after those before it; calls put(code, n) with its
  // code, in one or two pieces.
  template <class Put>
  void feed(std::span<const std::uint8_t> block, Put&& put) {
    const std::size_t split = split_of(block);
    if (split == 0) {
      put(code_.data(), encoder_.feed(block, code_.data()));
      return;
    }
    if (second_code_.empty()) second_code_ = work_buffer(code_.size(), work_buffer::fill::none);
    rle_encoder second;
    std::size_t first_bytes = 0;
    std::size_t second_bytes = 0;
    run_two_halves(
        [&] {
          first_bytes = encoder_.feed(block.first(split), code_.data());
          first_bytes += encoder_.finish(code_.data() + first_bytes);
        },
        [&] { second_bytes = second.feed(block.subspan(split), second_code_.data()); });
    encoder_ = second;
    put(code_.data(), first_bytes);
    put(second_code_.data(), second_bytes);
  }
  // The length of the code feed would give.
  std::uint64_t count(std::span<const std::uint8_t> block) {
    const std::size_t split = split_of(block);
    if (split == 0) return encoder_.count(block);
    rle_encoder second;
    std::uint64_t first_bytes = 0;
    std::uint64_t second_bytes = 0;
    run_two_halves([&] { first_bytes = encoder_.count(block.first(split)) + encoder_.count_finish(); },
                   [&] { second_bytes = second.count(block.subspan(split)); });
    encoder_ = second;
    return first_bytes + second_bytes;
  }
  template <class Put>
  void finish(Put&& put) {
    put(code_.data(), encoder_.finish(code_.data()));
  }
  std::uint64_t count_finish() { return encoder_.count_finish(); }
  // From the image's start again.
  void restart() { encoder_ = rle_encoder(); }

 private:
  // Where a large block's halves meet: the first byte from the middle on
  // that differs from the one before it; 0 for a block coded whole.
  static std::size_t split_of(std::span<const std::uint8_t> block) {
    if (block.size() < (std::size_t{1} << 20) || !platform_runs_threads()) return 0;
    for (std::size_t i = block.size() / 2; i < block.size(); ++i) {
      if (block[i] != block[i - 1]) return i;
    }
    return 0;
  }

  rle_encoder encoder_;
  work_buffer code_;
  work_buffer second_code_;
};

// The length of a raster row of the image at `depth`, or -1 where the
// raster's size would not fit the header's 32-bit words.
std::int32_t raster_line(const pnm_header& h, int depth) {
  const std::int32_t line = pixrect_linebytes(static_cast<std::int32_t>(h.cols), depth);
  if (line < 0 || std::int64_t{line} * static_cast<std::int64_t>(h.rows) > std::numeric_limits<std::int32_t>::max()) {
    return -1;
  }
  return line;
}

// Whether run-length code of a raster of `image_bytes` goes straight into
// `out`: a file written in place, where the code cannot outgrow the length
// word written over it afterwards.
bool codes_in_place(std::FILE* out, std::size_t image_bytes) {
  return raster_encode_bound(image_bytes) <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
         platform_writes_in_place(out);
}

void convert(pnm_file& image, std::FILE* out, std::int32_t type) {
  const pnm_header& h = image.header();
  const image_kind kind = kind_of(h.format);
  const pixel_form form = h.form();

  // Pass 1: the rows checked as they are read (plain data, and samples that
  // may exceed maxval) and a colour image's colours counted, with each
  // pixel's position among them while the image is small enough. Raw data
  // that needs no check is read only while colours are being counted; the
  // file's size says whether the rest is there.
  const bool checks = h.plain() || (form != pixel_form::bits && h.maxval != 255 && h.maxval != 65535);
  std::optional<tvk_hist_counter> counter;
  bool counting = kind == image_kind::color;
  work_buffer positions;
  if (counting) {
    counter.emplace(form, kMaxColors);
    const std::uint64_t pixels = std::uint64_t{h.cols} * h.rows;
    if (pixels != 0 && pixels <= kHeldPositions) positions = work_buffer(static_cast<std::size_t>(pixels), work_buffer::fill::none);
  }
  // A grey or bilevel image whose rows this pass checks anyway has the
  // length of its run-length code counted here too, where the code cannot be
  // written before its length is known: one pass fewer.
  const int plain_depth = kind == image_kind::grey ? 8 : 1;
  const std::int32_t plain_line = raster_line(h, plain_depth);
  const bool count_code = checks && kind != image_kind::color && type == RT_BYTE_ENCODED && plain_line >= 0 &&
                          !codes_in_place(out, static_cast<std::size_t>(plain_line) * h.rows);
  const std::size_t per_block = std::min(image.rows_per_block(), h.rows);
  work_buffer raster;
  std::optional<block_coder> coder;
  std::uint64_t counted_length = 0;
  if (count_code) {
    raster = work_buffer(per_block * static_cast<std::size_t>(plain_line));
    coder.emplace(raster.size());
  }
  if (checks || counting) {
    image.each_block([&](const pixel_rows& rows, std::size_t first_row) {
      if (counting) counting = counter->add(rows, positions.empty() ? nullptr : positions.data() + first_row * h.cols, h.cols);
      if (!counting) positions = work_buffer();
      if (count_code) {
        const raster_rows packed{h.cols, static_cast<std::size_t>(plain_line), raster.data()};
        pack_rows(packed, plain_depth, rows.size(), pack_source{rows, kind, h.maxval, nullptr, {}}, first_row);
        counted_length += coder->count({raster.data(), rows.size() * packed.linebytes});
      }
      return counting || checks;
    });
    if (count_code) counted_length += coder->count_finish();
  }

  // The choice of output, with the messages of the conversion in memory.
  int depth = 1;
  std::unique_ptr<colormap> map;
  color_choice choice;
  std::vector<int> index_of_position;
  std::vector<bool> missing;
  if (kind == image_kind::grey) {
    depth = 8;
    map = colormap_grey_ramp();
  } else if (kind == image_kind::color) {
    tvk_message("computing colormap...");
    int count = 0;
    std::unique_ptr<colorhist> hist = counting ? counter->histogram(&count) : nullptr;
    choice = colormap_choose(std::move(hist), count, h.maxval, type, true);
    depth = choice.depth;
    map = std::move(choice.map);
    if (depth == 8) {
      // Packing finds each pixel's position among the counted colours, and
      // the position its colour-map index.
      for (const pixel& c : choice.counted) {
        index_of_position.push_back(tvk_hash_lookup(*choice.hash, &c));
        missing.push_back(index_of_position.back() < 0);
      }
    }
  }
  if (depth != 8) positions = work_buffer();
  if (h.maxval > 255 && depth != 1) tvk_message("maxval is not 255 - automatically rescaling colors");
  const std::int32_t linebytes = raster_line(h, depth);
  if (linebytes < 0) tvk_error("unable to create new pixrect");

  // The raster rows of a block, packed. Pad bytes are never written and stay 0.
  const auto line = static_cast<std::size_t>(linebytes);
  if (raster.empty()) raster = work_buffer(per_block * line);
  const raster_rows block{h.cols, line, raster.data()};
  if (std::find(missing.begin(), missing.end(), true) != missing.end()) {
    // A colour the hash does not hold is refused at its first pixel, before
    // anything is written.
    if (!positions.empty()) {
      report_missing(choice, missing, raster_rows{h.cols, h.cols, positions.data()}, h.rows, 0);
    } else {
      image.each_block([&](const pixel_rows& rows, std::size_t first_row) {
        counter->positions(rows, block.image, line);
        report_missing(choice, missing, block, rows.size(), first_row);
        return true;
      });
    }
  }
  // Rows of bits, or of grey bytes at maxval 255, of the raster's own row
  // length are raster rows already, lying one after the other in the block.
  const bool rows_are_raster = tvk_row_bytes(form, h.cols) == line &&
                               ((kind == image_kind::bilevel && form == pixel_form::bits) ||
                                (kind == image_kind::grey && form == pixel_form::grey8 && h.maxval == 255));
  auto pack_block = [&](const pixel_rows& rows, std::size_t first_row) {
    if (rows_are_raster && rows.size() != 0) return std::span<const std::uint8_t>(rows.data(0), rows.size() * line);
    if (!index_of_position.empty()) counter->positions(rows, block.image, line);
    pack_rows(block, depth, rows.size(), pack_source{rows, kind, h.maxval, choice.hash.get(), index_of_position},
              first_row);
    return std::span<const std::uint8_t>(raster.data(), rows.size() * line);
  };
  // Positions that are the colour-map indices already (as when the image
  // has 256 colours, none of them white or black) need no packing.
  bool positions_are_indices = true;
  for (std::size_t i = 0; i < index_of_position.size(); ++i) {
    positions_are_indices = positions_are_indices && index_of_position[i] == static_cast<int>(i);
  }
  // Calls use(packed) for each block of raster rows in turn: from the
  // positions kept (raster rows as they are when they are the indices and
  // need no pad byte), or from the rows read again.
  auto each_packed = [&](auto&& use) {
    if (!positions.empty()) {
      for (std::size_t first = 0; first < h.rows; first += per_block) {
        const std::size_t n = std::min(per_block, h.rows - first);
        const std::uint8_t* kept = positions.data() + first * h.cols;
        if (positions_are_indices && line == h.cols) {
          use(std::span<const std::uint8_t>(kept, n * line));
          continue;
        }
        pack_positions(block, n, kept, h.cols, index_of_position);
        use(std::span<const std::uint8_t>(raster.data(), n * line));
      }
      return;
    }
    image.each_block([&](const pixel_rows& rows, std::size_t first_row) {
      use(pack_block(rows, first_row));
      return true;
    });
  };
  const colormap* written_map = depth == 8 ? map.get() : nullptr;
  const std::size_t image_bytes = h.rows * line;

  if (type != RT_BYTE_ENCODED) {
    if (raster_dump_header(out, static_cast<std::int32_t>(h.cols), static_cast<std::int32_t>(h.rows), depth,
                           image_bytes, type, written_map) != 0) {
      tvk_error("error writing rasterfile");
    }
    each_packed([&](std::span<const std::uint8_t> packed) { write_bytes(out, packed.data(), packed.size()); });
    return;
  }

  if (!coder) coder.emplace(raster.size());
  // Straight into a file that can be written in place: the header with a
  // length of 0, the code as it is made, then its length written over the 0.
  std::uint64_t start = 0;
  if (codes_in_place(out, image_bytes) && platform_tell(out, &start)) {
    if (raster_dump_header(out, static_cast<std::int32_t>(h.cols), static_cast<std::int32_t>(h.rows), depth, 0,
                           RT_BYTE_ENCODED, written_map) != 0) {
      tvk_error("error writing rasterfile");
    }
    std::uint64_t length = 0;
    auto put = [&](const std::uint8_t* code, std::size_t n) {
      write_bytes(out, code, n);
      length += n;
    };
    each_packed([&](std::span<const std::uint8_t> packed) { coder->feed(packed, put); });
    coder->finish(put);
    std::uint64_t end = 0;
    if (std::fflush(out) != 0 || !platform_tell(out, &end) || !platform_seek(out, start + kLengthWord) ||
        tvk_write_be32(out, static_cast<std::int32_t>(length)) != 0 || !platform_seek(out, end)) {
      tvk_error("error writing rasterfile");
    }
    return;
  }

  // Pass 2: the length of the code, and the code itself while it is small;
  // or the length counted in pass 1.
  work_buffer held;
  std::size_t held_size = 0;
  // Positions kept that are the indices are coded again at less cost than
  // fresh memory to keep their code in.
  bool holding = !count_code && (positions.empty() || !positions_are_indices);
  std::uint64_t length = counted_length;
  auto keep = [&](const std::uint8_t* code, std::size_t n) {
    length += n;
    if (!holding) return;
    if (held_size + n > kHeldCode) {
      holding = false;
      held = work_buffer();
      return;
    }
    if (held.empty()) held = work_buffer(kHeldCode, work_buffer::fill::none);
    std::memcpy(held.data() + held_size, code, n);
    held_size += n;
  };
  // Once the code outgrows what is kept, it is only counted.
  if (!count_code) {
    each_packed([&](std::span<const std::uint8_t> packed) {
      if (holding) {
        coder->feed(packed, keep);
      } else {
        length += coder->count(packed);
      }
    });
    if (holding) {
      coder->finish(keep);
    } else {
      length += coder->count_finish();
    }
  }
  if (raster_dump_header(out, static_cast<std::int32_t>(h.cols), static_cast<std::int32_t>(h.rows), depth,
                         static_cast<std::size_t>(std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max())),
                         RT_BYTE_ENCODED, written_map) != 0) {
    tvk_error("error writing rasterfile");  // a write failed, or the length does not fit the header
  }
  if (holding) {
    write_bytes(out, held.data(), held_size);
    return;
  }
  // Pass 3: the code again, written as it is made.
  coder->restart();
  auto write = [&](const std::uint8_t* code, std::size_t n) { write_bytes(out, code, n); };
  each_packed([&](std::span<const std::uint8_t> packed) { coder->feed(packed, write); });
  coder->finish(write);
}

}  // namespace

void csunras_write_file(std::FILE* in, std::FILE* out, std::int32_t type) {
  const bool converted = end_if_out_of_memory([&] {
    pnm_file image(in);
    if (!image.holds_image()) {
      image.rewind();
      return false;
    }
    convert(image, out, type);
    return true;
  });
  // A file too short for its image is read as a pipe is, to fail the same way.
  if (!converted) csunras_write_stream(in, out, type);
}

void csunras_write_stream(std::FILE* in, std::FILE* out, std::int32_t type) {
  int cols = 0;
  int nrows = 0;
  std::uint32_t maxval = 0;
  int format = 0;
  pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
  csunras_write(rows, cols, nrows, maxval, format, out, type);
}
