// One frame path for every format the filter takes. The format's pixel layout
// says where each component's samples lie; the components are restored in
// groups, each group one work image with a channel per component:
//
//   RGB24, RGBP     one group: B, G, R (three component views of one packed
//                   plane, or three planes)
//   YUV (any        one group per plane: Y, then U, then V
//   subsampling),
//   grey            Y alone
//
// The first group works on the region itself, reads the mask clip and fills
// by init mode. A later group is the planar hook: its region is the region
// scaled to its plane's size (divided by the plane's subsampling), its mask
// the one the group before left, shrunk to that region, and its masked
// samples always get the smart fill.
//
// 8-bit samples are restored as bytes. Deeper ones (16-bit little-endian
// words) are restored in floating point, scaled to the 8-bit range so that
// every parameter means what it means at 8 bits, and written back rounded to
// their own depth:
//
//   work = word * 255 / max        word = round(work * max / 255), clamped
//
// A work image keeps its frame's buffer row order. RGB24 frames are stored
// bottom row first: buffer row k is picture row H - 1 - k, so a work image's
// row 0 is the region's bottom picture row:
//
//   picture row   buffer row      work-image row
//   y0            H - 1 - y0      region_h - 1
//   ...           ...             ...
//   y1 - 1        H - y1          0
//
// Every later step (mask, fill, resize anchors) works in that orientation.
// Planar frames are stored top row first and are not turned.
#include "filter/frame_path.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "restore/core_budget.h"
#include "restore/inpaint_prep.h"
#include "restore/passes.h"
#include "restore/resampler.h"
#include "restore/resize_prep.h"
#include "restore/team.h"

namespace vorlix {
namespace {

// Components first .. first + count - 1, on planes of one subsampling.
struct Group {
  int first, count;
};

int groups_of(const PixelLayout& layout, Group (&groups)[kMaxComponents]) {
  // The colour channels of an RGB picture steer one geometry together; Y, U
  // and V are restored each on its own.
  if (layout.rgb) {
    groups[0] = {0, layout.num_components};
    return 1;
  }
  for (int i = 0; i < layout.num_components; ++i) groups[i] = {i, 1};
  return layout.num_components;
}

// A rectangle of samples; rows counted in buffer order.
struct Rect {
  int x0, row0, w, h;
};

// Picture rows y0 .. y0 + h - 1 of a plane `rows` high, in buffer order.
Rect in_buffer_order(const PixelLayout& layout, int rows, int x0, int y0, int w, int h) {
  return {x0, layout.bottom_up ? rows - y0 - h : y0, w, h};
}

// One component of a frame: sample x of buffer row `row` lies at
// origin + row * pitch + x * step.
template <class Byte>
struct ComponentView {
  Byte* origin;
  std::ptrdiff_t pitch;
  int step;
  Byte* at(int x, int row) const { return origin + row * pitch + std::ptrdiff_t{x} * step; }
};

int selector_of(const PixelLayout& layout, int component) {
  return layout.planes[layout.components[component].plane].selector;
}

ComponentView<const unsigned char> reading(const VideoFrame& f, const PixelLayout& layout, int component) {
  const int s = selector_of(layout, component);
  const PixelComponent& c = layout.components[component];
  return {f.GetReadPtr(s) + c.offset, f.GetPitch(s), c.step};
}

ComponentView<unsigned char> writing(VideoFrame& f, const PixelLayout& layout, int component) {
  const int s = selector_of(layout, component);
  const PixelComponent& c = layout.components[component];
  return {f.GetWritePtr(s) + c.offset, f.GetPitch(s), c.step};
}

// The component a mask is read from: the first one on the first plane (blue
// of RGB24, G of planar RGB, Y of YUV).
int first_plane_component(const PixelLayout& layout) {
  int best = -1;
  for (int i = 0; i < layout.num_components; ++i)
    if (layout.components[i].plane == 0 && (best < 0 || layout.components[i].offset < layout.components[best].offset))
      best = i;
  return best;
}

// A group's plane size in samples and rows, as the frame has it.
struct PlaneSize {
  int w, h;
};

PlaneSize plane_size(const VideoFrame& f, const PixelLayout& layout, Group group) {
  const PixelPlane& p = layout.planes[layout.components[group.first].plane];
  return {f.GetRowSize(p.selector) / p.pixel_bytes, f.GetHeight(p.selector)};
}

unsigned read_word(const unsigned char* p) { return p[0] | (unsigned{p[1]} << 8); }

// One sample between a frame and a work image.
struct Bytes {
  static unsigned char in(const unsigned char* p) { return *p; }
  static void out(unsigned char v, unsigned char* p) { *p = v; }
};
struct Words {
  float to_work;     // 255 / max
  double to_frame;   // max / 255
  double max;
  explicit Words(const PixelLayout& layout)
      : to_work(255.0f / static_cast<float>(layout.max_value())),
        to_frame(layout.max_value() / 255.0),
        max(layout.max_value()) {}
  float in(const unsigned char* p) const { return static_cast<float>(read_word(p)) * to_work; }
  void out(float v, unsigned char* p) const {
    const double w = std::nearbyint(static_cast<double>(v) * to_frame);
    const unsigned u = static_cast<unsigned>(w < 0 ? 0 : w > max ? max : w);
    p[0] = static_cast<unsigned char>(u & 0xFF);
    p[1] = static_cast<unsigned char>(u >> 8);
  }
};

Bytes codec_for(const PixelLayout&, unsigned char*) { return {}; }
Words codec_for(const PixelLayout& layout, float*) { return Words(layout); }

// A copy between a frame and a work image, row by row (each row's samples
// written by one thread, so the result is the same for any split): a large
// one on a team of the budget's free cores, at least kRowsTeamBytes a member.
// A fresh work image or output frame then has its pages first touched on
// several cores at once, where one thread took 6-8 ms at 1080p.
constexpr std::size_t kRowsTeamBytes = std::size_t{1} << 18;

template <class F>
void by_rows(int rows, std::size_t row_bytes, F&& f) {
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(rows) * row_bytes / kRowsTeamBytes,
                                                   static_cast<std::size_t>(rows));
  if (wanted <= 1) {
    for (int y = 0; y < rows; ++y) f(y);
    return;
  }
  const CoreShare cores(1, 1.0f);
  run_team(static_cast<unsigned>(std::min<std::size_t>(wanted, cores.cores())), [&](TeamMember& member) {
    member.for_static(0, rows, [&](long y) { f(static_cast<int>(y)); });
  });
}

// The rectangle of the group's components into the channels of `work`,
// which is r.w x r.h with group.count channels.
template <class T>
void extract(const VideoFrame& frame, const PixelLayout& layout, Group group, const Rect& r,
             cimg_library::CImg<T>& work) {
  const auto codec = codec_for(layout, static_cast<T*>(nullptr));
  const std::size_t channel = static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h);
  ComponentView<const unsigned char> views[kMaxComponents];
  for (int k = 0; k < group.count; ++k) views[k] = reading(frame, layout, group.first + k);
  by_rows(r.h, static_cast<std::size_t>(r.w) * group.count * sizeof(T), [&](int y) {
    for (int k = 0; k < group.count; ++k) {
      const auto& view = views[k];
      T* d = work.data() + static_cast<std::size_t>(k) * channel + static_cast<std::size_t>(y) * r.w;
      const unsigned char* s = view.at(r.x0, r.row0 + y);
      if constexpr (std::is_same_v<T, unsigned char>) {
        if (view.step == 1) {
          std::memcpy(d, s, static_cast<std::size_t>(r.w));
          continue;
        }
      }
      for (int x = 0; x < r.w; ++x) d[x] = codec.in(s + std::ptrdiff_t{x} * view.step);
    }
  });
}

// The mask clip's samples over the region: its first plane's first
// component, in its own row order and depth. An 8-bit sample is kept as it
// is; a deeper one marks its pixel with 255 when it is not 0.
void extract_mask(const VideoFrame& frame, const PixelLayout& layout, const Rect& r, Image& mask) {
  const int component = first_plane_component(layout);
  if (!layout.deep()) {
    extract(frame, layout, Group{component, 1}, r, mask);
    return;
  }
  const auto view = reading(frame, layout, component);
  unsigned char* d = mask.data();
  for (int y = 0; y < r.h; ++y, d += r.w) {
    const unsigned char* s = view.at(r.x0, r.row0 + y);
    for (int x = 0; x < r.w; ++x) d[x] = read_word(s + std::ptrdiff_t{x} * view.step) != 0 ? 255 : 0;
  }
}

// The work image, with the size the passes left it, to the group's
// components from sample x0 of buffer row row0 on. Only sample bytes are
// written; the padding between row size and pitch is never touched.
template <class T>
void write_back(const cimg_library::CImg<T>& work, const PixelLayout& layout, Group group, int x0, int row0,
                VideoFrame& output) {
  const auto codec = codec_for(layout, static_cast<T*>(nullptr));
  const int W = static_cast<int>(work.width()), R = static_cast<int>(work.height());
  const PlaneSize out = plane_size(output, layout, group);
  if (x0 + W > out.w || row0 < 0 || row0 + R > out.h)
    throw std::logic_error("write-back outside the output plane");
  const std::size_t channel = static_cast<std::size_t>(W) * static_cast<std::size_t>(R);
  ComponentView<unsigned char> views[kMaxComponents];
  for (int k = 0; k < group.count; ++k) views[k] = writing(output, layout, group.first + k);
  by_rows(R, static_cast<std::size_t>(W) * group.count * sizeof(T), [&](int y) {
    for (int k = 0; k < group.count; ++k) {
      const auto& view = views[k];
      const T* s = work.data() + static_cast<std::size_t>(k) * channel + static_cast<std::size_t>(y) * W;
      unsigned char* d = view.at(x0, row0 + y);
      if constexpr (std::is_same_v<T, unsigned char>) {
        if (view.step == 1) {
          std::memcpy(d, s, static_cast<std::size_t>(W));
          continue;
        }
      }
      for (int x = 0; x < W; ++x) codec.out(s[x], d + std::ptrdiff_t{x} * view.step);
    }
  });
}

// The middle of the range at the layout's depth (128 at 8 bits, 512 at 10).
void fill_neutral(VideoFrame& output, const PixelLayout& layout, Group group) {
  const PlaneSize out = plane_size(output, layout, group);
  const unsigned value = 128u << (layout.bits_per_sample - 8);
  for (int k = 0; k < group.count; ++k) {
    const auto view = writing(output, layout, group.first + k);
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) {
        unsigned char* p = view.at(x, y);
        p[0] = static_cast<unsigned char>(value & 0xFF);
        if (layout.deep()) p[1] = static_cast<unsigned char>(value >> 8);
      }
  }
}

template <class T>
void restore_groups(const VorlixFilter& filter, const FrameSet& frames, const PixelLayout& layout) {
  const WorkRegion& region = filter.region();
  const VideoFrame& source = frames.source;
  VideoFrame& output = frames.output;
  Group groups[kMaxComponents];
  const int ngroups = groups_of(layout, groups);
  const PlaneSize picture = plane_size(source, layout, groups[0]);

  // Only an inpainting region can leave output samples unwritten; the first
  // group's test decides for every plane.
  if (filter.has_mask() && (region.region_w < picture.w || region.region_h < picture.h)) {
    for (int i = 0; i < layout.num_planes; ++i) {
      const int s = layout.planes[i].selector;
      frames.env->BitBlt(output.GetWritePtr(s), output.GetPitch(s), source.GetReadPtr(s), source.GetPitch(s),
                         source.GetRowSize(s), source.GetHeight(s));
    }
  }

  // Every group is prepared first, in order (inpainting hands the mask from
  // group to group: the first reads it, the next shrinks it to its region,
  // and so on); then all groups are restored at the same time, on one team,
  // and written back.
  struct Prepared {
    Group group{};
    Rect r{};
    BasicRestorableImage<T> work;
    Image mask;
  };
  std::vector<std::unique_ptr<Prepared>> prepared;
  Image mask;
  for (int gi = 0; gi < ngroups; ++gi) {
    const Group group = groups[gi];
    const bool first = gi == 0;
    const PlaneSize plane = plane_size(source, layout, group);
    Rect r;
    if (first) {
      r = in_buffer_order(layout, plane.h, region.x0, region.y0, region.region_w, region.region_h);
    } else {
      const ChromaRegion cr = chroma_region(region, picture.w, picture.h, plane.w, plane.h);
      r = in_buffer_order(layout, plane.h, cr.x0, cr.y0, cr.w, cr.h);
    }

    // A luma region one column wide or one row high has no 4:2:0 chroma
    // region: U and V keep their copy, the Y plane has been inpainted.
    BasicRestorableImage<T> work(r.w, r.h, 1, group.count);
    if (work.is_empty()) {
      // A source one pixel wide or high has no chroma to resize: the output's
      // chroma is neutral rather than whatever the new frame held.
      if (filter.is_resize() && !first) fill_neutral(output, layout, group);
      continue;
    }
    extract(source, layout, group, r, work);

    if (filter.has_mask()) {
      if (first) {
        // A pixel is marked where the mask's first plane is not 0. The mask
        // is read in its own row order and turned when the source's differs
        // (an RGB24 mask on a planar clip).
        const PixelLayout& mask_layout = *filter.mask_clip()->GetVideoInfo().Layout();
        mask.assign(region.region_w, region.region_h, 1, 1);
        extract_mask(*frames.mask, mask_layout,
                     in_buffer_order(mask_layout, frames.mask->GetHeight(), region.mask_dx, region.mask_dy, region.region_w,
                                     region.region_h),
                     mask);
        if (mask_layout.bottom_up != layout.bottom_up) mask.mirror('y');
        initial_fill(work, mask, static_cast<uint32_t>(filter.init_mode()));
      } else {
        // Nearest neighbour: chroma sample (x, y) takes luma mask sample
        // (x * region_w / chroma_w, y * region_h / chroma_h). A plane of the
        // mask's size (4:4:4, or V after U) leaves the mask as it is.
        resize_image(mask, r.w, r.h, 1, 1, kNearest);
        // The init modes act on Y only.
        smart_fill(work, mask);
      }
    } else if (filter.is_resize()) {
      const PlaneSize target = plane_size(output, layout, group);
      prepare_resize(work, mask, target.w, target.h, filter.anchor(), filter.init_mode());
    }

    auto p = std::make_unique<Prepared>();
    p->group = group;
    p->r = r;
    p->work.swap(work);
    p->mask = mask;
    prepared.push_back(std::move(p));
  }

  // One team for all groups: each step's work of every plane between the
  // same barriers, so a 4:2:0 frame's planes end together on its cores.
  std::vector<PassJob<T>> jobs;
  for (const auto& p : prepared)
    if (!p->work.is_empty()) jobs.push_back({&p->work, &p->mask});
  if (!jobs.empty()) run_restoration_passes(jobs, filter.params());
  for (const auto& p : prepared)
    // In resize mode the region is the whole plane: the result lands at 0, 0.
    write_back(p->work, layout, p->group, p->r.x0, p->r.row0, output);
}

}  // namespace

bool frame_path_takes(const PixelLayout& layout) {
  if (layout.bytes_per_sample != 1 && layout.bytes_per_sample != 2) return false;
  if (layout.num_components != 1 && layout.num_components != 3) return false;
  for (int i = 0; i < layout.num_components; ++i) {
    const PixelComponent& c = layout.components[i];
    if (c.step != layout.planes[c.plane].pixel_bytes) return false;
  }
  return true;
}

bool mask_readable(const PixelLayout& mask) {
  const int c = first_plane_component(mask);
  return c >= 0 && mask.planes[0].log2_w == 0 && mask.planes[0].log2_h == 0;
}

uint64_t noise_fill_draws(const PixelLayout& layout, const WorkRegion& region, const PixelLayout& mask_layout,
                          const VideoFrame& mask_frame) {
  Group groups[kMaxComponents];
  groups_of(layout, groups);
  Image mask(region.region_w, region.region_h, 1, 1);
  extract_mask(mask_frame, mask_layout,
               in_buffer_order(mask_layout, mask_frame.GetHeight(), region.mask_dx, region.mask_dy, region.region_w,
                               region.region_h),
               mask);
  const unsigned char* m = mask.data();
  const uint64_t marked = static_cast<uint64_t>(std::count_if(m, m + mask.size(), [](unsigned char v) { return v != 0; }));
  return marked * static_cast<uint64_t>(groups[0].count);
}

void restore_frame(const VorlixFilter& filter, const FrameSet& frames) {
  const PixelLayout& layout = *filter.output_info().Layout();
  if (layout.deep())
    restore_groups<float>(filter, frames, layout);
  else
    restore_groups<unsigned char>(filter, frames, layout);
}

}  // namespace vorlix
