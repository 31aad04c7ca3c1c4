// The job scripts --slurm writes, run by a real shell as Slurm would run
// them: each word reaches the program as it was given, whatever it holds,
// in the folder the run started in, with the task's own segment and cores.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/slurm.h"
#include "support/temp_dir.h"
#include "system/child_process.h"

namespace vorlix::cli {
namespace {

// Words a shell must not take apart or expand.
// (A control character is refused instead: see below.)
const std::vector<std::string> kAwkward = {"a b", "it's", "$HOME", "`id`", "\"q\"", "semi;colon", "*", ""};

// The program of the scripts: prints the folder it runs in, then each
// argument it was given between brackets.
const std::vector<std::string> kShowArgs = {"/bin/sh", "-c", "pwd; printf '<%s>\\n' \"$@\"", "task"};

std::string shown(const std::string& dir, const std::vector<std::string>& args) {
  std::string out = dir + "\n";
  for (const std::string& a : args) out += "<" + a + ">\n";
  return out;
}

// Runs `script` with a clean environment holding only `env` (NAME=value).
sys::ChildResult run_script(const vorlix::test::TempDir& dir, const std::string& script,
                            const std::vector<std::string>& env) {
  const std::string path = dir.file("job.sh");
  std::ofstream(path) << script;
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"/bin/sh", path});
  return sys::run_program(argv);
}

SlurmSubmission submission(const vorlix::test::TempDir& dir) {
  SlurmSubmission s;
  s.segments = 4;
  s.to_run = {1, 2, 3, 4};
  s.segment_dir = dir.file("seg dir's");
  s.workdir = dir.file("work $dir 'x'");
  std::filesystem::create_directories(s.workdir);
  s.output = dir.file("out.mkv");
  s.segment_command = kShowArgs;
  s.segment_command.insert(s.segment_command.end(), kAwkward.begin(), kAwkward.end());
  s.stitch_command = kShowArgs;
  s.stitch_command.insert(s.stitch_command.end(), {"--stitch", s.segment_dir, "-o", s.output});
  return s;
}

TEST(SegmentScript, EachTaskRunsItsSegmentWithItsCoresAndTheWordsAsGiven) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool jobs_given;
    std::vector<std::string> calls;
    std::vector<std::string> tail;  // after the command's own words
  } cases[] = {
      {"cores from the allocation", {"SLURM_ARRAY_TASK_ID=3", "SLURM_CPUS_PER_TASK=6"}, false, {},
       {"--segment", "3/4", "--jobs", "6"}},
      // Without a core group the program counts what the task may use.
      {"no core group: no --jobs", {"SLURM_ARRAY_TASK_ID=1"}, false, {}, {"--segment", "1/4"}},
      {"an empty core group is none", {"SLURM_ARRAY_TASK_ID=2", "SLURM_CPUS_PER_TASK="}, false, {},
       {"--segment", "2/4"}},
      {"--jobs given stays the command's", {"SLURM_ARRAY_TASK_ID=4", "SLURM_CPUS_PER_TASK=6"}, true, {},
       {"--segment", "4/4"}},
      {"calls after --, even one that starts with -",
       {"SLURM_ARRAY_TASK_ID=2"},
       false,
       {"VorlixBlur(dt=30)", "-odd", "Name(s=\"it's $x\")"},
       {"--segment", "2/4", "--", "VorlixBlur(dt=30)", "-odd", "Name(s=\"it's $x\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlix::test::TempDir dir;
    SlurmSubmission s = submission(dir);
    s.segment_jobs_given = c.jobs_given;
    s.segment_calls = c.calls;
    const sys::ChildResult r = run_script(dir, segment_script(s), c.env);
    ASSERT_TRUE(r.ok()) << r.describe() << ": " << r.err;
    std::vector<std::string> args = kAwkward;
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(r.out, shown(s.workdir, args));
  }
}

TEST(SegmentScript, RefusesToRunOutsideAJobArray) {
  vorlix::test::TempDir dir;
  const SlurmSubmission s = submission(dir);
  const sys::ChildResult r = run_script(dir, segment_script(s), {"SLURM_CPUS_PER_TASK=6"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.find("runs as a task of a Slurm job array"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");  // nothing was started
}

TEST(SegmentScript, AWorkFolderThatIsGoneStopsTheTask) {
  vorlix::test::TempDir dir;
  SlurmSubmission s = submission(dir);
  s.workdir = dir.file("gone");
  const sys::ChildResult r = run_script(dir, segment_script(s), {"SLURM_ARRAY_TASK_ID=1"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(StitchScript, RunsTheStitchInTheWorkFolder) {
  vorlix::test::TempDir dir;
  const SlurmSubmission s = submission(dir);
  const sys::ChildResult r = run_script(dir, stitch_script(s), {});
  ASSERT_TRUE(r.ok()) << r.describe() << ": " << r.err;
  EXPECT_EQ(r.out, shown(s.workdir, {"--stitch", s.segment_dir, "-o", s.output}));
}

// A line break (or any other control character) would end the line it is
// quoted on: no script is written with one, in a word, a call or the folders.
TEST(JobScripts, RefuseControlCharacters) {
  vorlix::test::TempDir dir;
  for (const std::string& bad : std::vector<std::string>{"new\nline", "cr\r", "tab\t", "esc\x1b", "del\x7f"}) {
    SCOPED_TRACE(bad);
    SlurmSubmission word = submission(dir);
    word.segment_command.push_back(bad);
    EXPECT_THROW(segment_script(word), std::invalid_argument);
    SlurmSubmission call = submission(dir);
    call.segment_calls = {"VorlixBlur()", bad};
    EXPECT_THROW(segment_script(call), std::invalid_argument);
    SlurmSubmission folder = submission(dir);
    folder.workdir += bad;
    EXPECT_THROW(segment_script(folder), std::invalid_argument);
    EXPECT_THROW(stitch_script(folder), std::invalid_argument);
    SlurmSubmission stitch = submission(dir);
    stitch.stitch_command.push_back(bad);
    EXPECT_THROW(stitch_script(stitch), std::invalid_argument);
    EXPECT_FALSE(fits_job_script(bad));
  }
  EXPECT_TRUE(fits_job_script("caf\xc3\xa9 $HOME 'q'"));
}

TEST(ArrayList, RunsOfTasksAreRanges) {
  const struct {
    std::vector<int> tasks;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{1}, "1"},
      {{1, 2}, "1-2"},
      {{1, 2, 3, 4}, "1-4"},
      {{2, 5, 6, 7}, "2,5-7"},
      {{1, 3, 5}, "1,3,5"},
      {{1, 2, 4, 5, 9}, "1-2,4-5,9"},
  };
  for (const auto& c : cases) EXPECT_EQ(array_list(c.tasks), c.expected);
}

}  // namespace
}  // namespace vorlix::cli
