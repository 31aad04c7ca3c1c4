/*
 * Packs raw video frames into a NUT stream with libavformat and hands the bytes to the caller's
 * send function through a custom I/O context. The constructor picks the raw-video tag for the
 * clip's format and sets up the single stream, but sends nothing; the first write puts out the
 * header, each write then muxes and flushes one frame, and finish adds the trailer. The first
 * failure stays in error_: from then on no bytes are sent, and write and finish both return it.
 */
#include "media/kinds/nut_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <cerrno>
#include <stdexcept>
#include <string>

#include "media/colour/formats.h"

namespace vorlix::media {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kIoBuffer = 1 << 16;

}  // namespace

NutStream::NutStream(const VideoInfo& vi, unsigned sar_num, unsigned sar_den, Send send) : send_(std::move(send)) {
  const MediaFormat* format = media_format(vi.pixel_type);
  const AVPixelFormat pix_fmt = format ? av_get_pix_fmt(format->pix_fmt) : AV_PIX_FMT_NONE;
  const unsigned tag = pix_fmt == AV_PIX_FMT_NONE ? 0 : avcodec_pix_fmt_to_codec_tag(pix_fmt);
  if (tag == 0) throw std::runtime_error(std::string("cannot send ") + FormatName(vi.pixel_type) + " frames to ffmpeg with their times");
  if (avformat_alloc_output_context2(&ctx_, nullptr, "nut", nullptr) < 0 || !ctx_)
    throw std::runtime_error("cannot start a NUT stream for ffmpeg");
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  io_ = buffer ? avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, on_write, nullptr) : nullptr;
  if (!io_) {
    av_free(buffer);
    avformat_free_context(ctx_);
    throw std::bad_alloc();
  }
  ctx_->pb = io_;
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (!st) {
    // A constructor that throws never gets its destructor run, so what was allocated so far is
    // freed here.
    release();
    throw std::bad_alloc();
  }
  st->time_base = kMicroseconds;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->format = pix_fmt;
  // The reader finds the pixel format by the tag ("I420"), not the format.
  par->codec_tag = tag;
  par->width = vi.width;
  par->height = vi.height;
  if (sar_num > 0 && sar_den > 0)
    par->sample_aspect_ratio = AVRational{static_cast<int>(sar_num), static_cast<int>(sar_den)};
}

NutStream::~NutStream() { release(); }

void NutStream::release() {
  if (io_) {
    // Freed through io_, since libavformat may have replaced the buffer it was given, and
    // avio_context_free leaves the buffer alone.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (ctx_) {
    ctx_->pb = nullptr;
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
}

int NutStream::on_write(void* self, uint8_t* data, int size) {
  auto* s = static_cast<NutStream*>(self);
  if (s->error_ == 0) s->error_ = s->send_(data, static_cast<std::size_t>(size));
  return s->error_ == 0 ? size : AVERROR(EIO);
}

int NutStream::write(const unsigned char* picture, std::size_t size, int64_t pts_us, int64_t duration_us) {
  if (!started_) {
    started_ = true;
    if (avformat_write_header(ctx_, nullptr) < 0 && error_ == 0) error_ = EIO;
  }
  if (error_ != 0) return error_;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) throw std::bad_alloc();
  if (av_new_packet(pkt, static_cast<int>(size)) < 0) {
    av_packet_free(&pkt);
    throw std::bad_alloc();
  }
  std::copy(picture, picture + size, pkt->data);
  AVStream* st = ctx_->streams[0];
  pkt->stream_index = 0;
  // Writing the header may change the stream's time base, so it is read back for each frame: at
  // 1/1000, 40000 microseconds become 40.
  pkt->pts = pkt->dts = av_rescale_q(pts_us, kMicroseconds, st->time_base);
  pkt->duration = av_rescale_q(duration_us, kMicroseconds, st->time_base);
  pkt->flags |= AV_PKT_FLAG_KEY;
  if (av_write_frame(ctx_, pkt) < 0 && error_ == 0) error_ = EIO;
  av_packet_free(&pkt);
  // Pushes the frame out of the I/O buffer now, so a failed send shows in this call's result.
  avio_flush(io_);
  return error_;
}

int NutStream::finish() {
  // Without a first frame there was no header, and a trailer needs one.
  if (started_ && error_ == 0) {
    if (av_write_trailer(ctx_) < 0 && error_ == 0) error_ = EIO;
    avio_flush(io_);
  }
  return error_;
}

}  // namespace vorlix::media
