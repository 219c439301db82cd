#include "common/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace tessary {

RotatingFile::RotatingFile(std::string path, std::int64_t max_bytes, int backup_count)
    : path_(std::move(path)),
      max_bytes_(max_bytes > 0 ? max_bytes : 0),
      backup_count_(backup_count > 0 ? backup_count : 0) {
  open_file();
}

RotatingFile::~RotatingFile() {
  close_file();
}

void RotatingFile::open_file() {
  // Non-blocking, so that a FIFO at the path cannot hold the program in
  // open(2) or in a write; only files that take appends like a file are kept.
  UniqueFd fd(::open(path_.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) raise_os_error(path_);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_os_error(path_);
  if (!_is_log_file_type(st.st_mode)) throw OSError(EINVAL, path_);
  fd_ = fd.release();
}

bool _is_log_file_type(mode_t mode) {
  return S_ISREG(mode) || S_ISCHR(mode);
}

std::vector<int> _existing_backups(const std::string& path, int below) {
  std::vector<int> found;
  std::string dir = ".";
  std::string stem = path;
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    stem = path.substr(slash + 1);
  }
  stem += '.';
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) raise_os_error(dir);
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem) continue;
    std::string_view digits = name.substr(stem.size());
    if (digits.front() == '0') continue;  // <path>.01 is no backup name we make
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n < below)
      found.push_back(n);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

void RotatingFile::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RotatingFile::replaced_on_disk() const {
  struct stat on_disk {};
  struct stat held {};
  if (::stat(path_.c_str(), &on_disk) != 0) return true;
  if (::fstat(fd_, &held) != 0) return true;
  return on_disk.st_dev != held.st_dev || on_disk.st_ino != held.st_ino;
}

void RotatingFile::rotate() {
  if (backup_count_ > 0) {
    // Only the backups that are there are moved, newest last, so a huge
    // backup_count costs nothing until that many backups exist.
    for (int i : _existing_backups(path_, backup_count_)) {
      std::string from = path_ + "." + std::to_string(i);
      std::string to = path_ + "." + std::to_string(i + 1);
      if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) raise_os_error(from);
    }
    // rename replaces an existing <path>.1, which is the backup to discard.
    std::string first = path_ + ".1";
    if (std::rename(path_.c_str(), first.c_str()) != 0) raise_os_error(path_);
  }
  close_file();
  open_file();
}

void RotatingFile::write_all(std::string_view bytes) {
  // One write(2) on an O_APPEND descriptor lands whole, so writers in other
  // processes never split a record. A short write (disk full) continues with
  // the rest, which either completes or yields the real errno.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RotatingFile::append(std::string_view record) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record);
  line += '\n';

  if (fd_ < 0 || replaced_on_disk()) {
    close_file();
    open_file();
  }

  std::optional<OSError> rotation_failure;
  if (max_bytes_ > 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) raise_os_error(path_);
    auto size = static_cast<std::int64_t>(st.st_size);
    // An empty file is never rotated: that would only push out the oldest
    // backup to make room for a record that is too long for any file.
    if (size > 0 && size + static_cast<std::int64_t>(line.size()) >= max_bytes_) {
      try {
        rotate();
      } catch (const OSError& e) {
        rotation_failure = e;
      }
    }
  }
  if (fd_ < 0) throw *rotation_failure;  // the reopen after rotation failed
  write_all(line);
  if (rotation_failure) throw *rotation_failure;
}

}  // namespace tessary
