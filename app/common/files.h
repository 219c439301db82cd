// File descriptors and whole-file reads, with failures raised as OSError.
#pragma once

#include <string>

namespace tessary {

// Owns one file descriptor and closes it on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Reads fd to its end; `name` names it in errors. On a non-blocking
// descriptor with nothing to read yet it waits for data, or with
// stop_when_empty takes that moment as the end.
std::string read_fd(int fd, const std::string& name, bool stop_when_empty = false);

struct ReadFileOptions {
  // Anything but a regular file is refused (EINVAL).
  bool regular_only = false;
  // Opens with O_NONBLOCK and reads only what is there, so a FIFO placed at
  // the path cannot hang us.
  bool nonblocking = false;
};

// The raw bytes of a file. A directory raises IsADirectoryError.
std::string read_file(const std::string& path, ReadFileOptions options = {});

}  // namespace tessary
