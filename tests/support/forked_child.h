// Runs a check in a forked child, for what changes a process for good (the
// stop flag) or needs a fork to show (what a child inherits). The child's
// answer is its exit status; a child that does not answer in time is killed
// and reported as hung.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tamrel::testing {

// Status the child reports when check() returns without failing.
constexpr int CHILD_PASSED = 0;
// What in_forked_child returns for a child that was still running after the
// time allowed.
constexpr int CHILD_HUNG = -1;

// Runs check() in a forked child, which exits with its return value at once
// (no static destructors, no test-framework output). Returns the child's exit
// status, or CHILD_HUNG, or 128 + its signal.
inline int in_forked_child(const std::function<int()>& check,
                           std::chrono::milliseconds allowed = std::chrono::seconds(20)) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) ::_exit(check());
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return CHILD_HUNG;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tamrel::testing
