// Child processes started without a shell: pipes for their outputs, a time
// limit, kill and reap. A child never outlives the object that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

// The environment variable that carries the backend's API key. Children never
// see it: no tool needs it, and a tool that prints or logs its environment
// would otherwise expose it.
inline constexpr const char* CHILD_HIDDEN_ENV_VAR = "TESSARY_KEY";

struct SpawnOptions {
  // Each captured output is a pipe read through stdout_fd()/stderr_fd();
  // an output not captured is shared with this program.
  bool capture_stdout = true;
  bool capture_stderr = true;
};

// Owns one child process. The child shares our standard input and working
// directory, gets no descriptor beyond 0, 1 and 2, inherits the environment
// without TESSARY_KEY and starts with
// default signal dispositions and an empty signal mask (SIGPIPE is ignored
// here, but a child such as `cat` must die of it like anywhere else).
class ChildProcess {
 public:
  // argv[0] is an absolute program path, or a bare name looked up in PATH
  // ("sudo"). Raises OSError (for instance FileNotFoundError or
  // PermissionError naming argv[0]) when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, SpawnOptions options = {});
  // Kills (SIGKILL) and reaps a child still running; closes the pipes.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Read ends of the output pipes (close-on-exec); -1 when not captured or
  // already closed.
  int stdout_fd() const noexcept { return out_fd_; }
  int stderr_fd() const noexcept { return err_fd_; }
  void close_stdout() noexcept;
  void close_stderr() noexcept;

  // Reaps the child if it has ended, without blocking. True once it has.
  bool poll();
  // Exit status, or -N when signal N ended it; absent while not reaped.
  std::optional<int> returncode() const noexcept { return returncode_; }
  // Waits for the child to end, at most `timeout` when given; the exit
  // status, or absent when the time ran out first (the child keeps running).
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Waits until the steady-clock deadline at the latest.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
  // SIGTERM / SIGKILL to the child (only this process, not its children);
  // nothing once it has been reaped.
  void terminate() noexcept;
  void kill() noexcept;
  // SIGKILL and a blocking reap; the exit status (-9 unless it had ended).
  int kill_and_reap() noexcept;

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable when the child ends; -1 where the kernel lacks it
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> returncode_;
};

struct CapturedRun {
  // Exit status or -N for signal N; absent when the time limit was reached,
  // in which case the child was killed and reaped and the outputs are empty.
  std::optional<int> exit_status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out() const noexcept { return !exit_status.has_value(); }
};

// Runs argv to completion capturing both outputs in full. The time limit
// counts until the child has exited and both outputs are closed, so a
// grandchild holding a pipe open also runs into it; at the limit only the
// direct child is killed. Start failures raise as ChildProcess does.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// For a program's start: a standard descriptor that the caller left closed
// would otherwise be handed to the next file the program opens (a log), and
// what was meant for standard output would land in that file. Each closed
// one is held by /dev/null opened in the opposite direction, so using it
// still fails as it would while closed.
void hold_closed_standard_descriptors();

}  // namespace tessary
