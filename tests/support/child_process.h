// Running a piece of a test in a forked child that an alarm ends: a call
// that hangs or crashes fails its test instead of stopping the suite.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace zarns::test {

// Runs body in a forked child that the alarm ends after `seconds`; the status
// waitpid gives, and the child's process id in *child when given. The child
// uses nothing of the test framework and leaves by _exit with body's result.
inline int InChild(const std::function<int()>& body, unsigned seconds, pid_t* child = nullptr) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  if (child) *child = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// A child's status in words, for failure messages.
inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM ? std::string("hung (ended by the alarm)")
                                       : "crashed with signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// True when the child left normally with exit code 0.
inline bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace zarns::test
