// Video files out through the ffmpeg program.
//
// Frames go to ffmpeg's standard input (a ChildProcess) as Y4M (YUV clips) or
// raw frames (RGB), or, for a variable-rate clip, as NUT with each frame's
// time. ffmpeg writes a temporary beside the output that
// keeps the output's extension (ffmpeg picks the container by it); finish()
// renames it.
//
//   us --frames--> ffmpeg -i pipe:0 ... file:DIR/.NAME.vorlix-XXXXXX.EXT
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/kinds/av_handles.h"
#include "system/child_process.h"
#include "media/kinds/encoder.h"
#include "media/kinds/footage.h"
#include "media/colour/formats.h"
#include "media/kinds/nut_stream.h"
#include "system/output_file.h"
#include "media/colour/raw_planes.h"
#include "media/kinds/video.h"
#include "system/warning.h"
#include "media/kinds/y4m.h"

namespace vorlix::media {

using sys::ChildProcess;
using sys::OutputFile;
using sys::folder_moved;
using sys::remove_temporary;
using sys::Temporary;
using sys::create_temporary_beside;
using sys::describe_status;
using sys::find_on_path;
using sys::rename_into_place;
using sys::warn;
namespace {

// ".mkv" of "dir/out.mkv", as written; "" for "out" or ".hidden".
std::string extension_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

// What follows option `word` in `arg` ("" bare, ":v:0" with a stream
// specifier), or nothing when `arg` is not that option.
std::optional<std::string_view> option_rest(std::string_view arg, std::string_view word) {
  if (arg.substr(0, word.size()) != word) return std::nullopt;
  const std::string_view rest = arg.substr(word.size());
  if (!rest.empty() && rest[0] != ':') return std::nullopt;
  return rest;
}

bool has_option(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (const std::string& a : args)
    for (const std::string_view word : words)
      if (option_rest(a, word)) return true;
  return false;
}

// Encoder arguments after which the output may hold another number of
// frames than it was sent (a rate, a filter, a cut).
bool changes_frame_count(const std::vector<std::string>& args) {
  return has_option(args, {"-r", "-vf", "-filter", "-filter_complex", "-frames", "-vframes", "-fps_mode", "-vsync",
                           "-t", "-to", "-ss", "-sseof"});
}

// Whether the user's encoder arguments filter the video: a filter then
// applies to every video stream, a copied cover's too, which ffmpeg refuses.
bool filters_video(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    for (const std::string_view word : {"-vf", "-filter", "-filter_complex", "-lavfi", "-filter_script"}) {
      // -filter:a and -filter:s leave the video alone.
      const std::optional<std::string_view> rest = option_rest(a, word);
      if (rest && (rest->empty() || (rest->size() > 1 && (*rest)[1] != 'a' && (*rest)[1] != 's'))) return true;
    }
  return false;
}

// Whether the user's encoder arguments choose the sound (`audio`) or the
// subtitles themselves: a codec for them, or none (-an, -sn). What the
// output would otherwise do with them is then theirs to say.
bool chooses_own(const std::vector<std::string>& args, bool audio) {
  return audio ? has_option(args, {"-an", "-c:a", "-codec:a", "-acodec"})
               : has_option(args, {"-sn", "-c:s", "-codec:s", "-scodec"});
}

// Why the file ffmpeg wrote does not hold the video sent (`frames` of it;
// -1: at least one frame, the count left to the user's arguments); "" when it
// does. Read as a demuxer reads it, every packet to the end.
std::string video_problem(const std::string& file, long long frames) {
  AVFormatContext* raw = nullptr;
  const AVOutputFormat* written = av_guess_format(nullptr, file.c_str(), nullptr);
  // A raw stream cannot be read back without being told its size and format.
  if (written && std::strcmp(written->name, "rawvideo") == 0) return {};
  // What is wrong is said in our words, not also in the demuxer's.
  av_log_set_level(AV_LOG_QUIET);
  if (avformat_open_input(&raw, ("file:" + file).c_str(), nullptr, nullptr) < 0) return "cannot be read back";
  AvInputPtr ctx(raw);
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return "cannot be read back";
  const int video = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return "holds no video";
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) throw std::bad_alloc();
  long long packets = 0;
  int rc;
  while ((rc = av_read_frame(ctx.get(), pkt)) >= 0) {
    if (pkt->stream_index == video) ++packets;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (rc != AVERROR_EOF) return "cannot be read to its end";
  if (packets == 0) return "holds no video frame";
  if (frames >= 0 && packets != frames)
    return "holds " + std::to_string(packets) + " of the " + std::to_string(frames) + " frames sent";
  return {};
}

class FfmpegSink : public FrameSink {
 public:
  FfmpegSink(const std::string& path, const VideoInfo& vi, const SinkOptions& options)
      : path_(path), ext_(extension_of(path)), vi_(vi), rotation_(options.meta.rotation) {
    const MediaFormat* format = media_format(vi.pixel_type);
    if (!format)
      throw std::runtime_error("cannot write '" + path + "' with ffmpeg: a " + FormatName(vi.pixel_type) + " clip");
    y4m_ = format->y4m != nullptr;
    const std::string ffmpeg = find_on_path("ffmpeg");
    if (ffmpeg.empty()) throw std::runtime_error("ffmpeg not found on PATH: install it (Debian: apt-get install ffmpeg)");
    ffmpeg_ = ffmpeg;
    if (rotation_ != 0) {
      if (!container_keeps_rotation(ext_)) {
        warn("'" + path + "' cannot hold the source's display rotation (" + std::to_string(rotation_) +
             " degrees): it will play unturned; an .mp4 or .mov output keeps it");
        rotation_ = 0;
      }
    }

    if (options.meta.hdr.any()) {
      const std::string encoder = video_encoder(path, options).name;
      if (encoder != "libx265")
        sys::warn("'" + path + "' is coded with " + (encoder.empty() ? std::string("ffmpeg's default") : encoder) +
                  ", which takes no HDR10 mastering-display or light-level metadata: they are lost (libx265 keeps "
                  "them: --encoder-args '-c:v libx265')");
    }
    // ffmpeg would reduce the clip silently to what the encoder takes.
    const std::string reduced = video_encoder_reduction(path, format->pix_fmt, options);
    if (!reduced.empty())
      sys::warn("'" + path + "' is written as " + reduced + ", what " + video_encoder(path, options).name +
                " takes; the clip is " + format->pix_fmt);
        // A variable-rate source keeps each frame's time: the frames then go with
    // their timestamps, as NUT.
    const Footage* footage = options.meta.footage.get();
    if (footage && footage->variable_rate(vi.fps_numerator, vi.fps_denominator) &&
        footage->frame_times.size() > static_cast<std::size_t>(options.first_frame)) {
      times_ = footage->frame_times;
      end_time_ = footage->end_time;
      first_frame_ = next_frame_ = static_cast<std::size_t>(options.first_frame);
    }
    if (y4m_ && times_.empty()) {
      // The stream's own tags (X tags among them) are the Y4M output's to
      // keep; ffmpeg is told what the output carries by its arguments.
      StreamMeta plain = options.meta;
      plain.y4m_tags.clear();
      header_ = y4m_header_line(vi, plain);
    }
    check_container(options.encoder_args);
    count_checked_ = !changes_frame_count(options.encoder_args);
    make_target();
    try {
      child_ = std::make_unique<ChildProcess>(ffmpeg, arguments(ffmpeg, options));
      if (!times_.empty())
        nut_ = std::make_unique<NutStream>(vi, options.meta.sar_num, options.meta.sar_den, [this](const void* data, std::size_t size) { return child_->send(data, size); });
    } catch (...) {
      remove_temp();
      throw;
    }
  }

  ~FfmpegSink() override {
    child_.reset();
    remove_temp();
  }

  void write(const PVideoFrame& frame) override {
    if (finished_) throw std::runtime_error("'" + path_ + "': frame written after finish()");
    // A frame of another size would shift every frame after it in the stream.
    if (!frame || frame->GetRowSize() != vi_.RowSize() || frame->GetHeight() != vi_.height)
      throw std::runtime_error("'" + path_ + "': a frame does not match the clip's size");
    // The frame is gathered into one buffer (kept from frame to frame) and
    // sent at once: a send per row would be thousands of system calls a frame.
    buffer_.assign(header_.begin(), header_.end());
    header_.clear();
    bool whole;
    if (y4m_) {
      whole = append_y4m_frame(*frame, vi_, buffer_);
    } else if (vi_.IsRGB24()) {
      whole = append_raw_picture(*frame, vi_, buffer_);
    } else {
      // Planar RGB as ffmpeg's gbrp: G, B, R, the planes' order in the frame.
      whole = true;
      for (int plane : {PLANAR_G, PLANAR_B, PLANAR_R}) {
        const int row = vi_.width * vi_.ComponentSize();
        whole &= frame->GetRowSize(plane) >= row && frame->GetHeight(plane) >= vi_.height;
        if (!whole) break;
        const unsigned char* p = frame->GetReadPtr(plane);
        for (int y = 0; y < vi_.height; ++y) {
          const unsigned char* r = p + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(plane);
          buffer_.insert(buffer_.end(), r, r + row);
        }
      }
    }
    if (!whole) throw std::runtime_error("'" + path_ + "': a frame does not match the clip's size");
    ++frames_sent_;
    if (nut_) {
      // The planes without Y4M's FRAME line, at the source frame's time.
      const std::size_t frame_line = y4m_ ? 6 : 0;
      const std::size_t n = std::min(next_frame_, times_.size() - 1);
      const double start = times_[std::min(first_frame_, times_.size() - 1)];
      const double at = times_[n];
      const double end = n + 1 < times_.size() ? times_[n + 1] : end_time_;
      ++next_frame_;
      const auto us = [](double s) { return static_cast<int64_t>(std::llround(s * 1e6)); };
      // Two frames of one time (a damaged or badly cut source) would stop
      // the stream: the second goes a microsecond later.
      last_pts_ = std::max(us(at - start), last_pts_ + 1);
      if (const int e = nut_->write(buffer_.data() + frame_line, buffer_.size() - frame_line, last_pts_,
                                    std::max<int64_t>(1, us(end - at))))
        fail_while_writing(e);
      return;
    }
    send_all(buffer_.data(), buffer_.size());
  }

  void finish() override {
    if (finished_) return;
    finished_ = true;
    if (!header_.empty()) send_all(header_.data(), header_.size());  // a clip of no frames
    if (nut_) {
      if (const int e = nut_->finish()) fail_while_writing(e);
    }
    const int status = child_->finish();  // end of input: ffmpeg finishes the file and exits
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      remove_temp();
      throw std::runtime_error("ffmpeg failed writing '" + path_ + "' (" + describe_status(status) + ")" +
                               child_->error_lines() + odd_size_hint());
    }
    if (!temp_.empty()) {
      // The output's folder moved away while ffmpeg wrote into it: nothing
      // can be put at the name asked for.
      if (folder_moved(temp_)) {
        remove_temp();
        throw std::runtime_error("the folder of '" + path_ +
                                 "' was moved, renamed or removed while it was written: nothing was written");
      }
      // An ffmpeg that took every frame and wrote nothing has failed too.
      struct stat st {};
      if (::stat(temp_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        const bool missing = ::stat(temp_.c_str(), &st) != 0;
        remove_temp();
        throw std::runtime_error("ffmpeg wrote nothing for '" + path_ + "' (" + describe_status(status) + ", " +
                                 (missing ? "its file is gone" : "its file is empty") + ")" + child_->error_lines());
      }
      // Nor has one that exited 0 over a file without the frames sent.
      if (const std::string why = video_problem(temp_, count_checked_ ? frames_sent_ : -1); !why.empty()) {
        remove_temp();
        throw std::runtime_error("ffmpeg reported success, but what it wrote for '" + path_ + "' " + why + " (" +
                                 describe_status(status) + ")" + child_->error_lines());
      }
      if (rotation_ != 0) set_rotation();
      if (const int e = rename_into_place(temp_, path_); e != 0) {
        remove_temp();
        throw std::runtime_error("cannot rename the temporary of '" + path_ + "' to it: " + std::strerror(e));
      }
      temp_.clear();
    }
  }

 private:
  // The file ffmpeg writes: a temporary beside the output, or the output
  // itself when it exists and is not a regular file (/dev/null, a FIFO).
  void make_target() {
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw std::runtime_error("cannot write '" + path_ + "': it is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
      target_ = path_;
      return;
    }
    // The extension stays last: ffmpeg picks the container by it.
    Temporary temp = create_temporary_beside(path_, ext_, exists ? &st : nullptr);
    ::close(temp.fd);
    temp_ = std::move(temp.path);
    target_ = temp_;
  }

  // ffmpeg picks the container by the extension, unless told with -f; it
  // would say so only after the first frames, naming the temporary.
  void check_container(const std::vector<std::string>& encoder_args) const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
    if (std::find(encoder_args.begin(), encoder_args.end(), "-f") != encoder_args.end()) return;
    if (av_guess_format(nullptr, path_.c_str(), nullptr)) return;
    throw std::runtime_error("cannot write '" + path_ + "': ffmpeg knows no video file " +
                             (ext_.empty() ? std::string("without an extension") : "ending in '" + ext_ + "'") +
                             " (name it .mkv, .mp4, ... or give --encoder-args '-f FORMAT')");
  }

  // The finished temporary copied to a second one with the rotation set,
  // which then takes its place.
  void set_rotation() {
    Temporary second = create_temporary_beside(path_, ext_, nullptr);
    ::close(second.fd);
    std::vector<std::string> args = {ffmpeg_, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    const std::vector<std::string> remux = rotation_remux_args(temp_, second.path, rotation_);
    args.insert(args.end(), remux.begin(), remux.end());
    ChildProcess copy(ffmpeg_, args);
    const int status = copy.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::rename(second.path.c_str(), temp_.c_str()) != 0) {
      ::unlink(second.path.c_str());
      OutputFile::unregister_temporary(second.path);
      remove_temp();
      throw std::runtime_error("ffmpeg failed setting the rotation of '" + path_ + "' (" + describe_status(status) +
                               ")" + copy.error_lines());
    }
    OutputFile::unregister_temporary(second.path);
  }

  // Most encoders of 4:2:0 (H.264, HEVC) take even sizes only.
  std::string odd_size_hint() const {
    if (!vi_.IsYV12() || (vi_.width % 2 == 0 && vi_.height % 2 == 0)) return "";
    const int w = vi_.width + (vi_.width & 1), h = vi_.height + (vi_.height & 1);
    return "; the clip is " + std::to_string(vi_.width) + "x" + std::to_string(vi_.height) +
           ", and this encoder may take only even sizes: try VorlixResize(width=" + std::to_string(w) +
           ", height=" + std::to_string(h) + ") or an encoder that takes odd ones (--encoder-args '-c:v ffv1')";
  }

  void remove_temp() {
    if (!temp_.empty()) remove_temporary(temp_);
    temp_.clear();
  }

  std::vector<std::string> arguments(const std::string& ffmpeg, const SinkOptions& options) const {
    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    if (!times_.empty()) {
      args.insert(args.end(), {"-f", "nut"});
    } else if (!y4m_) {
      const std::string size = std::to_string(vi_.width) + "x" + std::to_string(vi_.height);
      const std::string rate = std::to_string(vi_.fps_numerator) + "/" + std::to_string(vi_.fps_denominator);
      args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", media_format(vi_.pixel_type)->pix_fmt, "-s", size, "-r", rate});
    } else {
      args.insert(args.end(), {"-f", "yuv4mpegpipe"});
    }
    args.insert(args.end(), {"-i", "pipe:0"});
    // The source's sound, subtitles and metadata from the source itself, and
    // the video's tags; the user's own arguments come after, so they win.
    std::vector<std::string> outputs, covers;
    if (options.meta.footage) {
      const FootageArgs footage =
          footage_args(*options.meta.footage, static_cast<int>(options.first_frame), static_cast<int>(options.last_frame),
                       path_, options.keep_streams);
      args.insert(args.end(), footage.input.begin(), footage.input.end());
      outputs = footage.output;
      for (const FootageArgs::Note& note : footage.notes)
        if (note.attached || !chooses_own(options.encoder_args, note.audio)) warn(note.text);
      if (!footage.covers.empty()) {
        if (filters_video(options.encoder_args)) warn(footage.covers_note);
        else covers = footage.covers;
      }
    }
    const std::vector<std::string> tags = video_tag_args(options.meta, options.first_frame);
    outputs.insert(outputs.end(), tags.begin(), tags.end());
    // The source's codec where it can be had; the user's arguments still win.
    const std::vector<std::string> codec = video_encoder(path_, options).args;
    outputs.insert(outputs.end(), codec.begin(), codec.end());
    // Each frame at its own time, in every container (MP4 would be made
    // constant-rate by dropping and repeating frames).
    // The encoder counts in the stream's microseconds: by default it would
    // count in periods of the rate ffmpeg guesses from the first frames, and
    // round later, closer frames onto each other's times.
    if (!times_.empty()) outputs.insert(outputs.end(), {"-fps_mode", "passthrough", "-enc_time_base", "-1"});
    args.insert(args.end(), outputs.begin(), outputs.end());
    args.insert(args.end(), options.encoder_args.begin(), options.encoder_args.end());
    args.insert(args.end(), covers.begin(), covers.end());
    // "file:" makes a name that starts with '-' or holds ':' a plain file.
    args.push_back("file:" + target_);
    return args;
  }

  void send_all(const void* data, std::size_t size) {
    if (const int e = child_->send(data, size)) fail_while_writing(e);
  }

  // ffmpeg stopped reading: it failed (or was killed); its status and its
  // own words say why.
  [[noreturn]] void fail_while_writing(int e) {
    finished_ = true;
    const int status = child_->finish();
    remove_temp();
    // EPIPE or ECONNRESET: ffmpeg closed its end, which its status explains.
    const std::string cause = e == EPIPE || e == ECONNRESET ? describe_status(status)
                                                            : std::strerror(e) + std::string(", ") + describe_status(status);
    const std::string what = "ffmpeg stopped reading frames for '" + path_ + "' (" + cause + ")";
    throw std::runtime_error(what + child_->error_lines() + odd_size_hint());
  }

  std::string path_;
  std::string ext_;  // the output's extension as written: ffmpeg picks the container by it
  VideoInfo vi_;
  int rotation_;
  std::string ffmpeg_;
  std::string temp_;    // "" when there is none (written in place, or renamed)
  std::string target_;  // what ffmpeg writes
  bool y4m_ = false;     // sent as Y4M, else as raw frames
  std::string header_;  // Y4M stream header, until sent
  // A variable-rate source's frame times (seconds; empty: Y4M at the clip's
  // rate), and which source frame comes next.
  std::vector<double> times_;
  double end_time_ = 0;
  std::size_t first_frame_ = 0, next_frame_ = 0;
  int64_t last_pts_ = -1;  // microseconds, of the frame sent last
  std::unique_ptr<NutStream> nut_;
  std::vector<unsigned char> buffer_;  // the bytes of one frame
  std::unique_ptr<ChildProcess> child_;
  bool finished_ = false;
  long long frames_sent_ = 0;
  bool count_checked_ = true;  // the output must hold every frame sent
};

}  // namespace

std::unique_ptr<FrameSink> open_video_sink(const MediaKind&, const std::string& path, const VideoInfo& vi,
                                           const SinkOptions& options, IScriptEnvironment*) {
  return std::make_unique<FfmpegSink>(path, vi, options);
}

}  // namespace vorlix::media
