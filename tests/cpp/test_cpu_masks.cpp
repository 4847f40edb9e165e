// The CPU count the module works with, and the tests whose answers depend
// on it run again under narrowed CPU masks. A process may run on fewer CPUs
// than the machine has (taskset, a container's CPU set, a batch job), so
// each such test reads available_cpus(), and this program re-runs them in a
// child of its own whose affinity mask holds one CPU, then two: a test that
// compared with the machine's count would pass here and fail there.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/parallel/thread_pool.h"

extern char** environ;

using tamrel::available_cpus;

namespace {

// Every test whose expected answer depends on the CPU count; each reads it
// with available_cpus(), never caches it. A name here that no longer names
// a test fails the mask tests.
const char* const kCpuCountTests[] = {
    "CpuCount.AvailableCpusCountsTheAffinityMask",
    "ThreadPool.ProcessPoolIsBuiltOnceWithOneWorkerPerCore",
    "BatchRunner.ThreadCount",
    "MultiPlyStrategy.ParallelThreadCount",
    "RolloutConstruction.ThreadCountRule",
    "Games.AHugeThreadCountRunsOnBoundedThreads",
    "ThreadStateThreads.ARolloutSetsItsSharedTableForItsScopeOnly",
};

// Set in the child, so that a filter that ever named the mask tests could
// not start children of children.
constexpr const char* kNarrowedRun = "TAMREL_TEST_NARROWED_RUN";
constexpr int kMaxCpus = 4096;
// A child that has not finished by then is stuck; the tests it runs take
// about a second.
constexpr auto kChildLimit = std::chrono::seconds(300);

// The CPUs of the mask as the kernel states it (/proc/self/status,
// "Cpus_allowed_list: 0-3,6"), read apart from the module's own way (the
// sched_getaffinity call); empty if the file cannot be read.
std::vector<int> cpus_allowed_list() {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = "Cpus_allowed_list:";
  std::vector<int> cpus;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream ranges(line.substr(key.size()));
    std::string range;
    while (std::getline(ranges, range, ',')) {
      const std::size_t dash = range.find('-');
      const int first = std::stoi(range.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int c = first; c <= last; ++c) cpus.push_back(c);
    }
  }
  return cpus;
}

bool registered(const std::string& full_name) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j)
      if (full_name == std::string(suite.name()) + "." + suite.GetTestInfo(j)->name()) return true;
  }
  return false;
}

struct ChildRun {
  int status = -1;  // waitpid's
  std::string output;
  bool timed_out = false;
};

// Runs this test program again with `args`, its mask narrowed to `cpus`, and
// its environment without GTEST_ variables (a shard or an output file of the
// parent's run would change what the child runs or overwrite the parent's
// report).
ChildRun run_narrowed(const std::vector<int>& cpus, const std::vector<std::string>& args) {
  ChildRun run;
  // Everything the child needs is made before the fork: this process has
  // threads, so the child may only make async-signal-safe calls until exec.
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  const std::size_t set_size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(set_size, set);
  for (int c : cpus) CPU_SET_S(static_cast<std::size_t>(c), set_size, set);
  std::vector<std::string> arg_text = {"tamrel_cpp_tests"};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {std::string(kNarrowedRun) + "=1"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, kNarrowedRun, std::strlen(kNarrowedRun)) != 0)
      env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    CPU_FREE(set);
    run.output = "pipe: " + std::string(std::strerror(errno));
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the new descriptors open across exec.
    if (dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) _exit(120);
    if (sched_setaffinity(0, set_size, set) != 0) _exit(121);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(122);
  }
  CPU_FREE(set);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    run.output = "fork: " + std::string(std::strerror(errno));
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

class CpuMasks : public ::testing::TestWithParam<int> {};

}  // namespace

// The count the module uses is the number of CPUs in the process's mask.
TEST(CpuCount, AvailableCpusCountsTheAffinityMask) {
  const std::vector<int> allowed = cpus_allowed_list();
  if (allowed.empty()) GTEST_SKIP() << "/proc/self/status gives no Cpus_allowed_list";
  EXPECT_EQ(available_cpus(), static_cast<int>(std::min<std::size_t>(allowed.size(), kMaxCpus)));
}

TEST_P(CpuMasks, TheCpuCountTestsPassOnTheFirstCpusOfTheMask) {
  if (std::getenv(kNarrowedRun) != nullptr) GTEST_SKIP() << "already a narrowed run";
  const int n = GetParam();
  const std::vector<int> allowed = cpus_allowed_list();
  if (allowed.empty()) GTEST_SKIP() << "/proc/self/status gives no Cpus_allowed_list";
  if (static_cast<int>(allowed.size()) < n)
    GTEST_SKIP() << "this process may run on " << allowed.size() << " CPU(s): no mask of " << n << " to narrow to";

  std::string filter;
  for (const char* name : kCpuCountTests) {
    EXPECT_TRUE(registered(name)) << name << " names no test of this program";
    filter += (filter.empty() ? "" : ":") + std::string(name);
  }
  const std::vector<int> cpus(allowed.begin(), allowed.begin() + n);
  const ChildRun run = run_narrowed(cpus, {"--gtest_filter=" + filter, "--gtest_brief=1"});
  ASSERT_FALSE(run.timed_out) << "the narrowed run was still running after " << kChildLimit.count() << " s\n"
                              << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.output;
  const int exit_code = WEXITSTATUS(run.status);
  EXPECT_EQ(exit_code, 0) << run.output;
  // Every test named ran, and passed; none was skipped.
  const std::string passed =
      "[  PASSED  ] " + std::to_string(sizeof kCpuCountTests / sizeof kCpuCountTests[0]) + " tests.";
  EXPECT_NE(run.output.find(passed), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoCpus, CpuMasks, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneCpu") : std::string("TwoCpus");
                         });
