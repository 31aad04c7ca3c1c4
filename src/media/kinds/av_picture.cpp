/*
 * Turns one whole picture in memory into pixels and back through libavcodec, with libswscale
 * changing the pixel layout between the two. The four public functions only pick a codec and hand
 * over to decode or encode, which share scale. Each call opens its own codec context, sends
 * exactly one packet or frame, ends the input and takes one result, so no state passes from one
 * picture to the next. Failures leave as exceptions, and the handles free the libav objects on the
 * way out.
 */
#include "media/kinds/av_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "media/kinds/av_handles.h"

namespace vorlix::media {
namespace {

struct ScaleDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Copies `from` (width x height, any format) into the planes `to_data` of
// `to_format`, rows `to_pitch` bytes apart.
void scale(const AVFrame& from, AVPixelFormat to_format, uint8_t* const to_data[4], const int to_pitch[4],
           const std::string& name) {
  // Source and target sizes are the same, so nothing is resized and only the pixel format changes.
  // The context is made for this one picture and freed on return.
  std::unique_ptr<SwsContext, ScaleDeleter> sws(
      sws_getContext(from.width, from.height, static_cast<AVPixelFormat>(from.format), from.width, from.height,
                     to_format, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
  if (!sws) throw std::runtime_error(name + ": cannot convert its " +
                                     std::string(av_get_pix_fmt_name(static_cast<AVPixelFormat>(from.format))) +
                                     " pixels to " + av_get_pix_fmt_name(to_format));
  sws_scale(sws.get(), from.data, from.linesize, 0, from.height, to_data, to_pitch);
}

// The same into one packed plane.
void scale(const AVFrame& from, AVPixelFormat to_format, uint8_t* to_data, int to_pitch, const std::string& name) {
  // libswscale takes arrays of four planes and pitches. A packed format uses the first alone, so
  // the rest stay null and zero.
  uint8_t* const planes[4] = {to_data, nullptr, nullptr, nullptr};
  const int pitches[4] = {to_pitch, 0, 0, 0};
  scale(from, to_format, planes, pitches, name);
}

// Decodes `data` as a single packet and picks the picture's layout from the frame's pixel format
// descriptor, not from the codec: above 8 bits the samples go to `deep`, otherwise to `rgb`.
Picture decode(AVCodecID id, const char* codec_name, const uint8_t* data, std::size_t size, const std::string& name) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) throw std::runtime_error(name + ": this libavcodec has no " + codec_name + " decoder");
  AvCodecPtr ctx(avcodec_alloc_context3(codec));
  // Packet sizes are int in libavcodec, and av_new_packet adds padding to them. This limit keeps
  // both the cast below and that sum in range.
  if (!ctx || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) throw std::bad_alloc();
  // A header claiming more pixels than the budget is refused before the
  // decoder allocates them.
  ctx->max_pixels = static_cast<int64_t>(std::min<uint64_t>(picture_budget(), INT64_MAX));
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) throw std::runtime_error(name + ": cannot start the decoder");
  AvPacketPtr pkt(av_packet_alloc());
  AvFramePtr frame(av_frame_alloc());
  if (!pkt || !frame || av_new_packet(pkt.get(), static_cast<int>(size)) < 0) throw std::bad_alloc();
  // The bytes are copied because decoders may read a little past the end of their input.
  // av_new_packet allocated that padding; the caller's buffer need not have it.
  std::memcpy(pkt->data, data, size);
  int e = avcodec_send_packet(ctx.get(), pkt.get());
  if (e >= 0) {
    // The null packet ends the input, so a decoder that holds frames back must give this one up
    // now instead of asking for more data.
    avcodec_send_packet(ctx.get(), nullptr);
    e = avcodec_receive_frame(ctx.get(), frame.get());
  }
  // `e` is the error of whichever step failed, sending or receiving.
  if (e < 0) throw std::runtime_error(name + ": " + codec_name + ": " + av_error_text(e));
  // Checked on the frame's real size, before the picture's own buffers are allocated from it.
  check_picture_size(static_cast<uint64_t>(frame->width), static_cast<uint64_t>(frame->height), name);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!d) throw std::runtime_error(name + ": " + codec_name + ": no pixel format");
  Picture image;
  image.width = frame->width;
  image.height = frame->height;
  if (d->flags & AV_PIX_FMT_FLAG_ALPHA) image.reduced = "alpha channel";
  // Remembers a depth that the 16-bit samples no longer show: a 10-bit frame sets 10, and encode
  // can go back to it. Frames of 8 bits or fewer, or of 16, leave the field at its default.
  if (d->comp[0].depth > 8 && d->comp[0].depth < 16) image.bits = d->comp[0].depth;
  // One component is grey and two are grey with alpha. A palette format holds colours whatever its
  // component count, so it is kept out.
  const bool grey = d->nb_components <= 2 && !(d->flags & AV_PIX_FMT_FLAG_PAL);
  const std::size_t pixels = std::size_t(image.width) * image.height;
  // Grey keeps a single channel only here. A grey frame of 8 bits or fewer is spread to RGB in the
  // other branch.
  if (d->comp[0].depth > 8) {
    image.channels = grey ? 1 : 3;
    image.deep.resize(pixels * image.channels);
    // The pitch is in bytes, two per sample: a row 100 pixels wide takes 600 as RGB and 200 as
    // grey.
    scale(*frame, grey ? AV_PIX_FMT_GRAY16LE : AV_PIX_FMT_RGB48LE, reinterpret_cast<uint8_t*>(image.deep.data()),
          image.width * image.channels * 2, name);
  } else {
    image.rgb.resize(pixels * 3);
    scale(*frame, AV_PIX_FMT_RGB24, image.rgb.data(), image.width * 3, name);
  }
  return image;
}

// Encodes `image` as one frame. `samples` is how the picture lies in memory and `format` is what
// the encoder is opened with; where they differ, the pixels are converted first.
EncodedPicture encode(AVCodecID id, const char* codec_name, const Picture& image, const std::string& name) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) throw std::runtime_error(name + ": this libavcodec has no " + codec_name + " encoder");
  AvCodecPtr ctx(avcodec_alloc_context3(codec));
  AvFramePtr frame(av_frame_alloc());
  AvPacketPtr pkt(av_packet_alloc());
  if (!ctx || !frame || !pkt) throw std::bad_alloc();
  const AVPixelFormat samples = !image.is_deep() ? AV_PIX_FMT_RGB24
                                : image.channels == 1 ? AV_PIX_FMT_GRAY16LE
                                                      : AV_PIX_FMT_RGB48LE;
  // Written back at the file's own depth where the codec holds it (DPX at
  // 10 and 12 bits), else as the picture holds its samples.
  AVPixelFormat format = samples;
  if (image.channels == 3 && (image.bits == 10 || image.bits == 12)) {
    const AVPixelFormat shallow = image.bits == 10 ? AV_PIX_FMT_GBRP10LE : AV_PIX_FMT_GBRP12LE;
    // The codec's list ends with AV_PIX_FMT_NONE and may be null. Without a match `format` stays
    // equal to `samples`, and the picture goes in unconverted.
    for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
      if (*f == shallow) format = shallow;
  }
  ctx->width = image.width;
  ctx->height = image.height;
  ctx->pix_fmt = format;
  // A video encoder needs a time base to open, even for a single still.
  ctx->time_base = AVRational{1, 25};
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
    throw std::runtime_error(name + ": " + codec_name + " cannot hold " + av_get_pix_fmt_name(format) + " pictures");
  frame->width = image.width;
  frame->height = image.height;
  frame->format = format;
  const uint8_t* pixels = image.is_deep() ? reinterpret_cast<const uint8_t*>(image.deep.data()) : image.rgb.data();
  // Bytes per row, without padding between rows: 2 bytes a sample when deep, otherwise 3 bytes a
  // pixel.
  const int pitch = image.width * (image.is_deep() ? image.channels * 2 : 3);
  if (format == samples) {
    // The frame only points at the picture's rows; the encoder reads them.
    frame->data[0] = const_cast<uint8_t*>(pixels);
    frame->linesize[0] = pitch;
  } else {
    // Allocates the planes from the width, height and format set above, so those must come first.
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
    // `from` borrows the picture's rows just for the conversion. It holds no buffer reference, so
    // freeing it leaves the pixels alone.
    AvFramePtr from(av_frame_alloc());
    if (!from) throw std::bad_alloc();
    from->width = image.width;
    from->height = image.height;
    from->format = samples;
    from->data[0] = const_cast<uint8_t*>(pixels);
    from->linesize[0] = pitch;
    scale(*from, format, frame->data, frame->linesize, name);
  }
  int e = avcodec_send_frame(ctx.get(), frame.get());
  if (e >= 0) {
    // Ends the input, as in decode, so that an encoder with a delay gives out its packet.
    avcodec_send_frame(ctx.get(), nullptr);
    e = avcodec_receive_packet(ctx.get(), pkt.get());
  }
  if (e < 0) throw std::runtime_error(name + ": " + codec_name + ": " + av_error_text(e));
  // The bytes are copied out here, since the packet is freed on return.
  return EncodedPicture(pkt->data, pkt->data + pkt->size);
}

}  // namespace

Picture decode_tiff(const uint8_t* data, std::size_t size, const std::string& name) {
  return decode(AV_CODEC_ID_TIFF, "TIFF", data, size, name);
}
Picture decode_dpx(const uint8_t* data, std::size_t size, const std::string& name) {
  return decode(AV_CODEC_ID_DPX, "DPX", data, size, name);
}
EncodedPicture encode_tiff(const Picture& image, const std::string& name) {
  return encode(AV_CODEC_ID_TIFF, "TIFF", image, name);
}
EncodedPicture encode_dpx(const Picture& image, const std::string& name) {
  return encode(AV_CODEC_ID_DPX, "DPX", image, name);
}

}  // namespace vorlix::media
