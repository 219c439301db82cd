/*
 * Turns a user-given path into a canonical absolute one, checks it against deny and allow
 * directories, and streams the file's lines under a time limit to answer FileQuery calls.
 * _handle_file_query reads the call's JSON arguments, resolves the path strictly, applies the use
 * case's path rule, then _run_query opens a FileStream, wraps it in _TimedLines and passes the
 * lines to run_file_query. The stream reads the file directly through an open that refuses
 * symbolic links, or through "sudo -n cat" when run_as is "sudo". FileStream keeps one buffer with
 * begin_/end_ and scan offsets that fill shifts when it compacts, and close must run before
 * failure() is read, since sudo's exit status is known only then. Each failure becomes a result
 * with exit_code 2, an error name and another_round_trip.
 */
#include "ops/file_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "common/env.h"
#include "common/json.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

// Splits on '/', dropping empty parts and "." but keeping "..": "/a//./b/" gives {"a", "b"}. The
// views point into path, so the caller's string must outlive them.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so ".." at the root stays at the root.
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The root is special-cased so that child_of("/", "a") is "/a" rather than "//a".
std::string child_of(const std::string& path, std::string_view name) {
  std::string out = path;
  if (out != "/") out += '/';
  out += name;
  return out;
}

// readlink neither appends a NUL nor reports truncation, so a result that fills the buffer may be
// cut; the buffer doubles until the link text is strictly shorter than it.
std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// An empty user, as in a bare "~", means the current user's home_dir(); otherwise the password
// database is asked, with a 16384-byte buffer when sysconf gives no size.
std::optional<std::string> user_home(std::string_view user) {
  if (user.empty()) {
    std::string home = home_dir();
    if (home.empty()) return std::nullopt;
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  std::string name(user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// getcwd fails with ERANGE while the buffer is too small, so the buffer doubles until it fits; any
// other error gives nullopt.
std::optional<std::string> current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

// Walks components left to right on top of an already canonical path.
class Resolver {
 public:
  explicit Resolver(bool strict) : strict_(strict) {}

  // Appends rest to path, resolving links; false on a loop or a failure.
  bool join(std::string& path, std::string_view rest) {
    for (std::string_view name : path_parts(rest)) {
      // ".." is applied to the text of path, which already holds no links, so dropping the last
      // component lands on the real parent.
      if (name == "..") {
        path = parent_of(path);
        continue;
      }
      std::string next = child_of(path, name);
      struct stat st {};
      // Without strict, a missing component is kept literally and the walk goes on, so a path to a
      // file not yet created still resolves.
      if (::lstat(next.c_str(), &st) != 0) {
        if (strict_) return false;
        path = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        path = std::move(next);
        continue;
      }
      auto known = seen_.find(next);
      if (known != seen_.end()) {
        // Still being resolved: we came round to it again.
        if (!known->second) return false;
        path = *known->second;
        continue;
      }
      // The link is marked as in progress before its target is followed, so a chain that leads
      // back to it finds nullopt above and fails instead of recursing forever.
      seen_[next] = std::nullopt;
      std::optional<std::string> target = read_link(next);
      // MAX_LINK_NESTING bounds how deeply link targets may nest; reaching it counts as a failure.
      if (!target || nesting_ >= MAX_LINK_NESTING) return false;
      // An absolute target restarts from "/"; a relative one starts from the link's own directory,
      // which path still holds because next has not been assigned yet.
      std::string resolved = starts_with(*target, "/") ? "/" : path;
      ++nesting_;
      bool ok = join(resolved, *target);
      --nesting_;
      if (!ok) return false;
      // The finished resolution is stored, so the same link met again through another route reuses
      // it.
      seen_[next] = resolved;
      path = std::move(resolved);
    }
    return true;
  }

 private:
  bool strict_;
  int nesting_ = 0;
  // Links met so far: their resolution, or absent while it is in progress.
  std::map<std::string, std::optional<std::string>> seen_;
};

}  // namespace

// An embedded NUL is refused because the C calls below would cut the path there. "~name/x" splits
// into user "name" and rest "/x"; a bare "~name" has no rest.
std::optional<std::string> resolve_real(std::string_view p, bool strict) {
  if (p.find('\0') != std::string_view::npos) return std::nullopt;
  std::string expanded(p);
  if (starts_with(p, "~")) {
    std::size_t slash = p.find('/');
    std::string_view user = p.substr(1, slash == std::string_view::npos ? p.size() - 1 : slash - 1);
    std::optional<std::string> home = user_home(user);
    if (!home) return std::nullopt;
    expanded = *home + std::string(slash == std::string_view::npos ? "" : p.substr(slash));
  }
  std::string path = "/";
  // Relative paths are joined onto the current directory, which must itself be absolute.
  if (!starts_with(expanded, "/")) {
    std::optional<std::string> cwd = current_dir();
    if (!cwd || !starts_with(*cwd, "/")) return std::nullopt;
    path = *cwd;
  }
  Resolver resolver(strict);
  if (!resolver.join(path, expanded)) return std::nullopt;
  return path;
}

// Component-wise test: the path is under dir when dir's parts are a prefix of its parts. The
// shared prefix is rebuilt and compared with dir_real as written, so "/srv/data/x" is under
// "/srv/data" and under "/", but not under "/srv/da"; a dir written with a trailing slash matches
// only a path whose parts equal its own.
bool _is_under(std::string_view path_real, std::string_view dir_real) {
  bool path_abs = starts_with(path_real, "/");
  bool dir_abs = starts_with(dir_real, "/");
  if (path_abs != dir_abs) return false;
  std::vector<std::string_view> req_parts = path_parts(path_real);
  std::vector<std::string_view> dir_parts = path_parts(dir_real);
  if (req_parts == dir_parts) return true;
  std::string common = path_abs ? "/" : "";
  for (std::size_t i = 0; i < req_parts.size() && i < dir_parts.size(); ++i) {
    if (req_parts[i] != dir_parts[i]) break;
    if (i > 0) common += '/';
    common += req_parts[i];
  }
  return common == dir_real;
}

// Deny entries are checked first and win over allow entries. Entries resolve non-strictly, so a
// directory that does not exist yet still matches its literal path; an entry that cannot be
// resolved is skipped, and a path matching no allow entry is refused, so an empty allow list
// refuses everything.
bool policy_allowed(std::string_view req_real, const std::vector<std::string>& allow_dirs,
                    const std::vector<std::string>& deny_dirs) {
  for (const std::string& entry : deny_dirs) {
    std::optional<std::string> dir = resolve_real(entry, false);
    if (dir && _is_under(req_real, *dir)) return false;
  }
  for (const std::string& entry : allow_dirs) {
    std::optional<std::string> dir = resolve_real(entry, false);
    if (dir && _is_under(req_real, *dir)) return true;
  }
  return false;
}

}  // namespace tessary::ops

// ---------------------------------------------------------------------------
// The file stream and the FileQuery handler.

namespace tessary::ops {

namespace {

using Clock = std::chrono::steady_clock;

// READ_CHUNK is the least free space kept in the buffer before a read; READ_MAX caps the bytes one
// read may take.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t READ_MAX = 1024 * 1024;

// Whole milliseconds until deadline, rounded up; 0 once it has passed.
int ms_until(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps a remaining 0.3 ms from turning into 0, which callers treat as an expired
  // deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) raise_os_error();
}

// Searches only [from, to); an empty or reversed range gives npos without calling memchr.
std::size_t find_byte(const std::string& buf, char c, std::size_t from, std::size_t to) {
  if (from >= to) return std::string::npos;
  auto* hit = static_cast<const char*>(std::memchr(buf.data() + from, c, to - from));
  return hit ? static_cast<std::size_t>(hit - buf.data()) : std::string::npos;
}

}  // namespace

// pollable is false for regular files, which poll always reports as ready; fill then reads without
// waiting.
FileStream::FileStream(std::unique_ptr<ChildProcess> proc_, UniqueFd fobj_, bool pollable)
    : proc(std::move(proc_)), fobj(std::move(fobj_)), pollable_(pollable) {}

// The line view points into buf_ or decoded_ and stays valid only until the next call.
ReadStatus FileStream::read_line(std::string_view& line, Clock::time_point deadline) {
  constexpr std::size_t npos = std::string::npos;
  for (;;) {
    // No line end lies in [begin_, cr_from_) or [begin_, lf_from_).
    std::size_t lf = find_byte(buf_, '\n', std::max(begin_, lf_from_), end_);
    lf_from_ = lf == npos ? end_ : lf;
    // CR is searched only before the first LF, so whichever terminator comes first ends the line.
    std::size_t cr = find_byte(buf_, '\r', std::max(begin_, cr_from_), lf == npos ? end_ : lf);
    cr_from_ = cr == npos ? (lf == npos ? end_ : lf) : cr;
    std::size_t stop = npos;
    std::size_t next = 0;
    // CR, LF and CR LF each end one line: "a\r\nb\n" gives "a" then "b", never an empty line
    // between them.
    if (cr != npos) {
      if (cr + 1 == end_ && !eof_) {
        // A CR LF may be split between two reads.
      } else {
        stop = cr;
        next = cr + 1 < end_ && buf_[cr + 1] == '\n' ? cr + 2 : cr + 1;
      }
    } else if (lf != npos) {
      stop = lf;
      next = lf + 1;
    } else if (eof_) {
      if (begin_ == end_) return ReadStatus::End;
      stop = end_;
      next = end_;
    }
    if (stop != npos) {
      std::string_view raw(buf_.data() + begin_, stop - begin_);
      begin_ = next;
      // Invalid UTF-8 is not passed on raw; decode_utf8_replace turns it into valid text in
      // decoded_.
      if (is_valid_utf8(raw)) {
        line = raw;
      } else {
        decoded_ = decode_utf8_replace(raw);
        line = decoded_;
      }
      return ReadStatus::Line;
    }
    // Everything between begin_ and end_ is one unfinished line, so this caps how far the buffer
    // can grow.
    if (end_ - begin_ > max_line_bytes_) {
      throw ValueError("a line is longer than " + std::to_string(max_line_bytes_) + " bytes");
    }
    bool timed_out = false;
    // fill returns false without timed_out only at end of input; the loop then runs again to hand
    // out the tail or End.
    if (!fill(deadline, timed_out) && timed_out) return ReadStatus::TimedOut;
  }
}

// Reads more bytes behind the unfinished line; false when nothing came.
bool FileStream::fill(Clock::time_point deadline, bool& timed_out) {
  // Compaction moves the unfinished line to the front, and the scan offsets shift by the same
  // amount so they keep pointing at the same bytes.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    lf_from_ = lf_from_ > begin_ ? lf_from_ - begin_ : 0;
    cr_from_ = cr_from_ > begin_ ? cr_from_ - begin_ : 0;
    begin_ = 0;
  }
  // The buffer at least doubles when it grows, so a long line costs a logarithmic number of
  // resizes.
  if (buf_.size() - end_ < READ_CHUNK) buf_.resize(std::max(buf_.size() * 2, end_ + READ_CHUNK));
  for (;;) {
    if (pollable_) {
      int ms = ms_until(deadline);
      if (ms == 0) {
        timed_out = true;
        return false;
      }
      // poll ignores an entry whose fd is -1, so the second entry only counts when sudo's error
      // pipe is open; draining it here keeps sudo from being held up by a full pipe.
      pollfd fds[2] = {{fobj.get(), POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t count = 1;
      if (proc && proc->stderr_fd() >= 0) {
        fds[1].fd = proc->stderr_fd();
        count = 2;
      }
      int ready = ::poll(fds, count, ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        raise_os_error();
      }
      if (count == 2 && fds[1].revents != 0) keep_stderr();
      // A wake-up for the error pipe alone brings no data for the line, so poll is called again.
      if (fds[0].revents == 0) continue;
    }
    // Bounded reads keep the clock checks of a long line close together.
    ssize_t got = ::read(fobj.get(), buf_.data() + end_, std::min(buf_.size() - end_, READ_MAX));
    if (got < 0) {
      // The descriptor is non-blocking, so EAGAIN just means no data yet.
      if (errno == EINTR || errno == EAGAIN) continue;
      raise_os_error();
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    // A line that never ends must not outgrow the time limit.
    if (Clock::now() > deadline) {
      timed_out = true;
      return false;
    }
    return true;
  }
}

// Takes what sudo has written to its error output, keeping the start of it.
void FileStream::keep_stderr() {
  // Reads until the pipe is empty; end of file or a real error closes the pipe so later polls stop
  // watching it. Only the first SUDO_STDERR_KEEP bytes are kept, but everything is read to drain
  // the pipe.
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(proc->stderr_fd(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0 || errno != EAGAIN) proc->close_stderr();
      return;
    }
    std::size_t room = SUDO_STDERR_KEEP - std::min(SUDO_STDERR_KEEP, stderr_.size());
    stderr_.append(chunk, std::min(room, static_cast<std::size_t>(got)));
  }
}

void FileStream::close() noexcept {
  // Taken before fobj is reset: whether the output reached end of file decides both the signal and
  // whether a status is reported.
  const bool ended_by_itself = eof_;
  fobj.reset();
  if (!proc) return;
  try {
    // After its output has ended by itself sudo is on its way out; a
    // signal now would hide how it ended.
    if (!ended_by_itself && !proc->poll()) proc->terminate();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    // For at most one second, sudo's last error output is collected so it can go into the failure
    // message.
    while (proc->stderr_fd() >= 0) {
      int ms = ms_until(deadline);
      if (ms == 0) break;
      pollfd fd{proc->stderr_fd(), POLLIN, 0};
      int ready = ::poll(&fd, 1, ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) keep_stderr();
    }
    std::optional<int> status = proc->wait_until(deadline);
    // A failure is recorded only when the output ended by itself and the exit status is non-zero,
    // for example "sudo exited with status 1: " followed by the trimmed error output.
    if (ended_by_itself && status && *status != 0) {
      std::string message = "sudo exited with status " + std::to_string(*status);
      std::string err = trim(stderr_);
      if (!err.empty()) message += ": " + err;
      failure_ = message;
    }
  } catch (...) {
    // Closing is best effort; the process is still killed and reaped below.
  }
  proc.reset();
}

// openat2 with RESOLVE_NO_SYMLINKS fails on a link in any component. Only when the kernel lacks
// openat2, or walk is set, is the path opened one directory at a time with O_NOFOLLOW. O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer.
UniqueFd _open_no_symlinks(const std::string& path_real, bool walk) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!walk) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path_real.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) raise_os_error(path_real);
  }
  // The walk starts at "/", so it accepts only absolute paths.
  if (!starts_with(path_real, "/")) throw OSError(EINVAL, path_real);
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) raise_os_error(path_real);
  std::vector<std::string_view> parts = path_parts(path_real);
  if (parts.empty()) {
    UniqueFd root(::open("/", flags));
    if (!root.valid()) raise_os_error(path_real);
    return root;
  }
  // Each directory is opened relative to the previous one, so none of them can be swapped for a
  // link between resolution and opening.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link met with O_PATH | O_NOFOLLOW | O_DIRECTORY reads as ENOTDIR;
      // report it as the link it is.
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      throw OSError(err, path_real);
    }
    dir = std::move(next);
  }
  std::string last(parts.back());
  // O_NOFOLLOW makes a link in the last component fail instead of being followed.
  UniqueFd fd(::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW));
  if (!fd.valid()) raise_os_error(path_real);
  return fd;
}

// With sudo, stdout is duplicated with close-on-exec and the original closed, so the stream holds
// the only copy; both pipes become non-blocking for poll. Without sudo, a directory is refused
// with EISDIR and anything other than a regular file is polled.
FileStream open_stream(const std::string& path_real, const std::string& run_as) {
  if (run_as == "sudo") {
    auto proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sudo", "-n", "--", "cat", "--", path_real});
    UniqueFd out(::fcntl(proc->stdout_fd(), F_DUPFD_CLOEXEC, 0));
    if (!out.valid()) raise_os_error();
    proc->close_stdout();
    set_nonblocking(out.get());
    set_nonblocking(proc->stderr_fd());
    return FileStream(std::move(proc), std::move(out), true);
  }
  UniqueFd fd = _open_no_symlinks(path_real);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_os_error(path_real);
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path_real);
  return FileStream(nullptr, std::move(fd), !S_ISREG(st.st_mode));
}

namespace {

// Counts only the time spent inside the stream against the limit.
class _TimedLines : public LineSource {
 public:
  // The limit covers only time spent inside read_line, not the time run_file_query takes between
  // lines.
  _TimedLines(FileStream& stream, std::int64_t timeout_seconds)
      : stream_(stream),
        timeout_seconds_(timeout_seconds),
        limit_(std::chrono::seconds(timeout_seconds)) {}

  bool next(NumberedLine& line) override {
    const Clock::time_point start = Clock::now();
    std::string_view text;
    // The deadline is the start of this read plus what remains of the budget.
    ReadStatus status = stream_.read_line(text, start + (limit_ - spent_));
    spent_ += Clock::now() - start;
    if (status == ReadStatus::End) return false;
    // spent_ can pass the limit even when a line arrived, since fill checks the clock only after a
    // read; both cases end the query.
    if (status == ReadStatus::TimedOut || spent_ > limit_) {
      throw FileQueryTimeoutError("FileQuery timeout after " + std::to_string(timeout_seconds_) +
                                  "s");
    }
    // Lines are numbered from 1.
    line = NumberedLine{++number_, text};
    return true;
  }

 private:
  FileStream& stream_;
  std::int64_t timeout_seconds_;
  Clock::duration limit_;
  Clock::duration spent_{0};
  std::int64_t number_ = 0;
};

}  // namespace

std::unique_ptr<LineSource> _iter(FileStream& stream, std::int64_t timeout_seconds) {
  return std::make_unique<_TimedLines>(stream, timeout_seconds);
}

// CRs are removed, then leading and trailing newlines. A text longer than n code points keeps n -
// 20 of them and the marker: with n 100, a 150-point text keeps 80; with n at most 20 only the
// marker remains.
std::string _ops_short(std::string_view v, std::size_t n) {
  std::string s;
  s.reserve(v.size());
  for (char c : v)
    if (c != '\r') s += c;
  std::size_t first = s.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of('\n') - first + 1);
  if (count_code_points(s) <= n) return s;
  std::size_t keep = n > 20 ? n - 20 : 0;
  return s.substr(0, code_point_prefix_bytes(s, keep)) + std::string(TRUNCATION_MARKER);
}

namespace {

const char* const FILE_QUERY = "FileQuery";

// Every error result has exit_code 2; callers add the fields the case needs.
Json _file_query_result(const char* error) {
  Json r = Json::object();
  r["tool"] = FILE_QUERY;
  r["exit_code"] = 2;
  r["error"] = error;
  return r;
}

// detail and another_round_trip are added to the named error.
Json _failed(const char* error, const std::string& detail) {
  Json r = _file_query_result(error);
  r["detail"] = detail;
  r["another_round_trip"] = true;
  return r;
}

bool _non_blank_text(const Json* v) {
  return v != nullptr && v->is_string() && !trim(v->get_ref<const std::string&>()).empty();
}

// Null when obj is not an object or lacks key, so lookups can be chained without checks.
const Json* _member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The allow and deny lists of FileQuery's path rule; both empty when any
// level is missing or not a mapping.
std::pair<std::vector<std::string>, std::vector<std::string>> _policy_lists(
    const std::optional<Json>& tool_config) {
  std::vector<std::string> allow, deny;
  if (!tool_config) return {allow, deny};
  const Json* rule = _member(*tool_config, FILE_QUERY);
  rule = rule ? _member(*rule, "restrict") : nullptr;
  rule = rule ? _member(*rule, "path") : nullptr;
  if (rule == nullptr || !rule->is_object()) return {allow, deny};
  auto texts = [](const Json* list, std::vector<std::string>& out) {
    // A list that is not an array gives nothing, and non-text entries are skipped.
    if (list == nullptr || !list->is_array()) return;
    for (const Json& entry : *list)
      if (entry.is_string()) out.push_back(entry.get<std::string>());
  };
  texts(_member(*rule, "allow"), allow);
  texts(_member(*rule, "deny"), deny);
  return {allow, deny};
}

// Truthiness of the numbering switch: the text "false" is a non-empty text.
bool _truthy(const Json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<std::int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  // Arrays and objects count as true when they are not empty.
  return !v->empty();
}

// The stream is closed on both paths before failure() is read, because sudo's exit status is known
// only after close.
Json _run_query(const std::string& path_real, const std::string& run_as, const std::string& q,
                bool with_line_numbers, std::int64_t timeout_seconds) {
  FileStream stream = open_stream(path_real, run_as);
  Json result;
  try {
    std::unique_ptr<LineSource> lines = _iter(stream, timeout_seconds);
    result = run_file_query(*lines, q, with_line_numbers);
  } catch (...) {
    stream.close();
    throw;
  }
  stream.close();
  // An empty or cut read is not the file's content.
  if (stream.failure()) throw ProcessError(*stream.failure());
  result["path"] = path_real;
  return result;
}

// exit_code defaults to 0 when absent or not an integer; without a text stdout the whole result,
// shortened, stands in for it.
void _report_result(OpsTrace& trace, const Json& result) {
  std::int64_t exit_code = 0;
  const Json* code = _member(result, "exit_code");
  if (code != nullptr && code->is_number_integer()) exit_code = code->get<std::int64_t>();
  const Json* out = _member(result, "stdout");
  std::string stdout_text = out != nullptr && out->is_string()
                                ? _ops_short(out->get_ref<const std::string&>())
                                : _ops_short(json_log(result));
  const Json* error = _member(result, "error");
  std::string stderr_text = _non_blank_text(error) ? error->get<std::string>() : "";
  trace.on_tool_result(FILE_QUERY, exit_code, stdout_text, stderr_text);
}

}  // namespace

// Each failure is caught and turned into a result, so the backend always gets an object. Blank or
// non-object arguments leave args empty and give "missing path"; text that does not parse throws
// and becomes file_query_failed.
Json _handle_file_query(const Json& call_item, const std::string& run_as,
                        const std::optional<Json>& tool_config, std::int64_t timeout_seconds,
                        OpsTrace* trace) {
  Json result;
  try {
    Json args = Json::object();
    const Json* arguments = _member(call_item, "arguments");
    if (arguments != nullptr && arguments->is_string() &&
        !trim(arguments->get_ref<const std::string&>()).empty()) {
      Json parsed = parse_json(arguments->get_ref<const std::string&>());
      if (parsed.is_object()) args = std::move(parsed);
    }
    // Records a denied start in the trace with the arguments as given, then the caller builds the
    // result.
    auto refuse = [&](const std::string& detail) {
      if (trace != nullptr)
        trace->on_tool_exec(FILE_QUERY, run_as, "<internal>", args, timeout_seconds, "denied",
                            detail);
    };
    const Json* path = _member(args, "path");
    const Json* q = _member(args, "q");
    if (!_non_blank_text(path)) {
      refuse("missing path");
      result = _failed("invalid_args", "missing path");
    } else if (!_non_blank_text(q)) {
      refuse("missing q parameter");
      result = _failed("invalid_args", "missing q");
    } else {
      const std::string requested = trim(path->get_ref<const std::string&>());
      // Strict resolution means a path that does not exist gives not_found, reported with the path
      // as typed.
      std::optional<std::string> real = resolve_real(requested, true);
      if (!real) {
        refuse("not found");
        result = _file_query_result("not_found");
        result["path"] = requested;
        result["another_round_trip"] = true;
      } else if (auto [allow, deny] = _policy_lists(tool_config);
                 !policy_allowed(*real, allow, deny)) {
        refuse("forbidden");
        result = _file_query_result("forbidden");
        result["path"] = *real;
        result["another_round_trip"] = true;
      } else {
        const bool numbered = _truthy(_member(args, "with_line_numbers"));
        const std::string query = trim(q->get_ref<const std::string&>());
        if (trace != nullptr) {
          // argv serves only the trace report; the query runs in process.
          Json argv = Json::array({FILE_QUERY, "--path", *real, "--q", query});
          if (numbered) argv.push_back("--with_line_numbers");
          try {
            trace->on_tool_exec(FILE_QUERY, run_as, "<builtin:FileQuery>", argv, timeout_seconds);
          } catch (...) {
            // The query goes on without its start report.
          }
        }
        result = _run_query(*real, run_as, query, numbered, timeout_seconds);
      }
    }
  } catch (const FileQueryTimeoutError& e) {
    result = _failed("tool_timeout", e.what());
  } catch (const OSError& e) {
    // An OS timeout is reported as tool_timeout, like the line-reading limit; other OS errors give
    // file_query_failed.
    result = e.error_number() == ETIMEDOUT ? _failed("tool_timeout", e.what())
                                           : _failed("file_query_failed", e.described());
  } catch (const std::exception& e) {
    result = _failed("file_query_failed", describe_exception(e));
  }
  if (trace != nullptr) {
    try {
      _report_result(*trace, result);
    } catch (...) {
      // The backend still gets its result.
    }
  }
  return result;
}

}  // namespace tessary::ops
