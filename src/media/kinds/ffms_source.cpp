// Video files in through FFMS2.
//
// FFMS2's index gives exact frame positions, so GetFrame(n) is frame-accurate
// in any order, and its decoder keeps going without a seek when requests
// continue where the last one stopped: linear access costs one decode per
// frame. One FFMS video source is not thread-safe, so requests from several
// threads take turns on it; decoding in order is what a parallel scheduler's
// requests amount to anyway, and the decoding is small next to a restoration.
#include <sys/stat.h>
#include <unistd.h>

#include <ffms.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/kinds/av_handles.h"
#include "media/kinds/footage.h"
#include "media/colour/formats.h"
#include "system/output_file.h"
#include "system/printable.h"
#include "media/colour/raw_planes.h"
#include "media/source_clip.h"
#include "media/kinds/video.h"
#include "system/warning.h"

namespace vorlix::media {

using sys::OutputFile;
using sys::printable;
using sys::warn;
namespace {

void init_ffms_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    FFMS_Init(0, 0);
    // Decoder chatter would land in the middle of our progress line; errors
    // reach the user through FFMS_ErrorInfo instead.
    FFMS_SetLogLevel(FFMS_LOG_QUIET);
  });
}

// FFMS reports errors into a caller-owned buffer.
struct FfmsError {
  char text[1024] = {};
  FFMS_ErrorInfo info{FFMS_ERROR_SUCCESS, FFMS_ERROR_SUCCESS, sizeof text, text};
  std::string message() const { return text[0] ? std::string(text) : std::string("unknown FFMS2 error"); }
};

struct IndexDeleter {
  void operator()(FFMS_Index* p) const { FFMS_DestroyIndex(p); }
};
struct IndexerDeleter {
  void operator()(FFMS_Indexer* p) const { FFMS_CancelIndexing(p); }
};
struct VideoSourceDeleter {
  void operator()(FFMS_VideoSource* p) const { FFMS_DestroyVideoSource(p); }
};
using IndexPtr = std::unique_ptr<FFMS_Index, IndexDeleter>;
using IndexerPtr = std::unique_ptr<FFMS_Indexer, IndexerDeleter>;
using VideoSourcePtr = std::unique_ptr<FFMS_VideoSource, VideoSourceDeleter>;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error("cannot read video '" + path + "': " + what);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct IndexProgress {
  std::string name;
  int last_percent = -1;
};

int FFMS_CC report_indexing(int64_t current, int64_t total, void* user) {
  auto* progress = static_cast<IndexProgress*>(user);
  if (total <= 0) return 0;
  const int percent = static_cast<int>(std::clamp<int64_t>(current * 100 / total, 0, 100));
  if (percent != progress->last_percent) {
    progress->last_percent = percent;
    std::fprintf(stderr, "\rindexing %s: %d%%", progress->name.c_str(), percent);
    std::fflush(stderr);
  }
  return 0;  // never cancel
}

IndexPtr make_index(const std::string& path, bool show_progress) {
  FfmsError err;
  IndexerPtr indexer(FFMS_CreateIndexer(path.c_str(), &err.info));
  // FFMS2 says only "Can't open" for a file that is not there or not readable.
  if (!indexer && ::access(path.c_str(), R_OK) != 0)
    throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
  struct stat st {};
  if (!indexer && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("cannot read '" + path + "': it is a directory");
  if (!indexer) {
    // Nor why a file is not a video (an MP4 cut short has no index atom):
    // libavformat's own reason says more.
    AVFormatContext* probe = nullptr;
    const int e = avformat_open_input(&probe, path.c_str(), nullptr, nullptr);
    if (probe) avformat_close_input(&probe);
    if (e < 0) fail(path, av_error_text(e) + " (not a video file, or one cut short)");
    fail(path, err.message());
  }
  // Only the video is wanted: audio tracks are not indexed (nor decoded).
  IndexProgress progress{printable(base_name(path))};
  if (show_progress) FFMS_SetProgressCallback(indexer.get(), report_indexing, &progress);
  // FFMS_DoIndexing2 frees the indexer whatever happens.
  FFMS_Index* index = FFMS_DoIndexing2(indexer.release(), FFMS_IEH_ABORT, &err.info);
  if (show_progress && progress.last_percent >= 0) std::fputc('\n', stderr);
  if (!index) fail(path, err.message());
  return IndexPtr(index);
}

// index_cache may name a folder; the index of "a/b.mp4" is then
// FOLDER/b.mp4.ffindex.
std::string index_file_for(const std::string& path, const std::string& index_cache) {
  struct stat st {};
  if ((::stat(index_cache.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || index_cache.back() == '/') {
    std::string dir = index_cache;
    if (dir.back() != '/') dir += '/';
    return dir + base_name(path) + ".ffindex";
  }
  return index_cache;
}

// Through OutputFile: a reader never sees half an index, and an interrupted
// run leaves no temporary behind.
void write_index(const std::string& file, FFMS_Index* index) {
  FfmsError err;
  uint8_t* buffer = nullptr;
  std::size_t size = 0;
  if (FFMS_WriteIndexToBuffer(&buffer, &size, index, &err.info) != 0)
    throw std::runtime_error("cannot write index '" + file + "': " + err.message());
  std::unique_ptr<uint8_t*, void (*)(uint8_t**)> owner(&buffer, FFMS_FreeIndexBuffer);
  std::unique_ptr<OutputFile> out_file;
  try {
    out_file = std::make_unique<OutputFile>(file);
  } catch (const std::runtime_error& e) {
    // A folder that does not exist, a name that is a folder.
    throw NameRefused(std::string("--index-cache: ") + e.what());
  }
  OutputFile& out = *out_file;
  out.write(buffer, size);
  out.commit();
}

// Whether an existing file `a` is `b`: the same device and inode, whatever
// the names (links, "./", symbolic links).
bool same_file(const struct stat& a_st, const std::string& b) {
  struct stat b_st {};
  return ::stat(b.c_str(), &b_st) == 0 && a_st.st_dev == b_st.st_dev && a_st.st_ino == b_st.st_ino;
}

// For a name not yet taken (the output may be one): the same path once
// resolved.
bool same_name(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  const auto ra = std::filesystem::weakly_canonical(a, ec1), rb = std::filesystem::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ra == rb;
}

// An index is kept only where it destroys nothing: a name not yet taken, an
// empty file, or a file that already holds an FFMS2 index (stale or not),
// and never the
// video itself, the input or a clip argument, whatever names they go by.
// Returns the index found there, or null.
IndexPtr check_index_file(const std::string& file, const std::string& video, const SourceOptions& options) {
  std::vector<std::string> keep = options.index_keep_off;
  keep.push_back(video);
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  for (const std::string& k : keep) {
    if (exists ? same_file(st, k) : same_name(file, k))
      throw NameRefused("--index-cache '" + file + "' is '" + k +
                               "', a file of this run: the index is not written over it");
  }
  // An empty file holds nothing to lose.
  if (!exists || (S_ISREG(st.st_mode) && st.st_size == 0)) return nullptr;
  if (!S_ISREG(st.st_mode))
    throw NameRefused("--index-cache '" + file + "' is not a regular file: the index is not written there");
  FfmsError err;
  IndexPtr cached(FFMS_ReadIndex(file.c_str(), &err.info));
  if (!cached)
    throw NameRefused("--index-cache '" + file +
                      "' exists and is not an FFMS2 index: it is left as it is (give another name)");
  return cached;
}

IndexPtr load_index(const std::string& path, const SourceOptions& options) {
  if (options.index_cache.empty()) return make_index(path, options.show_progress);
  const std::string file = index_file_for(path, options.index_cache);
  IndexPtr cached = check_index_file(file, path, options);
  FfmsError err;
  // A stale or foreign index (the file changed, another file of the same
  // name) is rebuilt rather than trusted.
  if (cached && FFMS_IndexBelongsToFile(cached.get(), path.c_str(), &err.info) == 0) return cached;
  IndexPtr index = make_index(path, options.show_progress);
  write_index(file, index.get());
  return index;
}

// The format frames stored as `encoded` (an AVPixelFormat) keep everything
// in (formats.h's pixel_type_holding); 0 for none, and for bitstream,
// palette and float formats.
int native_pixel_type(int encoded) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(encoded));
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT))) return 0;
  StoredShape shape;
  shape.rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  shape.grey = d->nb_components <= 2;
  shape.planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  shape.log2_chroma_w = d->log2_chroma_w;
  shape.log2_chroma_h = d->log2_chroma_h;
  shape.bits = d->comp[0].depth;
  return pixel_type_holding(shape);
}

// What delivering frames stored as `encoded` (an AVPixelFormat) in
// `pixel_type` drops; "" when nothing. Chroma and RGB are named only when the
// format was not asked for: --format says the user wants it.
std::string reduction(int encoded, int pixel_type, bool asked) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(encoded));
  if (!d) return "";
  const PixelLayout& to = *FindPixelLayout(pixel_type);
  std::vector<std::string> lost;
  const bool rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  const bool grey = d->nb_components <= 2 && !rgb;
  if (d->comp[0].depth > to.bits_per_sample) lost.push_back(std::to_string(d->comp[0].depth) + "-bit depth");
  if (!asked && !grey) {
    const int log2_w = to.num_components == 3 ? to.planes[to.components[1].plane].log2_w : 0;
    const int log2_h = to.num_components == 3 ? to.planes[to.components[1].plane].log2_h : 0;
    if (rgb && !to.rgb) lost.push_back("RGB colour (converted to YUV)");
    else if (!rgb && (log2_w > d->log2_chroma_w || log2_h > d->log2_chroma_h)) {
      if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0) lost.push_back("4:4:4 chroma");
      else if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0) lost.push_back("4:2:2 chroma");
      else lost.push_back(std::string(d->name) + " chroma");
    }
  }
  if (d->flags & AV_PIX_FMT_FLAG_ALPHA) lost.push_back("alpha channel");
  std::string text;
  for (const std::string& l : lost) text += (text.empty() ? "" : ", ") + l;
  return text;
}

// A file cut short (a recording stopped by a full card, a download broken
// off) still promises in its headers what it held; the frames it has are
// kept, and the user is told how many of how many. A promised end is
// stated to the millisecond, and sound that starts first can move it a
// little: a tenth of a second, or two frames, is let pass.
void warn_if_cut_short(const std::string& path, const Footage& footage, int frames) {
  const std::string start = "'" + path + "' is cut short or damaged: its container promises ";
  const std::string kept = " can be decoded, and those are kept";
  if (footage.promised_frames > 0) {
    if (frames < footage.promised_frames)
      warn(start + std::to_string(footage.promised_frames) + " frames, " + std::to_string(frames) + kept);
    return;
  }
  const double first = footage.frame_times.front(), end = footage.end_time;
  if (footage.promised_end <= 0 || end <= first) return;
  const double period = (end - first) / frames;
  if (footage.promised_end - end <= std::max(0.1, 2 * period)) return;
  char text[160];
  std::snprintf(text, sizeof text, "%.1f s of video (about %.0f frames), %d frames (%.1f s)", footage.promised_end - first,
                (footage.promised_end - first) / period, frames, end - first);
  warn(start + text + kept);
}

class FfmsVideoSource : public SourceClip {
 public:
  FfmsVideoSource(const std::string& path, const SourceOptions& options, int default_pixel_type) : path_(path) {
    init_ffms_once();
    const int asked = options.pixel_type;
    if (asked && !media_format(asked))
      fail(path, "unsupported clip format " + FormatName(asked) + " (video delivers " + format_names() + ")");

    index_ = load_index(path, options);
    FfmsError err;
    const int track = FFMS_GetFirstTrackOfType(index_.get(), FFMS_TYPE_VIDEO, &err.info);
    if (track < 0) fail(path, "no video track (" + err.message() + ")");
    source_.reset(FFMS_CreateVideoSource(path.c_str(), track, index_.get(), 1, FFMS_SEEK_NORMAL, &err.info));
    if (!source_) fail(path, err.message());

    const FFMS_VideoProperties* props = FFMS_GetVideoProperties(source_.get());
    if (props->NumFrames <= 0) fail(path, "the video track has no frames");
    // The coded size is only known from a decoded frame.
    const FFMS_Frame* first = FFMS_GetFrame(source_.get(), 0, &err.info);
    if (!first) fail(path, err.message());
    const int width = first->EncodedWidth;
    const int height = first->EncodedHeight;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(first->EncodedPixelFormat));
    const bool rgb_source = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
    // Unless asked for another, the source's own format; one media has no
    // row for goes to 4:2:0 8-bit, said below.
    const int native = native_pixel_type(first->EncodedPixelFormat);
    const int pixel_type = asked ? asked : native ? native : default_pixel_type;
    // RGB24 of a YUV source is converted by the host in the clip's own
    // colour (FFMS2 would take BT.601 whatever the tags); an RGB source is
    // decoded straight to RGB24.
    // (An odd-sized one too: 4:2:0 frames here need an even size.)
    const bool even = width % 2 == 0 && height % 2 == 0;
    decoded_type_ = pixel_type == CS_BGR24 && !rgb_source && even ? CS_YV12 : pixel_type;
    const PixelLayout& layout = *FindPixelLayout(decoded_type_);
    const PixelPlane& chroma = layout.planes[layout.num_planes - 1];
    if (width % (1 << chroma.log2_w) != 0 || height % (1 << chroma.log2_h) != 0)
      fail(path, "its size " + std::to_string(width) + "x" + std::to_string(height) + " is odd, which " +
                     (chroma.log2_h ? "4:2:0 (YV12/I420)" : "4:2:2") + " cannot hold; use --format rgb24");

    // Decoding straight into the clip's format, at the coded size.
    const int formats[] = {FFMS_GetPixFmt(media_format(decoded_type_)->pix_fmt), -1};
    if (FFMS_SetOutputFormatV2(source_.get(), formats, width, height, FFMS_RESIZER_BICUBIC, &err.info) != 0)
      fail(path, err.message());
    pixel_format_ = formats[0];
    const std::string lost = reduction(first->EncodedPixelFormat, pixel_type, asked != 0);
    if (!lost.empty()) {
      const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(first->EncodedPixelFormat));
      const PixelLayout& to = *FindPixelLayout(pixel_type);
      warn(path + ": " + d->name + " is reduced to " + std::to_string(to.bits_per_sample) + "-bit " +
           (to.rgb ? std::string("RGB") : FormatName(pixel_type)) + ", what the filters take; lost: " + lost);
    }

    vi.width = width;
    vi.height = height;
    vi.num_frames = props->NumFrames;
    vi.pixel_type = decoded_type_;
    meta_.colour_defaults = ColourDefaults::video;
    meta_.colour.matrix = first->ColorSpace;
    meta_.colour.range = first->ColorRange;
    meta_.colour.primaries = first->ColorPrimaries;
    meta_.colour.transfer = first->TransferCharateristics;
    meta_.colour.chroma_location = first->ChromaLocation;
    read_hdr10(*first, *props);
    // The other streams, and each frame's time from FFMS2's index.
    // A file FFMS2 reads but libavformat's stream probe does not keeps its
    // frames; it loses only what the probe would have found.
    std::shared_ptr<Footage> footage;
    try {
      footage = std::make_shared<Footage>(*read_footage(path, track));
    } catch (const std::runtime_error& e) {
      warn(std::string(e.what()) + ": its sound and metadata are not kept");
      footage = std::make_shared<Footage>();  // no path: nothing to take from the file
    }
    FFMS_Track* frames_track = FFMS_GetTrackFromVideo(source_.get());
    const FFMS_TrackTimeBase* tb = FFMS_GetTimeBase(frames_track);
    // FFMS2 indexes the frame a cut went through too, and gives the frame
    // before it in its place.
    const int frames = footage->whole_frames > 0 ? std::min(props->NumFrames, footage->whole_frames) : props->NumFrames;
    vi.num_frames = frames;
    footage->frame_times.resize(static_cast<std::size_t>(frames));
    for (int n = 0; n < frames; ++n) {
      const FFMS_FrameInfo* info = FFMS_GetFrameInfo(frames_track, n);
      footage->frame_times[n] = double(info->PTS) * double(tb->Num) / double(tb->Den) / 1000.0;
      if (info->KeyFrame) footage->key_frames.push_back(n);
    }
    // The last frame's end; its start when FFMS2 knows no duration.
    if (frames < props->NumFrames)
      footage->end_time = double(FFMS_GetFrameInfo(frames_track, frames)->PTS) * double(tb->Num) / double(tb->Den) / 1000.0;
    else
      footage->end_time = props->LastEndTime > 0 ? props->LastEndTime : footage->frame_times.back();
    warn_if_cut_short(path, *footage, frames);
    meta_.rotation = footage->rotation;
    meta_.footage = std::move(footage);
    // The container's field order; FFMS2's top-field flag of an H.264 frame
    // can say bottom for a top-first stream.
    if (meta_.footage->fields) meta_.y4m_interlace.assign(1, meta_.footage->fields);
    else if (first->InterlacedFrame) meta_.y4m_interlace.assign(1, first->TopFieldFirst ? 't' : 'b');
    if (meta_.footage->fps_num > 0) {
      vi.SetFPS(meta_.footage->fps_num, meta_.footage->fps_den);
    } else if (props->FPSNumerator > 0 && props->FPSDenominator > 0) {
      vi.SetFPS(static_cast<unsigned>(props->FPSNumerator), static_cast<unsigned>(props->FPSDenominator));
    }
    if (props->SARNum > 0 && props->SARDen > 0) {
      meta_.sar_num = static_cast<unsigned>(props->SARNum);
      meta_.sar_den = static_cast<unsigned>(props->SARDen);
    }
  }

  const StreamMeta& meta() const { return meta_; }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi.num_frames - 1);
    PVideoFrame out = env->NewVideoFrame(vi);
    std::lock_guard<std::mutex> lock(mutex_);
    FfmsError err;
    const FFMS_Frame* frame = FFMS_GetFrame(source_.get(), n, &err.info);
    if (!frame) throw std::runtime_error("cannot decode frame " + std::to_string(n) + " of '" + path_ + "': " +
                                         err.message());
    if (frame->ConvertedPixelFormat != pixel_format_ || frame->ScaledWidth != vi.width ||
        frame->ScaledHeight != vi.height)
      throw std::runtime_error("frame " + std::to_string(n) + " of '" + path_ + "' was not decoded to the clip format");
    // FFMS2 gives the planes as files hold them: top row first.
    copy_ffmpeg_planes(frame->Data, frame->Linesize, *out, vi, env);
    return out;
  }

 private:
  // HDR10's metadata from the first frame (SEI), else from the stream.
  template <typename Props>
  static bool read_mastering(const Props& p, Hdr10* hdr) {
    if (p.HasMasteringDisplayPrimaries) {
      hdr->has_primaries = true;
      double* xy[3] = {hdr->red, hdr->green, hdr->blue};
      for (int i = 0; i < 3; ++i) {
        xy[i][0] = p.MasteringDisplayPrimariesX[i];
        xy[i][1] = p.MasteringDisplayPrimariesY[i];
      }
      hdr->white[0] = p.MasteringDisplayWhitePointX;
      hdr->white[1] = p.MasteringDisplayWhitePointY;
    }
    if (p.HasMasteringDisplayLuminance) {
      hdr->has_luminance = true;
      hdr->min_luminance = p.MasteringDisplayMinLuminance;
      hdr->max_luminance = p.MasteringDisplayMaxLuminance;
    }
    if (p.HasContentLightLevel) {
      hdr->has_light_level = true;
      hdr->max_cll = p.ContentLightLevelMax;
      hdr->max_fall = p.ContentLightLevelAverage;
    }
    return hdr->any();
  }
  void read_hdr10(const FFMS_Frame& first, const FFMS_VideoProperties& props) {
    if (!read_mastering(first, &meta_.hdr)) read_mastering(props, &meta_.hdr);
  }

  std::string path_;
  IndexPtr index_;
  int decoded_type_ = CS_YV12;
  int pixel_format_ = -1;
  StreamMeta meta_;
  std::mutex mutex_;
  VideoSourcePtr source_;  // guarded by mutex_ after construction
};

}  // namespace

Source open_video_source(const MediaKind& kind, const std::string& path, const SourceOptions& options,
                         IScriptEnvironment*) {
  Source source;
  auto* video = new FfmsVideoSource(path, options, kind.default_pixel_type);
  source.clip = video;
  source.meta = video->meta();
  return source;
}

}  // namespace vorlix::media
