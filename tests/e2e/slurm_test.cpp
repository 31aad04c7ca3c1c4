// Split runs on a real single-node Slurm cluster, which each test starts and
// stops itself (tests/e2e/slurm-cluster): munged with its key and socket in
// the test's folder, slurmctld and slurmd on the loopback address.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/background.h"
#include "e2e/e2e_util.h"
#include "e2e/split_util.h"
#include "support/free_port.h"

namespace {

namespace fs = std::filesystem;
using e2e::TempDir;
using vorlix::test::free_port;

std::string job_id(const std::string& out, const std::string& what) {
  std::smatch m;
  const std::regex re(what + R"([^\n]*?: job (\d+))");
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

class SlurmCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // slurmd starts job steps as their user: only root can run it.
    if (::geteuid() != 0) GTEST_SKIP() << "a Slurm node runs as root";
    for (const char* program : {"munged", "slurmctld", "slurmd", "sbatch"})
      ASSERT_EQ(e2e::run({"sh", "-c", std::string("command -v ") + program}).status, 0)
          << program << " is missing: scripts/install-deps installs slurm-wlm and munge";
    cluster_ = dir_ / "cluster";
    const int ctld = free_port(), slurmd = free_port();
    ASSERT_GT(ctld, 0);
    ASSERT_GT(slurmd, 0);
    ASSERT_NE(ctld, slurmd);
    ::setenv("SLURM_CONF", (cluster_ / "slurm.conf").c_str(), 1);
    started_ = true;
    const auto r = e2e::run({VORLIX_SLURM_CLUSTER, "start", cluster_.string(), std::to_string(ctld),
                             std::to_string(slurmd)}, "", 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override {
    if (!started_) return;
    const auto r = e2e::run({VORLIX_SLURM_CLUSTER, "stop", cluster_.string()}, "", 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  // The controller made silent (stopped, its port still open: scontrol
  // waits for an answer that does not come), and woken again.
  void silence_controller(bool silent) {
    const std::string pid = e2e::read_file(cluster_ / "slurmctld.pid");
    ASSERT_EQ(::kill(std::stoi(pid), silent ? SIGSTOP : SIGCONT), 0);
  }

  TempDir dir_;
  fs::path cluster_;
  bool started_ = false;
};

// Four tasks and a stitch give the frames of a one-machine run; with one
// segment file gone, the same command again redoes that segment alone.
TEST_F(SlurmCluster, FourSegmentsEqualOneMachineAndARerunRedoesOnlyTheMissingOne) {
  const std::string clip = e2e::make_clip_with_sound(dir_, "clip.mkv", 12);
  const std::string call = "VorlixBlur(dt=30)";
  const std::string one = (dir_ / "one.mkv").string();
  const auto local = e2e::vorlix({"-q", "-i", clip, "-o", one, call});
  ASSERT_EQ(local.status, 0) << local.err;

  // Names a job script must quote: a space, a quote, a dollar sign.
  const fs::path segments = dir_ / "seg ments";
  const std::string out = (dir_ / "it's $HOME.mkv").string();
  const std::vector<std::string> submit = {"--slurm",       "4",   "--wait", "--segment-dir", segments.string(),
                                           "-i",            clip,  "-o",     out,             call};
  const auto first = e2e::vorlix(submit, "", 600);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string array = job_id(first.out, "segments 1-4 of 4");
  const std::string stitch = job_id(first.out, "stitch");
  ASSERT_FALSE(array.empty()) << first.out;
  ASSERT_FALSE(stitch.empty()) << first.out;
  for (int k = 1; k <= 4; ++k)
    EXPECT_TRUE(fs::exists(segments / "logs" / ("segment-" + array + "_" + std::to_string(k) + ".log"))) << k;
  EXPECT_TRUE(fs::exists(segments / "logs" / ("stitch-" + stitch + ".log")));

  const std::vector<std::string> expected = e2e::video_frame_hashes(one);
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_EQ(e2e::video_frame_hashes(out), expected);
  EXPECT_EQ(e2e::stream_kinds(out), "video\naudio\n");
  EXPECT_EQ(e2e::frame_hashes(out, "0:a:0"), e2e::frame_hashes(one, "0:a:0"));

  std::vector<e2e::FileStamp> before;
  for (int k = 1; k <= 4; ++k)
    before.push_back(e2e::stamp((segments / ("segment-" + std::to_string(k) + "-of-4.mkv")).string()));
  fs::remove(segments / "segment-3-of-4.mkv");
  fs::remove(out);
  const auto again = e2e::vorlix(submit, "", 600);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const std::string rerun = job_id(again.out, "segments 3 of 4");
  ASSERT_FALSE(rerun.empty()) << again.out;
  const std::string log = e2e::read_file(segments / "logs" / ("segment-" + rerun + "_3.log"));
  EXPECT_NE(log.find("segment 3/4: frames 6 to 8"), std::string::npos) << log;
  for (int k : {1, 2, 4})
    EXPECT_EQ(e2e::stamp((segments / ("segment-" + std::to_string(k) + "-of-4.mkv")).string()), before[k - 1]) << k;
  EXPECT_EQ(e2e::video_frame_hashes(out), expected);
}

// A task that fails is named with its log; the stitch job, which cannot run
// without it, refuses while its segment is missing; resubmitted, the failed
// task runs alone and the stitch completes.
TEST_F(SlurmCluster, AFailedTaskIsNamedAndResubmittedAlone) {
  const std::string clip = e2e::make_clip_with_sound(dir_, "clip.mkv", 6);
  const fs::path segments = dir_ / "segments";
  const std::string out = (dir_ / "out.y4m").string();
  // A folder in the place of segment 2's file: task 2 cannot write it.
  fs::create_directories(segments / "segment-2-of-2.mkv");
  const std::vector<std::string> submit = {"--slurm", "2", "--wait", "--segment-dir", segments.string(),
                                           "-i",      clip, "-o",    out,             "VorlixBlur()"};
  const auto failed = e2e::vorlix(submit, "", 600);
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  const std::string array = job_id(failed.out, "segments 1-2 of 2");
  ASSERT_FALSE(array.empty()) << failed.out;
  EXPECT_NE(failed.err.find("segment 2/2: job " + array + "_2 FAILED"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("logs/segment-" + array + "_2.log"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("segment 1/2:"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(out));

  // The stitch job on its own, with segment 2 missing.
  fs::remove(segments / "segment-2-of-2.mkv");
  const auto stitch = e2e::run({"sbatch", "--wait", "--output=" + (segments / "lone-stitch.log").string(),
                                (segments / "vorlix-stitch.sh").string()}, "", 300);
  EXPECT_NE(stitch.status, 0) << stitch.out << stitch.err;
  const std::string log = e2e::read_file(segments / "lone-stitch.log");
  EXPECT_NE(log.find("segment 2/2 is missing: " + (segments / "segment-2-of-2.mkv").string()), std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(out));

  const auto again = e2e::vorlix(submit, "", 600);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(job_id(again.out, "segments 2 of 2").empty()) << again.out;
  const std::string one = (dir_ / "one.y4m").string();
  ASSERT_EQ(e2e::vorlix({"-q", "-i", clip, "-o", one, "VorlixBlur()"}).status, 0);
  EXPECT_EQ(e2e::read_file(out), e2e::read_file(one));
}

// --wait says "completed" only when Slurm says the stitch job COMPLETED: with
// the controller silent while the tasks wait, an old output is no sign of
// success; the wait keeps asking a while, then fails with one line. The first
// SIGINT ends the wait at once, even while scontrol waits for the controller.
TEST_F(SlurmCluster, WaitReportsOnlyWhatTheControllerSays) {
  const std::string clip = e2e::make_clip_with_sound(dir_, "clip.mkv", 2);
  const std::string out = (dir_ / "out.y4m").string();
  e2e::write_file(out, "an older output\n");
  // The tasks wait an hour to begin: the stitch job stays pending.
  const std::vector<std::string> submit = {"--slurm", "1", "--wait", "--segment-dir", (dir_ / "segments").string(),
                                           "-i", clip, "-o", out, "--sbatch-args", "--begin=now+3600", "VorlixBlur()"};
  struct Case {
    const char* name;
    bool interrupt;
  };
  for (const Case c : {Case{"the controller silent", false}, Case{"SIGINT while scontrol waits", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path err = dir_ / "err.txt", said = dir_ / "out.txt";
    if (!c.interrupt) ::setenv("VORLIX_SLURM_PATIENCE", "5", 1);
    e2e::Background waiting(submit, err, said);
    ::unsetenv("VORLIX_SLURM_PATIENCE");
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_file(said).find("stitch: job") != std::string::npos; }, 60))
        << e2e::read_file(said) << e2e::read_file(err);
    silence_controller(true);
    int status = -1;
    if (c.interrupt) {
      // scontrol is by now waiting for its answer.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(waiting.pid(), SIGINT), 0);
      status = waiting.wait(10);
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
      EXPECT_EQ(status, 130);
      EXPECT_NE(e2e::read_file(err).find("stopped waiting; the jobs go on (scancel "), std::string::npos)
          << e2e::read_file(err);
    } else {
      status = waiting.wait(120);
      EXPECT_EQ(status, 1) << e2e::read_file(said) << e2e::read_file(cluster_ / "log" / "slurmctld.log");
      const std::string e = e2e::read_file(err);
      EXPECT_NE(e.find("vorlix: the Slurm controller has not answered for 5 s"), std::string::npos) << e;
      EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
    }
    silence_controller(false);
    EXPECT_EQ(e2e::read_file(said).find("finished"), std::string::npos) << e2e::read_file(said);
    EXPECT_EQ(e2e::read_file(said).find("completed"), std::string::npos) << e2e::read_file(said);
    EXPECT_EQ(e2e::read_file(out), "an older output\n");
  }
}

// Links put in the segment folder where the job scripts go are replaced by
// the scripts, never written through, and the mode is set on the scripts:
// the files they pointed to keep their bytes and their mode.
TEST_F(SlurmCluster, JobScriptsReplaceLinksInTheirPlace) {
  const std::string clip = e2e::make_clip_with_sound(dir_, "clip.mkv", 2);
  const fs::path segments = dir_ / "segments";
  fs::create_directories(segments);
  const fs::path victims[] = {dir_ / "victim-1", dir_ / "victim-2"};
  for (const fs::path& v : victims) {
    e2e::write_file(v, "keep me\n");
    fs::permissions(v, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::create_symlink(victims[0], segments / "vorlix-segment.sh");
  fs::create_symlink(victims[1], segments / "vorlix-stitch.sh");
  const std::string out = (dir_ / "out.y4m").string();
  const auto r = e2e::vorlix({"--slurm", "1", "--wait", "--segment-dir", segments.string(), "-i", clip, "-o", out,
                              "VorlixBlur()"}, "", 600);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const fs::path& v : victims) {
    EXPECT_EQ(e2e::read_file(v), "keep me\n") << v;
    EXPECT_EQ(fs::status(v).permissions(), fs::perms::owner_read | fs::perms::owner_write) << v;
  }
  for (const char* script : {"vorlix-segment.sh", "vorlix-stitch.sh"}) {
    const fs::file_status st = fs::symlink_status(segments / script);
    EXPECT_EQ(st.type(), fs::file_type::regular) << script;
    EXPECT_EQ(st.permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << script;
  }
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace
