// The steps of colour reduction, for the quantizer's own files and its tests
// (not part of the installed headers).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quantizer/quantizer.h"
#include "support/tvk.h"

using color3 = std::array<double, 3>;

// A colour and the number of pixels it stands for.
struct color_point {
  color3 x;
  double weight;
};

inline double squared_distance(const color3& a, const color3& b) noexcept {
  const double d0 = a[0] - b[0];
  const double d1 = a[1] - b[1];
  const double d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// The colours of an image, each with its pixel count, in the order of first
// appearance. While there are at most `limit` of them they are counted
// exactly; past that, colours are gathered into cells (a sample's low bits
// dropped, one more bit each time the cells outnumber `limit`), each cell
// standing for the mean of its pixels with their number.
struct color_counts {
  std::vector<color_point> points;
  bool exact = true;  // each point is one colour of the image
};

// Counts the colours of a grey or colour image.
color_counts count_colors(const pixel_rows& rows, int cols, int nrows, std::size_t limit);

// The same counting, given a block of rows at a time.
class color_counter {
 public:
  color_counter(pixel_form form, std::size_t limit);
  ~color_counter();
  color_counter(const color_counter&) = delete;
  color_counter& operator=(const color_counter&) = delete;

  // Counts all of `rows`, the next rows of the image.
  void add(const pixel_rows& rows);
  // The counts, once: the counter holds nothing after.
  color_counts take();

  struct form_counter {  // the counting for one form, within color_counts.cpp
    virtual ~form_counter() = default;
    virtual void add(const pixel_rows& rows) = 0;
    virtual color_counts take() = 0;
  };

 private:
  std::unique_ptr<form_counter> counts_;
};

// The most colours counted exactly: past it, cells of nearby colours.
inline constexpr std::size_t kCountLimit = std::size_t{1} << 17;

// The palette quantize_choose chooses from an image's counts.
palette_choice quantize_choose_counted(color_counts counts, std::uint32_t maxval, int ncolors);

// The nearest of a fixed set of colours to any colour, by squared distance,
// the lowest index among equals: a k-d tree with small leaves.
class palette_search {
 public:
  explicit palette_search(std::span<const color3> colors);

  // The index of the nearest colour to q. `hint`, any index, is where the
  // search starts: a good guess makes it faster, and never changes the result.
  std::uint32_t nearest(const color3& q, std::uint32_t hint = 0) const noexcept;

  // The squared distance from colour i to the nearest other colour of the
  // set (0 for a colour that stands twice; infinity for a lone colour).
  double nearest_other(std::uint32_t i) const noexcept;

 private:
  struct node {
    std::uint32_t lo;  // the node's colours are order_[lo, hi)
    std::uint32_t hi;
    std::uint32_t left;  // children, for an inner node (0: a leaf)
    std::uint32_t right;
    double left_max;   // inner nodes: the largest x[axis] on the left
    double right_min;  // and the smallest on the right
    std::uint32_t axis;
  };
  std::uint32_t build(std::uint32_t lo, std::uint32_t hi);
  // Searches for the nearest to q other than `skip`, starting from the best
  // so far (*best_d, *best_i).
  void search(const color3& q, std::uint32_t skip, double* best_d, std::uint32_t* best_i) const noexcept;

  std::vector<color3> colors_;        // in the caller's order
  std::vector<std::uint32_t> order_;  // indices, grouped by node
  std::vector<color3> leaf_colors_;   // colors_ in order_'s order
  std::vector<node> nodes_;
};

// The nearest of a fixed set of colours to colours with samples from 0 to
// maxval, the lowest index among equals, for sets of up to kGridMaxColors:
// the sample cube is cut into cells, and each cell, when first asked about,
// gets the list of colours that can be the nearest to some point in it
// (those no farther from the cell than the farthest point of the cell is
// from the colour nearest it). A search then scans a short list.
class palette_grid {
 public:
  static constexpr std::size_t kGridMaxColors = 1024;

  palette_grid(std::span<const color3> colors, std::uint32_t maxval);

  std::uint32_t nearest(const color3& q) {
    const std::size_t cell = cell_of(q);
    if (lists_[cell].start == kUnknown) make_list(cell);
    const list& l = lists_[cell];
    const std::uint32_t* c = candidates_.data() + l.start;
    std::uint32_t best = c[0];
    double best_d = squared_distance(q, colors_[best]);
    for (std::uint32_t i = 1; i < l.count; ++i) {
      const double d = squared_distance(q, colors_[c[i]]);
      if (d < best_d) {
        best_d = d;
        best = c[i];
      }
    }
    return best;
  }

 private:
  static constexpr std::size_t kSide = 32;  // cells along each axis
  static constexpr std::uint32_t kUnknown = 0xffffffffu;
  struct list {
    std::uint32_t start;  // in candidates_, ascending colour indices
    std::uint32_t count;
  };

  std::size_t axis_cell(double x) const noexcept {
    const double c = x * scale_;
    return c <= 0.0 ? 0 : std::min(static_cast<std::size_t>(c), kSide - 1);
  }
  std::size_t cell_of(const color3& q) const noexcept {
    return (axis_cell(q[0]) * kSide + axis_cell(q[1])) * kSide + axis_cell(q[2]);
  }
  void make_list(std::size_t cell);

  std::vector<color3> colors_;
  double scale_;  // cells per unit of sample
  double width_;  // a cell's side in samples
  std::vector<list> lists_;
  std::vector<std::uint32_t> candidates_;
};

// Which box a greedy split cuts next.
enum class split_rule {
  largest_gain,   // the one whose best cut lowers the squared error most
  largest_error,  // the one of largest squared error
};

// A first palette of at most k colours for the points: the means of the boxes
// a greedy split makes, each step cutting one box, chosen by `rule`, where a
// cut along one axis lowers its squared error most. Reorders the points.
// Fewer than k colours come out only when no box can be cut (every box holds
// one colour).
std::vector<color3> split_palette(std::vector<color_point>& points, std::size_t k,
                                  split_rule rule);

// Lloyd iterations: assigns each point to its nearest palette colour and
// moves each colour to the weighted mean of its points, until the squared
// error falls by less than a millionth or after `max_rounds` rounds. A colour
// that loses all its points moves to the point of largest error. Returns the
// final squared error.
double refine_palette(std::span<const color_point> points, std::vector<color3>& palette,
                      int max_rounds);
