// A run split into segments that restore independently (on the nodes of a
// cluster), each into a lossless FFV1/Matroska file, and joined once at the
// end.
//
// Segment K of N (K counted from 1, as Slurm array task ids 1..N) holds
// frames [first + (K-1)*size, first + K*size - 1] of the run's range
// [first, last], size = (last - first + 1) / N; the last segment also takes
// the remainder. It is written to DIR/segment-K-of-N.mkv (K padded to N's
// digits, so the names sort in order) with these Matroska tags:
//
//   VORLIX_CALL         the options and calls that decide the frames
//   VORLIX_SOURCE       the input, as an absolute path
//   VORLIX_SEGMENT      "K/N"
//   VORLIX_FIRST_FRAME  the input frame number of the segment's first frame
//   VORLIX_FRAMES       the segment's frame count
//   VORLIX_FORMAT       the clip's colour format, as --format names it (yv12, yuv420p10, rgbp16, ...)
//   VORLIX_FPS, VORLIX_SAR  the clip's frame rate "num/den" and sample aspect "num:den"
//   VORLIX_RUN_LAST_FRAME   the input frame number of the whole run's last frame
//   VORLIX_FRAMES_MD5       the MD5 of the segment's decoded frames, each one's
//                           planes packed one after another (what ffmpeg's
//                           md5 muxer gives for rawvideo of the stream's format)
//
// A segment is complete when its file decodes to the end into as many frames
// as VORLIX_FRAMES says, whose MD5 is VORLIX_FRAMES_MD5, and its tags are
// those the run expects. The decoder conceals a damaged slice (it copies the
// frame before), so only the checksum tells a damaged frame from a good one.
#pragma once

#include <string>
#include <vector>

namespace vorlix::cli {

struct SegmentSpec {
  int k = 0;  // 1..n
  int n = 0;
  bool operator==(const SegmentSpec&) const = default;
  std::string text() const { return std::to_string(k) + "/" + std::to_string(n); }
};

// "K/N" with 1 <= K <= N. Throws std::invalid_argument with a message.
SegmentSpec parse_segment_spec(const std::string& text);

struct FrameRange {
  int first = 0;
  int last = -1;  // inclusive
  int count() const { return last - first + 1; }
};

// Throws std::invalid_argument when the run has fewer frames than segments.
FrameRange segment_range(const FrameRange& run, const SegmentSpec& spec);

// "segment-03-of-12.mkv"
std::string segment_file_name(const SegmentSpec& spec);

struct SegmentTags {
  std::string call, source, format, fps, sar;
  SegmentSpec spec;
  int first_frame = 0;
  int frames = 0;
  int run_last = 0;        // the whole run's last input frame
  std::string frames_md5;  // "" until the segment is sealed
};

// ffmpeg output arguments that write a segment: FFV1 (every frame a key
// frame, slice checksums) with the tags.
std::vector<std::string> segment_encoder_args(const SegmentTags& tags);

// What a segment file holds, as far as it can be read: every frame decoded.
struct SegmentFile {
  std::string problem;  // why it cannot be used as a segment; "" when readable
  SegmentTags tags;
  int frames = 0;          // frames decoded to the end
  std::string frames_md5;  // theirs, computed here
  int width = 0, height = 0;
};
SegmentFile probe_segment(const std::string& path);

// Adds VORLIX_FRAMES_MD5 to a segment ffmpeg has just written: its frames
// decoded and their checksum put in its tags (the file is copied with the
// tag to a temporary beside it, which is renamed over it). Throws
// std::runtime_error naming the file.
void seal_segment(const std::string& path);

// Why `file` is not the complete segment `expected` describes; "" when it is.
std::string segment_incomplete(const SegmentFile& file, const SegmentTags& expected);

// Every segment of the split found in `dir`, checked to be present,
// complete, of one call, and contiguous.
struct SegmentSet {
  std::vector<std::string> paths;  // in order, K = 1..N
  SegmentFile first;               // segment 1, whose tags describe the run
  FrameRange run;                  // the input frames the segments cover
};
// Throws std::runtime_error naming the missing or incomplete segment.
SegmentSet check_segments(const std::string& dir);

// `s` quoted for a POSIX shell: 'text' with each ' written as '\''.
std::string shell_quote(const std::string& s);

}  // namespace vorlix::cli
