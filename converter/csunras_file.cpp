// csunras on an image in a regular file: passes over the file, each reading
// a block of rows at a time, so that memory holds a block, the colour table
// and a fixed output buffer whatever the image's size. The first pass checks
// every row and counts a colour image's colours, so that every refusal comes
// before the first byte written; the next packs the rows into raster rows
// and writes them. Run-length code goes straight into a file that can be
// written in place, its length written in the header after it; else its
// length is found first: counted in the first pass for the grey and bilevel
// rows it checks, or in a pass of its own (the code is kept, when it is
// small enough, to spare a third). Blocks are about 256 KB, worked on by
// this thread as they are read. The bytes and messages are those of the
// conversion of the image held in memory.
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
constexpr std::size_t kHeldCode = std::size_t{3} << 19;
// A colour image of up to this many pixels keeps each pixel's position among
// its colours (a byte) from counting, so that packing reads the file no more.
constexpr std::uint64_t kHeldPositions = std::uint64_t{256} << 10;

// Where the header's length word lies, from the header's first byte.
constexpr std::uint64_t kLengthWord = 16;

void write_bytes(std::FILE* out, const std::uint8_t* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, out) != n) tvk_fail(kRasterWriteFailed);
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
    const std::size_t split = raster_encode_split(block);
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
    const std::size_t split = raster_encode_split(block);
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

// What the first pass over the file finds (check_and_count).
struct first_pass {
  std::optional<tvk_hist_counter> counter;  // a colour image's colours
  bool counted = false;                     // all of them: none past kMaxColors
  work_buffer positions;                    // each pixel's position among them, when kept
  bool coded = false;                       // the run-length code's length counted
  std::uint64_t code_length = 0;
};

// The first pass: the rows checked as they are read (plain data, and
// samples that may exceed maxval) and a colour image's colours counted,
// with each pixel's position among them while the image is small enough;
// for grey and bilevel rows this pass checks anyway, the length of their
// run-length code where it must be known before the code is written.
// Raw data that needs no check is read only while colours are counted;
// the file's size says whether the rest is there.
void check_and_count(pnm_file& image, std::FILE* out, std::int32_t type, first_pass& found) {
  const pnm_header& h = image.header();
  const picture_kind kind = kind_of(h.format);
  const pixel_form form = h.form();
  const bool checks = h.plain() || (form != pixel_form::bits && h.maxval != 255 && h.maxval != 65535);
  bool counting = kind == picture_kind::rgb;
  if (counting) {
    found.counter.emplace(form, kMaxColors, cpu_best(), false);  // the colours, in order, are all the map needs
    const std::uint64_t pixels = std::uint64_t{h.cols} * h.rows;
    if (pixels != 0 && pixels <= kHeldPositions) {
      found.positions = work_buffer(static_cast<std::size_t>(pixels), work_buffer::fill::none);
    }
  }
  const int plain_depth = kind == picture_kind::grey ? 8 : 1;
  const std::int32_t plain_line = raster_line(h, plain_depth);
  found.coded = checks && kind != picture_kind::rgb && type == RT_BYTE_ENCODED && plain_line >= 0 &&
                !codes_in_place(out, static_cast<std::size_t>(plain_line) * h.rows);
  work_buffer raster;
  std::optional<block_coder> coder;
  const rescale_tables scales(h.maxval);
  if (found.coded) {
    raster = work_buffer(std::min(image.rows_per_block(), h.rows) * static_cast<std::size_t>(plain_line));
    coder.emplace(raster.size());
  }
  if (checks || counting) {
    image.each_block([&](const pixel_rows& rows, std::size_t first_row) {
      if (counting) {
        counting = found.counter->add(rows, found.positions.empty() ? nullptr : found.positions.data() + first_row * h.cols,
                                      h.cols);
      }
      if (!counting) found.positions = work_buffer();
      if (found.coded) {
        const raster_rows packed{h.cols, static_cast<std::size_t>(plain_line), raster.data()};
        pack_rows(packed, plain_depth, rows.size(), pack_source{rows, kind, h.maxval, nullptr, {}, &scales}, first_row);
        found.code_length += coder->count({raster.data(), rows.size() * packed.linebytes});
      }
      return counting || checks;
    });
    if (found.coded) found.code_length += coder->count_finish();
  }
  found.counted = counting;
}

// The raster rows of the image, a block at a time: packed from the pixels'
// positions kept in the first pass, or from the rows read again.
class packed_blocks {
 public:
  packed_blocks(pnm_file& image, const output_choice& output, first_pass& found, std::size_t line)
      : image_(image),
        h_(image.header()),
        kind_(kind_of(h_.format)),
        output_(output),
        found_(found),
        line_(line),
        per_block_(std::min(image.rows_per_block(), h_.rows)),
        raster_(per_block_ * line),
        block_{h_.cols, line, raster_.data()},
        scales_(h_.maxval) {
    if (output.depth != 8) found.positions = work_buffer();
    if (output.depth == 8 && kind_ == picture_kind::rgb) index_of_position_ = index_of_positions(output.colors);
    for (std::size_t i = 0; i < index_of_position_.size(); ++i) {
      positions_are_indices_ = positions_are_indices_ && index_of_position_[i] == static_cast<int>(i);
      index_bytes_.push_back(static_cast<std::uint8_t>(std::max(index_of_position_[i], 0)));
    }
    // Rows of bits, or of grey bytes at maxval 255, of the raster's own row
    // length are raster rows already, lying one after the other in a block.
    rows_are_raster_ = tvk_row_bytes(h_.form(), h_.cols) == line &&
                       ((kind_ == picture_kind::bilevel && h_.form() == pixel_form::bits) ||
                        (kind_ == picture_kind::grey && h_.form() == pixel_form::grey8 && h_.maxval == 255));
  }

  std::size_t block_bytes() const noexcept { return raster_.size(); }
  // Whether the blocks come from the positions kept (no reading) as they
  // are: cheaper to make again than to keep.
  bool kept_as_they_are() const noexcept { return !found_.positions.empty() && positions_are_indices_; }

  // Refuses a colour the hash does not hold at its first pixel, before
  // anything is written.
  void check_colours() {
    if (!any_missing(index_of_position_)) return;
    if (!found_.positions.empty()) {
      report_missing(output_.colors, index_of_position_, raster_rows{h_.cols, h_.cols, found_.positions.data()}, h_.rows,
                     0);
      return;
    }
    image_.each_block([&](const pixel_rows& rows, std::size_t first_row) {
      found_.counter->positions(rows, block_.image, line_);
      report_missing(output_.colors, index_of_position_, block_, rows.size(), first_row);
      return true;
    });
  }

  // Calls use(packed) for each block of raster rows in turn. Positions that
  // are the colour-map indices already (as when the image has 256 colours,
  // none of them white or black) and need no pad byte are the raster rows.
  template <class Use>
  void each(Use&& use) {
    if (!found_.positions.empty()) {
      for (std::size_t first = 0; first < h_.rows; first += per_block_) {
        const std::size_t n = std::min(per_block_, h_.rows - first);
        const std::uint8_t* kept = found_.positions.data() + first * h_.cols;
        if (positions_are_indices_ && line_ == h_.cols) {
          use(std::span<const std::uint8_t>(kept, n * line_));
          continue;
        }
        pack_positions(block_, n, kept, h_.cols, index_of_position_);
        use(std::span<const std::uint8_t>(raster_.data(), n * line_));
      }
      return;
    }
    image_.each_block([&](const pixel_rows& rows, std::size_t first_row) {
      use(pack(rows, first_row));
      return true;
    });
  }

 private:
  // A block's rows packed into raster rows; pad bytes are never written and
  // stay 0.
  std::span<const std::uint8_t> pack(const pixel_rows& rows, std::size_t first_row) {
    if (rows_are_raster_ && rows.size() != 0) return {rows.data(0), rows.size() * line_};
    if (!index_of_position_.empty()) {
      // The colour-map index of each pixel, looked up at once.
      found_.counter->positions(rows, block_.image, line_, index_bytes_);
      return {raster_.data(), rows.size() * line_};
    }
    pack_rows(block_, output_.depth, rows.size(),
              pack_source{rows, kind_, h_.maxval, output_.colors.hash.get(), index_of_position_, &scales_},
              first_row);
    return {raster_.data(), rows.size() * line_};
  }

  pnm_file& image_;
  const pnm_header& h_;
  picture_kind kind_;
  const output_choice& output_;
  first_pass& found_;
  std::size_t line_;
  std::size_t per_block_;
  work_buffer raster_;
  raster_rows block_;
  rescale_tables scales_;
  std::vector<int> index_of_position_;
  std::vector<std::uint8_t> index_bytes_;  // index_of_position_ as bytes
  bool positions_are_indices_ = true;
  bool rows_are_raster_ = false;
};

void write_header(std::FILE* out, const pnm_header& h, const output_choice& output, std::size_t length,
                  std::int32_t type) {
  if (raster_dump_header(out, static_cast<std::int32_t>(h.cols), static_cast<std::int32_t>(h.rows), output.depth,
                         length, type, output.written_map()) != 0) {
    tvk_fail(kRasterWriteFailed);  // a write failed, or the length does not fit the header
  }
}

// The standard layout: the header, then the raster rows as they are packed.
void write_standard(std::FILE* out, const pnm_header& h, const output_choice& output, packed_blocks& blocks,
                    std::size_t image_bytes, std::int32_t type) {
  write_header(out, h, output, image_bytes, type);
  blocks.each([&](std::span<const std::uint8_t> packed) { write_bytes(out, packed.data(), packed.size()); });
}

// Run-length code into a file written in place: the header with a length
// of 0, the code as it is made, then its length written over the 0.
void write_code_in_place(std::FILE* out, std::uint64_t start, const pnm_header& h, const output_choice& output,
                         packed_blocks& blocks, block_coder& coder) {
  write_header(out, h, output, 0, RT_BYTE_ENCODED);
  std::uint64_t length = 0;
  auto put = [&](const std::uint8_t* code, std::size_t n) {
    write_bytes(out, code, n);
    length += n;
  };
  blocks.each([&](std::span<const std::uint8_t> packed) { coder.feed(packed, put); });
  coder.finish(put);
  std::uint64_t end = 0;
  if (std::fflush(out) != 0 || !platform_tell(out, &end) || !platform_seek(out, start + kLengthWord) ||
      tvk_write_be32(out, static_cast<std::int32_t>(length)) != 0 || !platform_seek(out, end)) {
    tvk_fail(kRasterWriteFailed);
  }
}

// Run-length code after its length, into a pipe or a file that cannot be
// written in place: the length known from the first pass, or found in a
// pass of its own that keeps the code while it is small; the header; then
// the code kept, or made again and written as it is made.
void write_code_after_length(std::FILE* out, const pnm_header& h, const output_choice& output,
                             packed_blocks& blocks, block_coder& coder, const first_pass& found) {
  work_buffer held;
  std::size_t held_size = 0;
  // Positions kept that are the indices are coded again at less cost than
  // fresh memory to keep their code in.
  bool holding = !found.coded && !blocks.kept_as_they_are();
  std::uint64_t length = found.code_length;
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
  if (!found.coded) {
    blocks.each([&](std::span<const std::uint8_t> packed) {
      if (holding) {
        coder.feed(packed, keep);
      } else {
        length += coder.count(packed);
      }
    });
    if (holding) {
      coder.finish(keep);
    } else {
      length += coder.count_finish();
    }
  }
  write_header(out, h, output, static_cast<std::size_t>(std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max())),
               RT_BYTE_ENCODED);
  if (holding) {
    write_bytes(out, held.data(), held_size);
    return;
  }
  coder.restart();
  auto write = [&](const std::uint8_t* code, std::size_t n) { write_bytes(out, code, n); };
  blocks.each([&](std::span<const std::uint8_t> packed) { coder.feed(packed, write); });
  coder.finish(write);
}

// The rasterfile of the image in a regular file, in passes over it: the
// first pass, the choice of output, then the writer for the layout and the
// output.
void convert(pnm_file& image, std::FILE* out, std::int32_t type) {
  const pnm_header& h = image.header();
  first_pass found;
  check_and_count(image, out, type, found);
  const output_choice output = choose_output(kind_of(h.format), h.maxval, [&] {
    tvk_message("computing colormap...");
    int count = 0;
    std::unique_ptr<colorhist> hist = found.counted ? found.counter->histogram(&count) : nullptr;
    return colormap_choose(std::move(hist), count, h.maxval, type, true);
  });
  const std::int32_t linebytes = raster_line(h, output.depth);
  if (linebytes < 0) tvk_fail(kNoPixrect);
  const auto line = static_cast<std::size_t>(linebytes);
  packed_blocks blocks(image, output, found, line);
  blocks.check_colours();
  const std::size_t image_bytes = h.rows * line;
  if (type != RT_BYTE_ENCODED) {
    write_standard(out, h, output, blocks, image_bytes, type);
    return;
  }
  block_coder coder(blocks.block_bytes());
  std::uint64_t start = 0;
  if (codes_in_place(out, image_bytes) && platform_tell(out, &start)) {
    write_code_in_place(out, start, h, output, blocks, coder);
  } else {
    write_code_after_length(out, h, output, blocks, coder, found);
  }
}

}  // namespace

void csunras_write_file(std::FILE* in, std::FILE* out, std::int32_t type) {
  read_in_passes(in, [&](pnm_file& image) { convert(image, out, type); },
                 [&] { csunras_write_stream(in, out, type); });
}

void csunras_write_stream(std::FILE* in, std::FILE* out, std::int32_t type) {
  int cols = 0;
  int nrows = 0;
  std::uint32_t maxval = 0;
  int format = 0;
  pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
  csunras_write(rows, cols, nrows, maxval, format, out, type);
}
