/*
 * Takes interlaced frames apart into fields and puts them together again by copying whole picture
 * rows, plane by plane, as frames are requested. Each filter's constructor rewrites the inherited
 * vi to describe its output, while GetFrame asks the child for the input height, so the two
 * heights must not be confused. Both address rows through rows_of, which lets one loop serve
 * top-down and bottom-up frames. Weaving undoes the split only when both are given the same
 * top_first.
 */
#include "media/fields.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/extensions.h"

namespace vorlix::media {
namespace {

// A plane by picture rows: `top` the picture's top row, `pitch` the step
// down one picture row (negative for a bottom-up frame).
struct Rows {
  unsigned char* top;
  std::ptrdiff_t pitch;
};

// Row y of the picture is then at top + y * pitch either way up. A bottom-up plane of 4 rows with
// pitch 100 gives top = base + 300 and a step of -100. The products are taken in ptrdiff_t so that
// a large plane does not overflow int.
Rows rows_of(const PixelLayout& l, unsigned char* base, int pitch, int height) {
  if (l.bottom_up) return {base + std::ptrdiff_t{height - 1} * pitch, -std::ptrdiff_t{pitch}};
  return {base, pitch};
}

// Callers pass the doubled term in 64 bits; dividing by the gcd brings the pair down again before
// the cast to unsigned. Weaving fields at 60000/1001 gives 60000/2002, stored as 30000/1001.
void set_rate(VideoInfo* vi, uint64_t num, uint64_t den) {
  const uint64_t g = std::gcd(num, den);
  vi->SetFPS(static_cast<unsigned>(num / g), static_cast<unsigned>(den / g));
}

class SeparateFields : public GenericVideoFilter {
 public:
  SeparateFields(PClip clip, bool top_first) : GenericVideoFilter(std::move(clip)), top_first_(top_first) {
    layout_ = vi.Layout();
    if (!layout_) throw std::runtime_error("cannot take a " + FormatName(vi.pixel_type) + " clip apart by field");
    int multiple = 2;
    // Each plane must split evenly, chroma included. With log2_h 1 the shift gives 4: a height of
    // 482 would leave 241 chroma rows, which two fields cannot share.
    for (int i = 0; i < layout_->num_planes; ++i) multiple = std::max(multiple, 2 << layout_->planes[i].log2_h);
    if (vi.height % multiple != 0)
      throw std::runtime_error("an interlaced " + FormatName(vi.pixel_type) + " clip " + std::to_string(vi.height) +
                               " lines high cannot be split into fields (its height must be a multiple of " +
                               std::to_string(multiple) + "): give --fields off");
    vi.height /= 2;
    // A stream's unknown length (INT_MAX) stays unknown.
    vi.num_frames = vi.num_frames >= INT_MAX / 2 ? INT_MAX : vi.num_frames * 2;
    set_rate(&vi, uint64_t{vi.fps_numerator} * 2, vi.fps_denominator);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    // Fields 6 and 7 both come from child frame 3.
    const PVideoFrame frame = child->GetFrame(n / 2, env);
    // Field 0 is the first in time: the top one for a top-first clip.
    const int parity = (n % 2 == 0) == top_first_ ? 0 : 1;
    PVideoFrame out = env->NewVideoFrame(vi);
    const int height = child->GetVideoInfo().height;
    for (int i = 0; i < layout_->num_planes; ++i) {
      const int plane = layout_->planes[i].selector;
      const Rows in = rows_of(*layout_, const_cast<unsigned char*>(frame->GetReadPtr(plane)), frame->GetPitch(plane),
                              layout_->plane_height(i, height));
      const Rows to = rows_of(*layout_, out->GetWritePtr(plane), out->GetPitch(plane), layout_->plane_height(i, vi.height));
      // The row size is copied, not the pitch, as the two frames may be padded differently.
      const std::size_t row = static_cast<std::size_t>(out->GetRowSize(plane));
      for (int y = 0; y < layout_->plane_height(i, vi.height); ++y)
        std::memcpy(to.top + y * to.pitch, in.top + (2 * y + parity) * in.pitch, row);
    }
    return out;
  }

  int SetCacheHints(int hints, int frame) override {
    // The first frame of a run, in fields.
    return child->SetCacheHints(hints, hints == VORLIX_HINT_FIRST_FRAME ? frame / 2 : frame);
  }

 private:
  bool top_first_;
  const PixelLayout* layout_ = nullptr;
};

class WeaveFields : public GenericVideoFilter {
 public:
  WeaveFields(PClip fields, bool top_first) : GenericVideoFilter(std::move(fields)), top_first_(top_first) {
    layout_ = vi.Layout();
    if (!layout_) throw std::runtime_error("cannot weave a " + FormatName(vi.pixel_type) + " clip");
    vi.height *= 2;
    // An odd last field has no partner and is dropped: 7 fields make 3 frames.
    vi.num_frames = vi.num_frames == INT_MAX ? INT_MAX : vi.num_frames / 2;
    set_rate(&vi, vi.fps_numerator, uint64_t{vi.fps_denominator} * 2);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const PVideoFrame first = child->GetFrame(2 * n, env), second = child->GetFrame(2 * n + 1, env);
    PVideoFrame out = env->NewVideoFrame(vi);
    const int field_height = child->GetVideoInfo().height;
    // Each pass fills every other output row, 0, 2, 4 and then 1, 3, 5, so the two together write
    // the whole frame.
    for (int parity = 0; parity < 2; ++parity) {
      // The top field's rows are the even ones.
      const PVideoFrame& field = (parity == 0) == top_first_ ? first : second;
      for (int i = 0; i < layout_->num_planes; ++i) {
        const int plane = layout_->planes[i].selector;
        const Rows in = rows_of(*layout_, const_cast<unsigned char*>(field->GetReadPtr(plane)), field->GetPitch(plane),
                                layout_->plane_height(i, field_height));
        const Rows to = rows_of(*layout_, out->GetWritePtr(plane), out->GetPitch(plane), layout_->plane_height(i, vi.height));
        const std::size_t row = static_cast<std::size_t>(out->GetRowSize(plane));
        for (int y = 0; y < layout_->plane_height(i, field_height); ++y)
          std::memcpy(to.top + (2 * y + parity) * to.pitch, in.top + y * in.pitch, row);
      }
    }
    return out;
  }

  int SetCacheHints(int hints, int frame) override {
    // A run that starts at frame 5 starts at field 10.
    return child->SetCacheHints(hints, hints == VORLIX_HINT_FIRST_FRAME ? frame * 2 : frame);
  }

 private:
  bool top_first_;
  const PixelLayout* layout_ = nullptr;
};

}  // namespace

PClip separate_fields(const PClip& clip, bool top_first) { return new SeparateFields(clip, top_first); }

PClip weave_fields(const PClip& fields, bool top_first) { return new WeaveFields(fields, top_first); }

}  // namespace vorlix::media
