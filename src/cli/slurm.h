// A split run on a Slurm cluster: a job array whose task K restores segment
// K, and a stitch job that runs once every task has succeeded.
//
// Everything is written to and read from the segment folder, which every
// node must reach under the same path:
//
//   DIR/vorlix-segment.sh   the array's job script (task K runs --segment K/N)
//   DIR/vorlix-stitch.sh    the stitch job's script
//   DIR/logs/segment-<array job>_<K>.log, DIR/logs/stitch-<job>.log
//
// sbatch and scontrol are run with argument vectors; every user-given string
// in a job script is single-quoted for the shell, and none stands in a
// comment. The scripts are written to a temporary and renamed into place.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace vorlix::cli {

struct SlurmSubmission {
  int segments = 0;                       // N
  std::vector<int> to_run;                // the K whose segments are not complete, ascending
  std::string partition;                  // "" : the cluster's default
  std::vector<std::string> sbatch_args;   // given to both sbatch calls, before the script
  bool wait = false;
  std::string segment_dir;                // absolute
  std::string workdir;                    // absolute; the jobs start there
  std::string output;                     // absolute; for the messages
  // Program and arguments of one task, without its --segment option; and of
  // the stitch job.
  std::vector<std::string> segment_command;
  std::vector<std::string> segment_calls;  // the script calls, last on the task's command line
  bool segment_jobs_given = false;        // else --jobs follows the task's allocation
  std::vector<std::string> stitch_command;
};

// Whether `text` may stand in a job script: no control character (C0, DEL),
// which would end the line it is quoted on. The scripts' writers throw
// std::invalid_argument for one that may not.
bool fits_job_script(const std::string& text);

// The array's task list in sbatch's form: "1-4", "2,5-7".
std::string array_list(const std::vector<int>& tasks);

// The job scripts' text.
std::string segment_script(const SlurmSubmission& s);
std::string stitch_script(const SlurmSubmission& s);

// Writes the scripts, submits, prints the job ids and log files on standard
// output, and with `wait` waits for the stitch job (polling scontrol). Returns
// the exit status: 0, or 1 when a job failed (named with its log). Throws
// std::runtime_error when sbatch is missing or refuses.
int submit_to_slurm(const SlurmSubmission& s, const std::atomic<bool>* cancel);

}  // namespace vorlix::cli
