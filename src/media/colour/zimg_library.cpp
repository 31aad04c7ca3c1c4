// zimg, loaded on the first conversion between RGB and YUV
// (loaded_library.h): a run that converts nothing never maps it.
#include <zimg.h>

#include "media/loaded_library.h"

// library, result, name, parameters, arguments
VORLIX_FORWARD(zimg, zimg_filter_graph *, zimg_filter_graph_build, (const zimg_image_format *src_format, const zimg_image_format *dst_format, const zimg_graph_builder_params *params), (src_format, dst_format, params))
VORLIX_FORWARD(zimg, void, zimg_filter_graph_free, (zimg_filter_graph *ptr), (ptr))
VORLIX_FORWARD(zimg, zimg_error_code_e, zimg_filter_graph_get_tmp_size, (const zimg_filter_graph *ptr, size_t *out), (ptr, out))
VORLIX_FORWARD(zimg, zimg_error_code_e, zimg_filter_graph_process, (const zimg_filter_graph *ptr, const zimg_image_buffer_const *src, const zimg_image_buffer *dst, void *tmp, zimg_filter_graph_callback unpack_cb, void *unpack_user, zimg_filter_graph_callback pack_cb, void *pack_user), (ptr, src, dst, tmp, unpack_cb, unpack_user, pack_cb, pack_user))
VORLIX_FORWARD(zimg, zimg_error_code_e, zimg_get_last_error, (char *err_msg, size_t n), (err_msg, n))
VORLIX_FORWARD(zimg, void, zimg_graph_builder_params_default, (zimg_graph_builder_params *ptr, unsigned version), (ptr, version))
VORLIX_FORWARD(zimg, void, zimg_image_format_default, (zimg_image_format *ptr, unsigned version), (ptr, version))
