// Helpers of the split-run tests (segments, stitch, Slurm).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace e2e {

// A tiny clip with sound and a title: a moving test picture and a tone, in
// Matroska.
inline std::string make_clip_with_sound(const TempDir& dir, const std::string& name, int frames) {
  const std::string path = (dir / name).string();
  const std::string seconds = std::to_string(frames / 25.0);
  const auto r = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000", "-t", seconds, "-frames:v", std::to_string(frames),
                         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", "-metadata", "title=Test reel", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

// The MD5 of every decoded frame of a stream ("0:v:0" the video, "0:a:0"
// the sound), by ffmpeg's decoder (not ours).
inline std::vector<std::string> frame_hashes(const std::string& file, const std::string& stream) {
  const auto r = ffmpeg({"-i", file, "-map", stream, "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hashes;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.find_last_of(", ") + 1));
  }
  return hashes;
}
inline std::vector<std::string> video_frame_hashes(const std::string& file) { return frame_hashes(file, "0:v:0"); }

// The kinds of a file's streams in order ("video", "audio", ...).
inline std::string stream_kinds(const std::string& file) {
  const auto r = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The file's title tag, by ffprobe.
inline std::string title_of(const std::string& file) {
  const auto r = run({"ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of", "csv=p=0", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A file's inode and modification time: a file written again differs.
struct FileStamp {
  ino_t inode = 0;
  long long mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
inline FileStamp stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace e2e
