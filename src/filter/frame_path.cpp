// One frame path for every format the filter takes. The format's pixel layout
// says where each component's samples lie; the components are restored in
// groups, each group one work image with a channel per component:
//
//   RGB24       one group: B, G, R, three component views of the one plane
//   YV12, I420  three groups: Y, then U, then V, each alone on its plane
//
// The first group works on the region itself, reads the mask clip and fills
// by init mode. A later group is the planar hook: its region is the region
// scaled to its plane's size, its mask the one the group before left, shrunk
// to that region, and its masked samples always get the smart fill.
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

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "restore/inpaint_prep.h"
#include "restore/resampler.h"
#include "restore/resize_prep.h"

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

// A group's plane size in samples and rows, as the frame has it.
struct PlaneSize {
  int w, h;
};

PlaneSize plane_size(const VideoFrame& f, const PixelLayout& layout, Group group) {
  const PixelPlane& p = layout.planes[layout.components[group.first].plane];
  return {f.GetRowSize(p.selector) / p.pixel_bytes, f.GetHeight(p.selector)};
}

// The rectangle of the group's components into the channels of `work`,
// which is r.w x r.h with group.count channels. Also reads the mask.
void extract(const VideoFrame& frame, const PixelLayout& layout, Group group, const Rect& r, Image& work) {
  const std::size_t channel = static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h);
  for (int k = 0; k < group.count; ++k) {
    const auto view = reading(frame, layout, group.first + k);
    unsigned char* d = work.data() + static_cast<std::size_t>(k) * channel;
    for (int y = 0; y < r.h; ++y, d += r.w) {
      const unsigned char* s = view.at(r.x0, r.row0 + y);
      if (view.step == 1) {
        std::memcpy(d, s, static_cast<std::size_t>(r.w));
      } else {
        for (int x = 0; x < r.w; ++x) d[x] = s[std::ptrdiff_t{x} * view.step];
      }
    }
  }
}

// The work image, with the size the passes left it, to the group's
// components from sample x0 of buffer row row0 on. Only sample bytes are
// written; the padding between row size and pitch is never touched.
void write_back(const Image& work, const PixelLayout& layout, Group group, int x0, int row0, VideoFrame& output) {
  const int W = static_cast<int>(work.width()), R = static_cast<int>(work.height());
  const PlaneSize out = plane_size(output, layout, group);
  if (x0 + W > out.w || row0 < 0 || row0 + R > out.h)
    throw std::logic_error("write-back outside the output plane");
  const std::size_t channel = static_cast<std::size_t>(W) * static_cast<std::size_t>(R);
  for (int k = 0; k < group.count; ++k) {
    const auto view = writing(output, layout, group.first + k);
    const unsigned char* s = work.data() + static_cast<std::size_t>(k) * channel;
    for (int y = 0; y < R; ++y, s += W) {
      unsigned char* d = view.at(x0, row0 + y);
      if (view.step == 1) {
        std::memcpy(d, s, static_cast<std::size_t>(W));
      } else {
        for (int x = 0; x < W; ++x) d[std::ptrdiff_t{x} * view.step] = s[x];
      }
    }
  }
}

void fill(VideoFrame& output, const PixelLayout& layout, Group group, unsigned char value) {
  const PlaneSize out = plane_size(output, layout, group);
  for (int k = 0; k < group.count; ++k) {
    const auto view = writing(output, layout, group.first + k);
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) *view.at(x, y) = value;
  }
}

bool same_component(const PixelLayout& a, int i, const PixelLayout& b, int j) {
  const PixelComponent &ca = a.components[i], &cb = b.components[j];
  const PixelPlane &pa = a.planes[ca.plane], &pb = b.planes[cb.plane];
  return ca.step == cb.step && ca.offset == cb.offset && pa.log2_w == pb.log2_w && pa.log2_h == pb.log2_h &&
         pa.pixel_bytes == pb.pixel_bytes;
}

}  // namespace

bool frame_path_takes(const PixelLayout& layout) {
  if (layout.bytes_per_sample != 1 || layout.num_components != 3) return false;
  for (int i = 0; i < layout.num_components; ++i) {
    const PixelComponent& c = layout.components[i];
    if (c.step != layout.planes[c.plane].pixel_bytes) return false;
  }
  return true;
}

bool mask_reads_like(const PixelLayout& mask, const PixelLayout& source) {
  if (mask.rgb != source.rgb || mask.bottom_up != source.bottom_up ||
      mask.bytes_per_sample != source.bytes_per_sample || mask.num_components != source.num_components)
    return false;
  for (int i = 0; i < mask.num_components; ++i)
    if (!same_component(mask, i, source, i)) return false;
  return true;
}

void restore_frame(const VorlixFilter& filter, const FrameSet& frames) {
  const PixelLayout& layout = *filter.output_info().Layout();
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

  // Inpainting hands the mask from group to group: the first reads it, the
  // next shrinks it to its region, and so on.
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

    // A luma region one column wide or one row high has no chroma region:
    // U and V keep their copy, the Y plane has been inpainted.
    RestorableImage work(r.w, r.h, 1, group.count);
    if (work.is_empty()) {
      // A source one pixel wide or high has no chroma to resize: the output's
      // chroma is neutral rather than the allocator's zeros (green).
      if (filter.is_resize() && !first) fill(output, layout, group, 128);
      continue;
    }
    extract(source, layout, group, r, work);

    if (filter.has_mask()) {
      if (first) {
        // A pixel is marked where the mask's first component (blue, or Y) is
        // not 0; the mask is read in its own row order, which is the source's.
        const PixelLayout& mask_layout = *filter.mask_clip()->GetVideoInfo().Layout();
        mask.assign(region.region_w, region.region_h, 1, 1);
        extract(*frames.mask, mask_layout, Group{0, 1},
                in_buffer_order(mask_layout, frames.mask->GetHeight(), region.mask_dx, region.mask_dy, region.region_w, region.region_h),
                mask);
        initial_fill(work, mask, static_cast<uint32_t>(filter.init_mode()));
      } else {
        // Nearest neighbour: chroma sample (x, y) takes luma mask sample
        // (x * region_w / chroma_w, y * region_h / chroma_h). V finds the
        // size already right, which leaves the mask as it is.
        resize_image(mask, r.w, r.h, 1, 1, kNearest);
        // The init modes act on Y only.
        smart_fill(work, mask);
      }
    } else if (filter.is_resize()) {
      const PlaneSize target = plane_size(output, layout, group);
      prepare_resize(work, mask, target.w, target.h, filter.anchor(), filter.init_mode());
    }

    run_passes(filter, work, mask);
    // In resize mode the region is the whole plane: the result lands at 0, 0.
    write_back(work, layout, group, r.x0, r.row0, output);
  }
}

}  // namespace vorlix
