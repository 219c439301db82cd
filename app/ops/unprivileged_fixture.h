// Test helper: runs a check in a child process that has dropped root's
// privileges, so that permission bits apply even when the tests run as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tessary::testing_support {

inline constexpr int UNPRIVILEGED_ID = 65534;  // nobody / nogroup

// The check's return value (0 meaning it passed), or -1 when the child could
// not drop its privileges or did not exit normally. The check reports its own
// failures on standard error.
inline int run_unprivileged(const std::function<int()>& check) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED_ID) != 0 ||
                             ::setuid(UNPRIVILEGED_ID) != 0))
      ::_exit(255);
    int result = check();
    std::fflush(nullptr);
    ::_exit(result);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

}  // namespace tessary::testing_support
