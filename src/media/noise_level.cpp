#include "media/noise_level.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorlix::media {

namespace {

constexpr int kBlock = 16;
// The flattest share of the blocks the estimate is taken over: texture only
// adds to a block's Laplacian, so the flattest blocks are the ones that
// measure the noise alone.
constexpr double kFlatShare = 0.05;
// The mean of that share is below sigma on pure Gaussian noise, by this
// factor (measured on 1024x1024 noise at sigma 10 to 40: 0.832 to 0.834).
constexpr double kCalibration = 0.833;
// What even the flattest blocks of a photo add at the Laplacian's scale
// (fine texture, the camera's own noise), taken off in quadrature: fitted on
// photos with little added noise, where it would read 5-10% high.
constexpr double kTextureFloor = 1.5;
// A block with more clipped samples than this share reads too low (its noise
// was cut off at black or white); such blocks are left out while enough
// others remain. Clipped is at the plane's own lowest or highest value:
// limited-range video clips at 16 and 235, a picture at 0 and 255.
constexpr double kClippedShares[] = {0.02, 0.1, 0.3, 1.0};
// A block mostly without change (a letterbox bar, a title card, and the
// blocks along their edges) holds little noise to measure, where noise of
// even a level gives 0 at fewer than a tenth of the centres: left out too,
// unless nothing else is left.
constexpr double kUnchangedShare = 0.5;
// JPEG and MPEG code 8x8 blocks: their damage lines up on this grid.
constexpr int kGrid = 8;
// A step counts up to this many levels (8-bit scale), and not at all above
// four times that: a block's edge is a small step in a smooth area, while a
// photo's own edges, larger, fall on every phase of the grid alike and would
// only hide it (and drawn graphics lined up on the grid would pass for it).
constexpr double kStepCap = 8;
// Block damage from this ratio on: on the study's photos JPEG quality 20
// reads 1.27 to 10, Gaussian noise, grain and the clean photos up to 1.07,
// except two crops of JPEG photos, with their own blocks (1.31, 1.37).
constexpr double kBlockDamage = 1.2;
// Film grain where the half-size estimate is this much above the full-size
// one, and at least this level: on the study's photos grain reads 2.9 to
// 4.7 times higher there (8.4 to 16), Gaussian noise from sigma 5 on 0.8 to
// 1.5 times; the texture of a clean or nearly clean photo can read several
// times higher there too, but lower (up to 7.1).
constexpr double kGrainRatio = 2.5;
constexpr double kGrainLevel = 7.5;

struct Block {
  double mean_abs;      // mean |Laplacian difference| over its centres
  double clipped_share;  // of its centres at the plane's lowest or highest value
  double unchanged_share;  // of its centres where the filter gives 0
};

}  // namespace

namespace {

// A component's samples, row after row.
struct Plane {
  int width, height;
  std::vector<int> v;
  int at(int x, int y) const { return v[static_cast<std::size_t>(y) * width + x]; }
};

// Immerkaer's estimate over the flattest blocks of `p`, before the
// calibration: the mean |Laplacian difference| there.
double flat_mean_abs(const Plane& p) {
  const int cw = p.width - 2, ch = p.height - 2;
  const auto [lo, hi] = std::minmax_element(p.v.begin(), p.v.end());
  const int lowest = *lo, highest = *hi;
  std::vector<Block> blocks;
  const int across = cw / kBlock;
  std::vector<long long> sums(across);
  std::vector<int> clipped(across), unchanged(across);
  for (int by = 0; by + kBlock <= ch; by += kBlock) {
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(clipped.begin(), clipped.end(), 0);
    std::fill(unchanged.begin(), unchanged.end(), 0);
    for (int y = by; y < by + kBlock; ++y) {
      const int* a = &p.v[static_cast<std::size_t>(y) * p.width];
      const int* b = a + p.width;
      const int* c = b + p.width;
      for (int bx = 0; bx < across; ++bx) {
        long long sum = 0;
        int clip = 0, flat = 0;
        for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
          // [1 -2 1; -2 4 -2; 1 -2 1]
          const int l = a[x] - 2 * a[x + 1] + a[x + 2] - 2 * (b[x] - 2 * b[x + 1] + b[x + 2]) + c[x] - 2 * c[x + 1] + c[x + 2];
          sum += std::abs(l);
          clip += b[x + 1] == lowest || b[x + 1] == highest;
          flat += l == 0;
        }
        sums[bx] += sum;
        clipped[bx] += clip;
        unchanged[bx] += flat;
      }
    }
    for (int bx = 0; bx < across; ++bx)
      blocks.push_back({static_cast<double>(sums[bx]) / (kBlock * kBlock),
                        static_cast<double>(clipped[bx]) / (kBlock * kBlock),
                        static_cast<double>(unchanged[bx]) / (kBlock * kBlock)});
  }
  std::vector<double> flat;
  const std::size_t enough = std::max<std::size_t>(8, blocks.size() / 20);
  for (double share : kClippedShares) {
    flat.clear();
    for (const Block& b : blocks)
      if (b.clipped_share <= share && (share >= 1.0 || b.unchanged_share <= kUnchangedShare)) flat.push_back(b.mean_abs);
    if (flat.size() >= enough) break;
  }
  std::sort(flat.begin(), flat.end());
  const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(flat.size() * kFlatShare));
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) mean += flat[i];
  return mean / static_cast<double>(n);
}

// Immerkaer: sigma = sqrt(pi / 2) / 6 * mean |L| for Gaussian noise.
double to_sigma(double mean_abs, double to_8bit) {
  const double sigma = std::sqrt(std::acos(-1.0) / 2) / 6 * mean_abs / kCalibration * to_8bit;
  return std::sqrt(std::max(0.0, sigma * sigma - kTextureFloor * kTextureFloor));
}

// The mean |difference| between neighbours (as kStepCap counts it) across
// the 8-sample grid's lines against that between the others, along rows and
// along columns, each at the grid's phase where it is largest (a crop moves
// the grid), and the lower of the two: block damage shows both ways.
double block_edge_ratio(const Plane& p, int cap) {
  double ratio[2];
  for (int dir = 0; dir < 2; ++dir) {
    double sum[kGrid] = {};
    long long count[kGrid] = {};
    const int w = dir == 0 ? p.width - 1 : p.width, h = dir == 0 ? p.height : p.height - 1;
    const int step = dir == 0 ? 1 : p.width;
    for (int y = 0; y < h; ++y) {
      const int* row = &p.v[static_cast<std::size_t>(y) * p.width];
      for (int x = 0; x < w; ++x) {
        const int phase = (dir == 0 ? x : y) % kGrid;
        const int d = std::abs(row[x + step] - row[x]);
        if (d <= 4 * cap) sum[phase] += std::min(d, cap);
        ++count[phase];
      }
    }
    int edge = 0;
    double mean[kGrid];
    for (int k = 0; k < kGrid; ++k) {
      mean[k] = count[k] ? sum[k] / static_cast<double>(count[k]) : 0;
      if (mean[k] > mean[edge]) edge = k;
    }
    double inside = 0;
    for (int k = 0; k < kGrid; ++k)
      if (k != edge) inside += mean[k] / (kGrid - 1);
    ratio[dir] = inside > 0 ? mean[edge] / inside : 1.0;
  }
  return std::min(ratio[0], ratio[1]);
}

}  // namespace

std::optional<ComponentNoise> component_noise(const SampleGrid& g) {
  // The filter's centres are the samples with all eight neighbours: the
  // blocks tile them.
  if (g.width - 2 < kBlock || g.height - 2 < kBlock) return std::nullopt;
  Plane fine{g.width, g.height, std::vector<int>(static_cast<std::size_t>(g.width) * g.height)};
  for (int y = 0; y < g.height; ++y) {
    const unsigned char* p = g.first + static_cast<std::ptrdiff_t>(y) * g.pitch;
    int* out = &fine.v[static_cast<std::size_t>(y) * g.width];
    if (g.deep)
      for (int x = 0; x < g.width; ++x, p += g.step) out[x] = p[0] | (p[1] << 8);
    else
      for (int x = 0; x < g.width; ++x, p += g.step) out[x] = p[0];
  }
  const double to_8bit = 255.0 / g.max_value;
  ComponentNoise n;
  n.sigma = to_sigma(flat_mean_abs(fine), to_8bit);
  n.block_edges = block_edge_ratio(fine, std::max(1, static_cast<int>(std::lround(kStepCap / to_8bit))));
  // Half size, each sample the sum of four: white noise's sigma doubles
  // there (the mean's halves), correlated noise's more.
  Plane half{g.width / 2, g.height / 2, {}};
  n.coarse_sigma = n.sigma;
  if (half.width - 2 >= kBlock && half.height - 2 >= kBlock) {
    half.v.resize(static_cast<std::size_t>(half.width) * half.height);
    for (int y = 0; y < half.height; ++y)
      for (int x = 0; x < half.width; ++x)
        half.v[static_cast<std::size_t>(y) * half.width + x] =
            fine.at(2 * x, 2 * y) + fine.at(2 * x + 1, 2 * y) + fine.at(2 * x, 2 * y + 1) + fine.at(2 * x + 1, 2 * y + 1);
    n.coarse_sigma = to_sigma(flat_mean_abs(half), to_8bit / 2);
  }
  return n;
}

std::optional<double> component_noise_sigma(const SampleGrid& g) {
  const std::optional<ComponentNoise> n = component_noise(g);
  if (!n) return std::nullopt;
  return n->sigma;
}

const char* noise_kind_name(NoiseKind kind) {
  switch (kind) {
    case NoiseKind::gaussian: return "gaussian";
    case NoiseKind::grain: return "grain";
    case NoiseKind::blocks: return "blocks";
  }
  return "?";
}

NoiseKind noise_kind(double sigma, double coarse_sigma, double block_edges) {
  if (block_edges >= kBlockDamage) return NoiseKind::blocks;
  if (coarse_sigma >= kGrainLevel && coarse_sigma >= kGrainRatio * sigma) return NoiseKind::grain;
  return NoiseKind::gaussian;
}

namespace {

double median(std::vector<double> m) {
  std::sort(m.begin(), m.end());
  const std::size_t h = m.size() / 2;
  return m.size() % 2 ? m[h] : (m[h - 1] + m[h]) / 2;
}

}  // namespace

NoiseLevel clip_noise_level(const PClip& clip, const std::vector<int>& frames, IScriptEnvironment* env) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelLayout* layout = vi.Layout();
  if (!layout) throw std::runtime_error(std::string("the noise of a ") + FormatName(vi.pixel_type) + " clip cannot be measured");
  // Alpha carries no picture noise.
  const int components = std::min(layout->num_components, 3);
  std::vector<std::vector<ComponentNoise>> measured(components);
  for (const int n : frames) {
    const PVideoFrame frame = clip->GetFrame(n, env);
    for (int c = 0; c < components; ++c) {
      const PixelComponent& comp = layout->components[c];
      const int selector = layout->planes[comp.plane].selector;
      const SampleGrid grid{frame->GetReadPtr(selector) + comp.offset, frame->GetPitch(selector),
                            layout->plane_width(comp.plane, vi.width), layout->plane_height(comp.plane, vi.height),
                            comp.step, layout->deep(), layout->max_value()};
      if (const std::optional<ComponentNoise> s = component_noise(grid)) measured[c].push_back(*s);
    }
  }
  NoiseLevel level;
  level.frames = static_cast<int>(frames.size());
  const int deciding = layout->rgb ? components : 1;
  double coarse = 0, edges = 0;
  for (int c = 0; c < components; ++c) {
    const std::vector<ComponentNoise>& m = measured[c];
    if (m.empty()) {
      // A chroma plane of a tiny 4:2:0 frame: the luma still tells.
      if (c < deciding)
        throw std::runtime_error("the clip's frames are too small to measure their noise (at least 18x18 samples a plane)");
      level.components.push_back(std::nan(""));
      continue;
    }
    auto each = [&](double ComponentNoise::*field) {
      std::vector<double> v;
      for (const ComponentNoise& n : m) v.push_back(n.*field);
      return median(std::move(v));
    };
    level.components.push_back(each(&ComponentNoise::sigma));
    if (c < deciding) {
      level.fine_sigma += level.components[c] / deciding;
      coarse += each(&ComponentNoise::coarse_sigma) / deciding;
      edges += each(&ComponentNoise::block_edges) / deciding;
    }
  }
  level.coarse_sigma = coarse;
  level.block_edges = edges;
  level.kind = noise_kind(level.fine_sigma, coarse, edges);
  level.sigma = level.kind == NoiseKind::grain ? coarse : level.fine_sigma;
  return level;
}

}  // namespace vorlix::media
