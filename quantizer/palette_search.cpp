// The nearest palette colour: a k-d tree whose inner nodes cut their colours
// in two halves along the axis of widest spread, and whose leaves are scanned.
#include <algorithm>
#include <limits>
#include <numeric>

#include "quantizer/internal.h"

namespace {

// Answers nearest-colour queries in two independent ways. The tree is built once by its
// constructor, and both of its queries run the same search, differing only in the best they start
// from and the index they leave out; they change nothing, so two threads can share one tree, as
// refine_palette's halves do. The grid fills its lists as cells are first asked about, so its
// queries do change it. Both give ties to the lowest index, which keeps results independent of the
// order colours are visited in.
constexpr std::uint32_t kLeafSize = 8;
// As `skip` it matches no colour; as a starting index it loses every tie.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

}  // namespace

palette_search::palette_search(std::span<const color3> colors)
    : colors_(colors.begin(), colors.end()), order_(colors.size()) {
  std::iota(order_.begin(), order_.end(), 0u);
  // Only an estimate: 18 colours reserve 6 nodes but make 7, so nodes_ may still move during
  // build.
  nodes_.reserve(2 * (colors.size() / kLeafSize + 1));
  if (!colors_.empty()) build(0, static_cast<std::uint32_t>(colors_.size()));
  // Must follow build, which permutes order_; search reads both arrays at the same position.
  leaf_colors_.reserve(order_.size());
  for (const std::uint32_t i : order_) leaf_colors_.push_back(colors_[i]);
}

std::uint32_t palette_search::build(std::uint32_t lo, std::uint32_t hi) {
  const auto at = static_cast<std::uint32_t>(nodes_.size());
  // Pushed before its children, so the root is node 0 and no child ever is: left == 0 can mark a
  // leaf.
  nodes_.push_back(node{lo, hi, 0, 0, 0.0, 0.0, 0});
  if (hi - lo <= kLeafSize) return at;

  color3 low = colors_[order_[lo]];
  color3 high = low;
  for (std::uint32_t i = lo + 1; i < hi; ++i) {
    const color3& c = colors_[order_[i]];
    for (std::size_t a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], c[a]);
      high[a] = std::max(high[a], c[a]);
    }
  }
  std::uint32_t axis = 0;
  for (std::uint32_t a = 1; a < 3; ++a) {
    if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
  }
  if (high[axis] == low[axis]) return at;  // all one colour: a leaf

  const std::uint32_t mid = lo + (hi - lo) / 2;
  // Breaking ties by index makes the order strict, so equal coordinates may land on both sides of
  // the cut.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const double xa = colors_[a][axis];
    const double xb = colors_[b][axis];
    return xa < xb || (xa == xb && a < b);
  };
  const auto at_index = [this](std::uint32_t i) { return order_.begin() + static_cast<std::ptrdiff_t>(i); };
  std::nth_element(at_index(lo), at_index(mid), at_index(hi), before);
  // nth_element leaves the right half's smallest at mid, but the left half unsorted, so its
  // largest needs a scan.
  double left_max = colors_[order_[lo]][axis];
  for (std::uint32_t i = lo + 1; i < mid; ++i) left_max = std::max(left_max, colors_[order_[i]][axis]);

  const double right_min = colors_[order_[mid]][axis];  // before the halves are reordered
  const std::uint32_t left = build(lo, mid);
  const std::uint32_t right = build(mid, hi);
  // Taken only now, because the recursive calls can reallocate nodes_.
  node& n = nodes_[at];
  n.left = left;
  n.right = right;
  n.axis = axis;
  n.left_max = left_max;
  n.right_min = right_min;
  return at;
}

void palette_search::search(const color3& q, std::uint32_t skip, double* best_d,
                            std::uint32_t* best_i) const noexcept {
  struct pending {
    std::uint32_t node;
    double bound;  // no colour under the node is nearer than this
  };
  // Each inner node pops one entry and pushes two, a net gain of one a level; halving a 32-bit
  // count gives about 30 levels at most.
  pending stack[128];
  int top = 0;
  stack[top++] = pending{0, 0.0};
  double d_best = *best_d;
  std::uint32_t i_best = *best_i;
  while (top > 0) {
    const pending p = stack[--top];
    // An equal bound is still searched, since a colour at the same distance may have a lower
    // index.
    if (p.bound > d_best) continue;
    const node& n = nodes_[p.node];
    if (n.left == 0) {
      for (std::uint32_t i = n.lo; i < n.hi; ++i) {
        const double d = squared_distance(q, leaf_colors_[i]);
        const std::uint32_t index = order_[i];
        if ((d < d_best || (d == d_best && index < i_best)) && index != skip) {
          d_best = d;
          i_best = index;
        }
      }
      continue;
    }
    const double x = q[n.axis];
    // With x = 10, left_max = 4 and right_min = 12 the bounds are 36 and 4: right goes first, and
    // left is dropped if a colour nearer than 36 turns up.
    const double to_left = x > n.left_max ? (x - n.left_max) * (x - n.left_max) : 0.0;
    const double to_right = x < n.right_min ? (n.right_min - x) * (n.right_min - x) : 0.0;
    // The nearer child is searched first: it goes on the stack last.
    if (to_left <= to_right) {
      stack[top++] = pending{n.right, to_right};
      stack[top++] = pending{n.left, to_left};
    } else {
      stack[top++] = pending{n.left, to_left};
      stack[top++] = pending{n.right, to_right};
    }
  }
  *best_d = d_best;
  *best_i = i_best;
}

std::uint32_t palette_search::nearest(const color3& q, std::uint32_t hint) const noexcept {
  // The hint must be a valid index; its true distance lets pruning start at once.
  double d = squared_distance(q, colors_[hint]);
  std::uint32_t i = hint;
  search(q, kNone, &d, &i);
  return i;
}

double palette_search::nearest_other(std::uint32_t i) const noexcept {
  double d = std::numeric_limits<double>::infinity();
  std::uint32_t best = kNone;
  // The colour is left out by index, not by value, so a second copy of it still counts.
  search(colors_[i], i, &d, &best);
  return d;
}

palette_grid::palette_grid(std::span<const color3> colors, std::uint32_t maxval)
    : colors_(colors.begin(), colors.end()),
      scale_(static_cast<double>(kSide) / (static_cast<double>(maxval) + 1.0)),
      width_((static_cast<double>(maxval) + 1.0) / static_cast<double>(kSide)),
      lists_(kSide * kSide * kSide, list{kUnknown, 0}) {}

void palette_grid::make_list(std::size_t cell) {
  // Undoes cell_of: cell 2149 is 2, 3, 5.
  const std::size_t at[3] = {cell / (kSide * kSide), cell / kSide % kSide, cell % kSide};
  color3 low;
  color3 high;
  for (std::size_t a = 0; a < 3; ++a) {
    low[a] = static_cast<double>(at[a]) * width_;
    high[a] = low[a] + width_;
  }
  // The farthest any point of the cell can be from its nearest colour.
  double reach = std::numeric_limits<double>::infinity();
  for (const color3& c : colors_) {
    double far = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
      // The farther of the cell's two faces on this axis, whether c lies inside or outside.
      const double d = std::max(c[a] - low[a], high[a] - c[a]);
      far += d * d;
    }
    reach = std::min(reach, far);
  }
  const auto start = static_cast<std::uint32_t>(candidates_.size());
  for (std::uint32_t i = 0; i < colors_.size(); ++i) {
    double near = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
      const double c = colors_[i][a];
      const double d = c < low[a] ? low[a] - c : c > high[a] ? c - high[a] : 0.0;
      near += d * d;
    }
    // Along one axis, a cell from 0 to 8 with colours at 2, 12 and 20 has reach 36; the near
    // values 0, 16 and 144 keep the first two. The colour that set reach always passes, so the
    // list nearest reads is not empty, and ascending order lets its strict comparison keep the
    // lowest index.
    if (near <= reach) candidates_.push_back(i);
  }
  // An offset rather than a pointer, as candidates_ moves when it grows.
  lists_[cell] = list{start, static_cast<std::uint32_t>(candidates_.size()) - start};
}
