// Choosing a palette: a greedy split into boxes for a start, Lloyd iterations
// to refine it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>

#include "quantizer/internal.h"
#include "quantizer/quantizer.h"
#include "support/halves.h"

namespace {

// Colours counted exactly up to this many; past it, cells of them. Their
// table takes about 56 bytes a colour.

// Lloyd rounds at most; the error usually stops falling well before.
constexpr int kMaxRounds = 40;

// Points times colours up to which the palette is refined from two starts.
constexpr std::size_t kTwoStartsWork = std::size_t{1} << 24;

// Points from which the Lloyd rounds assign them in two halves.
constexpr std::size_t kHalvesPoints = std::size_t{1} << 14;

// Bins along an axis when looking for the best cut of a box.
constexpr std::size_t kBins = 256;

// A box of points [lo, hi) and its best cut: points whose coordinate on
// `axis`, binned from `low` by `scale`, falls in a bin up to `last_left` go
// left. `gain` is how much the cut lowers the squared error.
struct box {
  std::size_t lo;
  std::size_t hi;
  double gain = 0.0;
  std::uint32_t axis = 0;
  std::size_t last_left = 0;
  double low = 0.0;
  double scale = 0.0;
};

std::size_t bin_of(double x, double low, double scale) noexcept {
  const double b = (x - low) * scale;
  return b <= 0.0 ? 0 : std::min(static_cast<std::size_t>(b), kBins - 1);
}

// Weight, weighted sum and weighted sum of squares of points.
struct moments {
  double w = 0.0;
  color3 s{0.0, 0.0, 0.0};
  double q = 0.0;

  void add(const color3& x, double weight) noexcept {
    w += weight;
    for (std::size_t a = 0; a < 3; ++a) s[a] += weight * x[a];
    q += weight * (x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  void add(const moments& m) noexcept {
    w += m.w;
    for (std::size_t a = 0; a < 3; ++a) s[a] += m.s[a];
    q += m.q;
  }
  // The squared error of the points about their mean.
  double error() const noexcept {
    return w > 0.0 ? q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / w : 0.0;
  }
};

// Finds the best cut of b's points, along any axis, at a bin boundary.
// Coordinates are taken from the box's low corner, so that the sums stay
// small and their differences exact enough.
void find_cut(std::span<const color_point> points, box& b, split_rule rule) {
  b.gain = 0.0;
  if (b.hi - b.lo < 2) return;
  color3 low = points[b.lo].x;
  color3 high = low;
  for (std::size_t i = b.lo + 1; i < b.hi; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], points[i].x[a]);
      high[a] = std::max(high[a], points[i].x[a]);
    }
  }
  std::array<std::array<moments, kBins>, 3> bins{};
  color3 scale{};
  for (std::size_t a = 0; a < 3; ++a) {
    scale[a] = high[a] > low[a] ? static_cast<double>(kBins) / (high[a] - low[a]) * (1.0 - 1e-9) : 0.0;
  }
  moments total;
  for (std::size_t i = b.lo; i < b.hi; ++i) {
    const color3 x{points[i].x[0] - low[0], points[i].x[1] - low[1], points[i].x[2] - low[2]};
    moments one;
    one.add(x, points[i].weight);
    total.add(one);
    for (std::size_t a = 0; a < 3; ++a) {
      if (scale[a] > 0.0) bins[a][bin_of(x[a], 0.0, scale[a])].add(one);
    }
  }
  const double whole = total.error();
  double best = whole;
  for (std::uint32_t a = 0; a < 3; ++a) {
    if (scale[a] == 0.0) continue;
    moments left;
    for (std::size_t last = 0; last + 1 < kBins; ++last) {
      left.add(bins[a][last]);
      if (left.w == 0.0) continue;
      if (left.w == total.w) break;
      moments right = total;
      right.w -= left.w;
      for (std::size_t c = 0; c < 3; ++c) right.s[c] -= left.s[c];
      right.q -= left.q;
      const double e = left.error() + right.error();
      if (e < best) {
        best = e;
        b.axis = a;
        b.last_left = last;
        b.low = low[a];
        b.scale = scale[a];
      }
    }
  }
  // The box to cut next: the one whose cut lowers the error most, or the
  // one of largest error that can be cut.
  b.gain = best < whole ? (rule == split_rule::largest_gain ? whole - best : whole) : 0.0;
}

struct smaller_gain {
  bool operator()(const box& a, const box& b) const noexcept {
    return a.gain < b.gain || (a.gain == b.gain && a.lo > b.lo);
  }
};

color3 mean_of(std::span<const color_point> points) {
  moments m;
  for (const color_point& p : points) m.add(p.x, p.weight);
  return {m.s[0] / m.w, m.s[1] / m.w, m.s[2] / m.w};
}

std::uint32_t round_sample(double x, std::uint32_t maxval) noexcept {
  if (!(x > 0.0)) return 0;
  const double r = std::floor(x + 0.5);
  return r >= maxval ? maxval : static_cast<std::uint32_t>(r);
}

}  // namespace

std::vector<color3> split_palette(std::vector<color_point>& points, std::size_t k, split_rule rule) {
  std::priority_queue<box, std::vector<box>, smaller_gain> boxes;
  std::vector<box> done;  // boxes that cannot be cut
  if (!points.empty()) {
    box all{0, points.size()};
    find_cut(points, all, rule);
    boxes.push(all);
  }
  while (!boxes.empty() && boxes.size() + done.size() < k) {
    box b = boxes.top();
    boxes.pop();
    if (b.gain <= 0.0) {
      done.push_back(b);
      continue;
    }
    const auto first = points.begin() + static_cast<std::ptrdiff_t>(b.lo);
    const auto last = points.begin() + static_cast<std::ptrdiff_t>(b.hi);
    const auto middle = std::partition(first, last, [&b](const color_point& p) {
      return bin_of(p.x[b.axis], b.low, b.scale) <= b.last_left;
    });
    const auto mid = static_cast<std::size_t>(middle - points.begin());
    box left{b.lo, mid};
    box right{mid, b.hi};
    find_cut(points, left, rule);
    find_cut(points, right, rule);
    boxes.push(left);
    boxes.push(right);
  }
  for (; !boxes.empty(); boxes.pop()) done.push_back(boxes.top());
  std::sort(done.begin(), done.end(), [](const box& a, const box& b) { return a.lo < b.lo; });
  std::vector<color3> palette;
  palette.reserve(done.size());
  for (const box& b : done) {
    palette.push_back(mean_of(std::span(points).subspan(b.lo, b.hi - b.lo)));
  }
  return palette;
}

namespace {

// Moves each colour to the mean of the points assigned to it, and a colour
// no point chose to the point it would help most (which is then assigned
// to it); says whether one was so moved.
bool move_to_means(std::span<const color_point> points, std::span<const moments> sums, std::vector<color3>& palette,
                   std::vector<std::uint32_t>& assigned) {
  bool moved_empty = false;
  for (std::size_t c = 0; c < palette.size(); ++c) {
    if (sums[c].w > 0.0) {
      palette[c] = {sums[c].s[0] / sums[c].w, sums[c].s[1] / sums[c].w, sums[c].s[2] / sums[c].w};
      continue;
    }
    double worst = 0.0;
    std::size_t at = points.size();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double e = points[i].weight * squared_distance(points[i].x, palette[assigned[i]]);
      if (e > worst) {
        worst = e;
        at = i;
      }
    }
    if (at == points.size()) continue;
    palette[c] = points[at].x;
    assigned[at] = static_cast<std::uint32_t>(c);
    moved_empty = true;
  }
  return moved_empty;
}

}  // namespace

double refine_palette(std::span<const color_point> points, std::vector<color3>& palette,
                      int max_rounds) {
  const std::size_t k = palette.size();
  std::vector<std::uint32_t> assigned(points.size(), 0);
  std::vector<double> safe(k);  // a quarter of the squared distance to the nearest other colour
  std::vector<moments> sums(k);
  // Many points are assigned in two fixed halves, the lower on a second
  // thread, and their sums added in a fixed order: the same result on any
  // number of processors.
  const bool halves = points.size() >= kHalvesPoints;
  std::vector<moments> lower_sums(halves ? k : 0);
  double previous = std::numeric_limits<double>::infinity();
  double error = previous;
  for (int round = 0; round < max_rounds && k > 0; ++round) {
    const palette_search search(palette);
    // A point nearer its colour than half the way to that colour's nearest
    // neighbour has no nearer colour: no search needed.
    for (std::uint32_t c = 0; c < k; ++c) safe[c] = round > 0 ? search.nearest_other(c) / 4 : -1.0;
    // Assigns points [from, to) to their nearest colours and adds them to
    // `into`; gives their squared error.
    const auto assign = [&](std::size_t from, std::size_t to, std::vector<moments>& into) {
      std::fill(into.begin(), into.end(), moments{});
      double e = 0.0;
      for (std::size_t i = from; i < to; ++i) {
        const color_point& p = points[i];
        std::uint32_t a = assigned[i];
        double d = squared_distance(p.x, palette[a]);
        if (!(d < safe[a])) {
          a = search.nearest(p.x, a);
          d = squared_distance(p.x, palette[a]);
          assigned[i] = a;
        }
        e += p.weight * d;
        into[a].add(p.x, p.weight);
      }
      return e;
    };
    if (halves) {
      const std::size_t mid = points.size() / 2;
      double upper_error = 0.0;
      double lower_error = 0.0;
      run_two_halves([&] { upper_error = assign(0, mid, sums); },
                     [&] { lower_error = assign(mid, points.size(), lower_sums); });
      error = upper_error + lower_error;
      for (std::size_t c = 0; c < k; ++c) sums[c].add(lower_sums[c]);
    } else {
      error = assign(0, points.size(), sums);
    }
    const bool moved_empty = move_to_means(points, sums, palette, assigned);
    if (!moved_empty && !(error < previous * (1.0 - 1e-6))) break;
    previous = error;
  }
  return error;
}

palette_choice quantize_choose(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                               int ncolors) {
  return quantize_choose_counted(count_colors(rows, cols, nrows, kCountLimit), maxval, ncolors);
}

palette_choice quantize_choose_counted(color_counts counts, std::uint32_t maxval, int ncolors) {
  palette_choice choice;
  choice.found = counts.points.size();
  choice.exact = counts.exact;
  const auto k = static_cast<std::size_t>(std::max(ncolors, 1));

  std::vector<color3> centres;
  if (counts.points.size() <= k) {
    centres.reserve(counts.points.size());
    for (const color_point& p : counts.points) centres.push_back(p.x);
  } else {
    // Two starts where the work is small; the better end wins.
    centres = split_palette(counts.points, k, split_rule::largest_gain);
    const double error = refine_palette(counts.points, centres, kMaxRounds);
    if (counts.points.size() * k <= kTwoStartsWork) {
      std::vector<color3> other = split_palette(counts.points, k, split_rule::largest_error);
      if (refine_palette(counts.points, other, kMaxRounds) < error) centres = std::move(other);
    }
  }
  // Whole samples, in order, each colour once: two that round alike are one.
  choice.colors.reserve(centres.size());
  for (const color3& c : centres) {
    choice.colors.push_back(
        pixel{round_sample(c[0], maxval), round_sample(c[1], maxval), round_sample(c[2], maxval)});
  }
  const auto before = [](const pixel& a, const pixel& b) {
    return a.r != b.r ? a.r < b.r : a.g != b.g ? a.g < b.g : a.b < b.b;
  };
  std::sort(choice.colors.begin(), choice.colors.end(), before);
  choice.colors.erase(std::unique(choice.colors.begin(), choice.colors.end()), choice.colors.end());
  return choice;
}
