/*
 * Turns picture files into RGB24 clips and clips into picture files, for single pictures and for
 * numbered names. The open functions check the name and, for sequences, probe the disk before they
 * build a source or sink. Sources decode with load_image and hand out frames; sinks encode through
 * encode_picture, which picks the codec from the file name. A sink is used by calling write() once
 * per frame, in order, and then finish(). For a sequence the final names are touched only in
 * finish(), so a sink destroyed without it discards its frames.
 */
#include "media/image_sequence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "media/jpeg_io.h"
#include "media/output_file.h"
#include "media/path_form.h"
#include "media/png_io.h"
#include "media/pnm.h"

namespace vorlix::media {
namespace {

// stat() follows symbolic links, so a link to a file counts. A missing path, a directory or a
// device gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class PictureSource : public SourceClip {
 public:
  PictureSource(const std::string& path, IScriptEnvironment* env) {
    const Image image = load_image(path);
    warn_if_reduced(image, path);
    frame_ = image_to_frame(image, env);
    vi = rgb24_info(image.width, image.height, 1);
  }
  // One frame that serves every frame number; it is never written to.
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return frame_; }

 private:
  PVideoFrame frame_;
};

// The first picture is decoded in the constructor, because its size defines the clip, and is kept
// for frame 0. The others are decoded anew at each request, so a broken or missing later file
// shows up only when its frame is asked for.
class SequenceSource : public SourceClip {
 public:
  SequenceSource(NamePattern pattern, long long first, int count, unsigned fps_num, unsigned fps_den,
                 IScriptEnvironment* env)
      : pattern_(std::move(pattern)), first_(first) {
    // The parameter has been moved from by now; only the member pattern_ may be used here.
    const Image image = load_image(pattern_.format(first_));
    warn_if_reduced(image, pattern_.format(first_));  // once: the frames after it are alike
    vi = rgb24_info(image.width, image.height, count);
    // Unless both terms are given, the rate set by rgb24_info stands.
    if (fps_num > 0 && fps_den > 0) vi.SetFPS(fps_num, fps_den);
    first_frame_ = image_to_frame(image, env);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    // Requests outside the clip get the nearest end. The upper bound is never negative, since
    // open_sequence_source counts at least one file.
    n = std::clamp(n, 0, vi.num_frames - 1);
    if (n == 0) return first_frame_;
    // Clip frames count from 0, files from first_: frame 3 of a sequence that starts at 100 is
    // file 103.
    const std::string path = pattern_.format(first_ + n);
    const Image image = load_image(path);
    // A clip has one size for all its frames, and callers size their work by vi, so a differing
    // picture cannot be passed on.
    if (image.width != vi.width || image.height != vi.height)
      throw std::runtime_error(path + ": picture is " + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + ", the sequence's first is " +
                               std::to_string(vi.width) + "x" + std::to_string(vi.height));
    return image_to_frame(image, env);
  }

 private:
  NamePattern pattern_;
  long long first_;
  PVideoFrame first_frame_;
};

// The lowest number whose file exists in the pattern's directory.
std::optional<long long> lowest_number_present(const NamePattern& pattern) {
  if (pattern.suffix.find('/') != std::string::npos) return std::nullopt;  // the number names a directory
  // For "shots/frame%04d.png" this gives the directory "shots", the dir_prefix "shots/" and the
  // name_prefix "frame". dir_prefix keeps the pattern's own spelling, empty for a bare name, so
  // that a name put back together can be compared with what format() returns.
  const std::size_t slash = pattern.prefix.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.prefix.substr(0, slash));
  const std::string dir_prefix = slash == std::string::npos ? "" : pattern.prefix.substr(0, slash + 1);
  const std::string name_prefix = slash == std::string::npos ? pattern.prefix : pattern.prefix.substr(slash + 1);
  std::optional<long long> lowest;
  std::error_code ec;
  // The error_code forms do not throw: a directory that cannot be read ends the loop, and what was
  // found so far is the answer.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At least one character must be left for the number. This also keeps the subtractions below
    // from wrapping around on short names.
    if (name.size() <= name_prefix.size() + pattern.suffix.size()) continue;
    if (name.compare(0, name_prefix.size(), name_prefix) != 0) continue;
    if (name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0) continue;
    const std::string digits = name.substr(name_prefix.size(), name.size() - name_prefix.size() - pattern.suffix.size());
    // Leading spaces are let through for numbers padded with spaces. The limit of 15 digits keeps
    // the sum below well inside long long.
    std::size_t start = digits.find_first_not_of(' ');
    if (start == std::string::npos || digits.size() - start > 15) continue;
    long long number = 0;
    bool ok = true;
    // A sign or letter clears ok, and the number is then discarded. A name that parses can still
    // fail the comparison below: under %04d, "frame12.png" reads as 12, which format() writes as
    // "frame0012.png".
    for (std::size_t i = start; i < digits.size() && ok; ++i) {
      ok = digits[i] >= '0' && digits[i] <= '9';
      number = number * 10 + (digits[i] - '0');
    }
    // Only names the pattern itself would write (same padding).
    if (!ok || pattern.format(number) != dir_prefix + name) continue;
    if (!is_regular_file(dir_prefix + name)) continue;
    // Directory entries come in no particular order, so the minimum is tracked over all of them.
    if (!lowest || number < *lowest) lowest = number;
  }
  return lowest;
}

class PictureSink : public FrameSink {
 public:
  PictureSink(const std::string& path, const VideoInfo& vi) : out_(path), vi_(vi) {}
  void write(const PVideoFrame& frame) override {
    if (written_)
      throw std::runtime_error(out_.path() + ": a picture file holds one frame (use a %04d pattern for several)");
    const std::vector<uint8_t> bytes = encode_picture(frame_to_image(frame, vi_.width, vi_.height), out_.path());
    out_.write(bytes.data(), bytes.size());
    written_ = true;
  }
  // An empty run is refused before commit(), so it does not put an empty file in place.
  void finish() override {
    if (!written_) throw std::runtime_error(out_.path() + ": no frame to write");
    out_.commit();
  }

 private:
  OutputFile out_;
  VideoInfo vi_;
  bool written_ = false;
};

// Every frame goes to a temporary beside its final name; finish() renames
// them all at once, so a run that fails or is interrupted leaves the frames
// that were there before as they were, and no new ones.
class SequenceSink : public FrameSink {
 public:
  SequenceSink(NamePattern pattern, const VideoInfo& vi, long long first_frame)
      : pattern_(std::move(pattern)), vi_(vi), next_(first_frame) {}
  // After a successful finish() the list is empty and nothing happens here. Otherwise these are
  // the temporaries not renamed, and each stays registered until its file is gone.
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
    // finish() renames over this name, which would replace a device or pipe itself instead of
    // writing into it.
    if (exists && !S_ISREG(st.st_mode))
      throw std::runtime_error("cannot write '" + name + "': it is not a regular file");
    // Encoding comes before the temporary is created, so a picture that cannot be encoded leaves
    // no file behind.
    const std::vector<uint8_t> bytes = encode_picture(frame_to_image(frame, vi_.width, vi_.height), name);
    Temporary temp = create_temporary_beside(name, "", exists ? &st : nullptr);
    // Recorded before the first byte is written, so that the destructor removes the temporary if
    // anything below throws.
    pending_.emplace_back(temp.path, name);
    int error = 0;
    // write() may take only part of the data, so the loop goes on from done. A return of 0 counts
    // as EIO, as retrying it could loop forever.
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
      const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      else done += static_cast<std::size_t>(n);
    }
    // close() reports write errors some file systems only find then.
    if (::close(temp.fd) != 0 && error == 0) error = errno;
    // Thrown only after close(), so a failed write does not leak the descriptor.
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
    // The renames run from the front, so this index is the first that failed; its name is copied
    // before the erase shifts the list. If 4 of 10 were renamed, those 4 are dropped, the message
    // says "4 of the 10", and the destructor removes the other 6 temporaries.
    const std::string failed = pending_[renamed].second;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(renamed));
    throw std::runtime_error("cannot replace '" + failed + "': " + std::strerror(error) + "; " +
                             std::to_string(renamed) + " of the " + std::to_string(renamed + pending_.size()) +
                             " frames were written, the rest not");
  }

 private:
  NamePattern pattern_;
  VideoInfo vi_;
  long long next_;
  std::vector<std::pair<std::string, std::string>> pending_;  // temporary, final name
};

void check_rgb24_sink(const std::string& path, const VideoInfo& vi) {
  if (!vi.IsRGB24()) throw std::runtime_error(path + ": picture files take RGB24 frames");
  if (vi.width <= 0 || vi.height <= 0) throw std::runtime_error(path + ": the clip has no picture");
}

}  // namespace

std::vector<uint8_t> encode_picture(const Image& image, const std::string& path) {
  switch (image_codec_of(path)) {
    case ImageCodec::pnm: {
      const bool grey = is_pgm_name(path);
      if (grey) {
        // Three bytes make a pixel, and the first one whose components differ refuses the picture,
        // rather than losing its colour silently.
        for (std::size_t i = 0; i < image.rgb.size(); i += 3)
          if (image.rgb[i] != image.rgb[i + 1] || image.rgb[i] != image.rgb[i + 2])
            throw std::runtime_error(path + ": PGM holds grey pictures only, this one has colour (use .ppm)");
      }
      return encode_pnm(image, grey);
    }
    case ImageCodec::png: return encode_png(image, path);
    case ImageCodec::jpeg: return encode_jpeg(image, 95, path);
    default: throw std::runtime_error(path + ": not a picture file (.ppm .pgm .pnm .png .jpg)");
  }
}

PClip open_picture_source(const std::string& path, IScriptEnvironment* env) { return new PictureSource(path, env); }

PClip open_sequence_source(const std::string& pattern_text, IScriptEnvironment* env, unsigned fps_num,
                           unsigned fps_den) {
  NamePattern pattern;
  if (!parse_name_pattern(pattern_text, &pattern))
    throw std::runtime_error(pattern_text + ": not a numbered name (a %d or %04d pattern)");
  if (image_codec_of(pattern.suffix) == ImageCodec::none)
    throw std::runtime_error(pattern_text + ": picture sequences take .ppm .pgm .pnm .png .jpg names");
  std::optional<long long> first;
  // Numbers 0 and 1 are probed directly, so the directory is scanned only for sequences that start
  // elsewhere.
  if (is_regular_file(pattern.format(0))) {
    first = 0;
  } else if (is_regular_file(pattern.format(1))) {
    first = 1;
  } else {
    first = lowest_number_present(pattern);
  }
  if (!first) throw std::runtime_error(pattern_text + ": no file matches the pattern");
  // The count stops at the first gap: files 5, 6, 7 and 9 make a clip of 3 frames. The bound keeps
  // it below INT_MAX and within the cast to int.
  long long count = 1;
  while (count < INT_MAX - 1 && is_regular_file(pattern.format(*first + count))) ++count;
  return new SequenceSource(std::move(pattern), *first, static_cast<int>(count), fps_num, fps_den, env);
}

std::unique_ptr<FrameSink> open_picture_sink(const std::string& path, const VideoInfo& vi) {
  check_rgb24_sink(path, vi);
  if (image_codec_of(path) == ImageCodec::none)
    throw std::runtime_error(path + ": not a picture file (.ppm .pgm .pnm .png .jpg)");
  // A clip of unknown length (INT_MAX) is refused here too.
  if (vi.num_frames > 1)
    throw std::runtime_error(path + ": a picture file holds one frame, the clip has " +
                             std::to_string(vi.num_frames) +
                             " (use a %04d pattern, or --start/--end to pick one frame)");
  return std::make_unique<PictureSink>(path, vi);
}

std::unique_ptr<FrameSink> open_sequence_sink(const std::string& pattern_text, const VideoInfo& vi,
                                              long long first_frame) {
  check_rgb24_sink(pattern_text, vi);
  NamePattern pattern;
  if (!parse_name_pattern(pattern_text, &pattern))
    throw std::runtime_error(pattern_text + ": not a numbered name (a %d or %04d pattern)");
  if (image_codec_of(pattern.suffix) == ImageCodec::none)
    throw std::runtime_error(pattern_text + ": picture sequences take .ppm .pgm .pnm .png .jpg names");
  // A missing directory is reported now rather than at the first frame.
  const std::size_t slash = pattern.prefix.find_last_of('/');
  // Skipped for a bare name, which goes to the current directory, and when the number is part of a
  // directory name, as the directory then differs by frame.
  if (slash != std::string::npos && pattern.suffix.find('/') == std::string::npos) {
    const std::string dir = slash == 0 ? "/" : pattern.prefix.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error("cannot write '" + pattern_text + "': directory '" + dir + "' does not exist");
  }
  return std::make_unique<SequenceSink>(std::move(pattern), vi, first_frame);
}

}  // namespace vorlix::media
