// Test helpers for code that starts child processes: how many descriptors
// this process holds, and whether any child is left running or unreaped.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>

namespace tessary::testing_support {

inline int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// True when this process has no child left, running or unreaped.
inline bool no_child_left() {
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace tessary::testing_support
