// Small helpers shared by the fuzz targets: a property check that crashes
// loudly, and scratch files for the loaders that take a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A broken property is a finding: print it and abort so libFuzzer keeps the
// input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace tessary::fuzz {

struct Scratch {
  std::string dir;
  std::vector<std::string> files;
};

inline Scratch& scratch() {
  // Never destroyed: the exit handler below still needs it.
  static Scratch& s = *[] {
    // Rewriting a file per input on ext4 flushes it each time (the
    // truncate-then-write heuristic); a tmpfs keeps the targets fast.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp                              ? tmp
                       : ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                : "/tmp";
    std::string tmpl = base + "/tessary-fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    // libFuzzer ends with exit() after -max_total_time and -runs.
    std::atexit([] {
      for (const std::string& f : scratch().files) ::unlink(f.c_str());
      ::rmdir(scratch().dir.c_str());
    });
    return new Scratch{tmpl, {}};
  }();
  return s;
}

// The private directory of this process (under TMPDIR, else /dev/shm or
// /tmp).
inline const std::string& scratch_dir() {
  return scratch().dir;
}

// A path inside the scratch directory, removed at exit.
inline std::string scratch_file(const std::string& name) {
  std::string path = scratch().dir + "/" + name;
  scratch().files.push_back(path);
  return path;
}

// Replaces the content of path with data; aborts when that fails, since a
// half-written file would make the run meaningless.
inline void write_file(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace tessary::fuzz
