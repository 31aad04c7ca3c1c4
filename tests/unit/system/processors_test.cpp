// The processor count's CPU quota, read from fixture cgroup trees: the
// program's reading (system) and the plugin's own (restore) must agree on
// every case, since --jobs and the core budget share the machine by it.
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "restore/core_budget.h"
#include "support/temp_dir.h"
#include "system/processors.h"

namespace {

namespace stdfs = std::filesystem;

struct QuotaCase {
  const char* name;
  const char* self_cgroup;                                  // /proc/self/cgroup
  // Each path is joined to the root with operator/, so it must be relative: an absolute one would
  // replace the root and write outside the temporary folder.
  std::vector<std::pair<const char*, const char*>> files;  // under the cgroup root
  // Whole processors, with 0 for no quota. Fractions round up, so 20000 of 100000 (0.2) gives 1
  // and a tiny quota can't be mistaken for none.
  unsigned expected;
};

// Names must stay distinct once their punctuation and spaces become underscores, since gtest needs
// unique names within a suite. Where several levels carry a quota the least counts: 8, 4 and 6
// processors along /a/b give 4.
const QuotaCase kCases[] = {
    {"v2 no quota", "0::/job\n", {{"job/cpu.max", "max 100000\n"}}, 0},
    {"v2 quota of two and a half rounds up", "0::/job\n", {{"job/cpu.max", "250000 100000\n"}}, 3},
    {"v2 quota below one processor is one", "0::/job\n", {{"job/cpu.max", "20000 100000\n"}}, 1},
    {"v2 a parent's quota limits its child",
     "0::/slurm/job/step\n",
     {{"slurm/cpu.max", "200000 100000\n"}, {"slurm/job/cpu.max", "max 100000\n"}, {"slurm/job/step/cpu.max", "max 100000\n"}},
     2},
    {"v2 the least quota on the way up",
     "0::/a/b\n",
     {{"cpu.max", "800000 100000\n"}, {"a/cpu.max", "400000 100000\n"}, {"a/b/cpu.max", "600000 100000\n"}},
     4},
    {"v2 the root folder's own quota", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
    {"v1 quota and period in two files",
     "4:memory:/x\n3:cpu,cpuacct:/docker/abc\n1:name=systemd:/\n",
     {{"cpu/docker/abc/cpu.cfs_quota_us", "150000\n"}, {"cpu/docker/abc/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 -1 is no quota",
     "2:cpu:/g\n",
     {{"cpu/g/cpu.cfs_quota_us", "-1\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1 a group the mount does not show: its root's quota holds",
     "2:cpu:/host/path\n",
     {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
     4},
    {"cpuacct alone is not the cpu controller",
     "2:cpuacct:/g\n",
     {{"cpu/g/cpu.cfs_quota_us", "100000\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}},
     0},
    {"a period of 0 is no quota", "0::/g\n", {{"g/cpu.max", "100000 0\n"}}, 0},
    {"garbage is no quota", "0::/g\n", {{"g/cpu.max", "lots 100000\n"}}, 0},
    {"no cgroup file lines", "", {}, 0},
    {"a line without a path", "0:\n", {{"cpu.max", "100000 100000\n"}}, 0},
};

class CpuQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CpuQuota, ProgramAndPluginReadTheSameLimit) {
  const QuotaCase& c = GetParam();
  vorlix::test::TempDir dir;
  const stdfs::path root = dir / "cgroup";
  // Made even when the case lists no files, so the readers then meet an empty root rather than an
  // absent one.
  stdfs::create_directories(root);
  for (const auto& [name, text] : c.files) {
    stdfs::create_directories((root / name).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // either reader opens it.
    std::ofstream(root / name) << text;
  }
  std::ofstream(dir / "self") << c.self_cgroup;
  const vorlix::sys::ProcessorSources sources{dir.file("self"), root.string()};
  EXPECT_EQ(vorlix::sys::cgroup_cpu_limit(sources), c.expected);
  EXPECT_EQ(vorlix::cpu_quota_cores(dir.file("self"), root.string()), c.expected);
  // The count never exceeds the quota, nor the affinity mask.
  const unsigned count = vorlix::sys::usable_processors(sources);
  EXPECT_GE(count, 1u);
  // With 0 the cgroup sets no bound and the count is still at least 1, so comparing the two would
  // fail.
  if (c.expected > 0) {
    EXPECT_LE(count, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CpuQuota, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  // Parameterized test names may hold only letters, digits and underscores, while the case names
  // are written as prose.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// On this machine: the affinity mask, as taskset sets it, bounds both
// counts, and they agree.
TEST(Processors, FollowTheAffinityMaskAndAgree) {
  cpu_set_t mask;
  // Pid 0 asks for the calling thread's mask. A failure ends the test here, as the mask would hold
  // nothing to count.
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  const unsigned mask_cpus = static_cast<unsigned>(CPU_COUNT(&mask));
  EXPECT_LE(vorlix::sys::usable_processors(), mask_cpus);
  EXPECT_EQ(vorlix::sys::usable_processors(), vorlix::available_cores());
}

// A quota that allows more than the mask leaves the mask's count.
TEST(Processors, AQuotaAboveTheMaskLeavesTheMask) {
  vorlix::test::TempDir dir;
  std::ofstream(dir / "self") << "0::/\n";
  // 100000000 over 100000 is 1000 processors, so the mask is the lower bound on a machine offering
  // fewer. The temporary folder itself is the cgroup root here, matching the path "/" in self.
  std::ofstream(dir / "cpu.max") << "100000000 100000\n";
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(vorlix::sys::usable_processors({dir.file("self"), dir.path().string()}),
            static_cast<unsigned>(CPU_COUNT(&mask)));
}

}  // namespace
