#include "media/colour/raw_planes.h"

namespace vorlix::media {

bool raw_planes(const VideoFrame& frame, const VideoInfo& vi, RawPlanes* out) {
  const PixelLayout& layout = *vi.Layout();
  RawPlanes planes;
  bool seen[kMaxPlanes] = {};
  for (int c = 0; c < layout.num_components; ++c) {
    const int p = layout.components[c].plane;
    if (seen[p]) continue;
    seen[p] = true;
    const int selector = layout.planes[p].selector;
    const int row_size = static_cast<int>(layout.plane_row_size(p, vi.width));
    const int height = layout.plane_height(p, vi.height);
    if (frame.GetRowSize(selector) < row_size || frame.GetHeight(selector) < height) return false;
    RawPlane& r = planes.plane[planes.count++];
    // The read pointer: a frame others hold too is not writable (its write
    // pointer is null), and callers write only into frames they just made.
    r = {const_cast<unsigned char*>(frame.GetReadPtr(selector)), frame.GetPitch(selector), row_size, height};
    if (layout.bottom_up && height > 0) {
      r.top += static_cast<std::ptrdiff_t>(height - 1) * r.pitch;
      r.pitch = -r.pitch;
    }
  }
  *out = planes;
  return true;
}

bool append_raw_picture(const VideoFrame& frame, const VideoInfo& vi, std::vector<unsigned char>& out) {
  RawPlanes planes;
  if (!raw_planes(frame, vi, &planes)) return false;
  for (int i = 0; i < planes.count; ++i) {
    const RawPlane& p = planes.plane[i];
    for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.row(y), p.row(y) + p.row_size);
  }
  return true;
}

void copy_ffmpeg_planes(const unsigned char* const* data, const int* linesize, VideoFrame& frame, const VideoInfo& vi,
                        IScriptEnvironment* env) {
  if (vi.IsPlanarRGB()) {
    // ffmpeg's planar RGB is G, B, R, the order of the frame's plane slots
    // (the layout lists its components B, G, R).
    static constexpr int slots[] = {PLANAR_G, PLANAR_B, PLANAR_R};
    for (int i = 0; i < 3; ++i)
      env->BitBlt(frame.GetWritePtr(slots[i]), frame.GetPitch(slots[i]), data[i], linesize[i], frame.GetRowSize(slots[i]),
                  frame.GetHeight(slots[i]));
    return;
  }
  RawPlanes planes;
  raw_planes(frame, vi, &planes);
  for (int i = 0; i < planes.count; ++i) {
    const RawPlane& p = planes.plane[i];
    env->BitBlt(p.top, static_cast<int>(p.pitch), data[i], linesize[i], p.row_size, p.height);
  }
}

}  // namespace vorlix::media
