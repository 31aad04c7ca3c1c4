// FFMS2 and the libav* libraries, loaded on the first call into them: a
// PPM, PNG, JPEG or Y4M run never maps them (with what they bring in, about
// a hundred shared libraries and some 40 ms from exec to main). The program
// links only their headers; each function the video kinds, the footage, the
// TIFF and DPX codecs and the segment check call is defined here under the
// library's own declaration and forwards to the library's (loaded_library.h).
// A call added elsewhere fails to link until its row is added below; after a
// build, scripts/video-library-rows prints the rows missing.
extern "C" {
#include <ffms.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libavutil/timecode.h>
#include <libswscale/swscale.h>
}

#include "media/loaded_library.h"

// library, result, name, parameters, arguments
VORLIX_FORWARD(ffms2, void, FFMS_CancelIndexing, (FFMS_Indexer *Indexer), (Indexer))
VORLIX_FORWARD(ffms2, FFMS_Indexer *, FFMS_CreateIndexer, (const char *SourceFile, FFMS_ErrorInfo *ErrorInfo), (SourceFile, ErrorInfo))
VORLIX_FORWARD(ffms2, FFMS_VideoSource *, FFMS_CreateVideoSource, (const char *SourceFile, int Track, FFMS_Index *Index, int Threads, int SeekMode, FFMS_ErrorInfo *ErrorInfo), (SourceFile, Track, Index, Threads, SeekMode, ErrorInfo))
VORLIX_FORWARD(ffms2, void, FFMS_DestroyIndex, (FFMS_Index *Index), (Index))
VORLIX_FORWARD(ffms2, void, FFMS_DestroyVideoSource, (FFMS_VideoSource *V), (V))
VORLIX_FORWARD(ffms2, FFMS_Index *, FFMS_DoIndexing2, (FFMS_Indexer *Indexer, int ErrorHandling, FFMS_ErrorInfo *ErrorInfo), (Indexer, ErrorHandling, ErrorInfo))
VORLIX_FORWARD(ffms2, void, FFMS_FreeIndexBuffer, (uint8_t **BufferPtr), (BufferPtr))
VORLIX_FORWARD(ffms2, int, FFMS_GetFirstTrackOfType, (FFMS_Index *Index, int TrackType, FFMS_ErrorInfo *ErrorInfo), (Index, TrackType, ErrorInfo))
VORLIX_FORWARD(ffms2, const FFMS_Frame *, FFMS_GetFrame, (FFMS_VideoSource *V, int n, FFMS_ErrorInfo *ErrorInfo), (V, n, ErrorInfo))
VORLIX_FORWARD(ffms2, const FFMS_FrameInfo *, FFMS_GetFrameInfo, (FFMS_Track *T, int Frame), (T, Frame))
VORLIX_FORWARD(ffms2, int, FFMS_GetPixFmt, (const char *Name), (Name))
VORLIX_FORWARD(ffms2, const FFMS_TrackTimeBase *, FFMS_GetTimeBase, (FFMS_Track *T), (T))
VORLIX_FORWARD(ffms2, FFMS_Track *, FFMS_GetTrackFromVideo, (FFMS_VideoSource *V), (V))
VORLIX_FORWARD(ffms2, const FFMS_VideoProperties *, FFMS_GetVideoProperties, (FFMS_VideoSource *V), (V))
VORLIX_FORWARD(ffms2, int, FFMS_IndexBelongsToFile, (FFMS_Index *Index, const char *SourceFile, FFMS_ErrorInfo *ErrorInfo), (Index, SourceFile, ErrorInfo))
VORLIX_FORWARD(ffms2, void, FFMS_Init, (int a0, int a1), (a0, a1))
VORLIX_FORWARD(ffms2, FFMS_Index *, FFMS_ReadIndex, (const char *IndexFile, FFMS_ErrorInfo *ErrorInfo), (IndexFile, ErrorInfo))
VORLIX_FORWARD(ffms2, void, FFMS_SetLogLevel, (int Level), (Level))
VORLIX_FORWARD(ffms2, int, FFMS_SetOutputFormatV2, (FFMS_VideoSource *V, const int *TargetFormats, int Width, int Height, int Resizer, FFMS_ErrorInfo *ErrorInfo), (V, TargetFormats, Width, Height, Resizer, ErrorInfo))
VORLIX_FORWARD(ffms2, void, FFMS_SetProgressCallback, (FFMS_Indexer *Indexer, TIndexCallback IC, void *ICPrivate), (Indexer, IC, ICPrivate))
VORLIX_FORWARD(ffms2, int, FFMS_WriteIndexToBuffer, (uint8_t **BufferPtr, size_t *Size, FFMS_Index *Index, FFMS_ErrorInfo *ErrorInfo), (BufferPtr, Size, Index, ErrorInfo))
VORLIX_FORWARD(avutil, const char *, av_color_primaries_name, (enum AVColorPrimaries primaries), (primaries))
VORLIX_FORWARD(avutil, const char *, av_color_space_name, (enum AVColorSpace space), (space))
VORLIX_FORWARD(avutil, const char *, av_color_transfer_name, (enum AVColorTransferCharacteristic transfer), (transfer))
VORLIX_FORWARD(avutil, AVDictionaryEntry *, av_dict_get, (const AVDictionary *m, const char *key, const AVDictionaryEntry *prev, int flags), (m, key, prev, flags))
VORLIX_FORWARD(avutil, double, av_display_rotation_get, (const int32_t matrix[9]), (matrix))
VORLIX_FORWARD(avutil, AVRational, av_div_q, (AVRational b, AVRational c), (b, c))
VORLIX_FORWARD(avformat, int, av_find_best_stream, (AVFormatContext *ic, enum AVMediaType type, int wanted_stream_nb, int related_stream, const AVCodec **decoder_ret, int flags), (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags))
VORLIX_FORWARD(avutil, AVFrame *, av_frame_alloc, (), ())
VORLIX_FORWARD(avutil, int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
VORLIX_FORWARD(avutil, void, av_frame_free, (AVFrame **frame), (frame))
VORLIX_FORWARD(avutil, void, av_frame_unref, (AVFrame *frame), (frame))
VORLIX_FORWARD(avutil, void, av_free, (void *ptr), (ptr))
VORLIX_FORWARD(avutil, void, av_freep, (void *ptr), (ptr))
VORLIX_FORWARD(avutil, enum AVPixelFormat, av_get_pix_fmt, (const char *name), (name))
VORLIX_FORWARD(avutil, const char *, av_get_pix_fmt_name, (enum AVPixelFormat pix_fmt), (pix_fmt))
VORLIX_FORWARD(avformat, enum AVCodecID, av_guess_codec, (const AVOutputFormat *fmt, const char *short_name, const char *filename, const char *mime_type, enum AVMediaType type), (fmt, short_name, filename, mime_type, type))
VORLIX_FORWARD(avformat, const AVOutputFormat *, av_guess_format, (const char *short_name, const char *filename, const char *mime_type), (short_name, filename, mime_type))
VORLIX_FORWARD(avformat, AVRational, av_guess_frame_rate, (AVFormatContext *ctx, AVStream *stream, AVFrame *frame), (ctx, stream, frame))
VORLIX_FORWARD(avutil, int, av_image_copy_to_buffer, (uint8_t *dst, int dst_size, const uint8_t * const src_data[4], const int src_linesize[4], enum AVPixelFormat pix_fmt, int width, int height, int align), (dst, dst_size, src_data, src_linesize, pix_fmt, width, height, align))
VORLIX_FORWARD(avutil, int, av_image_get_buffer_size, (enum AVPixelFormat pix_fmt, int width, int height, int align), (pix_fmt, width, height, align))
VORLIX_FORWARD(avutil, void, av_log_set_level, (int level), (level))
VORLIX_FORWARD(avutil, void *, av_malloc, (size_t size), (size))
VORLIX_FORWARD(avutil, struct AVMD5 *, av_md5_alloc, (), ())
VORLIX_FORWARD(avutil, void, av_md5_final, (struct AVMD5 *ctx, uint8_t *dst), (ctx, dst))
VORLIX_FORWARD(avutil, void, av_md5_init, (struct AVMD5 *ctx), (ctx))
VORLIX_FORWARD(avutil, void, av_md5_update, (struct AVMD5 *ctx, const uint8_t *src, size_t len), (ctx, src, len))
VORLIX_FORWARD(avutil, AVRational, av_mul_q, (AVRational b, AVRational c), (b, c))
VORLIX_FORWARD(avcodec, int, av_new_packet, (AVPacket *pkt, int size), (pkt, size))
VORLIX_FORWARD(avcodec, AVPacket *, av_packet_alloc, (), ())
VORLIX_FORWARD(avcodec, void, av_packet_free, (AVPacket **pkt), (pkt))
VORLIX_FORWARD(avcodec, void, av_packet_unref, (AVPacket *pkt), (pkt))
VORLIX_FORWARD(avutil, const AVPixFmtDescriptor *, av_pix_fmt_desc_get, (enum AVPixelFormat pix_fmt), (pix_fmt))
VORLIX_FORWARD(avformat, int, av_read_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
VORLIX_FORWARD(avformat, int, av_seek_frame, (AVFormatContext *s, int stream_index, int64_t timestamp, int flags), (s, stream_index, timestamp, flags))
VORLIX_FORWARD(avutil, int, av_reduce, (int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max), (dst_num, dst_den, num, den, max))
VORLIX_FORWARD(avutil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
VORLIX_FORWARD(avformat, uint8_t *, av_stream_get_side_data, (const AVStream *stream, enum AVPacketSideDataType type, size_t *size), (stream, type, size))
VORLIX_FORWARD(avutil, int, av_strerror, (int errnum, char *errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
VORLIX_FORWARD(avutil, int, av_timecode_init_from_string, (AVTimecode *tc, AVRational rate, const char *str, void *log_ctx), (tc, rate, str, log_ctx))
VORLIX_FORWARD(avutil, char *, av_timecode_make_string, (const AVTimecode *tc, char *buf, int framenum), (tc, buf, framenum))
VORLIX_FORWARD(avformat, int, av_write_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
VORLIX_FORWARD(avformat, int, av_write_trailer, (AVFormatContext *s), (s))
VORLIX_FORWARD(avcodec, AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
VORLIX_FORWARD(avcodec, const AVCodecDescriptor *, avcodec_descriptor_get, (enum AVCodecID id), (id))
VORLIX_FORWARD(avcodec, enum AVPixelFormat, avcodec_find_best_pix_fmt_of_list, (const enum AVPixelFormat *pix_fmt_list, enum AVPixelFormat src_pix_fmt, int has_alpha, int *loss_ptr), (pix_fmt_list, src_pix_fmt, has_alpha, loss_ptr))
VORLIX_FORWARD(avcodec, void, avcodec_flush_buffers, (AVCodecContext *avctx), (avctx))
VORLIX_FORWARD(avcodec, const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
VORLIX_FORWARD(avcodec, const AVCodec *, avcodec_find_encoder, (enum AVCodecID id), (id))
VORLIX_FORWARD(avcodec, const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
VORLIX_FORWARD(avcodec, void, avcodec_free_context, (AVCodecContext **avctx), (avctx))
VORLIX_FORWARD(avcodec, const char *, avcodec_get_name, (enum AVCodecID id), (id))
VORLIX_FORWARD(avcodec, int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options))
VORLIX_FORWARD(avcodec, AVCodecParameters *, avcodec_parameters_alloc, (), ())
VORLIX_FORWARD(avcodec, int, avcodec_parameters_copy, (AVCodecParameters *dst, const AVCodecParameters *src), (dst, src))
VORLIX_FORWARD(avcodec, void, avcodec_parameters_free, (AVCodecParameters **par), (par))
VORLIX_FORWARD(avcodec, int, avcodec_parameters_to_context, (AVCodecContext *codec, const AVCodecParameters *par), (codec, par))
VORLIX_FORWARD(avcodec, unsigned int, avcodec_pix_fmt_to_codec_tag, (enum AVPixelFormat pix_fmt), (pix_fmt))
VORLIX_FORWARD(avcodec, int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame))
VORLIX_FORWARD(avcodec, int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt))
VORLIX_FORWARD(avcodec, int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame))
VORLIX_FORWARD(avcodec, int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt))
VORLIX_FORWARD(avformat, int, avformat_alloc_output_context2, (AVFormatContext **ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename), (ctx, oformat, format_name, filename))
VORLIX_FORWARD(avformat, void, avformat_close_input, (AVFormatContext **s), (s))
VORLIX_FORWARD(avformat, int, avformat_find_stream_info, (AVFormatContext *ic, AVDictionary **options), (ic, options))
VORLIX_FORWARD(avformat, void, avformat_free_context, (AVFormatContext *s), (s))
VORLIX_FORWARD(avformat, const AVIndexEntry *, avformat_index_get_entry, (AVStream *st, int idx), (st, idx))
VORLIX_FORWARD(avformat, int, avformat_index_get_entries_count, (const AVStream *st), (st))
VORLIX_FORWARD(avformat, int, avformat_init_output, (AVFormatContext *s, AVDictionary **options), (s, options))
VORLIX_FORWARD(avformat, AVStream *, avformat_new_stream, (AVFormatContext *s, const AVCodec *c), (s, c))
VORLIX_FORWARD(avformat, int, avformat_open_input, (AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options), (ps, url, fmt, options))
VORLIX_FORWARD(avformat, int, avformat_query_codec, (const AVOutputFormat *ofmt, enum AVCodecID codec_id, int std_compliance), (ofmt, codec_id, std_compliance))
VORLIX_FORWARD(avformat, int, avformat_write_header, (AVFormatContext *s, AVDictionary **options), (s, options))
VORLIX_FORWARD(avformat, AVIOContext *, avio_alloc_context, (unsigned char *buffer, int buffer_size, int write_flag, void *opaque, int (*read_packet)(void *opaque, uint8_t *buf, int buf_size), int (*write_packet)(void *opaque, uint8_t *buf, int buf_size), int64_t (*seek)(void *opaque, int64_t offset, int whence)), (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
VORLIX_FORWARD(avformat, int, avio_close_dyn_buf, (AVIOContext *s, uint8_t **pbuffer), (s, pbuffer))
VORLIX_FORWARD(avformat, void, avio_context_free, (AVIOContext **s), (s))
VORLIX_FORWARD(avformat, void, avio_flush, (AVIOContext *s), (s))
VORLIX_FORWARD(avformat, int, avio_open_dyn_buf, (AVIOContext **s), (s))
VORLIX_FORWARD(swscale, void, sws_freeContext, (struct SwsContext *swsContext), (swsContext))
VORLIX_FORWARD(swscale, struct SwsContext *, sws_getContext, (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
VORLIX_FORWARD(swscale, int, sws_scale, (struct SwsContext *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY, int srcSliceH, uint8_t *const dst[], const int dstStride[]), (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
