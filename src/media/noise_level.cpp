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

int sample(const SampleGrid& g, int x, int y) {
  const unsigned char* p = g.first + static_cast<std::ptrdiff_t>(y) * g.pitch + static_cast<std::ptrdiff_t>(x) * g.step;
  return g.deep ? p[0] | (p[1] << 8) : p[0];
}

struct Block {
  double mean_abs;      // mean |Laplacian difference| over its centres
  double clipped_share;  // of its centres at the plane's lowest or highest value
  double unchanged_share;  // of its centres where the filter gives 0
};

}  // namespace

std::optional<double> component_noise_sigma(const SampleGrid& g) {
  // The filter's centres are the samples with all eight neighbours: the
  // blocks tile them.
  const int cw = g.width - 2, ch = g.height - 2;
  if (cw < kBlock || ch < kBlock) return std::nullopt;
  int lowest = g.max_value, highest = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const int v = sample(g, x, y);
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  std::vector<Block> blocks;
  std::vector<int> rows[3];
  for (auto& r : rows) r.resize(g.width);
  for (int by = 0; by + kBlock <= ch; by += kBlock) {
    std::vector<long long> sums(cw / kBlock, 0);
    std::vector<int> clipped(cw / kBlock, 0), unchanged(cw / kBlock, 0);
    for (int y = by; y < by + kBlock; ++y) {
      for (int k = 0; k < 3; ++k)
        for (int x = 0; x < g.width; ++x) rows[k][x] = sample(g, x, y + k);
      const int* a = rows[0].data();
      const int* b = rows[1].data();
      const int* c = rows[2].data();
      for (int bx = 0; bx < cw / kBlock; ++bx) {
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
    for (std::size_t bx = 0; bx < sums.size(); ++bx)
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
  mean /= static_cast<double>(n);
  // Immerkaer: sigma = sqrt(pi / 2) / 6 * mean |L| for Gaussian noise.
  const double to_8bit = 255.0 / g.max_value;
  const double sigma = std::sqrt(std::acos(-1.0) / 2) / 6 * mean / kCalibration * to_8bit;
  return std::sqrt(std::max(0.0, sigma * sigma - kTextureFloor * kTextureFloor));
}

NoiseLevel clip_noise_level(const PClip& clip, const std::vector<int>& frames, IScriptEnvironment* env) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const PixelLayout* layout = vi.Layout();
  if (!layout) throw std::runtime_error(std::string("the noise of a ") + FormatName(vi.pixel_type) + " clip cannot be measured");
  // Alpha carries no picture noise.
  const int components = std::min(layout->num_components, 3);
  std::vector<std::vector<double>> measured(components);
  for (const int n : frames) {
    const PVideoFrame frame = clip->GetFrame(n, env);
    for (int c = 0; c < components; ++c) {
      const PixelComponent& comp = layout->components[c];
      const int selector = layout->planes[comp.plane].selector;
      const SampleGrid grid{frame->GetReadPtr(selector) + comp.offset, frame->GetPitch(selector),
                            layout->plane_width(comp.plane, vi.width), layout->plane_height(comp.plane, vi.height),
                            comp.step, layout->deep(), layout->max_value()};
      if (const std::optional<double> s = component_noise_sigma(grid)) measured[c].push_back(*s);
    }
  }
  NoiseLevel level;
  level.frames = static_cast<int>(frames.size());
  for (std::vector<double>& m : measured) {
    if (m.empty()) {
      // A chroma plane of a tiny 4:2:0 frame: the luma still tells.
      level.components.push_back(std::nan(""));
      continue;
    }
    std::sort(m.begin(), m.end());
    const std::size_t h = m.size() / 2;
    level.components.push_back(m.size() % 2 ? m[h] : (m[h - 1] + m[h]) / 2);
  }
  const int deciding = layout->rgb ? components : 1;
  for (int c = 0; c < deciding; ++c) {
    if (std::isnan(level.components[c]))
      throw std::runtime_error("the clip's frames are too small to measure their noise (at least 18x18 samples a plane)");
    level.sigma += level.components[c];
  }
  level.sigma /= deciding;
  return level;
}

}  // namespace vorlix::media
