// Segment arithmetic, names, tags, and the check of segment files.
#include "cli/segments.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "media/kinds/av_handles.h"
#include "system/child_process.h"
#include "system/output_file.h"

namespace vorlix::cli {
namespace {

// The digit test comes first because from_chars alone would accept a leading '-'. Zero and values
// too large for int are refused, while leading zeros pass, so "03" gives 3. `out` is meaningful
// only when the result is true: "0" stores 0 and still returns false.
bool parse_positive(const std::string& s, int& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

// Unlike parse_positive this lets zero and negative numbers through, as frame numbers need.
// Trailing text such as "12x" fails the end test, and the "" that tag() gives for an absent tag is
// refused at once.
bool parse_int(const std::string& s, int& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// An absent tag and an empty one look the same to the caller, so each use has to treat "" as
// missing.
std::string tag(const std::map<std::string, std::string>& tags, const char* name) {
  const auto it = tags.find(name);
  return it == tags.end() ? std::string() : it->second;
}


// av_md5_alloc takes its memory from libavutil's allocator, so unique_ptr must release it with
// av_free rather than delete.
struct Md5Freer {
  void operator()(AVMD5* m) const { av_free(m); }
};

// Decodes every packet of stream `video` to its end, feeding each frame's
// packed planes to the checksum. "" or why the stream does not decode.
std::string decode_frames(AVFormatContext* ctx, int video, SegmentFile* f) {
  // `f` must arrive with width and height set, because each frame is compared with them, and with
  // frames at 0 and frames_md5 empty, because both are added to. After a failure frames holds the
  // count reached so far and frames_md5 is still empty.
  const AVCodecParameters* par = ctx->streams[video]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return "cannot be decoded (no FFV1 decoder)";
  media::AvCodecPtr dec(avcodec_alloc_context3(codec));
  media::AvFramePtr frame(av_frame_alloc());
  media::AvPacketPtr pkt(av_packet_alloc());
  std::unique_ptr<AVMD5, Md5Freer> md5(av_md5_alloc());
  if (!dec || !frame || !pkt || !md5) throw std::bad_alloc();
  if (avcodec_parameters_to_context(dec.get(), par) < 0) return "cannot be decoded (its stream parameters)";
  // 0 lets libavcodec choose the number of threads, and has to be set before avcodec_open2. With
  // threads, frames may come out several packets late, which is why drain() takes however many are
  // ready, none included.
  dec->thread_count = 0;
  int rc = avcodec_open2(dec.get(), codec, nullptr);
  if (rc < 0) return "cannot be decoded (" + media::av_error_text(rc) + ")";
  av_md5_init(md5.get());
  std::vector<uint8_t> packed;
  // Takes out every frame the decoder has ready. EAGAIN (it wants another packet) and EOF (it has
  // been flushed) both end the round without error. This overwrites the shared `rc`, which is
  // harmless because the read loop assigns it anew before each test.
  auto drain = [&]() -> std::string {
    for (;;) {
      rc = avcodec_receive_frame(dec.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return "has a frame that does not decode (" + media::av_error_text(rc) + ")";
      const auto fmt = static_cast<AVPixelFormat>(frame->format);
      // Alignment 1 leaves out the row padding that linesize may include, so the checksum depends
      // on the pixels alone. A 4x2 yuv420p10 frame packs to 16 bytes of luma and 4 for each chroma
      // plane, 24 in all.
      const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
      if (size < 0 || frame->width != f->width || frame->height != f->height)
        return "has a frame of another size or format";
      packed.resize(static_cast<std::size_t>(size));
      av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, fmt, frame->width, frame->height, 1);
      av_md5_update(md5.get(), packed.data(), size);
      ++f->frames;
      av_frame_unref(frame.get());
    }
  };
  while ((rc = av_read_frame(ctx, pkt.get())) >= 0) {
    if (pkt->stream_index == video) {
      const int sent = avcodec_send_packet(dec.get(), pkt.get());
      av_packet_unref(pkt.get());
      // The decoder was drained after the previous packet, so it has room for this one, and a
      // negative result here is reported as a bad frame rather than retried.
      if (sent < 0) return "has a frame that does not decode (" + media::av_error_text(sent) + ")";
      if (std::string why = drain(); !why.empty()) return why;
    } else {
      av_packet_unref(pkt.get());
    }
  }
  // The read loop stops on any negative code, and only EOF means that the whole file was read.
  if (rc != AVERROR_EOF) return "cannot be read to its end (" + media::av_error_text(rc) + ")";
  // A null packet starts the flush. Without it, frames still held by the decoder would be missing
  // from both the count and the checksum.
  avcodec_send_packet(dec.get(), nullptr);
  if (std::string why = drain(); !why.empty()) return why;
  uint8_t digest[16];
  av_md5_final(md5.get(), digest);
  static const char* const kHex = "0123456789abcdef";
  // High half first, in lower case: byte 0xa7 becomes "a7". The 32 characters are later compared
  // as text with the tag, so the spelling must stay the same.
  for (uint8_t b : digest) {
    f->frames_md5 += kHex[b >> 4];
    f->frames_md5 += kHex[b & 15];
  }
  return {};
}

}  // namespace

// Splits at the first slash, so "3/12" gives K=3 and N=12, while "3/12/1" fails on the remainder
// "12/1". probe_segment uses it for the VORLIX_SEGMENT tag too and catches std::invalid_argument,
// so the exception type matters there.
SegmentSpec parse_segment_spec(const std::string& text) {
  const std::size_t slash = text.find('/');
  SegmentSpec s;
  if (slash == std::string::npos || !parse_positive(text.substr(0, slash), s.k) ||
      !parse_positive(text.substr(slash + 1), s.n))
    throw std::invalid_argument("--segment: '" + text + "' is not K/N (segment K of N, counted from 1)");
  if (s.k > s.n)
    throw std::invalid_argument("--segment " + text + ": K must lie between 1 and N=" + std::to_string(s.n));
  return s;
}

// Expects a spec with 1 <= K <= N, as parse_segment_spec gives, since N is the divisor.
FrameRange segment_range(const FrameRange& run, const SegmentSpec& spec) {
  const int total = run.count();
  if (total < spec.n)
    throw std::invalid_argument(std::to_string(spec.n) + " segments need at least as many frames; the run has " +
                                std::to_string(total) + " (frames " + std::to_string(run.first) + " to " +
                                std::to_string(run.last) + ")");
  // Rounds down, and is at least 1 after the test above. Frames 0 to 99 in 3 segments give size
  // 33: 0 to 32, 33 to 65, and 66 to 99 for the last, which takes the odd frame. check_segments
  // works out the same layout from the tags, so the two must change together.
  const int size = total / spec.n;
  FrameRange r;
  r.first = run.first + (spec.k - 1) * size;
  r.last = spec.k == spec.n ? run.last : r.first + size - 1;
  return r;
}

// Segment 3 of 8 needs no padding, and 3 of 12 becomes "03". check_segments rebuilds names with
// this function, so a file padded differently is not found.
std::string segment_file_name(const SegmentSpec& spec) {
  const std::string n = std::to_string(spec.n);
  std::string k = std::to_string(spec.k);
  if (k.size() < n.size()) k.insert(0, n.size() - k.size(), '0');
  return "segment-" + k + "-of-" + n + ".mkv";
}

// The tag names must match those probe_segment looks up. VORLIX_FRAMES_MD5 is not among them,
// because the checksum is known only once the frames are written; seal_segment adds it. Slice
// checksums need FFV1 version 3, hence the level.
std::vector<std::string> segment_encoder_args(const SegmentTags& t) {
  std::vector<std::string> args = {"-c:v", "ffv1", "-level", "3", "-g", "1", "-slicecrc", "1"};
  const std::pair<const char*, std::string> tags[] = {
      {"VORLIX_CALL", t.call},       {"VORLIX_SOURCE", t.source},
      {"VORLIX_SEGMENT", t.spec.text()}, {"VORLIX_FIRST_FRAME", std::to_string(t.first_frame)},
      {"VORLIX_FRAMES", std::to_string(t.frames)}, {"VORLIX_FORMAT", t.format},
      {"VORLIX_FPS", t.fps},         {"VORLIX_SAR", t.sar},
      {"VORLIX_RUN_LAST_FRAME", std::to_string(t.run_last)}};
  for (const auto& [name, value] : tags) {
    args.push_back("-metadata");
    args.push_back(std::string(name) + "=" + value);
  }
  return args;
}

// An unusable file is reported through `problem` instead of an exception, and the fields read
// before the problem was found stay filled in. The log level set here is global to the process and
// is not put back.
SegmentFile probe_segment(const std::string& path) {
  SegmentFile f;
  // A damaged file is reported in our words, not also in the demuxer's.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* raw = nullptr;
  // "file:" keeps a name holding ':' a plain file.
  int rc = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr);
  if (rc < 0) {
    f.problem = "cannot be read (" + media::av_error_text(rc) + ")";
    return f;
  }
  // On failure avformat_open_input frees the context itself, so ownership is taken only after it
  // has succeeded.
  media::AvInputPtr ctx(raw);
  std::map<std::string, std::string> tags;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX));)
    tags[e->key] = e->value;
  f.tags.call = tag(tags, "VORLIX_CALL");
  f.tags.source = tag(tags, "VORLIX_SOURCE");
  f.tags.format = tag(tags, "VORLIX_FORMAT");
  f.tags.fps = tag(tags, "VORLIX_FPS");
  f.tags.sar = tag(tags, "VORLIX_SAR");
  const std::string spec = tag(tags, "VORLIX_SEGMENT");
  try {
    // An absent tag arrives as "" and fails to parse just as a malformed one does, so both get the
    // same message.
    f.tags.spec = parse_segment_spec(spec);
  } catch (const std::invalid_argument&) {
    f.problem = "is not a segment written by vorlix (no VORLIX_SEGMENT tag)";
    return f;
  }
  if (!parse_int(tag(tags, "VORLIX_FIRST_FRAME"), f.tags.first_frame) ||
      !parse_int(tag(tags, "VORLIX_FRAMES"), f.tags.frames) ||
      !parse_int(tag(tags, "VORLIX_RUN_LAST_FRAME"), f.tags.run_last)) {
    f.problem = "has no valid VORLIX_FIRST_FRAME/VORLIX_FRAMES/VORLIX_RUN_LAST_FRAME tags";
    return f;
  }
  // May be empty without being a problem here, since seal_segment probes the file before the tag
  // exists. segment_incomplete is where its absence counts.
  f.tags.frames_md5 = tag(tags, "VORLIX_FRAMES_MD5");
  int video = -1;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      video = static_cast<int>(i);
      break;
    }
  }
  if (video < 0 || ctx->streams[video]->codecpar->codec_id != AV_CODEC_ID_FFV1) {
    f.problem = "has no FFV1 video stream";
    return f;
  }
  f.width = ctx->streams[video]->codecpar->width;
  f.height = ctx->streams[video]->codecpar->height;
  // Decoding every frame to the end finds a file cut short; the checksum
  // finds a frame damaged inside, which the decoder would conceal.
  f.problem = decode_frames(ctx.get(), video, &f);
  return f;
}

// Until the final rename the file at `path` is left as it was, so an interrupted or failed seal
// leaves a segment without its checksum tag, which segment_incomplete reports as not finished.
void seal_segment(const std::string& path) {
  const SegmentFile f = probe_segment(path);
  if (!f.problem.empty()) throw std::runtime_error("the segment just written, " + path + ", " + f.problem);
  // A file may decode cleanly and still be short. Sealing it would store a checksum that matches
  // the frames present, so the count is tested first.
  if (f.frames != f.tags.frames)
    throw std::runtime_error("the segment just written, " + path + ", has " + std::to_string(f.frames) + " of its " +
                             std::to_string(f.tags.frames) + " frames");
  const std::string ffmpeg = sys::find_on_path("ffmpeg");
  if (ffmpeg.empty()) throw std::runtime_error("ffmpeg not found on PATH: install it (Debian: apt-get install ffmpeg)");
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Created beside the target so that the rename stays within one filesystem. ffmpeg opens the
  // file by name, so the descriptor is not needed, and it must be given -y because the file
  // already exists.
  sys::Temporary temp = sys::create_temporary_beside(path, ".mkv", exists ? &st : nullptr);
  ::close(temp.fd);
  // Streams are copied, not encoded again, so the checksum just computed still describes the
  // frames. ffmpeg carries the input's global tags over by default, and -metadata adds the new one
  // to them.
  const sys::ChildResult r = sys::run_program({ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                     "file:" + path, "-map", "0", "-c", "copy", "-metadata",
                                     "VORLIX_FRAMES_MD5=" + f.frames_md5, "-f", "matroska", "file:" + temp.path});
  if (!r.ok()) {
    ::unlink(temp.path.c_str());
    sys::OutputFile::unregister_temporary(temp.path);
    throw std::runtime_error("ffmpeg failed sealing the segment " + path + " (" + r.describe() + ")");
  }
  if (const int e = sys::rename_into_place(temp.path, path); e != 0) {
    ::unlink(temp.path.c_str());
    sys::OutputFile::unregister_temporary(temp.path);
    throw std::runtime_error("cannot rename the sealed segment over " + path + ": " + std::strerror(e));
  }
  // After the rename nothing remains under the temporary name, so there is no file to unlink, only
  // the registration to drop.
  sys::OutputFile::unregister_temporary(temp.path);
}

std::string segment_incomplete(const SegmentFile& file, const SegmentTags& expected) {
  // The tests run from the most basic to the finest, and the first that fails gives the message. A
  // file with a problem may have unset tags, so it must be turned away before they are compared.
  if (!file.problem.empty()) return file.problem;
  const SegmentTags& t = file.tags;
  if (t.spec != expected.spec) return "holds segment " + t.spec.text() + ", not " + expected.spec.text();
  if (t.call != expected.call) return "was made by another call (" + t.call + ")";
  if (t.run_last != expected.run_last)
    return "belongs to a run that ends at frame " + std::to_string(t.run_last) + ", not " +
           std::to_string(expected.run_last);
  if (t.first_frame != expected.first_frame || t.frames != expected.frames)
    return "holds frames " + std::to_string(t.first_frame) + " to " + std::to_string(t.first_frame + t.frames - 1) +
           ", not " + std::to_string(expected.first_frame) + " to " +
           std::to_string(expected.first_frame + expected.frames - 1);
  // Comes before the checksum test, which a short file would fail as well, so that the message can
  // say how many frames are there.
  if (file.frames != t.frames)
    return "has " + std::to_string(file.frames) + " of its " + std::to_string(t.frames) + " frames";
  if (t.frames_md5.empty()) return "was not finished (it has no VORLIX_FRAMES_MD5 tag)";
  if (file.frames_md5 != t.frames_md5) return "is damaged: its frames do not match their checksum";
  return {};
}

// Works in two passes: the folder listing only finds out N, then segments 1 to N are looked up by
// their built names, so a gap shows as a missing file. Segment 1 supplies the call and the run's
// end that the later ones must match.
SegmentSet check_segments(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("--stitch: '" + dir + "' is not a folder");
  static const std::regex kName(R"(segment-(\d+)-of-(\d+)\.mkv)");
  std::vector<int> splits;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    int n = 0;
    // The whole name must match the pattern, and other files are ignored. Only N is collected,
    // once per value; an N of zero or too large for int is skipped.
    if (std::regex_match(name, m, kName) && parse_positive(m[2].str(), n) &&
        std::find(splits.begin(), splits.end(), n) == splits.end())
      splits.push_back(n);
  }
  if (ec) throw std::runtime_error("--stitch: cannot list '" + dir + "': " + ec.message());
  if (splits.empty()) throw std::runtime_error("--stitch: no segment files (segment-K-of-N.mkv) in '" + dir + "'");
  if (splits.size() > 1) {
    std::sort(splits.begin(), splits.end());
    std::string list;
    for (int n : splits) {
      if (!list.empty()) list += ", ";
      list += std::to_string(n);
    }
    throw std::runtime_error("--stitch: '" + dir + "' holds segments of several splits (of " + list +
                             "): remove the files of the splits not wanted");
  }
  const int n = splits[0];
  SegmentSet set;
  SegmentTags expected;
  for (int k = 1; k <= n; ++k) {
    const SegmentSpec spec{k, n};
    // Absolute: ffmpeg's concat list resolves names against its own folder.
    const std::string path = (fs::absolute(dir) / segment_file_name(spec)).lexically_normal().string();
    if (!fs::exists(path, ec)) throw std::runtime_error("segment " + spec.text() + " is missing: " + path);
    const SegmentFile file = probe_segment(path);
    if (k == 1) {
      // Tested before the tags are used, since all later expectations derive from them. Segment
      // 1's frame count and checksum are still tested below.
      if (!file.problem.empty())
        throw std::runtime_error("segment " + spec.text() + " is not complete: " + path + " " + file.problem);
      expected = file.tags;
      set.first = file;
      set.run.first = file.tags.first_frame;
    } else {
      expected.spec = spec;
      // Starting right after the previous segment's end rules out gaps and overlaps. With frames 0
      // to 99 in 3 segments, segment 2 must start at 33 with 33 frames, and segment 3 at 66 with
      // 99 - 66 + 1 = 34.
      expected.first_frame = set.run.last + 1;
      // The last segment takes the remainder; all others have the first's size.
      expected.frames = k == n ? expected.run_last - expected.first_frame + 1 : set.first.tags.frames;
    }
    const std::string why = segment_incomplete(file, expected);
    if (!why.empty()) throw std::runtime_error("segment " + spec.text() + " is not complete: " + path + " " + why);
    // The frame size is not among the tags, so it is compared as read from the streams.
    if (file.width != set.first.width || file.height != set.first.height)
      throw std::runtime_error("segment " + spec.text() + " is not complete: " + path + " has another frame size");
    // Moved on only after the segment has passed its tests, because the next round takes its
    // expected first frame from here.
    set.run.last = file.tags.first_frame + file.tags.frames - 1;
    set.paths.push_back(path);
  }
  // With several segments the last one's expected count already ends at the run's last frame. For
  // a single segment 1/1 the expectations are its own tags, and this test is what ties its end to
  // the run's.
  if (set.run.last != expected.run_last)
    throw std::runtime_error("segment " + std::to_string(n) + "/" + std::to_string(n) + " is not complete: " +
                             set.paths.back() + " ends at frame " + std::to_string(set.run.last) +
                             ", before the run's last frame " + std::to_string(expected.run_last));
  return set;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
    // and a new one opened: it's becomes 'it'\''s'. An empty string gives '', which the shell
    // keeps as an argument.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace vorlix::cli
