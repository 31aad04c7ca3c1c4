// Frames with their own times for ffmpeg to read from a pipe: Y4M carries one
// frame rate for all, so a variable-rate clip goes as a NUT stream of raw
// video in the clip's own format written with libavformat, each frame with
// its timestamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/avisynth.h"

struct AVFormatContext;
struct AVIOContext;

namespace vorlix::media {

class NutStream {
 public:
  // Sends bytes on; returns 0 or the errno of a write that failed.
  using Send = std::function<int(const void* data, std::size_t size)>;

  // A stream of `vi`'s frames, packed as ffmpeg's raw video of its format
  // (planes one after the other, as Y4M holds them; BGR24 top row first).
  // Its sample aspect ratio is sar_num:sar_den (0:0 unknown). Throws
  // std::runtime_error for a format without a row, or when
  // libavformat cannot start a stream.
  NutStream(const VideoInfo& vi, unsigned sar_num, unsigned sar_den, Send send);
  ~NutStream();
  NutStream(const NutStream&) = delete;
  NutStream& operator=(const NutStream&) = delete;

  // The header is sent with the first frame. Times in microseconds from the
  // first frame. 0, or the errno of the send that failed.
  int write(const unsigned char* picture, std::size_t size, int64_t pts_us, int64_t duration_us);
  int finish();

 private:
  static int on_write(void* self, uint8_t* data, int size);  // libavformat 5 passes no const
  void release();

  Send send_;
  int error_ = 0;
  bool started_ = false;
  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;
};

}  // namespace vorlix::media
