#include "media/kinds/video_sample.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "media/colour/formats.h"
#include "media/colour/raw_planes.h"
#include "media/kinds/av_handles.h"
#include "media/kinds/footage.h"
#include "media/source_clip.h"
#include "media/turn.h"

namespace vorlix::media {

namespace {

// The clip format that holds frames stored as `format` sample for sample
// (planar, no alpha, little-endian words), as FFMS2 would deliver them; 0
// for none.
int clip_format_of(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT |
                         AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BE)))
    return 0;
  const bool grey = d->nb_components == 1;
  if (!grey && !(d->flags & AV_PIX_FMT_FLAG_PLANAR)) return 0;
  StoredShape shape;
  shape.rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  shape.grey = grey;
  shape.planar = true;
  shape.log2_chroma_w = d->log2_chroma_w;
  shape.log2_chroma_h = d->log2_chroma_h;
  shape.bits = d->comp[0].depth;
  const int pixel_type = pixel_type_holding(shape);
  if (!pixel_type || !media_format(pixel_type)) return 0;
  // Full-range 4:2:0 and its kin (yuvj420p) hold the same samples as the
  // limited-range format; any other must be the clip format's own.
  const AVPixelFormat own = av_get_pix_fmt(media_format(pixel_type)->pix_fmt);
  const AVPixFmtDescriptor* o = av_pix_fmt_desc_get(own);
  if (own == format) return pixel_type;
  if (!o || o->nb_components != d->nb_components || o->comp[0].depth != d->comp[0].depth ||
      o->log2_chroma_w != d->log2_chroma_w || o->log2_chroma_h != d->log2_chroma_h || (o->flags ^ d->flags) != 0)
    return 0;
  return pixel_type;
}

class SampledFrames : public SourceClip {
 public:
  SampledFrames(const VideoInfo& info, std::vector<PVideoFrame> frames) : SourceClip(info), frames_(std::move(frames)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    return frames_[static_cast<std::size_t>(std::clamp(n, 0, vi.num_frames - 1))];
  }

 private:
  std::vector<PVideoFrame> frames_;
};

}  // namespace

struct VideoSample::State {
  std::string path;
  AvInputPtr input;
  AvCodecPtr codec;
  int stream = -1;
  int frames = 0;
  int pixel_type = 0;
  int width = 0, height = 0;
  AVRational rate{0, 1};
  AVRational time_base{0, 1};
  int64_t start = 0;
  std::vector<int> key_frames;
  int turn = 0;  // degrees counter-clockwise the frames are turned upright
  Colour colour;

  // The time of frame n in the stream's time base, at its constant rate.
  int64_t time_of(int n) const { return start + av_rescale_q(n, av_inv_q(rate), time_base); }
};

VideoSample::VideoSample(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoSample::~VideoSample() = default;

int VideoSample::frames() const { return state_->frames; }
const std::vector<int>& VideoSample::key_frames() const { return state_->key_frames; }

std::unique_ptr<VideoSample> VideoSample::open(const std::string& path, bool autorotate) {
  auto s = std::make_unique<State>();
  s->path = path;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  s->input.reset(raw);
  // The first video track, as the full reader takes it.
  auto first_video = [raw] {
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(raw->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return static_cast<int>(i);
    return -1;
  };
  // A container that names the coded format, size and rate (MP4, MOV) saves
  // the probe, which decodes frames of every stream to find them (and may
  // find streams the header did not name).
  auto known = [&] {
    const int v = first_video();
    if (v < 0) return false;
    const AVStream* st = raw->streams[v];
    return st->codecpar->format >= 0 && st->codecpar->width > 0 && st->avg_frame_rate.num > 0;
  };
  if (!known() && avformat_find_stream_info(raw, nullptr) < 0) return nullptr;
  s->stream = first_video();
  if (s->stream < 0) return nullptr;
  const AVStream* st = raw->streams[s->stream];
  s->rate = st->avg_frame_rate;
  if (st->nb_frames <= 0 || st->nb_frames > 1 << 30 || s->rate.num <= 0 || s->rate.den <= 0 ||
      av_cmp_q(st->avg_frame_rate, st->r_frame_rate) != 0)
    return nullptr;
  s->frames = static_cast<int>(st->nb_frames);
  s->time_base = st->time_base;
  s->start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  s->width = st->codecpar->width;
  s->height = st->codecpar->height;
  s->pixel_type = clip_format_of(st->codecpar->format);
  if (autorotate) s->turn = display_rotation(st);
  s->colour.matrix = st->codecpar->color_space;
  s->colour.range = st->codecpar->color_range;
  s->colour.primaries = st->codecpar->color_primaries;
  s->colour.transfer = st->codecpar->color_trc;
  s->colour.chroma_location = st->codecpar->chroma_location;
  if (!s->pixel_type || s->width <= 0 || s->height <= 0) return nullptr;
  // A keyframe's decoding time, counted from the first frame's, is its
  // place in the order shown: no frame on either side of it is decoded
  // across it.
  AVStream* indexed = raw->streams[s->stream];
  const int entries = avformat_index_get_entries_count(indexed);
  // Frames an edit list drops (a stream copy's cut), or placed past the
  // file's end (a file cut short), are counted in nb_frames but are not
  // among the frames the full reader gives.
  struct stat file {};
  const bool regular = ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
  // An AVI that lost its index at the end has one from the frames found.
  if (entries > 0 && entries != s->frames) return nullptr;
  int64_t first_entry = AV_NOPTS_VALUE;
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(indexed, i);
    if (!e) continue;
    if ((e->flags & AVINDEX_DISCARD_FRAME) || (regular && e->pos + e->size > file.st_size)) return nullptr;
    if (e->timestamp == AV_NOPTS_VALUE) continue;
    if (first_entry == AV_NOPTS_VALUE) first_entry = e->timestamp;
    if (!(e->flags & AVINDEX_KEYFRAME)) continue;
    const int n = static_cast<int>(av_rescale_q(e->timestamp - first_entry, s->time_base, av_inv_q(s->rate)));
    if (n >= 0 && n < s->frames && (s->key_frames.empty() || n > s->key_frames.back())) s->key_frames.push_back(n);
  }
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (!decoder) return nullptr;
  s->codec.reset(avcodec_alloc_context3(decoder));
  if (!s->codec || avcodec_parameters_to_context(s->codec.get(), st->codecpar) < 0) return nullptr;
  // One thread: a frame or two from each keyframe, where more threads only
  // add their start-up and the frames they decode ahead.
  s->codec->thread_count = 1;
  if (avcodec_open2(s->codec.get(), decoder, nullptr) < 0) return nullptr;
  return std::unique_ptr<VideoSample>(new VideoSample(std::move(s)));
}

namespace {

// Decodes from the keyframe at or before `at` (the stream's time) into
// `frame` the first frame shown from `at` on; false where the stream ends
// first. `alone`: the first packet read is that frame's, a keyframe,
// decoded alone (the decoder drained after it rather than fed the frames it
// would hold it back for).
bool decode_at(AVFormatContext* input, AVCodecContext* codec, int stream, int64_t at, int64_t slack, bool alone,
               AVPacket* packet, AVFrame* frame, const std::function<std::runtime_error(const std::string&)>& fail) {
  if (av_seek_frame(input, stream, at, AVSEEK_FLAG_BACKWARD) < 0) throw fail("cannot seek");
  avcodec_flush_buffers(codec);
  bool draining = false;
  for (;;) {
    int e = avcodec_receive_frame(codec, frame);
    if (e == AVERROR(EAGAIN) && !draining) {
      e = av_read_frame(input, packet);
      if (e == AVERROR_EOF) {
        draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (e < 0) throw fail(av_error_text(e));
      if (packet->stream_index == stream) {
        e = avcodec_send_packet(codec, packet);
        if (e < 0 && e != AVERROR_INVALIDDATA) {
          av_packet_unref(packet);
          throw fail(av_error_text(e));
        }
        if (alone && e >= 0) {
          draining = true;
          avcodec_send_packet(codec, nullptr);
        }
      }
      av_packet_unref(packet);
      continue;
    }
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return false;
    if (e < 0) throw fail(av_error_text(e));
    const int64_t t = frame->best_effort_timestamp;
    // The frames before it, from the keyframe on, are decoded past.
    if (t == AV_NOPTS_VALUE || t + slack >= at) return true;
    av_frame_unref(frame);
  }
}

}  // namespace

PClip VideoSample::frames_at(const std::vector<int>& numbers, IScriptEnvironment* env) {
  State& s = *state_;
  VideoInfo vi;
  vi.width = s.width;
  vi.height = s.height;
  vi.pixel_type = s.pixel_type;
  const std::function<std::runtime_error(const std::string&)> fail = [&](const std::string& what) {
    return std::runtime_error("cannot read video '" + s.path + "': " + what);
  };
  AvPacketPtr packet(av_packet_alloc());
  AvFramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  // Half a frame: a frame's time is rounded to the time base.
  const int64_t slack = std::max<int64_t>(0, av_rescale_q(1, av_inv_q(s.rate), s.time_base) / 2);
  std::vector<PVideoFrame> frames;
  for (const int n : numbers) {
    const int64_t at = s.time_of(n);
    const bool key = std::binary_search(s.key_frames.begin(), s.key_frames.end(), n);
    // Where a keyframe alone gives nothing (the packet found first was not
    // its own), the frames from it on.
    if (!(key && decode_at(s.input.get(), s.codec.get(), s.stream, at, slack, true, packet.get(), frame.get(), fail)) &&
        !decode_at(s.input.get(), s.codec.get(), s.stream, at, slack, false, packet.get(), frame.get(), fail))
      throw fail("frame " + std::to_string(n) + " cannot be decoded");
    if (frame->format != s.codec->pix_fmt || clip_format_of(frame->format) != s.pixel_type || frame->width != s.width ||
        frame->height != s.height)
      throw fail("its frames change format or size");
    PVideoFrame out = env->NewVideoFrame(vi);
    copy_ffmpeg_planes(frame->data, frame->linesize, *out, vi, env);
    av_frame_unref(frame.get());
    frames.push_back(out);
  }
  if (frames.empty()) throw fail("no frame asked for");
  vi.num_frames = static_cast<int>(frames.size());
  const PClip stored = new SampledFrames(vi, std::move(frames));
  return turn_clip(stored, s.turn, conversion_colour(s.colour, ColourDefaults::video, vi.height));
}

}  // namespace vorlix::media
