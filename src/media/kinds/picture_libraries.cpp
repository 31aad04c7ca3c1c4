// libpng and libjpeg, loaded on the first call into them (loaded_library.h):
// a PPM, Y4M or video run never maps them, nor libz, which libpng brings in
// (about 0.4 ms from exec to main here, with zimg's). Each function png_io,
// jpeg_io and the tests' fixtures call has its row below.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include "media/loaded_library.h"

// library, result, name, parameters, arguments
VORLIX_FORWARD(jpeg, void, jpeg_CreateCompress, (j_compress_ptr cinfo, int version, size_t structsize), (cinfo, version, structsize))
VORLIX_FORWARD(jpeg, void, jpeg_CreateDecompress, (j_decompress_ptr cinfo, int version, size_t structsize), (cinfo, version, structsize))
VORLIX_FORWARD(jpeg, void, jpeg_destroy_compress, (j_compress_ptr cinfo), (cinfo))
VORLIX_FORWARD(jpeg, void, jpeg_destroy_decompress, (j_decompress_ptr cinfo), (cinfo))
VORLIX_FORWARD(jpeg, void, jpeg_finish_compress, (j_compress_ptr cinfo), (cinfo))
VORLIX_FORWARD(jpeg, boolean, jpeg_finish_decompress, (j_decompress_ptr cinfo), (cinfo))
VORLIX_FORWARD(jpeg, void, jpeg_mem_dest, (j_compress_ptr cinfo, unsigned char **outbuffer, unsigned long *outsize), (cinfo, outbuffer, outsize))
VORLIX_FORWARD(jpeg, void, jpeg_mem_src, (j_decompress_ptr cinfo, const unsigned char *inbuffer, unsigned long insize), (cinfo, inbuffer, insize))
VORLIX_FORWARD(jpeg, int, jpeg_read_header, (j_decompress_ptr cinfo, boolean require_image), (cinfo, require_image))
VORLIX_FORWARD(jpeg, JDIMENSION, jpeg_read_scanlines, (j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines), (cinfo, scanlines, max_lines))
VORLIX_FORWARD(jpeg, void, jpeg_save_markers, (j_decompress_ptr cinfo, int marker_code, unsigned int length_limit), (cinfo, marker_code, length_limit))
VORLIX_FORWARD(jpeg, void, jpeg_set_defaults, (j_compress_ptr cinfo), (cinfo))
VORLIX_FORWARD(jpeg, void, jpeg_set_quality, (j_compress_ptr cinfo, int quality, boolean force_baseline), (cinfo, quality, force_baseline))
VORLIX_FORWARD(jpeg, void, jpeg_start_compress, (j_compress_ptr cinfo, boolean write_all_tables), (cinfo, write_all_tables))
VORLIX_FORWARD(jpeg, boolean, jpeg_start_decompress, (j_decompress_ptr cinfo), (cinfo))
VORLIX_FORWARD(jpeg, struct jpeg_error_mgr *, jpeg_std_error, (struct jpeg_error_mgr *err), (err))
VORLIX_FORWARD(jpeg, void, jpeg_write_marker, (j_compress_ptr cinfo, int marker, const JOCTET *dataptr, unsigned int datalen), (cinfo, marker, dataptr, datalen))
VORLIX_FORWARD(jpeg, JDIMENSION, jpeg_write_scanlines, (j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines), (cinfo, scanlines, num_lines))
VORLIX_FORWARD(png16, png_infop, png_create_info_struct, (png_const_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, png_structp, png_create_read_struct, (png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn, png_error_ptr warn_fn), (user_png_ver, error_ptr, error_fn, warn_fn))
VORLIX_FORWARD(png16, png_structp, png_create_write_struct, (png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn, png_error_ptr warn_fn), (user_png_ver, error_ptr, error_fn, warn_fn))
VORLIX_FORWARD(png16, void, png_destroy_read_struct, (png_structpp png_ptr_ptr, png_infopp info_ptr_ptr, png_infopp end_info_ptr_ptr), (png_ptr_ptr, info_ptr_ptr, end_info_ptr_ptr))
VORLIX_FORWARD(png16, void, png_destroy_write_struct, (png_structpp png_ptr_ptr, png_infopp info_ptr_ptr), (png_ptr_ptr, info_ptr_ptr))
VORLIX_FORWARD_NORETURN(png16, png_error, (png_const_structrp png_ptr, png_const_charp error_message), (png_ptr, error_message))
VORLIX_FORWARD(png16, png_byte, png_get_bit_depth, (png_const_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, png_byte, png_get_channels, (png_const_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, png_byte, png_get_color_type, (png_const_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, png_uint_32, png_get_eXIf_1, (png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32 *num_exif, png_bytep *exif), (png_ptr, info_ptr, num_exif, exif))
VORLIX_FORWARD(png16, png_voidp, png_get_error_ptr, (png_const_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, png_uint_32, png_get_image_height, (png_const_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, png_uint_32, png_get_image_width, (png_const_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, png_voidp, png_get_io_ptr, (png_const_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, size_t, png_get_rowbytes, (png_const_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, png_uint_32, png_get_valid, (png_const_structrp png_ptr, png_const_inforp info_ptr, png_uint_32 flag), (png_ptr, info_ptr, flag))
VORLIX_FORWARD_NORETURN(png16, png_longjmp, (png_const_structrp png_ptr, int val), (png_ptr, val))
VORLIX_FORWARD(png16, void, png_read_end, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, void, png_read_image, (png_structrp png_ptr, png_bytepp image), (png_ptr, image))
VORLIX_FORWARD(png16, void, png_read_info, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, void, png_read_update_info, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, void, png_set_IHDR, (png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 width, png_uint_32 height, int bit_depth, int color_type, int interlace_method, int compression_method, int filter_method), (png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method, compression_method, filter_method))
VORLIX_FORWARD(png16, void, png_set_eXIf_1, (png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 num_exif, png_bytep exif), (png_ptr, info_ptr, num_exif, exif))
VORLIX_FORWARD(png16, void, png_set_expand_gray_1_2_4_to_8, (png_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, void, png_set_filter, (png_structrp png_ptr, int method, int filters), (png_ptr, method, filters))
VORLIX_FORWARD(png16, void, png_set_gray_to_rgb, (png_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, int, png_set_interlace_handling, (png_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, jmp_buf*, png_set_longjmp_fn, (png_structrp png_ptr, png_longjmp_ptr longjmp_fn, size_t jmp_buf_size), (png_ptr, longjmp_fn, jmp_buf_size))
VORLIX_FORWARD(png16, void, png_set_palette_to_rgb, (png_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, void, png_set_read_fn, (png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr read_data_fn), (png_ptr, io_ptr, read_data_fn))
VORLIX_FORWARD(png16, void, png_set_strip_alpha, (png_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, void, png_set_swap, (png_structrp png_ptr), (png_ptr))
VORLIX_FORWARD(png16, void, png_set_write_fn, (png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr write_data_fn, png_flush_ptr output_flush_fn), (png_ptr, io_ptr, write_data_fn, output_flush_fn))
VORLIX_FORWARD(png16, int, png_sig_cmp, (png_const_bytep sig, size_t start, size_t num_to_check), (sig, start, num_to_check))
VORLIX_FORWARD(png16, void, png_write_end, (png_structrp png_ptr, png_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, void, png_write_info, (png_structrp png_ptr, png_const_inforp info_ptr), (png_ptr, info_ptr))
VORLIX_FORWARD(png16, void, png_write_row, (png_structrp png_ptr, png_const_bytep row), (png_ptr, row))
