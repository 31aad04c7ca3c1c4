// What the process may use, read from fixture cgroup trees and under
// lowered resource limits. The CPU quota's two readings, the program's
// (system) and the plugin's own (restore), must agree on every case, since
// --jobs and the core budget share the machine by it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "restore/core_budget.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "system/resources.h"

namespace {

namespace stdfs = std::filesystem;

struct QuotaCase {
  const char* name;
  const char* self_cgroup;                                  // /proc/self/cgroup
  std::vector<std::pair<const char*, const char*>> files;  // under the cgroup root
  unsigned expected;
};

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

// A fixture tree: DIR/self stands for /proc/self/cgroup, DIR/cgroup for
// /sys/fs/cgroup.
void write_tree(const vorlix::test::TempDir& dir, const char* self_cgroup,
                const std::vector<std::pair<const char*, const char*>>& files) {
  const stdfs::path root = dir / "cgroup";
  stdfs::create_directories(root);
  for (const auto& [name, text] : files) {
    stdfs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  }
  std::ofstream(dir / "self") << self_cgroup;
}

class CpuQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CpuQuota, ProgramAndPluginReadTheSameLimit) {
  const QuotaCase& c = GetParam();
  vorlix::test::TempDir dir;
  write_tree(dir, c.self_cgroup, c.files);
  const stdfs::path root = dir / "cgroup";
  const vorlix::sys::CgroupFiles sources{dir.file("self"), root.string()};
  EXPECT_EQ(vorlix::sys::cgroup_cpu_limit(sources), c.expected);
  EXPECT_EQ(vorlix::cpu_quota_cores(dir.file("self"), root.string()), c.expected);
  // The count never exceeds the quota, nor the affinity mask.
  const unsigned count = vorlix::sys::usable_processors(sources);
  EXPECT_GE(count, 1u);
  if (c.expected > 0) {
    EXPECT_LE(count, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, CpuQuota, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// On this machine: the affinity mask, as taskset sets it, bounds both
// counts, and they agree.
TEST(Processors, FollowTheAffinityMaskAndAgree) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  const unsigned mask_cpus = static_cast<unsigned>(CPU_COUNT(&mask));
  EXPECT_LE(vorlix::sys::usable_processors(), mask_cpus);
  EXPECT_EQ(vorlix::sys::usable_processors(), vorlix::available_cores());
}

// A quota that allows more than the mask leaves the mask's count.
TEST(Processors, AQuotaAboveTheMaskLeavesTheMask) {
  vorlix::test::TempDir dir;
  std::ofstream(dir / "self") << "0::/\n";
  std::ofstream(dir / "cpu.max") << "100000000 100000\n";
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(vorlix::sys::usable_processors({dir.file("self"), dir.path().string()}),
            static_cast<unsigned>(CPU_COUNT(&mask)));
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(MemoryLimit, TheLeastLimitOfTheGroupAndThoseAbove) {
  using vorlix::sys::kNoLimit;
  const struct {
    const char* name;
    const char* self_cgroup;
    std::vector<std::pair<const char*, const char*>> files;
    uint64_t expected;
  } cases[] = {
      {"v2 max is no limit", "0::/job\n", {{"job/memory.max", "max\n"}}, kNoLimit},
      {"v2 own limit", "0::/job\n", {{"job/memory.max", "1073741824\n"}}, 1024 * kMiB},
      {"v2 a parent's lower limit",
       "0::/user/job\n",
       {{"user/memory.max", "536870912\n"}, {"user/job/memory.max", "1073741824\n"}},
       512 * kMiB},
      {"v1 memory controller", "9:cpu:/x\n4:memory:/docker/abc\n",
       {{"memory/docker/abc/memory.limit_in_bytes", "268435456\n"}}, 256 * kMiB},
      {"v1 the root's limit holds for a group the mount does not show", "4:memory:/host/path\n",
       {{"memory/memory.limit_in_bytes", "134217728\n"}}, 128 * kMiB},
      {"v1 memsw is another controller", "4:memory_swap:/g\n",
       {{"memory_swap/g/memory.limit_in_bytes", "1048576\n"}}, kNoLimit},
      {"a cpu quota is no memory limit", "0::/g\n", {{"g/cpu.max", "100000 100000\n"}}, kNoLimit},
      {"garbage is no limit", "0::/g\n", {{"g/memory.max", "lots\n"}}, kNoLimit},
      {"no cgroup file", "", {}, kNoLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlix::test::TempDir dir;
    write_tree(dir, c.self_cgroup, c.files);
    const vorlix::sys::CgroupFiles files{dir.file("self"), (dir / "cgroup").string()};
    EXPECT_EQ(vorlix::sys::cgroup_memory_limit(files), c.expected);
    if (c.expected != kNoLimit) {
      EXPECT_LE(vorlix::sys::usable_memory(files), c.expected);
    }
  }
}

// The resource limits, lowered in a child process of their own: each bounds
// what the process may use, and the lower one holds.
TEST(MemoryLimit, ResourceLimitsBoundTheMemory) {
  vorlix::test::TempDir dir;
  write_tree(dir, "0::/\n", {});
  const vorlix::sys::CgroupFiles files{dir.file("self"), (dir / "cgroup").string()};
  const uint64_t unlimited = vorlix::sys::usable_memory(files);
  const struct {
    int resource;
    uint64_t bytes;
  } cases[] = {{RLIMIT_AS, 1536 * kMiB}, {RLIMIT_DATA, 768 * kMiB}};
  for (const auto& c : cases) {
    if (c.bytes >= unlimited) continue;  // a machine or limit already below
    // AddressSanitizer's shadow memory is mapped address space: none is left.
    if (c.resource == RLIMIT_AS && vorlix::test::kAddressSanitizer) continue;
    SCOPED_TRACE(c.resource);
    EXPECT_EXIT(
        {
          struct rlimit r {};
          ::getrlimit(c.resource, &r);
          r.rlim_cur = c.bytes;
          if (::setrlimit(c.resource, &r) != 0) ::_exit(2);
          // An address-space limit also pays for what is mapped and the
          // threads' stacks: less is left than the limit.
          const uint64_t usable = vorlix::sys::usable_memory(files);
          ::_exit((c.resource == RLIMIT_AS ? usable < c.bytes && usable > 0 : usable == c.bytes) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
