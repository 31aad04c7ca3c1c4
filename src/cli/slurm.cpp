// Job scripts, sbatch, and waiting through scontrol.
#include "cli/slurm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "system/child_process.h"
#include "cli/segments.h"
#include "system/printable.h"

namespace vorlix::cli {
namespace {

namespace fs = std::filesystem;

const char* const kSegmentScript = "vorlix-segment.sh";
const char* const kStitchScript = "vorlix-stitch.sh";

// Quoted for the script's shell; a line break or other control character
// would end or garble the line it stands on, so none reaches a script.
std::string script_word(const std::string& text) {
  if (!fits_job_script(text))
    throw std::invalid_argument("'" + sys::printable(text) + "' holds a control character, which a job script cannot carry");
  return shell_quote(text);
}

std::string quoted_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += script_word(a);
  }
  return out;
}

// sbatch expands %A, %a, %j... in --output; %% is a plain %. A backslash
// would switch the expansion off for the whole name.
std::string log_pattern(const std::string& dir, const std::string& name) {
  std::string out;
  for (char c : dir) {
    if (c == '\\') throw std::runtime_error("--slurm: the segment folder '" + dir + "' holds a backslash, which sbatch's log names cannot carry");
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return out + "/logs/" + name;
}

// A job script is written whole to a private temporary beside it and renamed
// over it: a symlink or any file put in its place is replaced, never written
// through, and the mode is set on the file written.
void write_script(const std::string& path, const std::string& text) {
  std::string name = path + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot write the job script " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    throw std::runtime_error(std::string(what) + path + ": " + std::strerror(e));
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the job script ");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) fail("cannot make executable the job script ");
  if (::fsync(fd) != 0) fail("cannot write the job script ");
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(name.c_str());
    throw std::runtime_error("cannot write the job script " + path + ": " + std::strerror(e));
  }
  if (::rename(name.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(name.c_str());
    throw std::runtime_error("cannot write the job script " + path + ": " + std::strerror(e));
  }
}

// The job id of `sbatch --parsable`: "12" or "12;cluster".
std::string submit(std::vector<std::string> argv) {
  const sys::ChildResult r = sys::run_program(argv);
  std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
  if (!r.ok() || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    // sbatch's lines, joined: every message of ours is one line.
    std::string err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      if (!err.empty()) err += "; ";
      err += line;
    }
    throw std::runtime_error("sbatch refused the job (" + r.describe() + ")" + (err.empty() ? "" : ": " + err));
  }
  return id;
}

std::vector<std::string> sbatch_base(const SlurmSubmission& s, const std::string& name, const std::string& log) {
  std::vector<std::string> argv = {"sbatch", "--parsable", "--job-name=" + name, "--output=" + log};
  if (!s.partition.empty()) argv.push_back("--partition=" + s.partition);
  return argv;
}

struct JobRecord {
  std::string state, exit_code;
  int task = -1;  // an array task's id
};

// What `scontrol show job -o ID` says: the records it prints, one a line
// (each task of an array has its own); or that the controller no longer
// knows the job; or that it did not answer.
struct JobQuery {
  enum { answered, forgotten, unreachable, cancelled } outcome = answered;
  std::vector<JobRecord> records;
  std::string error;  // scontrol's last words when it did not answer
};

std::string last_line(const std::string& text) {
  std::string line;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) line = l;
  return line;
}

JobQuery query_job(const std::string& id, const std::atomic<bool>* cancel, std::chrono::seconds limit) {
  JobQuery q;
  const sys::ChildResult r = sys::run_program({"scontrol", "show", "job", "-o", id}, cancel, limit);
  if (r.cancelled) {
    q.outcome = JobQuery::cancelled;
    return q;
  }
  if (r.timed_out) {
    q.outcome = JobQuery::unreachable;
    q.error = "no answer within " + std::to_string(limit.count()) + " s";
    return q;
  }
  if (!r.ok()) {
    // "slurm_load_jobs error: Invalid job id specified" once the job has
    // left the controller's memory; anything else is no answer.
    q.outcome = r.err.find("Invalid job id") != std::string::npos ? JobQuery::forgotten : JobQuery::unreachable;
    q.error = last_line(r.err);
    if (q.error.empty()) q.error = r.describe();
    return q;
  }
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    JobRecord rec;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      const std::size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
      if (key == "JobState") rec.state = value;
      else if (key == "ExitCode") rec.exit_code = value;
      else if (key == "ArrayTaskId" && value.find_first_not_of("0123456789") == std::string::npos && !value.empty())
        rec.task = std::stoi(value);
    }
    if (!rec.state.empty()) q.records.push_back(rec);
  }
  if (q.records.empty()) q.outcome = JobQuery::forgotten;
  return q;
}

// A job the controller has forgotten, as the accounting remembers it; ""
// when no accounting is kept.
std::string accounted_state(const std::string& id, const std::atomic<bool>* cancel) {
  if (sys::find_on_path("sacct").empty()) return {};
  const sys::ChildResult r =
      sys::run_program({"sacct", "-n", "-X", "-P", "-o", "State", "-j", id}, cancel, std::chrono::seconds(30));
  if (!r.ok()) return {};
  std::istringstream words(r.out);
  std::string state;
  words >> state;
  return state;
}

bool finished(const std::string& state) {
  return state != "PENDING" && state != "RUNNING" && state != "CONFIGURING" && state != "COMPLETING" &&
         state != "SUSPENDED" && state != "REQUEUED" && state != "RESIZING" && state != "STAGE_OUT" &&
         state != "SIGNALING" && state != "STOPPED" && state != "REQUEUE_HOLD" && state != "REQUEUE_FED";
}

// How long the controller may stay silent before the wait gives up: long
// enough for a controller to restart or fail over. VORLIX_SLURM_PATIENCE
// (seconds) sets it, a test aid.
std::chrono::seconds patience() {
  const char* text = std::getenv("VORLIX_SLURM_PATIENCE");
  if (text && *text) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::minutes(10);
}

int wait_for_jobs(const SlurmSubmission& s, const std::string& array_id, const std::string& stitch_id,
                  const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  auto stopped = [&] {
    std::fprintf(stderr, "vorlix: stopped waiting; the jobs go on (scancel %s%s%s to stop them)\n",
                 array_id.c_str(), array_id.empty() ? "" : " ", stitch_id.c_str());
    return 130;
  };
  const std::chrono::seconds limit = patience();
  // One question may not outlast the patience, nor half a minute.
  const std::chrono::seconds question = std::min(limit, std::chrono::seconds(30));
  std::string stitch_state;
  std::map<int, JobRecord> tasks;  // the last seen record of each task
  bool silent = false;  // the controller has not answered since silent_since
  Clock::time_point silent_since{};
  for (;;) {
    if (cancel && cancel->load()) return stopped();
    bool answered = true;
    std::string silence;
    if (!array_id.empty()) {
      const JobQuery q = query_job(array_id, cancel, question);
      if (q.outcome == JobQuery::cancelled) return stopped();
      if (q.outcome == JobQuery::unreachable) {
        answered = false;
        silence = q.error;
      }
      for (const JobRecord& rec : q.records)
        if (rec.task >= 0) tasks[rec.task] = rec;
    }
    // A controller that did not answer for the tasks is not asked again now.
    const JobQuery stitch = answered ? query_job(stitch_id, cancel, question) : JobQuery{JobQuery::unreachable, {}, silence};
    if (stitch.outcome == JobQuery::cancelled) return stopped();
    if (stitch.outcome == JobQuery::unreachable) {
      answered = false;
      silence = stitch.error;
    } else if (answered && stitch.outcome == JobQuery::forgotten) {
      stitch_state.clear();
      break;
    } else if (answered) {
      stitch_state = stitch.records.front().state;
      if (finished(stitch_state)) break;
    }
    if (answered) {
      silent = false;
    } else {
      // Keep asking a while: the controller may be restarting.
      if (!silent) {
        silent = true;
        silent_since = Clock::now();
      }
      if (Clock::now() - silent_since >= limit) {
        std::fprintf(stderr,
                     "vorlix: the Slurm controller has not answered for %lld s (scontrol: %s); stopped waiting, "
                     "the jobs may go on: scontrol show job %s tells once it answers\n",
                     static_cast<long long>(limit.count()),
                     sys::printable(silence).c_str(), stitch_id.c_str());
        return 1;
      }
    }
    // A second between questions, looking at the cancel flag meanwhile.
    for (int i = 0; i < 10; ++i) {
      if (cancel && cancel->load()) return stopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Forgotten before we saw it end: only the accounting can still tell.
  if (stitch_state.empty()) stitch_state = accounted_state(stitch_id, cancel);
  if (stitch_state == "COMPLETED") {
    std::printf("stitch: job %s completed: %s\n", stitch_id.c_str(), sys::printable(s.output).c_str());
    return 0;
  }
  std::fflush(stdout);
  bool named = false;
  for (const auto& [k, rec] : tasks) {
    if (rec.state == "COMPLETED") continue;
    std::fprintf(stderr, "vorlix: segment %d/%d: job %s_%d %s (exit code %s), log %s/logs/segment-%s_%d.log\n", k,
                 s.segments, array_id.c_str(), k, sys::printable(rec.state).c_str(),
                 sys::printable(rec.exit_code).c_str(), sys::printable(s.segment_dir).c_str(),
                 array_id.c_str(), k);
    named = true;
  }
  // The output's being there says nothing: it may be an older one.
  if (stitch_state.empty()) stitch_state = "ended, in a state the controller no longer knows";
  std::fprintf(stderr, "vorlix: stitch: job %s %s, log %s/logs/stitch-%s.log%s\n", stitch_id.c_str(),
               sys::printable(stitch_state).c_str(), sys::printable(s.segment_dir).c_str(), stitch_id.c_str(),
               named ? "; run the same vorlix --slurm command again to redo the segments that failed" : "");
  return 1;
}

}  // namespace

bool fits_job_script(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string array_list(const std::vector<int>& tasks) {
  std::string out;
  for (std::size_t i = 0; i < tasks.size();) {
    std::size_t j = i;
    while (j + 1 < tasks.size() && tasks[j + 1] == tasks[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(tasks[i]);
    if (j > i) {
      out += '-';
      out += std::to_string(tasks[j]);
    }
    i = j + 1;
  }
  return out;
}

std::string segment_script(const SlurmSubmission& s) {
  std::string jobs;
  // Without --jobs, a task runs as many frames at once as it has processors:
  // its core group when it asked for one (--cpus-per-task; a cluster may not
  // bind a task to it), else the program's own count of what it may use.
  if (!s.segment_jobs_given) jobs = " ${SLURM_CPUS_PER_TASK:+--jobs \"$SLURM_CPUS_PER_TASK\"}";
  return "#!/bin/sh\n"
         "# Written by vorlix --slurm: array task K restores segment K of " +
         std::to_string(s.segments) +
         ".\n"
         "# One task again, alone: sbatch --array=K [the same sbatch options] with this script.\n"
         ": \"${SLURM_ARRAY_TASK_ID:?runs as a task of a Slurm job array}\"\n"
         "cd " +
         script_word(s.workdir) + " || exit 1\n" + "exec " + quoted_command(s.segment_command) +
         " --segment \"${SLURM_ARRAY_TASK_ID}/" + std::to_string(s.segments) + "\"" + jobs +
         // After "--" a call that starts with '-' is not taken for an option.
         (s.segment_calls.empty() ? std::string() : " -- " + quoted_command(s.segment_calls)) + "\n";
}

std::string stitch_script(const SlurmSubmission& s) {
  return "#!/bin/sh\n"
         "# Written by vorlix --slurm: joins the segments once every one is complete.\n"
         "cd " +
         script_word(s.workdir) + " || exit 1\n" + "exec " + quoted_command(s.stitch_command) + "\n";
}

int submit_to_slurm(const SlurmSubmission& s, const std::atomic<bool>* cancel) {
  if (sys::find_on_path("sbatch").empty())
    throw std::runtime_error("sbatch not found on PATH: --slurm runs where Slurm's client commands are installed");
  std::error_code ec;
  fs::create_directories(fs::path(s.segment_dir) / "logs", ec);
  if (ec) throw std::runtime_error("cannot make " + s.segment_dir + "/logs: " + ec.message());
  const std::string segment_path = s.segment_dir + "/" + kSegmentScript;
  const std::string stitch_path = s.segment_dir + "/" + kStitchScript;
  write_script(segment_path, segment_script(s));
  write_script(stitch_path, stitch_script(s));

  std::string array_id;
  if (!s.to_run.empty()) {
    std::vector<std::string> argv =
        sbatch_base(s, "vorlix-segments", log_pattern(s.segment_dir, "segment-%A_%a.log"));
    argv.push_back("--array=" + array_list(s.to_run));
    argv.insert(argv.end(), s.sbatch_args.begin(), s.sbatch_args.end());
    argv.push_back(segment_path);
    array_id = submit(argv);
    std::printf("segments %s of %d: job %s, logs %s/logs/segment-%s_K.log\n", array_list(s.to_run).c_str(),
                s.segments, array_id.c_str(), sys::printable(s.segment_dir).c_str(), array_id.c_str());
  } else {
    std::printf("segments: all %d complete\n", s.segments);
  }
  std::vector<std::string> argv = sbatch_base(s, "vorlix-stitch", log_pattern(s.segment_dir, "stitch-%j.log"));
  if (!array_id.empty()) {
    // A failed task leaves the dependency unmet for good: the stitch job is
    // then cancelled rather than left pending.
    argv.push_back("--dependency=afterok:" + array_id);
    argv.push_back("--kill-on-invalid-dep=yes");
  }
  argv.insert(argv.end(), s.sbatch_args.begin(), s.sbatch_args.end());
  argv.push_back(stitch_path);
  std::string stitch_id;
  try {
    stitch_id = submit(argv);
  } catch (...) {
    // Segments without a stitch would only be half the work.
    if (!array_id.empty()) sys::run_program({"scancel", array_id});
    throw;
  }
  std::printf("stitch: job %s%s, log %s/logs/stitch-%s.log, output %s\n", stitch_id.c_str(),
              array_id.empty() ? "" : (" after job " + array_id + " succeeds").c_str(), sys::printable(s.segment_dir).c_str(),
              stitch_id.c_str(), sys::printable(s.output).c_str());
  std::fflush(stdout);
  if (!s.wait) return 0;
  return wait_for_jobs(s, array_id, stitch_id, cancel);
}

}  // namespace vorlix::cli
