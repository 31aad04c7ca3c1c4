#include "media/kinds/image_sequence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "media/kinds/exif.h"
#include "media/kinds/kinds.h"
#include "system/names.h"
#include "system/output_file.h"
#include "media/kinds/picture.h"
#include "media/source_clip.h"
#include "system/warning.h"

namespace vorlix::media {

using sys::NamePattern;
using sys::OutputFile;
using sys::Temporary;
using sys::create_temporary_beside;
using sys::parse_name_pattern;
using sys::rename_all_into_place;
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The picture kind of a sequence's names.
const MediaKind& sequence_codec(const std::string& pattern_text, NamePattern* pattern) {
  if (!parse_name_pattern(pattern_text, pattern))
    throw NameRefused(pattern_text + ": not a numbered name (a %d or %04d pattern)");
  const MediaKind* kind = picture_kind_of(pattern->suffix);
  if (!kind) throw NameRefused(pattern_text + ": picture sequences take " + picture_extensions() + " names");
  return *kind;
}

// A mask marks by its first plane; one drawn only in its alpha channel,
// which the decoding drops, marks nothing. Whether that was said.
bool warn_if_mask_in_alpha(const Picture& image, const std::string& path) {
  if (image.reduced.find("alpha") == std::string::npos) return false;
  const bool empty = image.is_deep() ? std::all_of(image.deep.begin(), image.deep.end(), [](uint16_t v) { return v == 0; })
                                     : std::all_of(image.rgb.begin(), image.rgb.end(), [](uint8_t v) { return v == 0; });
  if (empty)
    sys::warn("the mask \"" + path + "\" is black everywhere but has an alpha channel, which a mask does not use: "
         "it marks no pixel; draw the shape in white on black");
  return empty;
}

// A picture file as a frame (vi for one frame) with its EXIF block: straight
// from the file's bytes where the codec has a way, else decoded, turned
// upright by its EXIF orientation and copied into a frame. `warn`: whether
// what the decoding dropped is said.
struct LoadedFrame {
  PVideoFrame frame;
  VideoInfo vi;
  std::vector<uint8_t> exif;
  int bits = 0;  // Picture::bits
};

LoadedFrame load_frame(const MediaKind& kind, const std::string& path, bool mask, bool warn,
                       IScriptEnvironment* env) {
  if (kind.read_frame) {
    if (PVideoFrame frame = kind.read_frame(path, env))
      return {frame, rgb24_info(frame->GetRowSize() / 3, frame->GetHeight(), 1), {}};
  }
  Picture picture;
  {
    const FileBytes data = read_whole_file(path);
    if (kind.decode_frame) {
      if (PVideoFrame frame = kind.decode_frame(data.data(), data.size(), path, env))
        return {frame, rgb24_info(frame->GetRowSize() / 3, frame->GetHeight(), 1), {}};
    }
    picture = kind.decode(data.data(), data.size(), path);
  }
  apply_orientation(picture, picture.orientation);
  picture.orientation = 1;
  set_exif_orientation(picture.exif, 1);
  if (warn && (!mask || !warn_if_mask_in_alpha(picture, path))) warn_if_reduced(picture, path);
  return {picture_to_frame(picture, env), picture_info(picture, 1), std::move(picture.exif), picture.bits};
}

// The bytes of a frame's picture file: straight from the frame where the
// codec has a way and nothing turns it, else through a Picture.
EncodedPicture encode_frame(const MediaKind& kind, const PVideoFrame& frame, const VideoInfo& vi, int orientation,
                            const std::vector<uint8_t>* exif, int bits, const std::string& path) {
  if (kind.encode_frame && orientation == 1) {
    EncodedPicture bytes = kind.encode_frame(frame, vi, path);
    if (!bytes.empty()) return bytes;
  }
  Picture picture = frame_to_picture(frame, vi);
  apply_orientation(picture, orientation);
  if (exif) picture.exif = *exif;
  if (picture.is_deep()) picture.bits = bits;
  return kind.encode(picture, path);
}

class PictureSource : public SourceClip {
 public:
  PictureSource(const MediaKind& kind, const std::string& path, bool mask, IScriptEnvironment* env) {
    LoadedFrame loaded = load_frame(kind, path, mask, true, env);
    frame_ = loaded.frame;
    vi = loaded.vi;
    exif_ = std::move(loaded.exif);
    bits_ = loaded.bits;
  }
  const std::vector<uint8_t>& exif() const { return exif_; }
  int bits() const { return bits_; }
  // One frame that serves every frame number; it is never written to.
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return frame_; }

 private:
  PVideoFrame frame_;
  std::vector<uint8_t> exif_;
  int bits_ = 0;
};

class SequenceSource : public SourceClip {
 public:
  SequenceSource(const MediaKind& codec, NamePattern pattern, long long first, int count, unsigned fps_num,
                 unsigned fps_den, bool mask, IScriptEnvironment* env)
      : codec_(codec), pattern_(std::move(pattern)), first_(first) {
    // Said once: the frames after it are alike.
    const LoadedFrame first_loaded = load_frame(codec_, pattern_.format(first_), mask, true, env);
    vi = first_loaded.vi;
    vi.num_frames = count;
    if (fps_num > 0 && fps_den > 0) vi.SetFPS(fps_num, fps_den);
    first_frame_ = first_loaded.frame;
    bits_ = first_loaded.bits;
  }
  int bits() const { return bits_; }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi.num_frames - 1);
    if (n == 0) return first_frame_;
    const std::string path = pattern_.format(first_ + n);
    const LoadedFrame loaded = load_frame(codec_, path, false, false, env);
    if (loaded.vi.width != vi.width || loaded.vi.height != vi.height)
      throw std::runtime_error(path + ": picture is " + std::to_string(loaded.vi.width) + "x" +
                               std::to_string(loaded.vi.height) + ", the sequence's first is " +
                               std::to_string(vi.width) + "x" + std::to_string(vi.height));
    if (loaded.vi.pixel_type != vi.pixel_type)
      throw std::runtime_error(path + ": picture is " + FormatName(loaded.vi.pixel_type) +
                               ", the sequence's first is " + FormatName(vi.pixel_type));
    return loaded.frame;
  }

 private:
  const MediaKind& codec_;
  NamePattern pattern_;
  long long first_;
  PVideoFrame first_frame_;
  int bits_ = 0;
};

// The numbers whose files exist in the pattern's directory, in order.
std::vector<long long> numbers_present(const NamePattern& pattern) {
  std::vector<long long> numbers;
  if (pattern.suffix.find('/') != std::string::npos) return numbers;  // the number names a directory
  const std::size_t slash = pattern.prefix.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.prefix.substr(0, slash));
  const std::string dir_prefix = slash == std::string::npos ? "" : pattern.prefix.substr(0, slash + 1);
  const std::string name_prefix = slash == std::string::npos ? pattern.prefix : pattern.prefix.substr(slash + 1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= name_prefix.size() + pattern.suffix.size()) continue;
    if (name.compare(0, name_prefix.size(), name_prefix) != 0) continue;
    if (name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0) continue;
    const std::string digits = name.substr(name_prefix.size(), name.size() - name_prefix.size() - pattern.suffix.size());
    std::size_t start = digits.find_first_not_of(' ');
    if (start == std::string::npos || digits.size() - start > 15) continue;
    long long number = 0;
    bool ok = true;
    for (std::size_t i = start; i < digits.size() && ok; ++i) {
      ok = digits[i] >= '0' && digits[i] <= '9';
      number = number * 10 + (digits[i] - '0');
    }
    // Only names the pattern itself would write (same padding).
    if (!ok || pattern.format(number) != dir_prefix + name) continue;
    if (!is_regular_file(dir_prefix + name)) continue;
    numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// A video's display rotation (degrees counter-clockwise) as the EXIF
// orientation that turns its frames upright: a picture has no display
// matrix, so a phone clip's frame is written as it is shown.
int upright_orientation(int rotation) {
  switch (((rotation % 360) + 360) % 360) {
    case 90: return 8;
    case 180: return 3;
    case 270: return 6;
    default: return 1;
  }
}

class PictureSink : public FrameSink {
 public:
  PictureSink(const MediaKind& kind, const std::string& path, const VideoInfo& vi, int orientation,
              std::vector<uint8_t> exif, int bits)
      : kind_(kind), out_(path), vi_(vi), orientation_(orientation), exif_(std::move(exif)), bits_(bits) {}
  void write(const PVideoFrame& frame) override {
    if (written_)
      throw std::runtime_error(out_.path() + ": a picture file holds one frame (use a %04d pattern for several)");
    // Straight from the frame, a part at a time, where the codec has a way.
    if (!(kind_.write_frame && orientation_ == 1 &&
          kind_.write_frame(frame, vi_, out_.path(), [this](const uint8_t* data, std::size_t size) {
            out_.write(data, size);
          }))) {
      const EncodedPicture bytes = encode_frame(kind_, frame, vi_, orientation_, &exif_, bits_, out_.path());
      out_.write(bytes.data(), bytes.size());
    }
    written_ = true;
  }
  void finish() override {
    if (!written_) throw std::runtime_error(out_.path() + ": no frame to write");
    out_.commit();
  }

 private:
  const MediaKind& kind_;
  OutputFile out_;
  VideoInfo vi_;
  int orientation_;
  std::vector<uint8_t> exif_;
  int bits_;
  bool written_ = false;
};

// Every frame goes to a temporary beside its final name; finish() renames
// them all at once, so a run that fails or is interrupted leaves the frames
// that were there before as they were, and no new ones.
class SequenceSink : public FrameSink {
 public:
  SequenceSink(const MediaKind& codec, NamePattern pattern, const VideoInfo& vi, long long first_frame, int orientation,
               int bits)
      : codec_(codec), pattern_(std::move(pattern)), vi_(vi), next_(first_frame), orientation_(orientation),
        bits_(bits) {}
  ~SequenceSink() override {
    for (const auto& [temp, name] : pending_) {
      ::unlink(temp.c_str());
      OutputFile::unregister_temporary(temp);
    }
  }

  void write(const PVideoFrame& frame) override {
    const std::string name = pattern_.format(next_);
    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
      throw std::runtime_error("cannot write '" + name + "': it is not a regular file");
    const EncodedPicture bytes = encode_frame(codec_, frame, vi_, orientation_, nullptr, bits_, name);
    Temporary temp = create_temporary_beside(name, "", exists ? &st : nullptr);
    pending_.emplace_back(temp.path, name);
    int error = 0;
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
      const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      else done += static_cast<std::size_t>(n);
    }
    // close() reports write errors some file systems only find then.
    if (::close(temp.fd) != 0 && error == 0) error = errno;
    if (error != 0) throw std::runtime_error("cannot write '" + name + "': " + std::strerror(error));
    ++next_;
  }

  void finish() override {
    int error = 0;
    const std::size_t renamed = rename_all_into_place(pending_, &error);
    if (error == 0) {
      pending_.clear();
      return;
    }
    const std::string failed = pending_[renamed].second;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(renamed));
    throw std::runtime_error("cannot replace '" + failed + "': " + std::strerror(error) + "; " +
                             std::to_string(renamed) + " of the " + std::to_string(renamed + pending_.size()) +
                             " frames were written, the rest not");
  }

 private:
  const MediaKind& codec_;
  NamePattern pattern_;
  VideoInfo vi_;
  long long next_;
  int orientation_;
  int bits_;
  std::vector<std::pair<std::string, std::string>> pending_;  // temporary, final name
};

void check_picture_sink(const MediaKind& codec, const std::string& path, const VideoInfo& vi) {
  bool taken = false;
  for (int t : codec.sink_pixel_types) taken |= t != 0 && t == vi.pixel_type;
  if (!taken)
    throw std::runtime_error(path + ": " + codec.name + " files take " +
                             (codec.sink_pixel_types[1] ? "RGB24, RGBP16 or Y16" : "RGB24") + " frames, not " +
                             FormatName(vi.pixel_type));
  if (vi.width <= 0 || vi.height <= 0) throw std::runtime_error(path + ": the clip has no picture");
}

}  // namespace

Source open_picture_source(const MediaKind& kind, const std::string& path, const SourceOptions& options,
                           IScriptEnvironment* env) {
  Source source;
  auto* picture = new PictureSource(kind, path, options.mask, env);
  source.clip = picture;
  source.meta.exif = picture->exif();
  source.meta.picture_bits = picture->bits();
  return source;
}

Source open_sequence_source(const MediaKind&, const std::string& pattern_text, const SourceOptions& options,
                            IScriptEnvironment* env) {
  NamePattern pattern;
  const MediaKind& codec = sequence_codec(pattern_text, &pattern);
  // As ffmpeg's image2 reader: 0, else 1; past those, the lowest present.
  std::optional<long long> first;
  const std::vector<long long> present = numbers_present(pattern);
  if (is_regular_file(pattern.format(0))) {
    first = 0;
  } else if (is_regular_file(pattern.format(1))) {
    first = 1;
  } else if (!present.empty()) {
    first = present.front();
  }
  if (!first) throw std::runtime_error(pattern_text + ": no file matches the pattern");
  long long count = 1;
  while (count < INT_MAX - 1 && is_regular_file(pattern.format(*first + count))) ++count;
  // A missing file ends the clip; the files after it are said, not dropped
  // in silence.
  const auto later = std::upper_bound(present.begin(), present.end(), *first + count);
  if (later != present.end()) {
    const long long left = present.end() - later;
    sys::warn(pattern_text + ": '" + pattern.format(*first + count) + "' is missing, so the clip ends after " +
         std::to_string(count) + (count == 1 ? " frame" : " frames") + "; " + std::to_string(left) +
         (left == 1 ? " file after it is" : " files after it are") + " not read ('" + pattern.format(*later) + "'" +
         (left > 1 ? " to '" + pattern.format(present.back()) + "'" : std::string()) + ")");
  }
  Source source;
  auto* sequence = new SequenceSource(codec, std::move(pattern), *first, static_cast<int>(count), options.fps_num,
                                      options.fps_den, options.mask, env);
  source.clip = sequence;
  source.meta.picture_bits = sequence->bits();
  source.meta.first_number = *first;
  return source;
}

std::unique_ptr<FrameSink> open_picture_sink(const MediaKind& kind, const std::string& path, const VideoInfo& vi,
                                             const SinkOptions& options, IScriptEnvironment*) {
  check_picture_sink(kind, path, vi);
  // A stream's length is not known (INT_MAX) until it ends: a second frame
  // is refused when it comes, so one picture piped between runs goes through.
  if (vi.num_frames > 1 && vi.num_frames != INT_MAX)
    throw std::runtime_error(path + ": a picture file holds one frame, the clip has " +
                             std::to_string(vi.num_frames) +
                             " (use a %04d pattern, or --start/--end to pick one frame)");
  return std::make_unique<PictureSink>(kind, path, vi, upright_orientation(options.meta.rotation), options.meta.exif,
                                       options.meta.picture_bits);
}

std::unique_ptr<FrameSink> open_sequence_sink(const MediaKind&, const std::string& pattern_text,
                                              const VideoInfo& vi, const SinkOptions& options, IScriptEnvironment*) {
  NamePattern pattern;
  const MediaKind& codec = sequence_codec(pattern_text, &pattern);
  check_picture_sink(codec, pattern_text, vi);
  // A missing directory is reported now rather than at the first frame.
  const std::size_t slash = pattern.prefix.find_last_of('/');
  if (slash != std::string::npos && pattern.suffix.find('/') == std::string::npos) {
    const std::string dir = slash == 0 ? "/" : pattern.prefix.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error("cannot write '" + pattern_text + "': directory '" + dir + "' does not exist");
  }
  return std::make_unique<SequenceSink>(codec, std::move(pattern), vi,
                                        options.meta.first_number + options.first_frame,
                                        upright_orientation(options.meta.rotation), options.meta.picture_bits);
}

}  // namespace vorlix::media
