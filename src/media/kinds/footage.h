// What a video file has beyond the frames the host reads, and the ffmpeg
// arguments that carry it to an output: the sound and subtitle streams (cut
// to a span of frames), the global metadata, and the video's tags (colour,
// field order, rotation). Read with libavformat from the container's
// headers; the frame times are the video reader's (FFMS2's index), which has
// them without a second pass over the file.
//
// Used by the video sink for the source it is handed, and by anything else
// that writes frames of a source to a video (a stitch of segments): read the
// source once (read_footage), then ask for the arguments of a span.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/media.h"

struct AVCodecParameters;
struct AVStream;

namespace vorlix::media {

struct Footage {
  std::string path;
  double start_time = 0;            // the container's start, seconds
  // Each video frame's presentation time, in seconds and display order, and
  // when the last frame ends: set by the reader of the frames.
  std::vector<double> frame_times;
  double end_time = 0;
  // The frames decoding can start at, in order: set by the reader too.
  std::vector<int> key_frames;
  // What the container's headers say the video holds, which a file cut
  // short still says: the frames where it counts them (MP4's sample table,
  // Matroska's statistics), else where it ends, in the frames' own times
  // (Matroska's DURATION tag); 0 where it says nothing.
  int promised_frames = 0;
  double promised_end = 0;
  // Where the container's index places frames past the file's end, the
  // frames it holds whole (-1 where none is past it): the frame the cut
  // went through is not one of them.
  int whole_frames = -1;
  int rotation = 0;                 // display matrix, degrees counter-clockwise (0, 90, 180, 270)
  // The rate the container declares for the video, as ffmpeg guesses it
  // (0/0: none). FFMS2 derives its rate from the timestamps, which Matroska
  // keeps in milliseconds, so a 24 fps file would come back as 9511/396.
  unsigned fps_num = 0, fps_den = 0;
  char fields = 0;                  // interlaced: 't' top field first, 'b' bottom first; 0 progressive or unknown
  int audio_streams = 0, subtitle_streams = 0;
  // Each audio and subtitle stream: whether its codec can be copied into a
  // container (decided per output), and whether a subtitle is text.
  struct Stream {
    bool audio;
    int codec_id;
    bool text;
    // The stream's parameters, for a trial of whether a container's muxer
    // really takes it (some take a codec only as experimental).
    std::shared_ptr<const AVCodecParameters> params;
  };
  std::vector<Stream> streams;
  // Streams a player does not play: cover art (a still picture marked as
  // attached) and attached files (Matroska's fonts for its subtitles), by
  // stream index.
  struct Attached {
    int index;
    int codec_id;
  };
  std::vector<Attached> covers, attachments;
  // The video's codec (AVCodecID) and profile (FF_PROFILE_*, -99 unknown),
  // so that the output can be coded as the source was.
  int video_codec_id = 0;
  int video_profile = -99;
  // The source's timecode of its first frame ("10:00:00:00"; "" none), at
  // fps_num/fps_den, and the reel and tape names of a MOV or MXF master.
  std::string timecode;
  std::string reel_name, tape_name;
  // Frame times further apart than the rate's period allows (a phone clip).
  bool variable_rate(unsigned fps_num, unsigned fps_den) const;
};

// The turn of a stream's display matrix, degrees counter-clockwise (0, 90,
// 180 or 270; 0 for none).
int display_rotation(const AVStream* st);

// Everything but the frame times, of video stream `video` (-1, or not a
// video stream: the one libavformat finds best). Throws std::runtime_error
// naming the file when libavformat cannot read it.
std::shared_ptr<const Footage> read_footage(const std::string& path, int video = -1);

struct FootageArgs {
  std::vector<std::string> input;   // "-ss T -t D -i FILE": after the frames' own input
  std::vector<std::string> output;  // maps and codecs: before the output name
  // What the output holds otherwise than the source does, one warning line
  // each: sound converted or left out (`audio`), subtitles, cover art or
  // attached files left out.
  struct Note {
    bool audio;
    std::string text;
    bool attached = false;  // cover art or attached files, whatever the user's arguments choose
  };
  std::vector<Note> notes;
  // The cover art's maps and copies: after the user's own arguments, whose
  // -c:v would otherwise code the picture again as video. A video filter of
  // theirs cannot go with a copy, so such a cover is then left out.
  std::vector<std::string> covers;
  std::string covers_note;  // what is said when it is left out so
};

// Arguments for an output whose video is input 0 and which takes the other
// streams of `f` as input `input_index`, over source frames `first` to `last`
// (from the first frame's time to the end of the last); the whole file when
// they are its first and last frame. Each stream is copied where `output`'s
// container takes its codec, else encoded with the container's usual codec
// (sound where the container holds none, and a bitmap subtitle that cannot
// be copied, are left out), each such change noted; PCM sound of a cut
// is written again in its own codec, so that it is cut to the sample where
// the container's times are (Matroska's are to the millisecond), where a
// copy is cut only between packets. Cover art is copied where the container
// keeps it as such (MP4's), attached files into Matroska. With `keep_streams`
// false (--no-audio) only the global metadata is taken. A Footage without a
// path gives only the map of input 0's video.
FootageArgs footage_args(const Footage& f, int first, int last, const std::string& output, bool keep_streams,
                         int input_index = 1);

// Output arguments that tag the video as `meta` says: known colour tags,
// field order (with interlaced coding), and the source's timecode (advanced
// to source frame `first`, where the output starts) with its reel and tape
// names.
std::vector<std::string> video_tag_args(const StreamMeta& meta, long long first = 0);

// Arguments of a stream copy of `from` to `to` that sets the video's display
// rotation (degrees counter-clockwise): ffmpeg 5 sets a rotation only when it
// copies a stream, never on one it encodes. Containers without a display
// matrix (Matroska) keep none.
std::vector<std::string> rotation_remux_args(const std::string& from, const std::string& to, int rotation);

// Whether a container, by its extension (".mp4"), keeps a display rotation
// when ffmpeg writes it: the QuickTime family does, Matroska and the rest do
// not in this ffmpeg.
bool container_keeps_rotation(const std::string& extension);

}  // namespace vorlix::media
