#include "media/colour/formats.h"

#include <cctype>

#include "host/avisynth.h"

namespace vorlix::media {
namespace {

const MediaFormat kFormats[] = {
    // pixel type, ffmpeg, Y4M, XYSCSS
    {CS_BGR24, "bgr24", nullptr, nullptr},
    {CS_YV12, "yuv420p", "420jpeg", "420JPEG"},
    {CS_I420, "yuv420p", "420jpeg", "420JPEG"},
    {CS_YV16, "yuv422p", "422", "422"},
    {CS_YV24, "yuv444p", "444", "444"},
    {CS_Y8, "gray", "mono", nullptr},
    {CS_YUV420P10, "yuv420p10le", "420p10", "420P10"},
    {CS_YUV420P12, "yuv420p12le", "420p12", "420P12"},
    {CS_YUV420P14, "yuv420p14le", "420p14", "420P14"},
    {CS_YUV420P16, "yuv420p16le", "420p16", "420P16"},
    {CS_YUV422P10, "yuv422p10le", "422p10", "422P10"},
    {CS_YUV422P12, "yuv422p12le", "422p12", "422P12"},
    {CS_YUV422P14, "yuv422p14le", "422p14", "422P14"},
    {CS_YUV422P16, "yuv422p16le", "422p16", "422P16"},
    {CS_YUV444P10, "yuv444p10le", "444p10", "444P10"},
    {CS_YUV444P12, "yuv444p12le", "444p12", "444P12"},
    {CS_YUV444P14, "yuv444p14le", "444p14", "444P14"},
    {CS_YUV444P16, "yuv444p16le", "444p16", "444P16"},
    {CS_Y10, "gray10le", "mono10", nullptr},
    {CS_Y12, "gray12le", "mono12", nullptr},
    {CS_Y14, "gray14le", nullptr, nullptr},
    {CS_Y16, "gray16le", "mono16", nullptr},
    {CS_RGBP, "gbrp", nullptr, nullptr},
    {CS_RGBP10, "gbrp10le", nullptr, nullptr},
    {CS_RGBP12, "gbrp12le", nullptr, nullptr},
    {CS_RGBP14, "gbrp14le", nullptr, nullptr},
    {CS_RGBP16, "gbrp16le", nullptr, nullptr},
};

// The sitings of 4:2:0 8-bit, the first generation's Y4M.
const char* const k420Sitings[] = {"420jpeg", "420paldv", "420mpeg2", "420"};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const MediaFormat* media_format(int pixel_type) {
  for (const MediaFormat& f : kFormats)
    if (f.pixel_type == pixel_type) return &f;
  return nullptr;
}

int pixel_type_of_pix_fmt(const std::string& pix_fmt) {
  for (const MediaFormat& f : kFormats)
    if (pix_fmt == f.pix_fmt) return f.pixel_type;
  return 0;
}

int pixel_type_of_y4m(const std::string& c_value) {
  for (const char* siting : k420Sitings)
    if (c_value == siting) return CS_YV12;
  for (const MediaFormat& f : kFormats)
    if (f.y4m && f.pixel_type != CS_YV12 && f.pixel_type != CS_I420 && c_value == f.y4m) return f.pixel_type;
  return 0;
}

std::string y4m_tags_taken() {
  std::string list;
  for (const char* siting : k420Sitings) list += std::string(list.empty() ? "" : " ") + "C" + siting;
  for (const MediaFormat& f : kFormats)
    if (f.y4m && f.pixel_type != CS_YV12 && f.pixel_type != CS_I420) list += std::string(" C") + f.y4m;
  return list;
}

int pixel_type_of_name(const std::string& name) {
  const std::string n = lower(name);
  for (const MediaFormat& f : kFormats)
    if (n == lower(FormatName(f.pixel_type))) return f.pixel_type;
  // ffmpeg's name of a format the host names otherwise; "yuv420p" is YV12.
  for (const MediaFormat& f : kFormats)
    if (n == f.pix_fmt) return f.pixel_type;
  return 0;
}

std::string format_names() {
  std::string list;
  for (const MediaFormat& f : kFormats) list += (list.empty() ? "" : ", ") + lower(FormatName(f.pixel_type));
  return list;
}

}  // namespace vorlix::media
