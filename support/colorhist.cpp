// Colour histograms and colour hashes.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)
#include <immintrin.h>
#define SUNRAS_X86_KERNELS 1
#else
#define SUNRAS_X86_KERNELS 0
#endif

#include "support/alloc_fault.h"
#include "support/cpu.h"
#include "support/halves.h"
#include "support/pixel_forms.h"
#include "support/tvk.h"

namespace {

// Smallest power of two that is at least 4 * n, and at least 16: a table at
// most a quarter full, where about nine lookups in ten take one probe. Half
// full, one lookup in four went on probing, and on noisy images the branch
// that decides it was the largest cost of packing. 256 colours take 16 KiB.
std::size_t table_size(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, 4 * n)); }

}  // namespace

namespace {

// Keys to positions: open addressing over buckets of four keys, where a key
// lies in the first bucket from its own with room. A lookup compares the
// four keys of a bucket at once and, for nearly every key, is done: no
// branch on the data, so that noisy images cost no more than smooth ones.
// At most an eighth full, so a bucket overflows about once in thousands of
// colours; the table doubles as keys come (256 colours take 8 KiB of keys).
template <class Key>
class key_table {
 public:
  static constexpr Key kEmpty = ~Key{0};  // no key: keys take at most 48 bits

  key_table() { resize(64); }

  // The position of k, or -1.
  std::int32_t find(Key k) const noexcept {
    std::size_t b = bucket(k);
    for (;;) {
      const unsigned m = match_in(keys_.data() + 4 * b, k);
      if (m != 0) return positions_[4 * b + static_cast<unsigned>(std::countr_zero(m))];
      if (keys_[4 * b + 3] == kEmpty) return -1;  // a bucket with room ends the search
      b = (b + 1) & mask_;
    }
  }

  // The table's first lookup, copied out for a loop: the position of k
  // when its own bucket holds it (nearly always), else -1. Valid until the
  // next insert. Held in locals, its fields need no reloading after the
  // loop's stores.
  struct first_lookup {
    const Key* keys;
    const std::int32_t* positions;
    int shift;
    std::int32_t operator()(Key k) const noexcept {
      const std::size_t b = bucket_of(k, shift);
      const unsigned m = match_in(keys + 4 * b, k);
      return m != 0 ? positions[4 * b + static_cast<unsigned>(std::countr_zero(m))] : -1;
    }
  };
  first_lookup first() const noexcept { return {keys_.data(), positions_.data(), shift_}; }

  // Adds k, not yet held, at `position`; `held` keys are held already.
  void insert(Key k, std::int32_t position, std::size_t held) {
    if ((held + 1) * 8 > keys_.size()) grow();
    place(k, position);
  }

 private:
  static std::size_t bucket_of(Key k, int shift) noexcept {
    return static_cast<std::size_t>((std::uint64_t{k} * 0x9E3779B97F4A7C15ull) >> shift);
  }
  std::size_t bucket(Key k) const noexcept { return bucket_of(k, shift_); }

  // The lanes of the bucket at p that hold k, as bits 0 to 3.
  static unsigned match_in(const Key* p, Key k) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(Key) == 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i eq = _mm_cmpeq_epi32(v, _mm_set1_epi32(static_cast<int>(k)));
      return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq)));
    }
#endif
    return unsigned{p[0] == k} | unsigned{p[1] == k} << 1 | unsigned{p[2] == k} << 2 | unsigned{p[3] == k} << 3;
  }

  void place(Key k, std::int32_t position) {
    for (std::size_t b = bucket(k);; b = (b + 1) & mask_) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        if (keys_[4 * b + lane] == kEmpty) {
          keys_[4 * b + lane] = k;
          positions_[4 * b + lane] = position;
          return;
        }
      }
    }
  }

  void resize(std::size_t slots) {
    keys_.assign(slots, kEmpty);
    positions_.assign(slots, -1);
    mask_ = slots / 4 - 1;
    shift_ = 64 - std::countr_zero(slots / 4);
  }

  void grow() {
    std::vector<Key> keys = std::move(keys_);
    std::vector<std::int32_t> positions = std::move(positions_);
    resize(2 * keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != kEmpty) place(keys[i], positions[i]);
    }
  }

  std::vector<Key> keys_;
  std::vector<std::int32_t> positions_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// The counted colours of an image, each to a byte (its position, or a
// number given for it), in one load a pixel: a table of 2^bits words, each
// a key above its byte, where the key's word is picked by a multiplicative
// hash whose multiplier is chosen so that no two of the colours share a
// word. A lookup reads one word and compares its key; no probing, so that
// noise and runs, near colours and far ones, cost the same. Words no colour
// has hold the first colour's key, which lies elsewhere, so that a colour
// not counted always misses.
template <class Key>
class direct_table {
 public:
  using word = std::conditional_t<sizeof(Key) == 4, std::uint32_t, std::uint64_t>;

  direct_table() = default;
  // False where no table could be found: no colours, or (for all a chance
  // below 10^-16 gives it) no multiplier in 256 tries at each size up to
  // 2^20 words; the caller then looks its colours up otherwise.
  bool build(std::span<const Key> keys, std::span<const std::uint8_t> bytes) {
    if (keys.empty()) return false;
    const int least = static_cast<int>(std::bit_width(keys.size() - 1)) + 5;
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (bits_ = std::max(least, 6); bits_ <= 20; ++bits_) {
      words_.assign(std::size_t{1} << bits_, 0);
      std::vector<bool> taken(words_.size());
      for (int attempt = 0; attempt < 256; ++attempt) {
        // splitmix64: the same multipliers on every run and platform.
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        multiplier_ = (z ^ (z >> 31)) | 1u;
        std::fill(taken.begin(), taken.end(), false);
        bool clash = false;
        for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
          const std::size_t at = slot(keys[i]);
          clash = taken[at];
          taken[at] = true;
        }
        if (clash) continue;
        const word empty = static_cast<word>(word{keys[0]} << 8);
        std::fill(words_.begin(), words_.end(), empty);
        for (std::size_t i = 0; i < keys.size(); ++i) {
          words_[slot(keys[i])] = static_cast<word>(word{keys[i]} << 8 | bytes[i]);
        }
        return true;
      }
    }
    words_ = std::vector<word>();
    return false;
  }

  std::size_t slot(Key k) const noexcept {
    if constexpr (sizeof(Key) == 4) {
      return static_cast<std::uint32_t>(k * static_cast<std::uint32_t>(multiplier_)) >> (32 - bits_);
    } else {
      return static_cast<std::size_t>((std::uint64_t{k} * multiplier_) >> (64 - bits_));
    }
  }
  // Sets *byte and returns true when k is one of the colours.
  bool find(Key k, std::uint8_t* byte) const noexcept {
    const word w = words_[slot(k)];
    *byte = static_cast<std::uint8_t>(w);
    return (w >> 8) == k;
  }
  const word* words() const noexcept { return words_.data(); }
  std::uint32_t multiplier32() const noexcept { return static_cast<std::uint32_t>(multiplier_); }
  int bits() const noexcept { return bits_; }

 private:
  std::vector<word> words_;
  std::uint64_t multiplier_ = 1;
  int bits_ = 0;
};

#if SUNRAS_X86_KERNELS
constexpr std::uint64_t kOnes8 = 0x0101010101010101ull;

// Pixels of three bytes from `c` on in a row of `width`, eight at a time,
// looked up in a direct table of 32-bit words: their bytes to out[c..].
// Eight pixels that repeat the pixel before them take its byte with no
// lookup. Returns where it stopped: at the last step of eight that fits, or
// at a step with a pixel that is not one of the table's colours (nothing of
// that step written). Reads the row's bytes and no more.
__attribute__((target("avx2"))) std::size_t find_row_avx2(const std::uint32_t* words, std::uint32_t multiplier,
                                                          int bits, const std::uint8_t* row, std::size_t width,
                                                          std::size_t c, std::uint8_t* out) noexcept {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                             0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i mult = _mm256_set1_epi32(static_cast<int>(multiplier));
  const __m128i shift = _mm_cvtsi32_si128(32 - bits);
  // The byte of the pixel before, eight times: held here rather than read
  // back from out, which would chain each step of a run to the last.
  std::uint64_t before = c != 0 ? kOnes8 * out[c - 1] : 0;
  for (; c + 8 <= width; c += 8) {
    const std::uint8_t* p = row + 3 * c;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    if (c != 0) {
      // Bytes 0 to 23 the same as bytes -3 to 20: a run of the pixel before.
      const __m128i lo_before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 3));
      const __m128i hi_before = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 13));
      const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(lo, lo_before)) &
                       (_mm_movemask_epi8(_mm_cmpeq_epi8(hi, hi_before)) | 0xff00);
      if (same == 0xffff) {
        std::memcpy(out + c, &before, 8);
        continue;
      }
    }
    const __m256i keys = _mm256_shuffle_epi8(_mm256_set_m128i(_mm_alignr_epi8(hi, lo, 12), lo), spread);
    const __m256i slots = _mm256_srl_epi32(_mm256_mullo_epi32(keys, mult), shift);
    const __m256i found = _mm256_i32gather_epi32(reinterpret_cast<const int*>(words), slots, 4);
    const __m256i equal = _mm256_cmpeq_epi32(_mm256_srli_epi32(found, 8), keys);
    if (_mm256_movemask_epi8(equal) != -1) return c;
    const __m256i bytes = _mm256_shuffle_epi8(found, low_bytes);
    const auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes));
    const auto second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
    std::memcpy(out + c, &first, 4);
    std::memcpy(out + c + 4, &second, 4);
    before = kOnes8 * (second >> 24);
  }
  return c;
}
#endif

// The colours of some rows, in order of first appearance, with their counts,
// and a table from colour to position. Colours are the rows' own bytes of a
// pixel taken as one integer (form_key_at), so a lookup compares words.
// Each colour has four counts, one for each column modulo 4, summed when
// taken: a run of one colour then adds to four counters in turn rather
// than waiting on one.
template <pixel_form F>
class partial_hist {
 public:
  using key = form_key<F>;

  explicit partial_hist(std::size_t limit, cpu_level level = cpu_best(), bool counted = true)
      : limit_(limit), level_(level), counted_(counted) {}

  // A pixel's key in the table: its bytes as they lie, which for three
  // bytes spares the byte swap of form_key_at; taken back by key_pixel.
  static key table_key(const std::uint8_t* pixel_bytes) noexcept
    requires(F == pixel_form::rgb8)
  {
    std::uint32_t word;
    std::memcpy(&word, pixel_bytes, sizeof word);  // the row's slack covers the last pixel's
    if constexpr (std::endian::native == std::endian::little) return word & 0xffffffu;
    return word >> 8;
  }
  static key table_key(const std::uint8_t* row, std::size_t c) noexcept {
    if constexpr (F == pixel_form::rgb8) {
      return table_key(row + 3 * c);
    } else {
      return form_key_at<F>(row, c);
    }
  }
  static pixel key_pixel(key k) noexcept {
    if constexpr (F == pixel_form::rgb8 && std::endian::native == std::endian::little) {
      return {k & 0xffu, (k >> 8) & 0xffu, k >> 16};
    } else {
      return form_key_pixel<F>(k);
    }
  }
  static constexpr key kNoKey = ~key{0};  // no pixel's key

  // Counts rows [first, last); false as soon as there are more than `limit`
  // colours (then it sets `stop`, so that another part counting at the same
  // time gives up too), or once `stop` is set. With kPositions, also writes
  // each pixel's position (below 256) to positions[r * stride + c].
  template <bool kPositions>
  bool count_rows(const pixel_rows& rows, std::size_t width, std::size_t first, std::size_t last,
                  std::atomic<bool>& stop, std::uint8_t* positions, std::size_t stride) {
    if constexpr (F == pixel_form::rgb8) {
      if (limit_ <= 256 && !keys_.empty() && !direct_failed_) {
        return count_direct(rows, width, first, last, stop, positions, stride);
      }
    }
    std::uint32_t* counts = counts_.data();
    auto lookup = table_.first();
    // The position of the colour k, counted in `lane`; -1 past the limit.
    auto position = [&](key k, std::size_t lane) __attribute__((always_inline)) {
      std::int32_t at = lookup(k);
      if (at < 0) [[unlikely]] {
        at = find_or_add(k);
        if (at < 0) return at;
        counts = counts_.data();
        lookup = table_.first();
      }
      ++counts[4 * static_cast<std::size_t>(at) + lane];
      return at;
    };
    for (std::size_t r = first; r < last; ++r) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const std::uint8_t* row = rows.data(r);
      std::uint8_t* out = kPositions ? positions + r * stride : nullptr;
      std::size_t c = 0;
      if constexpr (F == pixel_form::rgb8) {
        // Five pixels a step. Five pixels of one colour, the colour of the
        // step before, are counted at once: bytes 0 to 11 of the step equal
        // bytes 3 to 14. Else each is looked up: a branch a step, not a
        // pixel, which noise and runs alike predict well.
        key prev = kNoKey;
        std::int32_t prev_at = 0;
        for (; c + 5 <= width; c += 5) {
          const std::uint8_t* p = row + 3 * c;
          const key k0 = table_key(p);
          if (k0 == prev && std::memcmp(p, p + 3, 12) == 0) {
            counts[4 * static_cast<std::size_t>(prev_at)] += 5;
            if constexpr (kPositions) std::memset(out + c, prev_at, 5);
            continue;
          }
          std::int32_t at[5];
          at[0] = position(k0, 0);
          at[1] = position(table_key(p + 3), 1);
          at[2] = position(table_key(p + 6), 2);
          at[3] = position(table_key(p + 9), 3);
          prev = table_key(p + 12);
          at[4] = position(prev, 0);
          if ((at[0] | at[1] | at[2] | at[3] | at[4]) < 0) {
            stop.store(true, std::memory_order_relaxed);
            return false;
          }
          prev_at = at[4];
          if constexpr (kPositions) {
            for (std::size_t j = 0; j < 5; ++j) out[c + j] = static_cast<std::uint8_t>(at[j]);
          }
        }
      }
      for (; c < width; ++c) {
        const std::int32_t at = position(table_key(row, c), c & 3);
        if (at < 0) {
          stop.store(true, std::memory_order_relaxed);
          return false;
        }
        if constexpr (kPositions) out[c] = static_cast<std::uint8_t>(at);
      }
    }
    return true;
  }

  // count_rows once some colours are known: each pixel's position from a
  // direct table of them (eight at a time where the processor can), the
  // rare pixel the table lacks from the hash, which adds new colours in the
  // order they come; then the positions counted. The table is made again
  // when colours have come since it was made, at most once in 64K pixels.
  bool count_direct(const pixel_rows& rows, std::size_t width, std::size_t first, std::size_t last,
                    std::atomic<bool>& stop, std::uint8_t* positions, std::size_t stride)
    requires(F == pixel_form::rgb8)
  {
    if (scratch_.size() < width) scratch_.resize(width);
    const cpu_level level = level_;
    std::size_t since_made = std::size_t{1} << 16;
    for (std::size_t r = first; r < last; ++r) {
      if (stop.load(std::memory_order_relaxed)) return false;
      if (keys_.size() != direct_keys_ && since_made >= (std::size_t{1} << 16)) {
        std::vector<std::uint8_t> of(keys_.size());
        for (std::size_t i = 0; i < of.size(); ++i) of[i] = static_cast<std::uint8_t>(i);
        if (!direct_.build(keys_, of)) {
          // No table: the rest as count_rows counts without one.
          direct_failed_ = true;
          return positions != nullptr ? count_rows<true>(rows, width, r, last, stop, positions, stride)
                                      : count_rows<false>(rows, width, r, last, stop, nullptr, 0);
        }
        direct_keys_ = keys_.size();
        since_made = 0;
      }
      since_made += width;
      const std::uint8_t* row = rows.data(r);
      std::uint8_t* out = positions != nullptr ? positions + r * stride : scratch_.data();
      auto one = [&](std::size_t c) {
        const key k = table_key(row, c);
        if (direct_.find(k, out + c)) return true;
        const std::int32_t at = find_or_add(k);
        out[c] = static_cast<std::uint8_t>(at);
        return at >= 0;
      };
      std::size_t c = 0;
#if SUNRAS_X86_KERNELS
      if (level >= cpu_level::avx2) {
        for (;;) {
          c = find_row_avx2(direct_.words(), direct_.multiplier32(), direct_.bits(), row, width, c, out);
          if (c + 8 > width) break;
          for (const std::size_t end = c + 8; c < end; ++c) {
            if (!one(c)) {
              stop.store(true, std::memory_order_relaxed);
              return false;
            }
          }
        }
      }
#endif
      (void)level;
      for (; c < width; ++c) {
        if (!one(c)) {
          stop.store(true, std::memory_order_relaxed);
          return false;
        }
      }
      if (!counted_) continue;
      // Four counts a colour, one for each column modulo 4.
      std::uint32_t* counts = counts_.data();
      c = 0;
      for (; c + 4 <= width; c += 4) {
        ++counts[4 * std::size_t{out[c]}];
        ++counts[4 * std::size_t{out[c + 1]} + 1];
        ++counts[4 * std::size_t{out[c + 2]} + 2];
        ++counts[4 * std::size_t{out[c + 3]} + 3];
      }
      for (; c < width; ++c) ++counts[4 * std::size_t{out[c]} + (c & 3)];
    }
    return true;
  }

  // The position of k, added when new; -1 past the limit. Out of line: the
  // loops that count call it for a few pixels only.
  [[gnu::noinline]] std::int32_t find_or_add(key k) {
    const std::int32_t at = table_.find(k);
    if (at >= 0) return at;
    if (!add_key(k)) return -1;
    return static_cast<std::int32_t>(keys_.size() - 1);
  }

  // Adds the colours of `later` rows after these: counts of known colours
  // grow, new colours follow in their own order. Sets remap[i] to the
  // position of later's colour i. False past the limit.
  bool merge(const partial_hist& later, std::vector<std::size_t>& remap) {
    remap.assign(later.keys_.size(), 0);
    for (std::size_t j = 0; j < later.keys_.size(); ++j) {
      std::int32_t at = table_.find(later.keys_[j]);
      if (at < 0) {
        if (!add_key(later.keys_[j])) return false;
        at = static_cast<std::int32_t>(keys_.size() - 1);
      }
      remap[j] = static_cast<std::size_t>(at);
      for (std::size_t lane = 0; lane < 4; ++lane) counts_[4 * remap[j] + lane] += later.counts_[4 * j + lane];
    }
    return true;
  }

  // These colours with no counts: a start for counting rows that follow
  // the ones counted here, whose known colours keep their positions.
  partial_hist uncounted() const {
    partial_hist out = *this;
    std::fill(out.counts_.begin(), out.counts_.end(), 0u);
    return out;
  }

  // Writes the byte of each pixel of rows [first, last), all of whose
  // colours are counted, to out[r * stride + c]: table's byte for its
  // colour (built by build_direct), or `missing` for a colour not counted.
  void lookup_rows(const direct_table<key>& table, std::uint8_t missing, const pixel_rows& rows, std::size_t width,
                   std::size_t first, std::size_t last, std::uint8_t* out, std::size_t stride, cpu_level level) const {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = rows.data(r);
      std::uint8_t* line = out + r * stride;
      std::size_t c = 0;
#if SUNRAS_X86_KERNELS
      if constexpr (F == pixel_form::rgb8) {
        if (level >= cpu_level::avx2) {
          for (;;) {
            c = find_row_avx2(table.words(), table.multiplier32(), table.bits(), row, width, c, line);
            if (c + 8 > width) break;
            for (const std::size_t end = c + 8; c < end; ++c) {
              if (!table.find(table_key(row, c), line + c)) line[c] = missing;
            }
          }
        }
      }
#endif
      (void)level;
      for (; c < width; ++c) {
        if (!table.find(table_key(row, c), line + c)) line[c] = missing;
      }
    }
  }

  // lookup_rows for a counter whose colours no direct table holds: each
  // pixel through the hash.
  void lookup_rows_hashed(std::span<const std::uint8_t> bytes, std::uint8_t missing, const pixel_rows& rows,
                          std::size_t width, std::size_t first, std::size_t last, std::uint8_t* out,
                          std::size_t stride) const {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = rows.data(r);
      std::uint8_t* line = out + r * stride;
      for (std::size_t c = 0; c < width; ++c) {
        const std::int32_t at = table_.find(table_key(row, c));
        const auto i = static_cast<std::size_t>(at);
        line[c] = at < 0 ? missing : bytes.empty() ? static_cast<std::uint8_t>(at) : i < bytes.size() ? bytes[i] : 0;
      }
    }
  }
  bool has_colours() const noexcept { return !keys_.empty(); }

  // A direct table of the colours counted to bytes[position] (to the
  // position where bytes is empty); false where there are no colours.
  bool build_direct(direct_table<key>& table, std::span<const std::uint8_t> bytes) const {
    std::vector<std::uint8_t> of(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      of[i] = bytes.empty() ? static_cast<std::uint8_t>(i) : i < bytes.size() ? bytes[i] : std::uint8_t{0};
    }
    return table.build(keys_, of);
  }

  colorhist take() const {
    colorhist out(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const std::uint32_t* n = counts_.data() + 4 * i;
      out[i] = hist_entry{key_pixel(keys_[i]), counted_ ? n[0] + n[1] + n[2] + n[3] : 0u};
    }
    return out;
  }

 private:
  bool add_key(key k) {
    if (keys_.size() >= limit_) return false;
    table_.insert(k, static_cast<std::int32_t>(keys_.size()), keys_.size());
    keys_.push_back(k);
    counts_.insert(counts_.end(), 4, 0u);
    return true;
  }

  std::size_t limit_;
  cpu_level level_;  // of the kernel count_direct runs
  bool counted_;     // whether pixels are counted, or colours only found
  key_table<key> table_;
  std::vector<key> keys_;
  std::vector<std::uint32_t> counts_;  // four a colour
  direct_table<key> direct_;           // the first direct_keys_ keys, for count_direct
  std::size_t direct_keys_ = 0;
  bool direct_failed_ = false;         // no direct table could be made
  std::vector<std::uint8_t> scratch_;  // a row's positions, when not kept
};

// Renumbers the positions of rows [first, last) of a part counted apart to
// those of the part it was merged into (remap, from merge).
void renumber_positions(const std::vector<std::size_t>& remap, std::uint8_t* positions, std::size_t stride,
                        std::size_t width, std::size_t first, std::size_t last) {
  bool identity = true;
  for (std::size_t i = 0; i < remap.size(); ++i) identity = identity && remap[i] == i;
  if (identity) return;
  std::uint8_t table[256] = {};
  for (std::size_t i = 0; i < remap.size(); ++i) table[i] = static_cast<std::uint8_t>(remap[i]);
  for (std::size_t r = first; r < last; ++r) {
    std::uint8_t* out = positions + r * stride;
    for (std::size_t c = 0; c < width; ++c) out[c] = table[out[c]];
  }
}

// Counts rows [0, height) into `hist`, which may hold colours already;
// positions as count_rows takes them (nullptr for none). Large blocks are
// counted in two halves, the lower on a second thread into a part of its
// own, and the halves merged: the upper half's colours keep their order and
// the lower half's new colours follow in theirs, which is the order of first
// appearance over the rows. The lower half's positions are then renumbered
// to the merged ones. False past the limit.
template <pixel_form F>
bool count_into(partial_hist<F>& hist, const pixel_rows& rows, std::size_t width,
                std::size_t height, std::uint8_t* positions, std::size_t stride) {
  std::atomic<bool> stop{false};
  auto count_part = [&](partial_hist<F>& part, std::size_t first, std::size_t last) {
    return positions != nullptr
               ? part.template count_rows<true>(rows, width, first, last, stop, positions, stride)
               : part.template count_rows<false>(rows, width, first, last, stop, nullptr, 0);
  };
  if (!worth_two_halves(width, height)) return count_part(hist, 0, height);
  const std::size_t split = height / 2;
  // The lower half starts from the colours counted before, which keep their
  // positions: once an image's colours are known, no position changes.
  partial_hist<F> lower = hist.uncounted();
  bool upper_ok = false;
  bool lower_ok = false;
  run_two_halves([&] { upper_ok = count_part(hist, 0, split); },
                 [&] { lower_ok = count_part(lower, split, height); });
  std::vector<std::size_t> remap;
  if (!upper_ok || !lower_ok || !hist.merge(lower, remap)) return false;
  if (positions != nullptr) renumber_positions(remap, positions, stride, width, split, height);
  return true;
}

// Counts the colours of the rows in form F at once; none past the limit.
template <pixel_form F>
std::unique_ptr<colorhist> build(const pixel_rows& rows, std::size_t width, std::size_t height,
                                 std::size_t limit, int* count, std::uint8_t* positions,
                                 std::size_t stride) {
  partial_hist<F> hist(limit);
  if (!count_into(hist, rows, width, height, positions, stride)) return nullptr;  // more than cap colours
  auto out = std::make_unique<colorhist>(hist.take());
  *count = static_cast<int>(out->size());
  return out;
}

std::unique_ptr<colorhist> build_any(const pixel_rows& rows, int cols, int nrows, int cap,
                                     int* count, std::uint8_t* positions, std::size_t stride) {
  const std::size_t limit = cap < 0 ? 0 : static_cast<std::size_t>(cap);
  const auto width = cols < 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(cols), rows.cols());
  const auto height = nrows < 0 || width == 0 ? std::size_t{0}
                                               : std::min(static_cast<std::size_t>(nrows), rows.size());
  return end_if_out_of_memory([&] {
    tvk_alloc_fault_check(alloc_site::histogram);
    return with_form(rows.form(), [&]<pixel_form F>() {
      return build<F>(rows, width, height, limit, count, positions, stride);
    });
  });
}

}  // namespace

std::unique_ptr<colorhist> tvk_hist_build(const pixel_rows& rows, int cols, int nrows, int cap,
                                          int* count) {
  return build_any(rows, cols, nrows, cap, count, nullptr, 0);
}

std::unique_ptr<colorhist> tvk_hist_build_positions(const pixel_rows& rows, int cols, int nrows,
                                                    int cap, int* count, std::uint8_t* positions,
                                                    std::size_t stride) {
  return build_any(rows, cols, nrows, std::min(cap, 256), count, positions, stride);
}

namespace {

void place(colorhist& hist, int* count, int cap, const pixel* color, std::uint32_t value, int position) {
  const auto n = static_cast<std::size_t>(std::max(*count, 0));
  hist.resize(std::max(hist.size(), n));
  const auto begin = hist.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(n);
  auto found = std::find_if(begin, end, [&](const hist_entry& e) { return e.color == *color; });
  std::size_t size = n;
  if (found == end) {
    if (*count >= cap) return;  // full: nothing changes
    hist.insert(end, hist_entry{*color, value});
    found = hist.begin() + static_cast<std::ptrdiff_t>(n);
    ++size;
  }
  // Move the entry from where it stands to `position`, shifting those between.
  const auto from = found - hist.begin();
  const auto to = std::clamp<std::ptrdiff_t>(position, 0, static_cast<std::ptrdiff_t>(size) - 1);
  const auto first = hist.begin();
  if (to < from) {
    std::rotate(first + to, first + from, first + from + 1);
  } else {
    std::rotate(first + from, first + from + 1, first + to + 1);
  }
  hist[static_cast<std::size_t>(to)] = hist_entry{*color, value};
  *count = static_cast<int>(size);
}

}  // namespace

// The counter for each form behind tvk_hist_counter. A large block is
// counted in two halves, the lower on a second thread into a part of its
// own, merged after: its new colours follow those of the upper half, which is
// their order of first appearance.
struct tvk_hist_counter::counter {
  virtual ~counter() = default;
  virtual bool add(const pixel_rows& rows, std::uint8_t* positions, std::size_t stride) = 0;
  virtual colorhist take() const = 0;
  virtual void positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride,
                         std::span<const std::uint8_t> bytes, cpu_level level) = 0;
};

namespace {

template <pixel_form F>
class form_counter final : public tvk_hist_counter::counter {
 public:
  form_counter(std::size_t limit, cpu_level level, bool counted) : hist_(limit, level, counted) {}

  bool add(const pixel_rows& rows, std::uint8_t* positions, std::size_t stride) override {
    if (over_) return false;
    const std::size_t width = rows.cols();
    const std::size_t height = width == 0 ? 0 : rows.size();
    over_ = !count_into(hist_, rows, width, height, positions, stride);
    return !over_;
  }

  colorhist take() const override { return hist_.take(); }

  void positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride, std::span<const std::uint8_t> bytes,
                 cpu_level level) override {
    const std::size_t width = rows.cols();
    const std::size_t height = width == 0 ? 0 : rows.size();
    if (height == 0) return;
    if (!table_built_ || !std::equal(bytes.begin(), bytes.end(), table_bytes_.begin(), table_bytes_.end())) {
      table_bytes_.assign(bytes.begin(), bytes.end());
      table_built_ = hist_.build_direct(table_, bytes);
      missing_ = bytes.empty() ? std::uint8_t{255} : bytes.size() > 255 ? bytes[255] : std::uint8_t{0};
    }
    if (!table_built_) {
      if (hist_.has_colours()) {
        hist_.lookup_rows_hashed(bytes, missing_, rows, width, 0, height, out, stride);
      } else {
        // No colours counted: every pixel misses.
        for (std::size_t r = 0; r < height; ++r) std::memset(out + r * stride, missing_, width);
      }
      return;
    }
    auto part = [&](std::size_t first, std::size_t last) {
      hist_.lookup_rows(table_, missing_, rows, width, first, last, out, stride, level);
    };
    if (worth_two_halves(width, height)) {
      const std::size_t split = height / 2;
      run_two_halves([&] { part(0, split); }, [&] { part(split, height); });
    } else {
      part(0, height);
    }
  }

 private:
  partial_hist<F> hist_;
  bool over_ = false;
  direct_table<typename partial_hist<F>::key> table_;
  std::vector<std::uint8_t> table_bytes_;  // what table_ was built for
  bool table_built_ = false;
  std::uint8_t missing_ = 255;
};

}  // namespace

tvk_hist_counter::tvk_hist_counter(pixel_form form, int cap, cpu_level level, bool counted) {
  const auto limit = static_cast<std::size_t>(std::clamp(cap, 0, 256));
  counter_ = end_if_out_of_memory([&] {
    tvk_alloc_fault_check(alloc_site::histogram);
    return with_form(form, [&]<pixel_form F>() -> std::unique_ptr<counter> {
      return std::make_unique<form_counter<F>>(limit, level, counted);
    });
  });
}

tvk_hist_counter::~tvk_hist_counter() = default;

bool tvk_hist_counter::add(const pixel_rows& rows, std::uint8_t* positions, std::size_t stride) {
  return counter_->add(rows, positions, stride);
}

std::unique_ptr<colorhist> tvk_hist_counter::histogram(int* count) const {
  // A counter that gave up says so by what add returned; its table holds
  // no more than the cap, so take() is what it counted before.
  auto hist = end_if_out_of_memory([&] { return std::make_unique<colorhist>(counter_->take()); });
  *count = static_cast<int>(hist->size());
  return hist;
}

void tvk_hist_counter::positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride,
                                 std::span<const std::uint8_t> bytes, cpu_level level) {
  end_if_out_of_memory([&] { counter_->positions(rows, out, stride, bytes, level); });
}

void tvk_hist_place(colorhist& hist, int* count, int cap, const pixel* color,
                    std::uint32_t value, int position) {
  end_if_out_of_memory([&] { place(hist, count, cap, color, value, position); });
}

colorhash::colorhash(const colorhist& hist, int count) {
  const auto n = std::min(hist.size(), static_cast<std::size_t>(std::max(count, 0)));
  mask_ = table_size(n) - 1;
  slots_.assign(mask_ + 1, slot{pixel{0, 0, 0}, -1});
  for (std::size_t pos = 0; pos < n; ++pos) {
    const pixel& color = hist[pos].color;
    std::size_t i = tvk_color_code(color) & mask_;
    while (slots_[i].position >= 0 && slots_[i].color != color) i = (i + 1) & mask_;
    if (slots_[i].position < 0) slots_[i] = slot{color, static_cast<std::int32_t>(pos)};  // keep the first
  }
}

std::unique_ptr<colorhash> tvk_hist_to_hash(const colorhist& hist, int count) {
  return end_if_out_of_memory([&] {
    tvk_alloc_fault_check(alloc_site::hash);
    return std::make_unique<colorhash>(hist, count);
  });
}

void tvk_hist_free(std::unique_ptr<colorhist>& hist) { hist.reset(); }
