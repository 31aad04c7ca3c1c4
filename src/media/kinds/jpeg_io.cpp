#include "media/kinds/jpeg_io.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "media/kinds/exif.h"

namespace vorlix::media {
namespace {

// libjpeg's default error handler exits the process. Ours records the message
// and longjmps back to the setjmp in the *_impl functions, which hold no
// object with a destructor, so the jump skips no cleanup.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings about corrupt or missing data mean the library is padding the
// picture with made-up pixels: those are errors here. Trace messages and the
// few warnings about metadata are dropped.
void on_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC) return;
  on_error(cinfo);
}

// Our handlers in place of the library's, for either kind of object.
jpeg_error_mgr* handlers(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  return &err.pub;
}

struct Decompress {
  jpeg_decompress_struct cinfo{};
  bool created = false;
  ~Decompress() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

struct Compress {
  jpeg_compress_struct cinfo{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  ~Compress() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

// False when libjpeg raised an error (message in err). May throw
// std::runtime_error for a size refused before allocation.
bool decode_impl(Decompress& d, ErrorManager& err, const uint8_t* data, std::size_t size, Picture& image,
                 const std::string& name) {
  d.cinfo.err = handlers(err);
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xffff);  // EXIF
  jpeg_read_header(&d.cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      image.orientation = exif_orientation(m->data, m->data_length);
      image.exif.assign(m->data + 6, m->data + m->data_length);
      break;
    }
  }
  check_picture_size(d.cinfo.image_width, d.cinfo.image_height, name);
  // A sequential Huffman scan spends at least two bits on every 8x8 block of
  // its first component, which covers at most 16 x 64 pixels: a header
  // claiming more pixels than that is refused before allocation.
  if (!d.cinfo.progressive_mode && !d.cinfo.arith_code &&
      uint64_t{d.cinfo.image_width} * d.cinfo.image_height > uint64_t{size} * 4096)
    throw std::runtime_error(name + ": JPEG: the header's " + std::to_string(d.cinfo.image_width) + "x" +
                             std::to_string(d.cinfo.image_height) + " pixels cannot be held by a file of " +
                             std::to_string(size) + " bytes");
  d.cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  if (d.cinfo.output_components != 3) {
    std::snprintf(err.message, sizeof err.message, "cannot convert to RGB");
    return false;
  }
  image.width = static_cast<int>(d.cinfo.output_width);
  image.height = static_cast<int>(d.cinfo.output_height);
  image.rgb.resize(std::size_t{d.cinfo.output_width} * d.cinfo.output_height * 3);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = image.rgb.data() + std::size_t{d.cinfo.output_scanline} * d.cinfo.output_width * 3;
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) {
      std::snprintf(err.message, sizeof err.message, "truncated data");
      return false;
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

bool encode_impl(Compress& c, ErrorManager& err, const Picture& image, int quality) {
  c.cinfo.err = handlers(err);
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  jpeg_mem_dest(&c.cinfo, &c.buffer, &c.length);
  c.cinfo.image_width = static_cast<JDIMENSION>(image.width);
  c.cinfo.image_height = static_cast<JDIMENSION>(image.height);
  c.cinfo.input_components = 3;
  c.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  jpeg_start_compress(&c.cinfo, TRUE);
  // A marker's length field counts itself: at most 65533 bytes follow.
  if (!image.exif.empty() && image.exif.size() + 6 <= 65533) {
    std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), image.exif.begin(), image.exif.end());
    jpeg_write_marker(&c.cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgb.data()) + std::size_t{c.cinfo.next_scanline} * image.width * 3;
    jpeg_write_scanlines(&c.cinfo, &row, 1);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

Picture decode_jpeg(const uint8_t* data, std::size_t size, const std::string& name) {
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8) throw std::runtime_error(name + ": not a JPEG file");
  Decompress d;
  ErrorManager err;
  Picture image;
  if (!decode_impl(d, err, data, size, image, name)) throw std::runtime_error(name + ": JPEG: " + err.message);
  return image;
}

EncodedPicture encode_jpeg(const Picture& image, const std::string& name) {
  constexpr int kQuality = 95;
  Compress c;
  ErrorManager err;
  if (!encode_impl(c, err, image, kQuality)) throw std::runtime_error(name + ": JPEG: " + err.message);
  return EncodedPicture(c.buffer, c.buffer + c.length);
}

}  // namespace vorlix::media
