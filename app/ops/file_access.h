// File access of the built-in security tool: the path policy that decides
// which files may be read, the stream that reads one (directly or through
// `sudo -n cat`), and the FileQuery handler that joins them with the query
// language. Nothing here writes to the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/forms.h"
#include "common/process.h"
#include "ops/file_query.h"
#include "ops/trace.h"

namespace tessary::ops {

// Nesting of symbolic links, one inside another's target, that resolution
// follows before it gives up; guards the stack against pathological chains.
inline constexpr int MAX_LINK_NESTING = 1000;

// The canonical form of p: "~" and "~user" expanded, absolute, every link
// resolved, no ".", "..", repeated or trailing "/". Strict requires every
// component to exist and be reachable; non-strict keeps the unresolvable rest
// as written. Absent on a link loop or any other failure; never raises.
std::optional<std::string> resolve_real(std::string_view p, bool strict);

// True when path_real is dir_real or lies below it, by whole components.
bool _is_under(std::string_view path_real, std::string_view dir_real);

// Whether the canonical req_real may be read: no deny entry covers it and an
// allow entry does. Entries are resolved non-strictly at every call; an empty
// allow list allows nothing.
bool policy_allowed(std::string_view req_real, const std::vector<std::string>& allow_dirs,
                    const std::vector<std::string>& deny_dirs);

// The FileQuery time limit when the registry has no entry for it.
inline constexpr std::int64_t DEFAULT_FILE_QUERY_TIMEOUT_SECONDS = 15;
// What the trace receives of a FileQuery result at most.
inline constexpr std::size_t OPS_SHORT_LIMIT = 16000;
// The longest line a file query reads. The time limit alone would let a
// source without line ends (a device, a huge file) fill the memory first.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024 * 1024;
// The error output of `sudo cat` kept for its failure message.
inline constexpr std::size_t SUDO_STDERR_KEEP = 4096;

// Reading a file ran past the FileQuery time limit.
class FileQueryTimeoutError : public Error {
 public:
  explicit FileQueryTimeoutError(const std::string& message) : Error("TimeoutError", message) {}
};

enum class ReadStatus { Line, End, TimedOut };

// An open file stream: the file itself, or the standard output of a `sudo
// -n -- cat -- <path>` process that it owns. Lines are decoded as UTF-8 with
// every invalid sequence replaced by U+FFFD, and end at LF, CR LF or a lone
// CR.
class FileStream {
 public:
  FileStream() = default;
  // fobj is read without blocking; `pollable` when it can make us wait (a
  // pipe, a FIFO, a device), not for a regular file.
  FileStream(std::unique_ptr<ChildProcess> proc, UniqueFd fobj, bool pollable);
  ~FileStream() { close(); }
  FileStream(FileStream&&) noexcept = default;
  FileStream& operator=(FileStream&&) = delete;

  // The next line without its end, valid until the next call. Waits for data
  // only until deadline, and gives up a line still unfinished then, so a
  // source that never delivers or never ends its line cannot hold us.
  // Read errors raise OSError, a line longer than the line cap ValueError.
  ReadStatus read_line(std::string_view& line, std::chrono::steady_clock::time_point deadline);

  // Closes the stream; a sudo process still running is terminated unless the
  // stream reached its end by itself, and is waited for at most 1 second,
  // its error output drained. Never raises.
  void close() noexcept;
  // After close: why the read cannot be trusted, when sudo (or its cat)
  // exited with a non-zero status after the stream had ended by itself.
  const std::optional<std::string>& failure() const { return failure_; }
  // Lowers the line cap of MAX_LINE_BYTES (for tests).
  void set_max_line_bytes(std::size_t n) { max_line_bytes_ = n; }

  // The sudo process, or null for a file opened directly.
  std::unique_ptr<ChildProcess> proc;
  // What the lines are read from.
  UniqueFd fobj;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline, bool& timed_out);
  void keep_stderr();

  bool pollable_ = false;
  std::size_t max_line_bytes_ = MAX_LINE_BYTES;
  bool eof_ = false;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Where the search for the next line end goes on: no LF lies in
  // [begin_, lf_from_), no CR in [begin_, cr_from_).
  std::size_t lf_from_ = 0;
  std::size_t cr_from_ = 0;
  std::string decoded_;
  std::string stderr_;
  std::optional<std::string> failure_;
};

// Opens the canonical path_real for reading: run_as "sudo" starts `sudo -n
// -- cat -- <path>` (standard input shared, outputs piped); anything else
// opens the file itself, following no symbolic link on the way, without
// blocking on a FIFO. A directory raises IsADirectoryError; every failure
// to open or start raises.
FileStream open_stream(const std::string& path_real, const std::string& run_as);

// Opens path_real read-only and non-blocking, refusing (ELOOP) any symbolic
// link on the way: a link swapped in after the policy check cannot lead
// elsewhere. Uses openat2, or with `walk` (and where the kernel lacks
// openat2) a walk of O_NOFOLLOW opens from the root.
UniqueFd _open_no_symlinks(const std::string& path_real, bool walk = false);

// The source of the stream's lines numbered from 1, under a time limit that
// counts only the time spent reading: a wait or a line that takes past the
// limit raises FileQueryTimeoutError "FileQuery timeout after <N>s". The
// query's stages run between pulls and are not counted.
std::unique_ptr<LineSource> _iter(FileStream& stream, std::int64_t timeout_seconds);

// v without CRs and without LFs at both ends, cut to its first n - 20
// characters and "...<truncated>" when longer than n.
std::string _ops_short(std::string_view v, std::size_t n = OPS_SHORT_LIMIT);

// Serves one FileQuery call item: arguments, path policy from tool_config,
// the query over the file's numbered lines in the run mode, each step
// reported to trace (may be null). Always returns a tool result object.
Json _handle_file_query(const Json& call_item, const std::string& run_as,
                        const std::optional<Json>& tool_config, std::int64_t timeout_seconds,
                        OpsTrace* trace);

}  // namespace tessary::ops
