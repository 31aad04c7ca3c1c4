// The vorlix program: opens INPUT, applies the script calls in order, and
// writes every frame of the result to OUTPUT.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/segments.h"
#include "cli/slurm.h"
#include "cli/stitch.h"
#include "cli/suggest.h"
#include "frameserver/binder.h"
#include "host/extensions.h"
#include "frameserver/environment.h"
#include "frameserver/memory_budget.h"
#include "frameserver/errors.h"
#include "frameserver/progress.h"
#include "frameserver/scheduler.h"
#include "frameserver/script_call.h"
#include "media/colour/convert.h"
#include "media/fields.h"
#include "media/colour/formats.h"
#include "media/kinds/footage.h"
#include "media/kinds/kinds.h"
#include "media/media.h"
#include "system/output_file.h"
#include "media/kinds/picture.h"
#include "system/printable.h"
#include "system/resources.h"
#include "system/standard_streams.h"
#include "media/same_file.h"
#include "media/source_clip.h"
#include "system/warning.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitFrames = 1;   // a failure while frames are made
constexpr int kExitUsage = 2;    // a bad command line or script call
// Each call's frame request runs inside the next one's, on one thread's
// stack, and so does the release of the chain: far more than anyone chains,
// far less than overflows a stack.
constexpr std::size_t kMaxCalls = 1000;
// What a decoded picture holds per pixel on its way to a frame: the
// decoder's rows, the picture, the frame (RGB, up to 16 bits a sample).
constexpr uint64_t kPictureBytesPerPixel = 12;

// While the program only waits for cluster jobs it makes nothing: a signal
// then ends the wait (the jobs go on), through this flag.
std::atomic<bool> g_waiting_only{false};
std::atomic<bool> g_cancel{false};

// What the interruption message says is on disk: frames written to an
// output that is not replaced (a pipe, a device) are there already.
std::atomic<int> g_frames_out{0};
std::atomic<bool> g_output_in_place{false};
// The progress line is rewritten in place: the message starts below it.
std::atomic<bool> g_progress_on{false};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// The first SIGINT, SIGTERM or SIGHUP ends the run at once, whatever the
// frames in flight are doing (their results would be thrown away): the
// outputs are abandoned (temporaries removed, ffmpeg killed, no rename can
// follow) and the process exits 128 + the signal. A thread that waits for
// them does this, rather than a handler, so the clean-up may take locks;
// the signals are blocked in every other thread, which all inherit the mask
// from here.
void start_signal_thread() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int sig = 0;
    // Waiting for cluster jobs, the first signal ends the wait; a second
    // one, or any while frames are made, ends the program here.
    while (sigwait(&stop, &sig) != 0 || (g_waiting_only.load() && !g_cancel.exchange(true))) {
    }
    const std::size_t renamed = vorlix::sys::abandon_outputs();
    const int frames = g_frames_out.load();
    char line[200];
    const char* below = g_progress_on.load() ? "\n" : "";
    // An output written in place (a pipe, a device) has what it was sent.
    if (g_output_in_place.load()) {
      std::snprintf(line, sizeof line, "%svorlix: interrupted by %s; %d %s already written to the output\n", below,
                    signal_name(sig), frames, frames == 1 ? "frame was" : "frames were");
    } else if (renamed > 0) {
      std::snprintf(line, sizeof line, "%svorlix: interrupted by %s after the output was written\n", below,
                    signal_name(sig));
    } else {
      std::snprintf(line, sizeof line, "%svorlix: interrupted by %s; no output written\n", below, signal_name(sig));
    }
    // A hung-up terminal may take nothing: the status still says it.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, std::strlen(line));
    // _exit itself (every thread ends at once), straight to the kernel: a
    // sanitizer that hooks _exit would report the threads abandoned here
    // on purpose.
    ::syscall(SYS_exit_group, 128 + sig);
  }).detach();
  // A closed output pipe is reported as a write error, not a silent death;
  // so is a file that grows past the size limit (EFBIG, not SIGXFSZ).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

// Every error is one line: what came from outside in it (names, tags,
// arguments, another program's words) cannot reach the terminal raw.
void report_error(const std::string& message) {
  std::fprintf(stderr, "vorlix: %s\n", vorlix::sys::printable(message).c_str());
}

// A whole-number option from lo to hi, checked on the text as given, so that
// "1.5" or "many" is called what it is, not a number out of range.
CLI::Validator whole_number(long long lo, long long hi) {
  const std::string takes = hi == std::numeric_limits<int>::max()
                                ? "takes a whole number, " + std::to_string(lo) + " or more"
                                : "takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, takes](std::string& text) -> std::string {
        long long v = 0;
        const char* end = text.data() + text.size();
        const auto [at, ec] = std::from_chars(text.data(), end, v);
        if (text.empty() || ec != std::errc() || at != end || v < lo || v > hi) return takes + ", not '" + text + "'";
        return {};
      },
      "");
}

// CLI11's messages in the program's words: the option, what it takes.
std::string parse_error_message(const CLI::ParseError& e) {
  const std::string what = e.what();
  const std::string see = " (vorlix --help shows the options)";
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    const std::size_t colon = what.find(": ");
    return "unknown option " + (colon == std::string::npos ? what : what.substr(colon + 2)) + see;
  }
  const std::size_t colon = what.find(": ");
  if (colon != std::string::npos && what.rfind('-', 0) == 0) {
    const std::string name = what.substr(0, colon);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.size() > 8 &&
        what.compare(what.size() - 8, 8, " missing") == 0)
      return name + " needs a value" + see;
    if (dynamic_cast<const CLI::ValidationError*>(&e) && what.compare(colon + 2, 6, "takes ") == 0)
      return name + " " + what.substr(colon + 2);
  }
  return what;
}

// A usage error: reported like every other error, with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string self_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// The plugin installed beside the program: bin/../lib in the build tree, the
// program's own directory, or an installed lib/vorlix/ next to bin/. The
// program's directory comes resolved from /proc, so its ".." is its parent
// as written.
std::string find_plugin() {
  const fs::path dir = self_dir();
  for (const fs::path& p : {dir / "../lib/libvorlix.so", dir / "libvorlix.so", dir / "../lib/vorlix/libvorlix.so"}) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p.lexically_normal().string();
  }
  throw vorlix::fs::PluginError("plugin libvorlix.so not found beside " + dir.string() + "; give --plugin PATH");
}

int parse_format(const std::string& name) {
  if (name.empty()) return 0;
  if (const int pixel_type = vorlix::media::pixel_type_of_name(name)) return pixel_type;
  throw UsageError("--format: unknown format '" + name + "' (" + vorlix::media::format_names() + ")");
}

// The host's format name in the lower case that --format takes.
std::string format_option_name(int pixel_type) {
  std::string name = FormatName(pixel_type);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// --fps N or N/D, both positive whole numbers.
void parse_fps(const std::string& text, unsigned* num, unsigned* den) {
  const std::size_t slash = text.find('/');
  const std::string n = text.substr(0, slash), d = slash == std::string::npos ? "1" : text.substr(slash + 1);
  auto whole = [](const std::string& s, unsigned* out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = static_cast<unsigned>(std::stoul(s));
    return *out > 0;
  };
  if (!whole(n, num) || !whole(d, den))
    throw UsageError("--fps: '" + text + "' is not a frame rate (a positive whole number, or N/D such as 30000/1001)");
}

std::vector<std::string> split_words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The help's listing of the filters, as their plugin describes them when it
// registers them: the program itself knows no filter.
int print_filters(const std::string& plugin) {
  try {
    vorlix::fs::Environment env;
    env.load_plugin(plugin.empty() ? find_plugin() : plugin);
    std::printf("\nFunctions, with their arguments after the source clip (name, type, default, values taken):\n%s",
                vorlix::fs::describe_functions(env.functions()).c_str());
    return 0;
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitUsage;
  }
}

struct Options {
  std::string input, output, format, plugin, encoder_args, index_cache, fps, max_memory;
  std::vector<std::string> calls;
  int jobs = 0;
  int start = 0;
  int end = -1;
  bool list = false, info = false, quiet = false, no_audio = false, suggest = false, no_autorotate = false;
  std::string fields;  // --fields: "tff", "bff", "off"; "" by the source's tag
  // A run split across machines (see cli/segments.h and cli/slurm.h).
  std::string segment, segment_dir, stitch, partition;
  std::vector<std::string> sbatch_args;
  int slurm = 0;
  bool wait = false;
};

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// The options besides the calls that decide a split run's frames, as a
// segment task is given them.
std::vector<std::string> frame_options(const Options& o) {
  std::vector<std::string> words = {"-i", absolute(o.input)};
  if (!o.format.empty()) words.insert(words.end(), {"--format", o.format});
  if (o.start != 0) words.insert(words.end(), {"--start", std::to_string(o.start)});
  if (o.end >= 0) words.insert(words.end(), {"--end", std::to_string(o.end)});
  if (!o.plugin.empty()) words.insert(words.end(), {"--plugin", absolute(o.plugin)});
  if (!o.fps.empty()) words.insert(words.end(), {"--fps", o.fps});
  return words;
}

// What decides a split run's frames, as the options that say it: segments
// of one run carry the same text.
std::string run_call(const Options& o) {
  std::vector<std::string> words = frame_options(o);
  words.insert(words.end(), o.calls.begin(), o.calls.end());
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += vorlix::cli::shell_quote(w);
  }
  return text;
}

// The options a split run is given, checked before anything is read.
void check_split_options(const Options& o) {
  const bool split = !o.segment.empty() || o.slurm > 0;
  if (!o.stitch.empty()) {
    if (split) throw UsageError("--stitch joins segments already made: give it without --segment or --slurm");
    if (!o.input.empty() || !o.calls.empty() || o.start != 0 || o.end >= 0 || !o.fps.empty())
      throw UsageError("--stitch takes no input, calls, frame range or rate: the segments carry their own");
    if (o.output.empty()) throw UsageError("--stitch DIR needs -o OUTPUT");
    return;
  }
  if (!o.segment.empty() && o.slurm > 0)
    throw UsageError("--slurm submits every segment itself: give it without --segment");
  if ((!o.partition.empty() || !o.sbatch_args.empty() || o.wait) && o.slurm == 0)
    throw UsageError("--partition, --sbatch-args and --wait go with --slurm N");
  if (!split) {
    if (!o.segment_dir.empty()) throw UsageError("--segment-dir goes with --segment or --slurm");
    return;
  }
  if (o.segment_dir.empty()) throw UsageError("--segment and --slurm need --segment-dir DIR, where the segments go");
  if (o.info) throw UsageError("--info prints the input's properties: give it without --segment or --slurm");
  if (o.input.empty()) throw UsageError("no input: give -i INPUT (vorlix --help shows the usage)");
  if (o.input == "-")
    throw UsageError("a split run reads its input on every node: give a file, not standard input");
  if (!o.segment.empty() && !o.output.empty())
    throw UsageError("--segment writes into --segment-dir; the output is written by --stitch");
  if (o.slurm > 0 && o.output.empty()) throw UsageError("--slurm needs -o OUTPUT, which its stitch job writes");
  if (o.slurm > 0 && o.output == "-")
    throw UsageError("--slurm: the stitch job writes a file, not standard output");
  if (o.slurm > 0) {
    // Each of these is a word of a job script's command line.
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> words = {
        {"--segment-dir", o.segment_dir}, {"-i", o.input},           {"-o", o.output},
        {"--plugin", o.plugin},           {"--index-cache", o.index_cache}, {"--encoder-args", o.encoder_args},
        {"--format", o.format},           {"--fps", o.fps},           {"--max-memory", o.max_memory},
        {"--partition", o.partition},     {"the working folder", fs::current_path(ec).string()}};
    for (const std::string& a : o.sbatch_args) words.emplace_back("--sbatch-args", a);
    for (std::size_t i = 0; i < o.calls.size(); ++i) words.emplace_back("call " + std::to_string(i + 1), o.calls[i]);
    for (const auto& [name, value] : words)
      if (!vorlix::cli::fits_job_script(value))
        throw UsageError("--slurm: " + name + " '" + value +
                         "' holds a control character (a line break, say), which a job script cannot carry");
  }
}

// The program itself, for job scripts: the same path on every node.
std::string self_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the program's own path for the job scripts: " + ec.message());
  return exe.string();
}

// The format a segment file holds: the clip's own, as far as a video file
// written by ffmpeg takes it.
int segment_pixel_type(int clip_pixel_type) {
  vorlix::media::SinkOptions opts;
  opts.rgb_as_yuv = false;
  return vorlix::media::sink_pixel_type("segment.mkv", clip_pixel_type, opts);
}

vorlix::cli::SegmentTags segment_tags(const Options& o, const VideoInfo& vi, const vorlix::media::StreamMeta& meta,
                                      vorlix::cli::SegmentSpec spec, vorlix::cli::FrameRange run,
                                      vorlix::cli::FrameRange range) {
  vorlix::cli::SegmentTags t;
  t.call = run_call(o);
  t.source = absolute(o.input);
  t.format = format_option_name(segment_pixel_type(vi.pixel_type));
  t.fps = std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator);
  t.sar = std::to_string(meta.sar_num) + ":" + std::to_string(meta.sar_den);
  t.spec = spec;
  t.first_frame = range.first;
  t.frames = range.count();
  t.run_last = run.last;
  return t;
}

int submit_split_run(const Options& o, const VideoInfo& vi, const vorlix::media::StreamMeta& meta,
                     vorlix::cli::FrameRange run_range) {
  namespace vc = vorlix::cli;
  vc::SlurmSubmission s;
  s.segments = o.slurm;
  s.partition = o.partition;
  for (const std::string& words : o.sbatch_args) {
    const std::vector<std::string> w = split_words(words);
    s.sbatch_args.insert(s.sbatch_args.end(), w.begin(), w.end());
  }
  s.wait = o.wait;
  s.segment_dir = absolute(o.segment_dir);
  s.workdir = fs::current_path().string();
  s.output = absolute(o.output);
  // Segments already complete (a rerun after a failed task) are not submitted again.
  for (int k = 1; k <= o.slurm; ++k) {
    const vc::SegmentSpec spec{k, o.slurm};
    const vc::SegmentTags expected = segment_tags(o, vi, meta, spec, run_range, vc::segment_range(run_range, spec));
    const std::string path = (fs::path(s.segment_dir) / vc::segment_file_name(spec)).string();
    std::error_code ec;
    if (!fs::exists(path, ec) || !vc::segment_incomplete(vc::probe_segment(path), expected).empty())
      s.to_run.push_back(k);
  }
  const std::string program = self_path();
  s.segment_command = {program, "--segment-dir", s.segment_dir};
  const std::vector<std::string> frames = frame_options(o);
  s.segment_command.insert(s.segment_command.end(), frames.begin(), frames.end());
  s.stitch_command = {program, "--stitch", s.segment_dir, "-o", s.output};
  auto segment_args = [&s](std::initializer_list<std::string> words) {
    s.segment_command.insert(s.segment_command.end(), words);
  };
  if (!o.max_memory.empty()) segment_args({"--max-memory", o.max_memory});
  if (o.jobs > 0) {
    segment_args({"--jobs", std::to_string(o.jobs)});
    s.stitch_command.insert(s.stitch_command.end(), {"--jobs", std::to_string(o.jobs)});
    s.segment_jobs_given = true;
  }
  if (!o.index_cache.empty()) {
    segment_args({"--index-cache", absolute(o.index_cache)});
    s.stitch_command.insert(s.stitch_command.end(), {"--index-cache", absolute(o.index_cache)});
  }
  if (!o.encoder_args.empty()) s.stitch_command.insert(s.stitch_command.end(), {"--encoder-args", o.encoder_args});
  if (o.no_audio) s.stitch_command.push_back("--no-audio");
  if (o.no_autorotate) {
    s.segment_command.push_back("--no-autorotate");
    s.stitch_command.push_back("--no-autorotate");
  }
  if (!o.fields.empty()) {
    segment_args({"--fields", o.fields});
    s.stitch_command.insert(s.stitch_command.end(), {"--fields", o.fields});
  }
  s.segment_calls = o.calls;
  // From here on nothing is made here: a signal ends the wait, not the jobs.
  g_waiting_only.store(true);
  return vc::submit_to_slurm(s, &g_cancel);
}

// VORLIX_GUARD_FRAMES=1, a test aid: guard bytes around every row and plane
// of every frame, checked when the frame is released.
vorlix::fs::AllocatorOptions allocator_options() {
  vorlix::fs::AllocatorOptions a;
  const char* guard = std::getenv("VORLIX_GUARD_FRAMES");
  a.guard_bytes = guard && *guard && std::string(guard) != "0";
  return a;
}

// Stands for the source while the calls are bound only to find the files
// they name; never asked for a frame.
class PlaceholderClip : public vorlix::media::SourceClip {
 public:
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { throw std::logic_error("placeholder clip"); }
};

// The files the script calls read: the strings bound to clip parameters.
std::vector<std::string> files_named_by_calls(const std::vector<std::string>& calls, const vorlix::fs::Environment& env) {
  std::vector<std::string> files;
  const PClip placeholder = new PlaceholderClip;
  const vorlix::fs::ClipResolver collect = [&](const std::string& path) {
    files.push_back(path);
    return placeholder;
  };
  for (const std::string& text : calls) {
    try {
      for (const vorlix::fs::ScriptCall& call : vorlix::fs::parse_script_chain(text))
        if (const vorlix::fs::Function* fn = env.functions().find(call.name))
          vorlix::fs::bind_call(*fn, placeholder, call, collect);
    } catch (const vorlix::fs::ScriptError&) {
      // Reported with its position when the call is made.
    }
  }
  return files;
}

// As ffmpeg does, an output that is one of the files read is refused before
// anything is read or written.
void refuse_output_over_sources(const Options& o, const vorlix::fs::Environment& env) {
  std::vector<std::string> sources{o.input};
  const std::vector<std::string> named = files_named_by_calls(o.calls, env);
  sources.insert(sources.end(), named.begin(), named.end());
  for (const std::string& source : sources) {
    if (vorlix::media::writes_over(o.output, source))
      throw UsageError("the output '" + o.output + "' is the same file as the input '" + source +
                       "': nothing was read or written; give another output name");
  }
}

// Whether every pixel of frame 0 is lit by the filters' rule: a non-zero blue
// byte (RGB24) or luma byte (YUV).
bool lit_everywhere(const PClip& clip, IScriptEnvironment* env) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.IsRGB24() && !vi.IsYV12()) return false;
  const PVideoFrame frame = clip->GetFrame(0, env);
  const int plane = vi.IsRGB24() ? 0 : PLANAR_Y;
  const int step = vi.IsRGB24() ? 3 : 1;
  const unsigned char* base = frame->GetReadPtr(plane);
  for (int y = 0; y < frame->GetHeight(plane); ++y) {
    const unsigned char* row = base + static_cast<std::ptrdiff_t>(y) * frame->GetPitch(plane);
    for (int x = 0; x < vi.width; ++x)
      if (row[x * step] == 0) return false;
  }
  return true;
}

// What the command line asks for: each kind is planned and executed in its
// own way.
enum class RunKind {
  info,     // the input's properties, printed
  suggest,  // the input's noise and the call for it, printed
  frames,   // the frames of the range into OUTPUT, on this machine
  segment,  // one segment of a split run into --segment-dir
  stitch,   // the segments of a split run joined into OUTPUT
  slurm,    // every segment and the stitch submitted to Slurm
};

RunKind run_kind(const Options& o) {
  if (o.info) return RunKind::info;
  if (o.suggest) return RunKind::suggest;
  if (!o.stitch.empty()) return RunKind::stitch;
  if (!o.segment.empty()) return RunKind::segment;
  if (o.slurm > 0) return RunKind::slurm;
  return RunKind::frames;
}

// The memory the run may take, and how the messages name it.
struct MemoryBudget {
  uint64_t bytes = 0;
  std::string text;
};

// Everything the command line and the input decide, read and checked
// before any frame is made.
struct RunPlan {
  explicit RunPlan(const Options& options) : o(options) {}
  const Options& o;
  RunKind kind = RunKind::frames;
  vorlix::cli::SegmentSpec segment;   // a segment run's K/N
  vorlix::cli::SegmentSet segments;   // what a stitch joins
  MemoryBudget budget;
  // On a terminal a line rewritten in place; in a log a plain line now and then.
  bool terminal = false;
  bool progress_on = false;
  vorlix::media::SourceOptions src_opts;
  std::vector<vorlix::fs::ScriptCall> calls;
  vorlix::media::Source source;
  // --suggest on a video file: a few of its frames found by seeking, where
  // the file allows (then `source` is not opened).
  std::unique_ptr<vorlix::media::VideoSample> sample;
  PClip input;  // the source's clip, or the joined segments
  // A pipe's length is known only at its end.
  bool count_known = true;
  // The frames made here, numbered as in the source.
  int first = 0;
  int last = -1;
  // Where the whole run starts, for the filters whose frames depend on the
  // frames made before them (the noise fill): a segment of it gives the
  // frames the whole run gives.
  int run_first = 0;
  int run_last = -1;
};

// The checks of the command line alone, before any file is read.
void check_command_line(const Options& o, const vorlix::fs::Environment& env) {
  if (o.calls.size() > kMaxCalls)
    throw UsageError(std::to_string(o.calls.size()) + " script calls: at most " + std::to_string(kMaxCalls) +
                     " may be chained");
  check_split_options(o);
  const bool stitching = !o.stitch.empty();
  const bool segmenting = !o.segment.empty();
  if (o.suggest && (!o.output.empty() || !o.calls.empty() || segmenting || o.slurm > 0 || stitching || o.info))
    throw UsageError("--suggest writes nothing: give it -i INPUT alone, with --format, --start, --end or --fps");
  if (o.input.empty() && !stitching) throw UsageError("no input: give -i INPUT (vorlix --help shows the usage)");
  if (o.output.empty() && !o.info && !o.suggest && !segmenting)
    throw UsageError("no output: give -o OUTPUT (vorlix --help shows the usage)");
  if (!o.info && !o.suggest && !segmenting && !stitching) refuse_output_over_sources(o, env);
  // Frames typed at a terminal, or shown on one, are nobody's intent: the
  // run would wait for ever, or fill the screen with bytes that may set the
  // terminal's own modes.
  if (o.input == "-" && ::isatty(STDIN_FILENO))
    throw UsageError("-i -: standard input is a terminal, not a Y4M stream (pipe one in, or give -i FILE)");
  if (o.output == "-" && ::isatty(STDOUT_FILENO))
    throw UsageError("-o -: standard output is a terminal: Y4M frames are not written there (pipe them on, or give -o FILE)");
}

// The memory budget, known before any picture is read: a header that
// declares more pixels than it allows is refused before they are allocated.
MemoryBudget memory_budget(const Options& o) {
  const uint64_t usable = vorlix::sys::usable_memory();
  MemoryBudget budget{usable / 4 * 3, ""};
  if (!o.max_memory.empty() && !vorlix::fs::parse_memory_size(o.max_memory, &budget.bytes))
    throw UsageError("--max-memory: '" + o.max_memory + "' is not a size (such as 4G, 512M or 1073741824)");
  vorlix::media::set_picture_budget(std::min(vorlix::media::kMaxPixels, budget.bytes / kPictureBytesPerPixel));
  budget.text = "the memory budget is " + vorlix::fs::memory_text(budget.bytes) +
                (o.max_memory.empty() ? " (three quarters of the " + vorlix::fs::memory_text(usable) +
                                            " this process may use; --max-memory sets it)"
                                      : " (--max-memory)");
  return budget;
}

// How the input is opened. The calls are parsed before any file is opened:
// an index is never written over a file this run reads or writes, and every
// string of a call may name one.
void plan_source_options(RunPlan* plan) {
  const Options& o = plan->o;
  vorlix::media::SourceOptions& src_opts = plan->src_opts;
  src_opts.pixel_type = parse_format(o.format);
  src_opts.index_cache = o.index_cache;
  for (const std::string& text : o.calls)
    for (vorlix::fs::ScriptCall& call : vorlix::fs::parse_script_chain(text)) plan->calls.push_back(std::move(call));
  // The same bound as for the command line's own calls, chained ones counted.
  if (plan->calls.size() > kMaxCalls)
    throw UsageError(std::to_string(plan->calls.size()) + " script calls: at most " + std::to_string(kMaxCalls) +
                     " may be chained");
  src_opts.index_keep_off = {o.input};
  if (!o.output.empty()) src_opts.index_keep_off.push_back(o.output);
  for (const vorlix::fs::ScriptCall& call : plan->calls)
    for (const vorlix::fs::ScriptArg& arg : call.args)
      if (const auto* text = std::get_if<std::string>(&arg.value)) src_opts.index_keep_off.push_back(*text);
  src_opts.show_progress = plan->progress_on && plan->terminal;
  src_opts.autorotate = !o.no_autorotate;
  if (!o.fps.empty()) {
    // Other media carry their own rate.
    if (vorlix::media::kind_of(o.input).form != vorlix::media::Form::sequence)
      throw UsageError("--fps applies to picture sequences only ('" + o.input + "' keeps its own frame rate)");
    parse_fps(o.fps, &src_opts.fps_num, &src_opts.fps_den);
  }
}

// A stitch reads the joined segments; the source gives what it has beyond
// frames, as it does to a one-machine run.
void plan_input(RunPlan* plan, IScriptEnvironment* env) {
  const Options& o = plan->o;
  const bool stitching = plan->kind == RunKind::stitch;
  if (stitching) {
    plan->segments = vorlix::cli::check_segments(o.stitch);
    std::vector<std::string> read = plan->segments.paths;
    read.push_back(plan->segments.first.tags.source);
    for (const std::string& file : read)
      if (vorlix::media::writes_over(o.output, file))
        throw UsageError("the output '" + o.output + "' is the same file as '" + file +
                         "', which the stitch reads: nothing was read or written; give another output name");
  }
  plan->source = vorlix::media::open_source(stitching ? plan->segments.first.tags.source : o.input, plan->src_opts, env);
  plan->input = stitching ? vorlix::cli::open_joined_segments(plan->segments, &plan->source.meta) : plan->source.clip;
  plan->count_known = plan->source.frame_count_known() || stitching;
}

// --start and --end within a clip of `frames` frames (its length unknown
// when it is a pipe: the range then runs until the source ends, or --end).
void check_frame_range(const Options& o, int frames, bool count_known) {
  if (frames <= 0) throw vorlix::fs::ScriptError("the clip has no frames");
  const int last_frame = frames - 1;
  const int first = o.start;
  const int last = o.end < 0 ? last_frame : o.end;
  if (!count_known) {
    if (last < first) {
      throw UsageError("--end " + std::to_string(last) + " must not lie before --start " + std::to_string(first));
    }
  } else if (first < 0 || first > last_frame) {
    throw UsageError("--start " + std::to_string(first) + " is outside the clip's frames 0 to " +
                     std::to_string(last_frame));
  }
  if (last < first || last > last_frame) {
    throw UsageError("--end " + std::to_string(last) + " must lie between --start " + std::to_string(first) +
                     " and the clip's last frame " + std::to_string(last_frame));
  }
}

// The frames this run makes: the range of the options; the frames the
// segments cover for a stitch; one segment's share for a segment run.
void plan_frames(RunPlan* plan) {
  const Options& o = plan->o;
  const int frames = plan->input->GetVideoInfo().num_frames;
  check_frame_range(o, frames, plan->count_known);
  plan->first = o.start;
  plan->last = o.end < 0 ? frames - 1 : o.end;
  if (plan->kind == RunKind::stitch) {
    plan->first = plan->segments.run.first;
    plan->last = plan->segments.run.last;
  }
  plan->run_first = plan->first;
  plan->run_last = plan->last;
  if (plan->kind == RunKind::slurm) {
    try {
      vorlix::cli::segment_range({plan->first, plan->last}, {o.slurm, o.slurm});
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--slurm: ") + e.what());
    }
  }
  if (plan->kind == RunKind::segment) {
    vorlix::cli::FrameRange range;
    try {
      range = vorlix::cli::segment_range({plan->first, plan->last}, plan->segment);
    } catch (const std::invalid_argument& e) {
      throw UsageError("--segment " + o.segment + ": " + e.what());
    }
    plan->first = range.first;
    plan->last = range.last;
  }
}

// Plan: the command line and the input's properties, every refusal that
// needs no frame made.
RunPlan plan_run(const Options& o, vorlix::fs::Environment* env) {
  check_command_line(o, *env);
  RunPlan plan(o);
  plan.kind = run_kind(o);
  if (plan.kind == RunKind::segment) {
    try {
      plan.segment = vorlix::cli::parse_segment_spec(o.segment);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  plan.budget = memory_budget(o);
  plan.terminal = isatty(STDERR_FILENO);
  plan.progress_on = !o.quiet;
  plan_source_options(&plan);
  // Without --format the noise is measured in the file's own format, which
  // the sample keeps; the full reader's index would cost more than the
  // measuring.
  if (plan.kind == RunKind::suggest && o.format.empty() &&
      vorlix::media::kind_of(o.input).form == vorlix::media::Form::video)
    plan.sample = vorlix::media::VideoSample::open(o.input, plan.src_opts.autorotate);
  if (plan.sample) {
    check_frame_range(o, plan.sample->frames(), true);
    plan.first = o.start;
    plan.last = o.end < 0 ? plan.sample->frames() - 1 : o.end;
    return plan;
  }
  plan_input(&plan, env);
  if (plan.kind != RunKind::info) plan_frames(&plan);
  return plan;
}

int print_info(const RunPlan& plan) {
  const VideoInfo& vi = plan.input->GetVideoInfo();
  const std::string frames = plan.source.frame_count_known() ? std::to_string(vi.num_frames) : "unknown (a stream)";
  // A phone clip's rate varies: the container's rate alone would hide it.
  const auto& footage = plan.source.meta.footage;
  const char* variable = footage && footage->variable_rate(vi.fps_numerator, vi.fps_denominator)
                             ? " (variable: each frame's own time is kept)"
                             : "";
  std::printf("Width: %d\nHeight: %d\nFrames: %s\nFrameRate: %u/%u%s\nFormat: %s\n", vi.width, vi.height,
              frames.c_str(), vi.fps_numerator, vi.fps_denominator, variable, format_option_name(vi.pixel_type).c_str());
  for (const std::string& line : vorlix::media::source_info_lines(plan.source)) std::printf("%s\n", line.c_str());
  if (vorlix::media::kind_of(plan.o.input).form == vorlix::media::Form::sequence)
    std::printf("FirstNumber: %lld\n", plan.source.meta.first_number);
  return 0;
}

// The script calls applied to the input, and what a frame request through
// them holds at its peak.
struct Chain {
  PClip clip;
  // One call's work images (the largest): each call's frame request runs
  // inside the next one's.
  uint64_t largest_working_set = 0;
  // A frame of each step, and a mask frame as large as each call's output.
  uint64_t frames_bytes = 0;
  // The source's stream facts as they hold for the chain's frames.
  vorlix::media::StreamMeta meta;
};

// Build: the chain of the script calls.
// The field order the chain restores by ('t', 'b'), or 0 for whole frames:
// the source's tag unless --fields says.
char field_order(const RunPlan& plan) {
  if (plan.o.fields == "off") return 0;
  if (plan.o.fields == "tff" || plan.o.fields == "bff") return plan.o.fields[0];
  const std::string& tag = plan.source.meta.y4m_interlace;
  return tag == "t" || tag == "b" ? tag[0] : 0;
}

// By field, a frame's heights and rows are a field's: VorlixResize's new
// height and VorlixInpaint's row offset halve.
vorlix::fs::ScriptCall call_by_field(vorlix::fs::ScriptCall call) {
  const char* halved = call.name == "VorlixResize" ? "height" : call.name == "VorlixInpaint" ? "y" : nullptr;
  const std::size_t position = call.name == "VorlixResize" ? 1 : 2;
  if (!halved) return call;
  std::size_t positional = 0;
  for (vorlix::fs::ScriptArg& arg : call.args) {
    const bool it = arg.name ? *arg.name == halved : positional++ == position;
    auto* value = std::get_if<int>(&arg.value);
    if (!it || !value || *value <= 0) continue;  // a negative height is a percentage, the same by field
    if (*value % 2 != 0)
      throw vorlix::fs::ScriptError(call.name + "(" + halved + "=" + std::to_string(*value) +
                                    ") on an interlaced clip: each field takes half, so it must be even "
                                    "(or give --fields off)");
    *value /= 2;
  }
  return call;
}

Chain build_chain(const RunPlan& plan, vorlix::fs::Environment* env) {
  const char fields = field_order(plan);
  PClip input = plan.input;
  if (fields) {
    input = vorlix::media::separate_fields(input, fields == 't');
    const std::string name = plan.o.input == "-" ? "standard input" : "'" + plan.o.input + "'";
    vorlix::sys::warn(name + " is taken as interlaced (" +
                      (fields == 't' ? "top" : "bottom") +
                      " field first): each field is restored as a picture of its own and the two are woven back "
                      "(--fields off restores whole frames)");
  }
  // A string given for a clip parameter names a file, opened like INPUT and
  // in the input clip's format.
  vorlix::media::SourceOptions clip_opts = plan.src_opts;
  clip_opts.pixel_type = plan.input->GetVideoInfo().pixel_type;
  clip_opts.show_progress = false;
  clip_opts.mask = true;
  // A mask is drawn on the upright picture: turned to a clip kept as stored.
  if (!clip_opts.autorotate) clip_opts.turn = 360 - plan.source.meta.rotation;
  const vorlix::fs::ClipResolver open_clip = [&](const std::string& path) {
    PClip opened = vorlix::media::open_source(path, clip_opts, env).clip;
    // A clip argument is a mask (the only clip the filters take besides
    // their source): lit everywhere, the smart fill has no known pixel to
    // start from.
    if (lit_everywhere(opened, env))
      vorlix::sys::warn("the mask \"" + path +
                          "\" is lit over its whole rectangle, so the fill has no known pixel to start from and "
                          "the marked pixels keep what they had: give the mask a black margin of a few pixels");
    // A still picture serves every frame; a shorter clip repeats its last.
    const int mask_frames = opened->GetVideoInfo().num_frames, frames = plan.input->GetVideoInfo().num_frames;
    if (vorlix::media::kind_of(path).form != vorlix::media::Form::picture && mask_frames < frames)
      vorlix::sys::warn("the mask \"" + path + "\" has " + std::to_string(mask_frames) + " frames and the clip " +
                          std::to_string(frames) + ": frames " + std::to_string(mask_frames) + " to " +
                          std::to_string(frames - 1) + " take its last frame");
    // Drawn on the whole frame: each field takes its own rows.
    return fields ? vorlix::media::separate_fields(opened, fields == 't') : opened;
  };
  Chain chain{input, 0, vorlix::fs::frame_bytes(plan.input->GetVideoInfo()), plan.source.meta};
  for (const vorlix::fs::ScriptCall& call : plan.calls) {
    try {
      chain.clip = env->invoke(fields ? call_by_field(call) : call, chain.clip, open_clip);
    } catch (const AvisynthError& e) {
      // A filter refused its arguments while it was built: a bad script call.
      throw vorlix::fs::ScriptError(e.msg ? e.msg : "unknown error");
    }
    chain.largest_working_set = std::max(chain.largest_working_set, env->last_declared_working_set());
    chain.frames_bytes += 2 * vorlix::fs::frame_bytes(chain.clip->GetVideoInfo());
  }
  if (fields) {
    chain.clip = vorlix::media::weave_fields(chain.clip, fields == 't');
    chain.meta.y4m_interlace.assign(1, fields);
  }
  // A plugin may change the clip's length: the range must lie within it too.
  const int frames = chain.clip->GetVideoInfo().num_frames;
  if (frames != plan.input->GetVideoInfo().num_frames) check_frame_range(plan.o, frames, plan.count_known);
  vorlix::media::keep_display_aspect(&chain.meta, plan.input->GetVideoInfo(), chain.clip->GetVideoInfo());
  return chain;
}

// Where the frames go and how they are written.
struct Output {
  std::string path;
  vorlix::media::SinkOptions sink_opts;
  PClip clip;      // the chain, converted to what the output holds
  VideoInfo vi{};  // the output's frames
  int jobs = 1;
};

// A segment run writes into the segment folder: the segment's frames into a
// lossless file of the clip's own format; the sound and the rest are joined
// once, by the stitch. False when the segment is complete already.
bool build_segment_output(const RunPlan& plan, const Chain& chain, Output* out) {
  const Options& o = plan.o;
  std::error_code ec;
  fs::create_directories(o.segment_dir, ec);
  out->path = (fs::path(o.segment_dir) / vorlix::cli::segment_file_name(plan.segment)).string();
  const vorlix::cli::SegmentTags tags =
      segment_tags(o, chain.clip->GetVideoInfo(), chain.meta, plan.segment, {plan.run_first, plan.run_last},
                   {plan.first, plan.last});
  if (fs::exists(out->path, ec) &&
      vorlix::cli::segment_incomplete(vorlix::cli::probe_segment(out->path), tags).empty()) {
    std::fprintf(stderr, "vorlix: segment %s (frames %d to %d) is complete: %s\n", plan.segment.text().c_str(),
                 plan.first, plan.last, vorlix::sys::printable(out->path).c_str());
    return false;
  }
  std::fprintf(stderr, "vorlix: segment %s: frames %d to %d -> %s\n", plan.segment.text().c_str(), plan.first,
               plan.last, vorlix::sys::printable(out->path).c_str());
  out->sink_opts.meta = {};
  out->sink_opts.meta.sar_num = chain.meta.sar_num;
  out->sink_opts.meta.sar_den = chain.meta.sar_den;
  out->sink_opts.encoder_args = vorlix::cli::segment_encoder_args(tags);
  out->sink_opts.rgb_as_yuv = false;
  return true;
}

// The chain converted to a format the output holds. The clip's samples mean
// what the source's did: a YUV source keeps its colour through RGB and back.
// RGB from pictures goes to Y4M as pictures do (full range) and to video as
// video is made (limited range, the matrix by its size), tagged so.
void convert_for_output(const RunPlan& plan, Output* out) {
  const VideoInfo vi = out->clip->GetVideoInfo();
  const int sink_format = vorlix::media::sink_pixel_type(out->path, vi.pixel_type, out->sink_opts);
  if (sink_format == vi.pixel_type) return;
  using vorlix::media::ColourDefaults;
  const vorlix::media::StreamMeta& meta = plan.source.meta;
  const bool yuv_source = meta.colour_defaults == ColourDefaults::video;
  const bool to_video = vorlix::media::kind_of(out->path).form == vorlix::media::Form::video;
  vorlix::media::Colour colour;
  if (yuv_source || !vi.IsRGB()) {
    colour = vorlix::media::conversion_colour(meta.colour, meta.colour_defaults, plan.input->GetVideoInfo().height);
  } else {
    colour = vorlix::media::conversion_colour(meta.colour, to_video ? ColourDefaults::video : ColourDefaults::picture,
                                              vi.height);
  }
  const int sink_bits = VideoInfo{.pixel_type = sink_format}.BitsPerComponent();
  if (vi.BitsPerComponent() > sink_bits)
    vorlix::sys::warn(out->path + " is written at " + std::to_string(sink_bits) + " bits (" +
                        FormatName(sink_format) + "), what it holds; the clip has " +
                        std::to_string(vi.BitsPerComponent()));
  out->clip = vorlix::media::convert_clip(out->clip, sink_format, colour);
  if (!out->clip->GetVideoInfo().IsRGB()) {
    out->sink_opts.meta.colour = colour;
    out->sink_opts.meta.colour_defaults = to_video ? ColourDefaults::video : ColourDefaults::picture;
  }
}

// Frames in flight within the budget: fewer than asked when they do not all
// fit, and none made at all when one alone does not.
int jobs_within_budget(const RunPlan& plan, const Chain& chain, const Output& out) {
  const Options& o = plan.o;
  // Submitted to the cluster: each node fits its frames in flight to its own memory.
  if (plan.kind == RunKind::slurm) return 1;
  int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(vorlix::sys::usable_processors());
  // The joined segments come once, in order: nothing to do in parallel.
  if (plan.kind == RunKind::stitch) jobs = 1;
  const VideoInfo vi = out.clip->GetVideoInfo();
  const uint64_t per_frame = chain.largest_working_set + chain.frames_bytes + vorlix::fs::frame_bytes(vi);
  const int fit = vorlix::fs::frames_that_fit(plan.budget.bytes, per_frame, vorlix::fs::frame_bytes(out.vi), jobs);
  // The need stated is the whole run's with one frame in flight: what the
  // budget is weighed against.
  if (fit == 0)
    throw vorlix::fs::ScriptError(
        "a " + std::to_string(vi.width) + "x" + std::to_string(vi.height) + " frame needs about " +
        vorlix::fs::memory_text(vorlix::fs::memory_needed(per_frame, vorlix::fs::frame_bytes(out.vi), 1), true) +
        " of memory to be made (" + vorlix::fs::memory_text(per_frame) +
        " while it is made, the rest for the program and the frames that wait), and " + plan.budget.text +
        ": nothing was read or written");
  if (fit < jobs) {
    if (o.jobs > 0)
      vorlix::sys::warn("--jobs " + std::to_string(o.jobs) + " lowered to " + std::to_string(fit) +
                          ": a frame needs about " + vorlix::fs::memory_text(per_frame) + " while it is made, and " +
                          plan.budget.text);
    jobs = fit;
  }
  return jobs;
}

// Build, continued: the output's format, options and frames in flight.
// Nothing when a segment run finds its segment complete.
std::optional<Output> build_output(const RunPlan& plan, const Chain& chain) {
  const Options& o = plan.o;
  Output out;
  out.path = o.output;
  out.clip = chain.clip;
  out.sink_opts.meta = chain.meta;
  // --format names the depth the output is written at too.
  if (!o.format.empty()) out.sink_opts.meta.picture_bits = 0;
  out.sink_opts.encoder_args = split_words(o.encoder_args);
  if (plan.kind == RunKind::segment && !build_segment_output(plan, chain, &out)) return std::nullopt;
  out.sink_opts.first_frame = plan.first;
  out.sink_opts.last_frame = plan.last;
  out.sink_opts.keep_streams = !o.no_audio;
  convert_for_output(plan, &out);
  out.vi = out.clip->GetVideoInfo();
  out.vi.num_frames = (plan.count_known || o.end >= 0) ? plan.last - plan.first + 1 : out.vi.num_frames;
  out.jobs = jobs_within_budget(plan, chain, out);
  return out;
}

// The stitch job writes the output as a one-machine run does: what such a
// run refuses about it (its kind, its folder, the format it takes) is
// refused before any task is submitted, by opening it as the stitch will and
// abandoning it. An output written in place (a FIFO, a device) is left
// alone: opening it would block or write.
void check_stitch_output(const RunPlan& plan, const Chain& chain, IScriptEnvironment* env) {
  struct stat st {};
  if (::stat(plan.o.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  const std::optional<Output> out = build_output(plan, chain);
  vorlix::media::open_sink(out->path, out->vi, out->sink_opts, env);
}

// Execute: the frames moved from the chain to the output.
int execute(const RunPlan& plan, const Chain& chain, const Output& out, IScriptEnvironment* env) {
  struct stat out_st {};
  g_output_in_place.store(out.path == "-" || (::stat(out.path.c_str(), &out_st) == 0 && !S_ISREG(out_st.st_mode)));
  std::unique_ptr<vorlix::media::FrameSink> sink = vorlix::media::open_sink(out.path, out.vi, out.sink_opts, env);

  chain.clip->SetCacheHints(VORLIX_HINT_FIRST_FRAME, plan.run_first);
  vorlix::fs::ScheduleOptions sched;
  sched.first = plan.first;
  sched.last = plan.last;
  sched.jobs = out.jobs;
  if (!plan.count_known) sched.at_end = [&](int n) { return vorlix::media::source_at_end(plan.source, n, env); };
  // A stream keeps only its latest frames: the frames taken and not yet
  // delivered must all still be among them.
  if (plan.source.stream)
    sched.max_waiting = static_cast<int>(std::min<long long>(2LL * sched.jobs, plan.source.stream->window()));
  g_progress_on.store(plan.progress_on && plan.terminal);
  vorlix::fs::ProgressReporter progress(
      plan.count_known ? out.vi.num_frames : 0, plan.progress_on, stderr,
      plan.terminal ? vorlix::fs::ProgressStyle::terminal : vorlix::fs::ProgressStyle::log);
  int delivered = 0;
  vorlix::fs::run_frames(
      out.clip, env, sched,
      [&](int, const PVideoFrame& frame) {
        sink->write(frame);
        g_frames_out.fetch_add(1);
      },
      [&](int done, int) {
        delivered = done;
        progress.update(done);
      });
  if (delivered == 0)
    throw std::runtime_error("the input has no frames from --start " + std::to_string(plan.first) + " on");
  sink->finish();
  if (plan.kind == RunKind::segment) vorlix::cli::seal_segment(out.path);
  progress.finish(delivered);
  return 0;
}

int run(const Options& o) {
  vorlix::fs::Environment env(allocator_options());
  env.load_plugin(o.plugin.empty() ? find_plugin() : o.plugin);
  if (o.list) {
    for (const auto& f : env.functions().all()) std::printf("%s %s\n", f.name.c_str(), f.signature.c_str());
    return 0;
  }
  const RunPlan plan = plan_run(o, &env);
  if (plan.kind == RunKind::info) return print_info(plan);
  if (plan.kind == RunKind::suggest) {
    if (plan.sample) vorlix::cli::print_suggestion(*plan.sample, plan.first, plan.last, &env);
    else vorlix::cli::print_suggestion(plan.source, plan.first, plan.last, &env);
    return 0;
  }
  const Chain chain = build_chain(plan, &env);
  if (plan.kind == RunKind::slurm) {
    check_stitch_output(plan, chain, &env);
    return submit_split_run(o, chain.clip->GetVideoInfo(), chain.meta, {plan.first, plan.last});
  }
  const std::optional<Output> out = build_output(plan, chain);
  if (!out) return 0;
  return execute(plan, chain, *out, &env);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream's number would be
  // taken by the first file, and messages would land in it.
  if (!vorlix::sys::open_missing_standard_streams()) return kExitFrames;
  vorlix::sys::fit_allocator_to_address_space();
  Options o;
  CLI::App app{"vorlix: restores video frames with the Vorlix filters\n\n"
               "  vorlix [OPTIONS] -i INPUT -o OUTPUT [CALL ...]\n"
               "  vorlix --list\n\n"
               "Each CALL, e.g. 'VorlixBlur(dt=30)', is applied in order: the first to the input clip,\n"
               "each next one to the result of the one before. One CALL may also be a chain of them,\n"
               "'VorlixBlur(dt=20).VorlixBlur(dt=75)', the same as giving its calls one after another.",
               "vorlix"};
  app.add_option("-i,--input", o.input, "input: - (Y4M on stdin), .y4m, .png, .ppm/.pgm/.pnm, .jpg, .tif, .dpx, a %04d pattern, or a video file");
  app.add_option("-o,--output", o.output, "output, by the same forms; an existing file is replaced only on success");
  app.add_option("calls", o.calls, "script calls, applied in order");
  app.add_option("--format", o.format,
                 "input clip format: rgb24, yv12, i420, yv16, yv24, y8, yuv420p10, yuv444p16, y16, rgbp, rgbp16, ... "
                 "(default: the input's own; 8-bit pictures rgb24)");
  const auto non_negative = whole_number(0, std::numeric_limits<int>::max());
  app.add_option("--jobs,-j", o.jobs, "frames in flight at once (default: the number of processors)")
      ->check(non_negative)
      ->type_name("N");
  app.add_option("--start", o.start, "first frame to process (0-based, inclusive)")->check(non_negative)->type_name("N");
  app.add_option("--end", o.end, "last frame to process (inclusive; default: the last frame)")
      ->check(non_negative)
      ->type_name("M");
  app.add_option("--fps", o.fps, "picture sequence input: its frame rate, N or N/D (default 25)");
  app.add_option("--max-memory", o.max_memory,
                 "memory the run may take, e.g. 4G or 512M (default: three quarters of what this process may use); "
                 "fewer frames are made at once to fit, and a frame that alone does not fit is refused");
  app.add_option("--plugin", o.plugin, "load this plugin instead of the one installed beside the program");
  app.add_option("--encoder-args", o.encoder_args, "extra ffmpeg arguments for video output, e.g. '-c:v libx264 -crf 18'");
  app.add_option("--index-cache", o.index_cache, "video input: keep the index in this file (default: not kept)");
  app.add_option("--segment", o.segment, "restore only segment K/N (K from 1) of the frames into --segment-dir; a complete one is skipped");
  app.add_option("--segment-dir", o.segment_dir, "where --segment and --slurm keep the segments (a folder all nodes share)");
  app.add_option("--stitch", o.stitch, "join the segments in this folder into -o OUTPUT, with the source's sound");
  app.add_option("--slurm", o.slurm, "submit N segment tasks and a stitch job to Slurm")->check(whole_number(1, 1000000))->type_name("N");
  app.add_option("--partition", o.partition, "--slurm: the Slurm partition");
  app.add_option("--sbatch-args", o.sbatch_args, "--slurm: more sbatch options, e.g. '--time=04:00:00 --cpus-per-task=8'")->allow_extra_args(false);
  app.add_flag("--wait", o.wait, "--slurm: wait for the stitch job and report failed tasks");
  app.add_flag("--no-audio", o.no_audio, "video output: leave out the input's sound and subtitles");
  app.add_option("--fields", o.fields,
                 "interlaced input: tff or bff restores each field as a picture of its own, off restores whole "
                 "frames (default: by the input's field order tag)")
      ->check(CLI::IsMember({"tff", "bff", "off"}));
  app.add_flag("--no-autorotate", o.no_autorotate,
               "keep a rotated video as stored, with its display matrix where the output holds one "
               "(default: turned upright as it is read)");
  app.add_flag("--list", o.list, "list the registered functions with their signatures");
  app.add_flag("--info", o.info, "print the input clip's properties and exit");
  app.add_flag("--suggest", o.suggest, "measure the input's noise (a few frames over --start..--end) and print the VorlixBlur call for it "
               "(for a clip deeper than 8 bits, after any --format, the call tuned at 16 bits)");
  app.add_flag("-q,--quiet", o.quiet, "no progress on standard error");
  app.set_version_flag("--version", std::string("vorlix ") + VORLIX_VERSION);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return print_filters(o.plugin);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    report_error(parse_error_message(e));
    return kExitUsage;
  }

  start_signal_thread();
  try {
    return run(o);
  } catch (const UsageError& e) {
    report_error(e.what());
    return kExitUsage;
  } catch (const vorlix::fs::ScriptError& e) {
    report_error(e.what());
    return kExitUsage;
  } catch (const vorlix::media::NameRefused& e) {
    report_error(e.what());
    return kExitUsage;
  } catch (const vorlix::fs::PluginError& e) {
    report_error(e.what());
    return kExitUsage;
  } catch (...) {
    report_error(vorlix::fs::describe_exception(std::current_exception()));
    return kExitFrames;
  }
}
