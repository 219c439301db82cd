// A log file rotated by size, with numbered backups <path>.1 (newest) to
// <path>.N (oldest). Shared by the diagnostic log and the JSON-lines logs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Whether a file of this type may serve as a log: a regular file, or a
// character device such as /dev/null. A FIFO or socket could block a writer.
bool _is_log_file_type(mode_t mode);
// The numbers N in [1, below) of the backups <path>.N that exist, highest
// first; one directory listing, however large `below` is.
std::vector<int> _existing_backups(const std::string& path, int below);

class RotatingFile {
 public:
  // Opens path for appending, creating it empty with mode 0600 (logs may hold
  // sensitive text). Anything but a regular file or a character device at the
  // path raises OSError(EINVAL); the open never blocks. max_bytes <= 0 never rotates; backup_count
  // <= 0 keeps no backups, so a rotation only reopens the file. Raises OSError.
  RotatingFile(std::string path, std::int64_t max_bytes, int backup_count);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends record and a line feed with one write(2), rotating first when the
  // file would reach max_bytes. The record may span several lines; it is
  // written whole. Raises OSError when the record could not be appended, or
  // when rotation failed (the record is then still appended to the current
  // file if that is possible).
  void append(std::string_view record);

  const std::string& path() const { return path_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

 private:
  void open_file();
  void close_file();
  // True when the file at path_ is no longer the one we hold open (another
  // process rotated it away).
  bool replaced_on_disk() const;
  void rotate();
  void write_all(std::string_view bytes);

  std::string path_;
  std::int64_t max_bytes_;
  int backup_count_;
  int fd_ = -1;
  std::mutex mutex_;
};

}  // namespace tessary
