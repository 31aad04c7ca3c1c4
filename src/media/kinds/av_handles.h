// Owning handles for the libav* objects the video kinds open, and
// libavutil's text for an error code, kept in one place so that every
// reader and writer frees them the same way.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace vorlix::media {

namespace av_detail {
struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
}  // namespace av_detail

// An input opened with avformat_open_input.
using AvInputPtr = std::unique_ptr<AVFormatContext, av_detail::InputCloser>;
using AvCodecPtr = std::unique_ptr<AVCodecContext, av_detail::CodecCloser>;
using AvFramePtr = std::unique_ptr<AVFrame, av_detail::FrameFreer>;
using AvPacketPtr = std::unique_ptr<AVPacket, av_detail::PacketFreer>;

inline std::string av_error_text(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

}  // namespace vorlix::media
