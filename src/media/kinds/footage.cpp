#include "media/kinds/footage.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "media/kinds/av_handles.h"
#include "system/warning.h"

namespace vorlix::media {
namespace {

bool takes(const AVOutputFormat* container, int codec_id) {
  return container && avformat_query_codec(container, static_cast<AVCodecID>(codec_id), FF_COMPLIANCE_NORMAL) == 1;
}

// The text subtitle format a container takes, as ffmpeg's encoder name.
const char* text_subtitle_encoder(const AVOutputFormat* container) {
  static const struct {
    AVCodecID id;
    const char* encoder;
  } kText[] = {{AV_CODEC_ID_SUBRIP, "srt"}, {AV_CODEC_ID_ASS, "ass"}, {AV_CODEC_ID_MOV_TEXT, "mov_text"},
               {AV_CODEC_ID_WEBVTT, "webvtt"}};
  for (const auto& t : kText)
    if (takes(container, t.id)) return t.encoder;
  return nullptr;
}

// The encoder that writes PCM sound back sample for sample (nullptr for
// other codecs). A copied stream is cut only between its packets, a thousand
// samples or more apart; PCM decoded and written again is cut to the sample,
// with its samples unchanged.
const AVCodec* pcm_encoder(int codec_id) {
  if (codec_id < AV_CODEC_ID_PCM_S16LE || codec_id >= AV_CODEC_ID_ADPCM_IMA_QT) return nullptr;
  return avcodec_find_encoder(static_cast<AVCodecID>(codec_id));
}

std::shared_ptr<const AVCodecParameters> copy_params(const AVCodecParameters* from) {
  AVCodecParameters* copy = avcodec_parameters_alloc();
  if (!copy || avcodec_parameters_copy(copy, from) < 0) {
    avcodec_parameters_free(&copy);
    throw std::bad_alloc();
  }
  return std::shared_ptr<const AVCodecParameters>(copy, [](const AVCodecParameters* p) {
    auto* q = const_cast<AVCodecParameters*>(p);
    avcodec_parameters_free(&q);
  });
}

// Whether the container's muxer starts with a stream of these parameters:
// some list a codec they take only as experimental (FLAC in MP4 in ffmpeg
// 5), which only their start tells.
bool muxer_starts_with(const AVOutputFormat* container, const AVCodecParameters* params) {
  AVFormatContext* ctx = nullptr;
  if (avformat_alloc_output_context2(&ctx, container, nullptr, nullptr) < 0 || !ctx) return true;  // cannot tell
  bool ok = true;
  AVStream* st = avformat_new_stream(ctx, nullptr);
  if (st && avcodec_parameters_copy(st->codecpar, params) >= 0 && avio_open_dyn_buf(&ctx->pb) >= 0) {
    st->codecpar->codec_tag = 0;
    st->time_base = AVRational{1, params->sample_rate > 0 ? params->sample_rate : 1000};
    ok = avformat_init_output(ctx, nullptr) >= 0;
    uint8_t* bytes = nullptr;
    avio_close_dyn_buf(ctx->pb, &bytes);
    av_free(bytes);
    ctx->pb = nullptr;
  }
  avformat_free_context(ctx);
  return ok;
}

// A tag of the video stream, else of another stream (a MOV's timecode
// track), else of the container.
std::string tag_of(const AVFormatContext* ctx, int video, const char* key) {
  if (video >= 0)
    if (const AVDictionaryEntry* e = av_dict_get(ctx->streams[video]->metadata, key, nullptr, 0)) return e->value;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (const AVDictionaryEntry* e = av_dict_get(ctx->streams[i]->metadata, key, nullptr, 0)) return e->value;
  if (const AVDictionaryEntry* e = av_dict_get(ctx->metadata, key, nullptr, 0)) return e->value;
  return "";
}

// What the container says video stream `st` holds: its count of frames
// less those an edit list drops (an MP4 cut by a stream copy lists the
// frames from the keyframe before the cut), else Matroska's statistics;
// else where the stream ends, by its stated length or Matroska's DURATION
// tag (a length at a rate would not do: a phone's rate falls in the dark).
void read_promise(const AVFormatContext* ctx, AVStream* st, Footage* f) {
  struct stat file {};
  const bool regular = ::stat(f->path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
  int64_t dropped = 0, whole = 0;
  bool past_end = false;
  const int entries = avformat_index_get_entries_count(st);
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!e) continue;
    if (e->flags & AVINDEX_DISCARD_FRAME) {
      ++dropped;
    } else if (regular) {
      if (e->pos >= 0 && e->pos + e->size <= file.st_size) ++whole;
      else past_end = true;
    }
  }
  if (past_end) f->whole_frames = static_cast<int>(std::min<int64_t>(whole, 1 << 30));
  if (st->nb_frames > 0 && st->nb_frames < 1 << 30) {
    f->promised_frames = static_cast<int>(std::max<int64_t>(0, st->nb_frames - dropped));
    return;
  }
  // mkvmerge's tags have the track's language after their name
  // ("NUMBER_OF_FRAMES-eng"), ffmpeg's have none.
  if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "NUMBER_OF_FRAMES", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    char* end = nullptr;
    const long long n = std::strtoll(e->value, &end, 10);
    if (end != e->value && *end == 0 && n > 0 && n < 1 << 30) {
      f->promised_frames = static_cast<int>(n);
      return;
    }
  }
  // Lengths the demuxer worked out from the packets it found (the bitrate,
  // the last timestamps) promise nothing.
  int hours = 0, minutes = 0;
  double secs = 0;
  if (ctx->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && st->duration != AV_NOPTS_VALUE &&
      st->duration > 0) {
    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    f->promised_end = double(start + st->duration) * st->time_base.num / st->time_base.den;
  } else if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "DURATION", nullptr, AV_DICT_IGNORE_SUFFIX);
             e && std::sscanf(e->value, "%d:%d:%lf", &hours, &minutes, &secs) == 3) {
    // The end of the track's last frame, from the segment's start.
    f->promised_end = hours * 3600.0 + minutes * 60.0 + secs;
  }
}

std::string seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", std::max(0.0, s));
  return b;
}

// Appends the name of codec `codec_id` to a list of them, ", " between.
void add_codec(std::string& list, int codec_id) {
  list += std::string(list.empty() ? "" : ", ") + avcodec_get_name(static_cast<AVCodecID>(codec_id));
}

std::string codec_names(const std::vector<Footage::Attached>& streams) {
  std::string list;
  for (const Footage::Attached& s : streams) add_codec(list, s.codec_id);
  return list;
}

std::string or_none(const std::string& list) { return list.empty() ? "none" : list; }

}  // namespace

std::vector<std::string> source_info_lines(const Source& source) {
  const StreamMeta& m = source.meta;
  const VideoInfo& vi = source.clip->GetVideoInfo();
  const Footage* f = m.footage.get();
  std::vector<std::string> lines;
  const auto name_or_unknown = [](const char* n, int code) {
    return n && code != 2 ? std::string(n) : std::string("unknown");
  };
  lines.push_back("Rotation: " + std::to_string(m.turned ? m.turned : m.rotation) +
                  (m.turned ? " (turned upright as it is read)" : ""));
  lines.push_back("AspectRatio: " + (m.sar_num && m.sar_den ? std::to_string(m.sar_num) + ":" + std::to_string(m.sar_den)
                                                              : std::string("unknown")));
  lines.push_back(std::string("FieldOrder: ") +
                  (m.y4m_interlace == "t" ? "tff" : m.y4m_interlace == "b" ? "bff" : "progressive"));
  const Colour& c = m.colour;
  lines.push_back("Matrix: " + name_or_unknown(av_color_space_name(static_cast<AVColorSpace>(c.matrix)), c.matrix));
  lines.push_back(std::string("Range: ") + (c.range == kRangeFull ? "full" : c.range == kRangeLimited ? "limited" : "unknown"));
  lines.push_back("Primaries: " +
                  name_or_unknown(av_color_primaries_name(static_cast<AVColorPrimaries>(c.primaries)), c.primaries));
  lines.push_back("Transfer: " + name_or_unknown(av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(c.transfer)),
                                                 c.transfer));
  std::string audio, subtitles;
  if (f)
    for (const Footage::Stream& s : f->streams) add_codec(s.audio ? audio : subtitles, s.codec_id);
  lines.push_back("Audio: " + or_none(audio));
  lines.push_back("Subtitles: " + or_none(subtitles));
  lines.push_back("CoverArt: " + or_none(f ? codec_names(f->covers) : ""));
  lines.push_back("Attachments: " + or_none(f ? codec_names(f->attachments) : ""));
  std::string duration = "unknown";
  if (f && !f->frame_times.empty()) {
    duration = seconds(f->end_time - f->frame_times.front());
  } else if (source.frame_count_known() && vi.fps_numerator > 0) {
    duration = seconds(double(vi.num_frames) * vi.fps_denominator / vi.fps_numerator);
  }
  lines.push_back("Duration: " + duration);
  return lines;
}

bool Footage::variable_rate(unsigned fps_num, unsigned fps_den) const {
  if (frame_times.size() < 2 || fps_num == 0 || fps_den == 0) return false;
  const double period = double(fps_den) / fps_num;
  for (std::size_t i = 1; i < frame_times.size(); ++i)
    if (std::fabs(frame_times[i] - frame_times[i - 1] - period) > period / 4) return true;
  return false;
}

std::shared_ptr<const Footage> read_footage(const std::string& path, int video) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0)
    throw std::runtime_error("cannot read video '" + path + "' for its streams");
  AvInputPtr ctx(raw);
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0)
    throw std::runtime_error("cannot read video '" + path + "' for its streams");
  auto f = std::make_shared<Footage>();
  f->path = path;
  if (ctx->start_time != AV_NOPTS_VALUE) f->start_time = double(ctx->start_time) / AV_TIME_BASE;
  if (video < 0 || static_cast<unsigned>(video) >= ctx->nb_streams ||
      ctx->streams[video]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
    video = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      f->streams.push_back({true, par->codec_id, false, copy_params(par)});
      ++f->audio_streams;
    } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
      f->streams.push_back({false, par->codec_id, d && (d->props & AV_CODEC_PROP_TEXT_SUB), copy_params(par)});
      ++f->subtitle_streams;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && static_cast<int>(i) != video &&
               (ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      f->covers.push_back({static_cast<int>(i), par->codec_id});
    } else if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
      f->attachments.push_back({static_cast<int>(i), par->codec_id});
    }
  }
  f->timecode = tag_of(ctx.get(), video, "timecode");
  f->reel_name = tag_of(ctx.get(), video, "reel_name");
  f->tape_name = tag_of(ctx.get(), video, "tape_name");
  if (video < 0) return f;
  AVStream* st = ctx->streams[video];
  read_promise(ctx.get(), st, f.get());
  f->video_codec_id = st->codecpar->codec_id;
  f->video_profile = st->codecpar->profile;
  const AVRational rate = av_guess_frame_rate(ctx.get(), st, nullptr);
  if (rate.num > 0 && rate.den > 0) {
    f->fps_num = static_cast<unsigned>(rate.num);
    f->fps_den = static_cast<unsigned>(rate.den);
  }
  switch (st->codecpar->field_order) {
    case AV_FIELD_TT: case AV_FIELD_TB: f->fields = 't'; break;
    case AV_FIELD_BB: case AV_FIELD_BT: f->fields = 'b'; break;
    default: break;
  }
  f->rotation = display_rotation(st);
  return f;
}

int display_rotation(const AVStream* st) {
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!m) return 0;
  const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  return std::isnan(angle) ? 0 : ((static_cast<int>(std::lround(angle / 90)) % 4 + 4) % 4) * 90;
}

FootageArgs footage_args(const Footage& f, int first, int last, const std::string& output, bool keep_streams,
                         int input_index) {
  FootageArgs a;
  if (f.path.empty()) {
    a.output = {"-map", "0:v:0"};
    return a;
  }
  const int frames = static_cast<int>(f.frame_times.size());
  const bool whole = first <= 0 && (last < 0 || last >= frames - 1);
  if (!whole && frames > 0) {
    first = std::clamp(first, 0, frames - 1);
    last = std::clamp(last, first, frames - 1);
    const double from = f.frame_times[first];
    const double to = last + 1 < frames ? f.frame_times[last + 1] : f.end_time;
    // An input's -ss counts from the container's start.
    a.input = {"-ss", seconds(from - f.start_time), "-t", seconds(to - from)};
  }
  a.input.insert(a.input.end(), {"-i", "file:" + f.path});
  const std::string in = std::to_string(input_index);
  a.output = {"-map", "0:v:0", "-map_metadata", in};
  if (!keep_streams) return a;
  // A copied stream would also keep the packets from the seek's keyframe up
  // to the cut, and Matroska would then start the picture that much later.
  if (!whole && frames > 0) a.output.insert(a.output.end(), {"-copypriorss", "0"});
  const AVOutputFormat* container = av_guess_format(nullptr, output.c_str(), nullptr);
  const AVCodecID usual =
      container ? av_guess_codec(container, nullptr, output.c_str(), nullptr, AVMEDIA_TYPE_AUDIO) : AV_CODEC_ID_NONE;
  int audio = 0, subtitle = 0, out_audio = 0, out_subtitle = 0;
  for (const Footage::Stream& s : f.streams) {
    const int k = s.audio ? audio++ : subtitle++;
    const std::string codec = avcodec_get_name(static_cast<AVCodecID>(s.codec_id));
    bool copies = takes(container, s.codec_id);
    bool experimental = false;
    if (copies && s.audio && s.params && !muxer_starts_with(container, s.params.get())) copies = false, experimental = true;
    // A container named by the encoder arguments only (-f) is ffmpeg's to
    // fill as it does.
    if (s.audio && !copies && container) {
      // A GIF, say: ffmpeg would fail for want of an encoder.
      if (usual == AV_CODEC_ID_NONE) {
        a.notes.push_back({true, "'" + output + "' holds no sound: the source's " + codec + " sound is left out"});
        continue;
      }
      a.notes.push_back({true, codec + " sound cannot go into '" + output + "'" + (experimental ? " with this ffmpeg" : "") +
                                   ": it is converted to " + avcodec_get_name(usual)});
    }
    // Text subtitles become the container's text format (ffmpeg names no
    // default for MP4); a bitmap one cannot.
    const char* encoder = s.audio || copies ? nullptr : text_subtitle_encoder(container);
    if (!s.audio && !copies && (!s.text || !encoder)) {
      a.notes.push_back({false, codec + " subtitles cannot go into '" + output + "': they are left out"});
      continue;
    }
    const std::string kind = s.audio ? "a" : "s";
    a.output.insert(a.output.end(), {"-map", in + ":" + kind + ":" + std::to_string(k)});
    const int out_index = s.audio ? out_audio++ : out_subtitle++;
    const std::string codec_option = "-c:" + kind + ":" + std::to_string(out_index);
    const AVCodec* pcm = copies && s.audio && !whole && frames > 0 ? pcm_encoder(s.codec_id) : nullptr;
    if (pcm) a.output.insert(a.output.end(), {codec_option, pcm->name});
    else if (copies) a.output.insert(a.output.end(), {codec_option, "copy"});
    else if (encoder) a.output.insert(a.output.end(), {codec_option, encoder});
  }
  const std::string muxer = container ? container->name : "";
  // Matroska would make a cover a video track of one frame, MOV and AVI
  // drop or keep it likewise: only MP4's muxers write it as cover art.
  if (!f.covers.empty()) {
    const std::string what = "the source's cover art (" + codec_names(f.covers) + ")";
    if (muxer == "mp4" || muxer == "ipod") {
      int out_video = 1;
      for (const Footage::Attached& c : f.covers) {
        // A cut's copies start at the cut, and the picture's one packet lies before it.
        const std::string out = "v:" + std::to_string(out_video++);
        a.covers.insert(a.covers.end(), {"-map", in + ":" + std::to_string(c.index), "-c:" + out, "copy",
                                         "-copypriorss:" + out, "1"});
      }
      a.covers_note = what + " cannot be kept with a video filter in --encoder-args: it is left out";
    } else {
      a.notes.push_back({false, what + " cannot go into '" + output + "': it is left out", true});
    }
  }
  if (!f.attachments.empty()) {
    if (muxer == "matroska") {
      for (const Footage::Attached& t : f.attachments)
        a.output.insert(a.output.end(), {"-map", in + ":" + std::to_string(t.index)});
      a.output.insert(a.output.end(), {"-c:t", "copy"});
    } else {
      a.notes.push_back({false, "the source's attached files (" + codec_names(f.attachments) + ") cannot go into '" + output +
                                    "': they are left out", true});
    }
  }
  return a;
}

std::vector<std::string> video_tag_args(const StreamMeta& meta, long long first) {
  std::vector<std::string> args;
  if (const Footage* f = meta.footage.get()) {
    if (!f->timecode.empty()) {
      // The output starts at source frame `first`: so does its timecode.
      std::string timecode = f->timecode;
      AVTimecode tc;
      if (f->fps_num > 0 && first > 0 &&
          av_timecode_init_from_string(&tc, AVRational{static_cast<int>(f->fps_num),
                                                       static_cast<int>(f->fps_den)},
                                       f->timecode.c_str(), nullptr) == 0) {
        char text[AV_TIMECODE_STR_SIZE];
        timecode = av_timecode_make_string(&tc, text, static_cast<int>(first));
      }
      args.insert(args.end(), {"-timecode", timecode});
    }
    // MOV keeps them on the timecode track it makes from the video's tags.
    if (!f->reel_name.empty()) args.insert(args.end(), {"-metadata:s:v:0", "reel_name=" + f->reel_name});
    if (!f->tape_name.empty()) args.insert(args.end(), {"-metadata:s:v:0", "tape_name=" + f->tape_name});
  }
  const Colour& c = meta.colour;
  // libavutil names the RGB matrix "gbr", which the option does not take.
  if (const char* n = av_color_space_name(static_cast<AVColorSpace>(c.matrix)); n && c.matrix != 2)
    args.insert(args.end(), {"-colorspace", c.matrix == 0 ? "rgb" : n});
  if (const char* n = av_color_primaries_name(static_cast<AVColorPrimaries>(c.primaries)); n && c.primaries != 2)
    args.insert(args.end(), {"-color_primaries", n});
  if (const char* n = av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(c.transfer));
      n && c.transfer != 2)
    args.insert(args.end(), {"-color_trc", n});
  if (c.range == kRangeLimited || c.range == kRangeFull)
    args.insert(args.end(), {"-color_range", c.range == kRangeFull ? "pc" : "tv"});
  if (meta.y4m_interlace == "t" || meta.y4m_interlace == "b")
    args.insert(args.end(), {"-flags", "+ildct+ilme", "-field_order", meta.y4m_interlace == "t" ? "tt" : "bb"});
  return args;
}

bool container_keeps_rotation(const std::string& extension) {
  std::string ext = extension;
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* kept : {".mp4", ".mov", ".m4v", ".3gp", ".3g2"})
    if (ext == kept) return true;
  return false;
}

std::vector<std::string> rotation_remux_args(const std::string& from, const std::string& to, int rotation) {
  return {"-i", "file:" + from, "-map", "0", "-c", "copy", "-map_metadata", "0", "-metadata:s:v:0",
          "rotate=" + std::to_string(((rotation % 360) + 360) % 360), "file:" + to};
}

}  // namespace vorlix::media
