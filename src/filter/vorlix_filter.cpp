#include "filter/vorlix_filter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "filter/frame_path.h"
#include "filter/host_boundary.h"
#include "host/extensions.h"
#include "restore/core_budget.h"
#include "restore/inpaint_prep.h"
#include "restore/resampler.h"
#include "restore/runner.h"

namespace vorlix {
namespace {

// The formats the frame path takes.
std::vector<std::string> taken_formats() {
  std::vector<std::string> names;
  for (const PixelLayout& layout : kPixelLayouts)
    if (frame_path_takes(layout)) names.push_back(layout.name);
  return names;
}

// "RGB24, YV12 and I420".
std::string joined(const std::vector<std::string>& names, const char* last_joint) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? last_joint : ", ") + names[i];
  return list;
}

[[noreturn]] void refuse(IScriptEnvironment* env, const std::string& message) {
  env->ThrowError("%s", message.c_str());
  // An environment whose ThrowError returned would leave a half-built filter.
  throw AvisynthError(env->SaveString(message.c_str(), static_cast<int>(message.size())));
}

// The base class reads the source's VideoInfo while it is built: a missing
// source must be refused before that.
PClip require_source(PClip source, IScriptEnvironment* env, const char* name) {
  if (!source) refuse(env, std::string(name) + ": no source clip");
  return source;
}

std::string num(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// A frame must have the plane sizes its clip declared: the region was
// built for them, and every offset below relies on them.
void require_plane(const VideoFrame& f, int plane, int row_size, int height, const char* what, int n,
                   const std::string& filter) {
  if (f.GetRowSize(plane) != row_size || f.GetHeight(plane) != height)
    throw std::runtime_error(filter + ": frame " + std::to_string(n) + " of the " + what + " has a plane of " +
                             std::to_string(f.GetRowSize(plane)) + " bytes x " + std::to_string(f.GetHeight(plane)) +
                             " rows where its clip declares " + std::to_string(row_size) + " x " +
                             std::to_string(height));
}

void require_frame(const VideoFrame& f, const VideoInfo& vi, const char* what, int n, const std::string& filter) {
  const PixelLayout& layout = *vi.Layout();
  for (int i = 0; i < layout.num_planes; ++i)
    require_plane(f, layout.planes[i].selector, static_cast<int>(layout.plane_row_size(i, vi.width)),
                  layout.plane_height(i, vi.height), what, n, filter);
}

// A tile's margin reaches `btile` pixels past the image's last position: in
// a tiled restoration of an image whose larger side is `side` that must stay
// an int, or the runner could not place the margin.
void refuse_overflowing_border(IScriptEnvironment* env, const std::string& name, const RestorationParams& p,
                               int64_t side) {
  const auto tile = static_cast<uint32_t>(p.tile), btile = static_cast<uint32_t>(p.btile);
  if (tile == 0 || tile >= side) return;  // restored in one piece: no margin
  const int64_t largest = INT_MAX - (side - 1);
  if (btile > largest)
    refuse(env, name + ": btile=" + std::to_string(btile) + " around tiles of " + std::to_string(tile) +
                    " in an image of " + std::to_string(side) + " pixels reaches past the largest position; at most " +
                    std::to_string(largest));
}

}  // namespace

VorlixFilter::VorlixFilter(PClip source, FilterArgs args, IScriptEnvironment* env, const char* filter_name)
    : GenericVideoFilter(require_source(std::move(source), env, filter_name)),
      mask_clip_(std::move(args.mask)),
      x_or_width_(args.x_or_width),
      y_or_height_(args.y_or_height),
      init_mode_(args.init_mode),
      anchor_(args.anchor),
      params_(args),
      filter_name_(filter_name),
      source_width_(vi.width),
      source_height_(vi.height) {
  const std::string& name = filter_name_;
  const int W = vi.width, H = vi.height;
  const int x_or_width = x_or_width_, y_or_height = y_or_height_;

  const PixelLayout* layout = vi.Layout();
  if (!layout || !frame_path_takes(*layout))
    refuse(env, name + ": the source clip is " + FormatName(vi.pixel_type) + "; " + joined(taken_formats(), " and ") +
                    " are taken");
  if (W <= 0 || H <= 0)
    refuse(env, name + ": the source clip has no picture (" + std::to_string(W) + "x" + std::to_string(H) + ")");

  // With a tiny dl the integration takes billions of steps, never ending
  // once the step vanishes against the position.
  if (params_.dt > 0.0f && params_.dl < 0.01f)
    refuse(env, name + ": dl must be at least 0.01 when dt is above 0, not " + num(params_.dl));
  // The frame's planes and the inpainting region are no larger than the frame.
  refuse_overflowing_border(env, name, params_, std::max(W, H));

  if (mask_clip_) {
    has_mask_ = true;
    const VideoInfo& mvi = mask_clip_->GetVideoInfo();
    const PixelLayout* mask_layout = mvi.Layout();
    if (!mask_layout || !mask_readable(*mask_layout))
      refuse(env, name + ": the mask clip is " + FormatName(mvi.pixel_type) +
                      ", which has no first plane of one sample per pixel to read a mask from");
    region_ = mask_work_region(W, H, x_or_width, y_or_height, mvi.width, mvi.height);
    if (region_.region_w <= 0 || region_.region_h <= 0)
      refuse(env, name + ": the " + std::to_string(mvi.width) + "x" + std::to_string(mvi.height) +
                      " mask clip placed at x=" + std::to_string(x_or_width) + ", y=" + std::to_string(y_or_height) +
                      " overlaps no pixel of the " + std::to_string(W) + "x" + std::to_string(H) + " frame");
    // Last: a refusal above leaves nothing registered.
    if (static_cast<uint32_t>(init_mode_) == 2) noise_.join(*this);
    return;
  }

  region_ = whole_frame_region(W, H);
  if (x_or_width == 0 && y_or_height == 0) return;

  is_resize_ = true;
  if (init_mode_ != 1 && init_mode_ != 3 && init_mode_ != 5) refuse(env, "VorlixResize: init must be 1,3,5");
  const std::string asked = std::to_string(x_or_width) + "x" + std::to_string(y_or_height);
  if (x_or_width == 0 || y_or_height == 0)
    refuse(env, name + ": a resize needs both a width and a height (a size, or -p for p percent of the source's); got " +
                    asked);
  // Resolved as the resizes resolve it, so the frames have vi's size.
  const unsigned tw = resolve_size(x_or_width, static_cast<unsigned>(W));
  const unsigned th = resolve_size(y_or_height, static_cast<unsigned>(H));
  if (tw == 0 || th == 0 || tw > INT_MAX || th > INT_MAX)
    refuse(env, name + ": the resize to " + asked + " of a " + std::to_string(W) + "x" + std::to_string(H) +
                    " clip gives " + std::to_string(tw) + "x" + std::to_string(th) +
                    "; both sizes must come out between 1 and " + std::to_string(INT_MAX));
  // The resize restores images of the target's size.
  refuse_overflowing_border(env, name, params_, std::max(tw, th));
  vi.width = static_cast<int>(tw);
  vi.height = static_cast<int>(th);
}

VorlixFilter::~VorlixFilter() { mask_clip_.reset(); }

uint64_t VorlixFilter::frame_working_set() const {
  // RGB is one work image of all components; planar formats restore each
  // component on its own plane, all of them at the same time (each on its
  // share of the cores), so every plane's work images are held at once.
  const PixelLayout& layout = *vi.Layout();
  const auto w = static_cast<unsigned>(is_resize_ ? vi.width : region_.region_w);
  const auto h = static_cast<unsigned>(is_resize_ ? vi.height : region_.region_h);
  const uint64_t source_pixels = uint64_t{static_cast<unsigned>(source_width_)} * static_cast<unsigned>(source_height_);
  // Deeper samples are worked on as floats.
  const unsigned sample_bytes = layout.deep() ? 4 : 1;
  if (layout.rgb)
    return restoration_working_set(w, h, static_cast<unsigned>(layout.num_components), sample_bytes, params_) +
           (is_resize_ ? source_pixels * static_cast<unsigned>(layout.num_components) * sample_bytes : 0);
  uint64_t total = 0;
  for (int c = 0; c < layout.num_components; ++c) {
    const PixelPlane& plane = layout.planes[layout.components[c].plane];
    const auto sub = [](uint64_t n, int log2) { return static_cast<unsigned>((n + (uint64_t{1} << log2) - 1) >> log2); };
    total += restoration_working_set(sub(w, plane.log2_w), sub(h, plane.log2_h), 1, sample_bytes, params_);
    // The resize also holds the source's work image of the plane.
    if (is_resize_)
      total += uint64_t{sub(static_cast<unsigned>(source_width_), plane.log2_w)} *
               sub(static_cast<unsigned>(source_height_), plane.log2_h) * sample_bytes;
  }
  return total;
}

PVideoFrame VorlixFilter::GetFrame(int n, IScriptEnvironment* env) {
  return at_host_boundary(filter_name_, env, [&] { return make_frame(n, env); });
}

PVideoFrame VorlixFilter::make_frame(int n, IScriptEnvironment* env) {
  // Counted from here, so that requests still fetching their source frames
  // get their share of the cores too.
  const RestorationDemand demand;
  PVideoFrame mask;
  if (has_mask_) mask = mask_clip_->GetFrame(n, env);
  PVideoFrame source = child->GetFrame(n, env);
  PVideoFrame output = env->NewVideoFrame(vi, 16);
  if (!source || !output || (has_mask_ && !mask))
    throw std::runtime_error(filter_name_ + ": frame " + std::to_string(n) + " could not be had from the host");

  VideoInfo source_vi = vi;
  source_vi.width = source_width_;
  source_vi.height = source_height_;
  require_frame(*source, source_vi, "source clip", n, filter_name_);
  require_frame(*output, vi, "output", n, filter_name_);
  if (has_mask_) {
    // Only the part over the region is read; its first plane suffices.
    const VideoInfo& mvi = mask_clip_->GetVideoInfo();
    const PixelLayout& mask_layout = *mvi.Layout();
    require_plane(*mask, mask_layout.planes[0].selector, static_cast<int>(mask_layout.plane_row_size(0, mvi.width)),
                  mask_layout.plane_height(0, mvi.height), "mask clip", n, filter_name_);
  }

  // The noise fill starts from the state of a run made in order on one
  // thread, whatever thread this request is on.
  const int first = run_first_.load(std::memory_order_relaxed);
  if (noise_.joined() && first >= 0 && n >= first) fill_random_set_state(noise_.state_for(first, n, env));

  const FrameSet frames{n, *source, *output, mask.get(), env};
  restore_frame(*this, frames);
  return output;
}

int VorlixFilter::SetCacheHints(int cachehints, int frame_range) {
  if (cachehints != VORLIX_HINT_FIRST_FRAME) return 0;
  run_first_.store(frame_range, std::memory_order_relaxed);
  child->SetCacheHints(cachehints, frame_range);
  if (mask_clip_) mask_clip_->SetCacheHints(cachehints, frame_range);
  return 0;
}

}  // namespace vorlix
