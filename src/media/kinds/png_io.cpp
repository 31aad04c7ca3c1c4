#include "media/kinds/png_io.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "media/kinds/exif.h"
#include "system/row_split.h"

namespace vorlix::media {
namespace {

// libpng reports errors by calling our handler, which must not return: it
// records the message and longjmps back to the setjmp in the *_impl
// functions below. Those functions hold no object with a destructor, so the
// jump skips no cleanup; everything they fill is owned by their caller.
struct PngIo {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  EncodedPicture* out = nullptr;
  char message[256] = "";
};

void on_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep dst, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (length > io->size - io->pos) png_error(png, "truncated file");
  std::memcpy(dst, io->data + io->pos, length);
  io->pos += length;
}

void write_to_memory(png_structp png, png_bytep src, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  try {
    io->out->insert(io->out->end(), src, src + length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

void flush_nothing(png_structp) {}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The longest stream deflate can expand to from `size` bytes (its best ratio
// is 1032:1), so a header claiming more pixels than that is refused before
// any allocation.
uint64_t max_inflated_bytes(std::size_t size) { return uint64_t{size} * 1032 + 4096; }

// False when libpng raised an error (message in io.message). May throw
// std::runtime_error for a size refused before allocation.
bool decode_impl(ReadStruct& s, PngIo& io, Picture& image, std::vector<png_bytep>& rows, const std::string& name) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &io, read_from_memory);
  png_read_info(s.png, s.info);
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  check_picture_size(width, height, name);
  const uint64_t raw_bytes = (uint64_t{png_get_rowbytes(s.png, s.info)} + 1) * height;
  if (raw_bytes > max_inflated_bytes(io.size))
    throw std::runtime_error(name + ": PNG: the header's " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels cannot be held by a file of " + std::to_string(io.size) + " bytes");

  const int color_type = png_get_color_type(s.png, s.info);
  const int bit_depth = png_get_bit_depth(s.png, s.info);
  const bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(s.png, s.info, PNG_INFO_tRNS);
  const bool grey = color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA;
  // 16-bit pictures keep their depth, grey ones as grey; 8-bit ones are RGB.
  const bool deep = bit_depth == 16;
  if (has_alpha) image.reduced += "alpha channel";
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  // Unconditional: a palette with a tRNS chunk expands to RGBA, not RGB.
  png_set_strip_alpha(s.png);
  if (grey && !deep) png_set_gray_to_rgb(s.png);
  // PNG's 16-bit samples are big-endian; the frames' words are not.
  if (deep) png_set_swap(s.png);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const std::size_t channels = deep && grey ? 1 : 3;
  if (png_get_rowbytes(s.png, s.info) != std::size_t{width} * channels * (deep ? 2 : 1) ||
      png_get_channels(s.png, s.info) != channels)
    png_error(s.png, "unexpected layout after conversion");

  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  rows.resize(height);
  if (deep) {
    image.channels = static_cast<int>(channels);
    image.deep.resize(std::size_t{width} * height * channels);
    for (png_uint_32 y = 0; y < height; ++y)
      rows[y] = reinterpret_cast<png_bytep>(image.deep.data() + std::size_t{y} * width * channels);
  } else {
    image.rgb.resize(std::size_t{width} * height * 3);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.rgb.data() + std::size_t{y} * width * 3;
  }
  png_read_image(s.png, rows.data());
  // An eXIf chunk may come before or after the pixels.
  png_read_end(s.png, s.info);
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(s.png, s.info, &exif_size, &exif) != 0 && exif) {
    image.orientation = exif_orientation(exif, exif_size);
    image.exif.assign(exif, exif + exif_size);
  }
  return true;
}

// libpng picks each row's filter by the smallest sum of the filtered bytes
// taken as signed (|b| for b < 128, 256 - b above), trying none, sub, up,
// average and Paeth in that order, an earlier one kept on a tie. The same
// choice, made here for all rows on several threads, lets the encoder's one
// thread apply a single filter to each row and go on deflating: the same
// filtered rows, so the same bytes.
//
// `row` and the row above it (`up`, zeros for the first), as the encoder
// filters them (16-bit samples big-endian), n bytes of pixels `bpp` bytes
// wide: 0 to 4, the PNG filter type libpng would choose.
int libpng_filter_choice(const uint8_t* row, const uint8_t* up, std::size_t n, std::size_t bpp) {
  const auto w = [](int v) -> std::size_t {
    const unsigned b = static_cast<uint8_t>(v);
    return b < 128 ? b : 256 - b;
  };
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i) best += w(row[i]);
  int chosen = 0;
  // Each sum stops once it is past the best, which it then cannot beat.
  const auto take = [&](int filter, std::size_t sum) {
    if (sum < best) {
      best = sum;
      chosen = filter;
    }
  };
  std::size_t sum = 0, i = 0;
  for (; i < bpp; ++i) sum += w(row[i]);
  for (; i < n && sum <= best; ++i) sum += w(row[i] - row[i - bpp]);
  take(1, sum);
  sum = 0;
  for (i = 0; i < n && sum <= best; ++i) sum += w(row[i] - up[i]);
  take(2, sum);
  sum = 0;
  for (i = 0; i < bpp; ++i) sum += w(row[i] - (up[i] >> 1));
  for (; i < n && sum <= best; ++i) sum += w(row[i] - ((up[i] + row[i - bpp]) >> 1));
  take(3, sum);
  sum = 0;
  for (i = 0; i < bpp; ++i) sum += w(row[i] - up[i]);
  for (; i < n && sum <= best; ++i) {
    const int a = row[i - bpp], b = up[i], c = up[i - bpp];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    sum += w(row[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
  }
  take(4, sum);
  return chosen;
}

// Every row's filter type, or an empty list where libpng's own choice is
// kept: a picture one pixel wide or high, whose filters libpng narrows.
std::vector<uint8_t> filter_choices(const Picture& image) {
  if (image.width < 2 || image.height < 2) return {};
  const std::size_t samples = static_cast<std::size_t>(image.width) * (image.is_deep() ? image.channels : 3);
  const std::size_t n = samples * (image.is_deep() ? 2 : 1);
  const std::size_t bpp = image.is_deep() ? 2 * static_cast<std::size_t>(image.channels) : 3;
  std::vector<uint8_t> choices(static_cast<std::size_t>(image.height));
  sys::split_rows(image.height, n, [&](int begin, int end) {
    // 16-bit rows as the encoder sees them, big-endian.
    std::vector<uint8_t> zeros(n, 0), above, here;
    const auto row_bytes = [&](int y, std::vector<uint8_t>& into) -> const uint8_t* {
      if (!image.is_deep()) return image.rgb.data() + static_cast<std::size_t>(y) * n;
      into.resize(n);
      const uint16_t* src = image.deep.data() + static_cast<std::size_t>(y) * samples;
      for (std::size_t i = 0; i < samples; ++i) {
        into[2 * i] = static_cast<uint8_t>(src[i] >> 8);
        into[2 * i + 1] = static_cast<uint8_t>(src[i] & 0xFF);
      }
      return into.data();
    };
    const uint8_t* up = begin == 0 ? zeros.data() : row_bytes(begin - 1, above);
    for (int y = begin; y < end; ++y) {
      const uint8_t* row = row_bytes(y, here);
      choices[static_cast<std::size_t>(y)] = static_cast<uint8_t>(libpng_filter_choice(row, up, n, bpp));
      if (image.is_deep()) above.swap(here);
      up = image.is_deep() ? above.data() : row;
    }
  });
  return choices;
}

bool encode_impl(WriteStruct& s, PngIo& io, const Picture& image, std::vector<png_bytep>& rows,
                 const std::vector<uint8_t>& filters) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, &io, write_to_memory, flush_nothing);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
               image.is_deep() ? 16 : 8,
               image.is_deep() && image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.exif.empty())
    png_set_eXIf_1(s.png, s.info, static_cast<png_uint_32>(image.exif.size()),
                   const_cast<png_bytep>(image.exif.data()));
  png_write_info(s.png, s.info);
  if (image.is_deep()) png_set_swap(s.png);
  // The first row starts with all filters (libpng sets up its buffers and
  // the deflate stream for them then) and chooses its own; each row after
  // it is given the one filter libpng would choose.
  static constexpr int kFilterFlag[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                         PNG_FILTER_PAETH};
  for (std::size_t y = 0; y < rows.size(); ++y) {
    if (y > 0 && !filters.empty()) png_set_filter(s.png, PNG_FILTER_TYPE_BASE, kFilterFlag[filters[y]]);
    png_write_row(s.png, rows[y]);
  }
  png_write_end(s.png, nullptr);
  return true;
}

}  // namespace

Picture decode_png(const uint8_t* data, std::size_t size, const std::string& name) {
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) throw std::runtime_error(name + ": not a PNG file");
  PngIo io;
  io.data = data;
  io.size = size;
  ReadStruct s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (!s.png) throw std::runtime_error(name + ": PNG: cannot start libpng");
  s.info = png_create_info_struct(s.png);
  if (!s.info) throw std::runtime_error(name + ": PNG: cannot start libpng");
  Picture image;
  std::vector<png_bytep> rows;
  if (!decode_impl(s, io, image, rows, name)) throw std::runtime_error(name + ": PNG: " + io.message);
  return image;
}

EncodedPicture encode_png(const Picture& image, const std::string& name) {
  EncodedPicture out;
  PngIo io;
  io.out = &out;
  WriteStruct s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (!s.png) throw std::runtime_error(name + ": PNG: cannot start libpng");
  s.info = png_create_info_struct(s.png);
  if (!s.info) throw std::runtime_error(name + ": PNG: cannot start libpng");
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * image.width;
    rows[y] = image.is_deep()
                  ? reinterpret_cast<png_bytep>(const_cast<uint16_t*>(image.deep.data() + row * image.channels))
                  : const_cast<png_bytep>(image.rgb.data()) + row * 3;
  }
  const std::vector<uint8_t> filters = filter_choices(image);
  if (!encode_impl(s, io, image, rows, filters)) throw std::runtime_error(name + ": PNG: " + io.message);
  return out;
}

}  // namespace vorlix::media
