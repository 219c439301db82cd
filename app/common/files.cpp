/*
 * Owns descriptors through UniqueFd and reads whole files or descriptors into strings. Interrupted
 * reads are retried; any other failure raises an OSError that carries the given name or path.
 */
#include "common/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

namespace tessary {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // reset closes whatever descriptor this object holds before taking over the other's.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string read_fd(int fd, const std::string& name, bool stop_when_empty) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor has no data yet. The loop either ends here or blocks in poll
      // until the descriptor is readable, then retries the read.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stop_when_empty) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) raise_os_error(name);
        continue;
      }
      raise_os_error(name);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_file(const std::string& path, ReadFileOptions options) {
  int flags = O_RDONLY | O_CLOEXEC | (options.nonblocking ? O_NONBLOCK : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) raise_os_error(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_os_error(path);
  // Opening a directory read-only can succeed, so this fstat check is what turns it into
  // IsADirectoryError.
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  if (options.regular_only && !S_ISREG(st.st_mode)) throw OSError(EINVAL, path);
  return read_fd(fd.get(), path, options.nonblocking);
}

}  // namespace tessary
