// Segment arithmetic, names, tags, and the check of segment files.
#include "cli/segments.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace vorlix::cli {
namespace {

bool parse_positive(const std::string& s, int& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

bool parse_int(const std::string& s, int& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string tag(const std::map<std::string, std::string>& tags, const char* name) {
  const auto it = tags.find(name);
  return it == tags.end() ? std::string() : it->second;
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

std::string av_error_text(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

}  // namespace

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

FrameRange segment_range(const FrameRange& run, const SegmentSpec& spec) {
  const int total = run.count();
  if (total < spec.n)
    throw std::invalid_argument(std::to_string(spec.n) + " segments need at least as many frames; the run has " +
                                std::to_string(total) + " (frames " + std::to_string(run.first) + " to " +
                                std::to_string(run.last) + ")");
  const int size = total / spec.n;
  FrameRange r;
  r.first = run.first + (spec.k - 1) * size;
  r.last = spec.k == spec.n ? run.last : r.first + size - 1;
  return r;
}

std::string segment_file_name(const SegmentSpec& spec) {
  const std::string n = std::to_string(spec.n);
  std::string k = std::to_string(spec.k);
  if (k.size() < n.size()) k.insert(0, n.size() - k.size(), '0');
  return "segment-" + k + "-of-" + n + ".mkv";
}

std::vector<std::string> segment_encoder_args(const SegmentTags& t) {
  std::vector<std::string> args = {"-c:v", "ffv1", "-level", "3", "-g", "1", "-slicecrc", "1"};
  const std::pair<const char*, std::string> tags[] = {
      {"VORLIX_CALL", t.call},       {"VORLIX_SOURCE", t.source},
      {"VORLIX_SEGMENT", t.spec.text()}, {"VORLIX_FIRST_FRAME", std::to_string(t.first_frame)},
      {"VORLIX_FRAMES", std::to_string(t.frames)}, {"VORLIX_FORMAT", t.format},
      {"VORLIX_FPS", t.fps},         {"VORLIX_SAR", t.sar}};
  for (const auto& [name, value] : tags) {
    args.push_back("-metadata");
    args.push_back(std::string(name) + "=" + value);
  }
  return args;
}

SegmentFile probe_segment(const std::string& path) {
  SegmentFile f;
  // A damaged file is reported in our words, not also in the demuxer's.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* raw = nullptr;
  // "file:" keeps a name holding ':' a plain file.
  int rc = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr);
  if (rc < 0) {
    f.problem = "cannot be read (" + av_error_text(rc) + ")";
    return f;
  }
  std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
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
    f.tags.spec = parse_segment_spec(spec);
  } catch (const std::invalid_argument&) {
    f.problem = "is not a segment written by vorlix (no VORLIX_SEGMENT tag)";
    return f;
  }
  if (!parse_int(tag(tags, "VORLIX_FIRST_FRAME"), f.tags.first_frame) ||
      !parse_int(tag(tags, "VORLIX_FRAMES"), f.tags.frames)) {
    f.problem = "has no valid VORLIX_FIRST_FRAME/VORLIX_FRAMES tags";
    return f;
  }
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
  // Reading every packet to the end finds a file cut short; the slice
  // checksums find damage inside a frame when it is decoded.
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) throw std::bad_alloc();
  while ((rc = av_read_frame(ctx.get(), pkt)) >= 0) {
    if (pkt->stream_index == video) ++f.packets;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (rc != AVERROR_EOF) f.problem = "cannot be read to its end (" + av_error_text(rc) + ")";
  return f;
}

std::string segment_incomplete(const SegmentFile& file, const SegmentTags& expected) {
  if (!file.problem.empty()) return file.problem;
  const SegmentTags& t = file.tags;
  if (t.spec != expected.spec) return "holds segment " + t.spec.text() + ", not " + expected.spec.text();
  if (t.call != expected.call) return "was made by another call (" + t.call + ")";
  if (t.first_frame != expected.first_frame || t.frames != expected.frames)
    return "holds frames " + std::to_string(t.first_frame) + " to " + std::to_string(t.first_frame + t.frames - 1) +
           ", not " + std::to_string(expected.first_frame) + " to " +
           std::to_string(expected.first_frame + expected.frames - 1);
  if (file.packets != t.frames)
    return "has " + std::to_string(file.packets) + " of its " + std::to_string(t.frames) + " frames";
  return {};
}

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
      if (!file.problem.empty())
        throw std::runtime_error("segment " + spec.text() + " is not complete: " + path + " " + file.problem);
      expected = file.tags;
      set.first = file;
      set.run.first = file.tags.first_frame;
    } else {
      expected.spec = spec;
      expected.first_frame = set.run.last + 1;
      // The last segment takes the remainder; all others have the first's size.
      expected.frames = k == n && file.problem.empty() ? file.tags.frames : set.first.tags.frames;
    }
    const std::string why = segment_incomplete(file, expected);
    if (!why.empty()) throw std::runtime_error("segment " + spec.text() + " is not complete: " + path + " " + why);
    if (file.width != set.first.width || file.height != set.first.height)
      throw std::runtime_error("segment " + spec.text() + " is not complete: " + path + " has another frame size");
    set.run.last = file.tags.first_frame + file.tags.frames - 1;
    set.paths.push_back(path);
  }
  return set;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace vorlix::cli
