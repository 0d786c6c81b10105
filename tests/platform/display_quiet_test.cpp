// Without a display, asking for one answers "headless" and prints nothing:
// the display library's own complaints (the Wayland client's "XDG_RUNTIME_DIR
// is invalid or not set") must not reach a host's stderr, while the host's
// own messages still do. Each case runs in a child with its own environment
// (and the child ends with _exit, so the display library's allocations are
// never leak-checked).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "zarns/winuser.h"

namespace {

struct Case {
  const char* name;
  const char* runtimeDir;  // XDG_RUNTIME_DIR; null: unset
};

// zfOpenDisplay's answer in a child without DISPLAY and WAYLAND_DISPLAY; what
// the child wrote to stderr goes to errPath.
int OpenDisplayInChild(const Case& c, const std::string& errPath) {
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("WAYLAND_SOCKET");
    unsetenv("SDL_VIDEODRIVER");
    if (c.runtimeDir) {
      setenv("XDG_RUNTIME_DIR", c.runtimeDir, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(100);
    const int opened = zfOpenDisplay();
    zfCloseDisplay();
    // The host's own line still reaches stderr.
    const char line[] = "host line\n";
    if (write(2, line, sizeof line - 1) != ssize_t(sizeof line - 1)) _exit(101);
    _exit(opened);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DisplayQuiet, NoDisplayAnswersHeadlessAndPrintsNothing) {
  zarns::test::TempDir dir;
  const Case cases[] = {
      {"runtime folder unset", nullptr},
      {"runtime folder empty", ""},
      {"runtime folder missing", "/nonexistent/zarns-runtime"},
      {"runtime folder present", dir.path().c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = dir / "stderr.txt";
    EXPECT_EQ(OpenDisplayInChild(c, err), 0);
    EXPECT_EQ(ReadAll(err), "host line\n");
  }
}

}  // namespace
