/*
 * Starts a program as a child through posix_spawn and tracks it in ChildProcess until it is
 * reaped. The constructor can pipe the child's stdout and stderr back, restores default signal
 * handling, closes inherited descriptors from 3 up and drops one environment variable. poll, wait
 * and wait_until reap the child and keep its status in returncode_. release, run by the destructor
 * and by move assignment, kills and reaps a child still running. run_captured reads both pipes
 * until each reaches end of file, then waits for exit, all against one deadline.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/errors.h"
#include "common/files.h"

extern char** environ;

namespace tessary {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the spawn attribute objects so every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // These flags are set only after the matching init succeeds, so the destructor destroys only
  // objects that were initialized.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

void check(int rc) {
  if (rc != 0) throw OSError(rc);
}

// Exit codes come back as 0 to 255 and a death by signal as the negated signal number, so SIGKILL
// gives -9; any other status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Whole milliseconds until the deadline, rounded up so a wait never ends
// just before it; 0 once it has passed.
int ms_until(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // ceil turns 1.2 ms left into 2, and the cap keeps the count within poll's int argument.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  // Far enough for any real limit, near enough never to overflow.
  constexpr std::chrono::milliseconds cap{std::chrono::hours(24 * 365 * 10)};
  if (timeout > cap) timeout = cap;
  // A negative timeout becomes a deadline of now, so a wait against it checks the child once and
  // gives up.
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  return Clock::now() + timeout;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Always close-on-exec. Older kernels lack it; wait_until then sleeps in
  // short steps instead.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  // -1 tells wait_until to sleep in steps instead of polling a descriptor.
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty()) throw ValueError("cannot start a process without a program");

  // Pipes are close-on-exec on both ends: the child gets its write end only
  // through dup2 onto 1 or 2, and no other child ever inherits them.
  UniqueFd out_r, out_w, err_r, err_w;
  if (options.capture_stdout) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) raise_os_error();
    out_r.reset(p[0]);
    out_w.reset(p[1]);
  }
  if (options.capture_stderr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) raise_os_error();
    err_r.reset(p[0]);
    err_w.reset(p[1]);
  }

  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions));
  setup.actions_ok = true;
  if (out_w.valid()) check(posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1));
  if (err_w.valid()) check(posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2));
  // Descriptors opened by libraries without close-on-exec (a connection kept
  // alive for the backend, say) are no business of a tool program.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  check(posix_spawnattr_init(&setup.attr));
  setup.attr_ok = true;
  sigset_t defaults;
  // Every signal whose action can be reset goes back to its default in the child, and its mask is
  // emptied, so this process's handlers and blocked signals do not carry over. SIGKILL and SIGSTOP
  // are left out because their action cannot be changed.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  check(posix_spawnattr_setsigmask(&setup.attr, &empty));
  check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes non-const pointers. argv outlives the call, and the array ends with the null
  // terminator the call requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env;
  const std::string hidden = std::string(CHILD_HIDDEN_ENV_VAR) + "=";
  for (char** e = environ; e && *e; ++e) {
    // The match includes the "=", so only the variable with exactly that name is dropped; a longer
    // name sharing the prefix stays.
    if (std::strncmp(*e, hidden.c_str(), hidden.size()) == 0) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);

  // A bare name is looked up in PATH; a name with a slash is used as given.
  const bool search = argv[0].find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = search
               ? posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data())
               : posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.data());
  // The error carries the program name. No child exists on this path, so no pid is stored.
  if (rc != 0) throw OSError(rc, argv[0]);

  pid_ = pid;
  pidfd_ = open_pidfd(pid);
  // The read ends pass to the object only after the spawn has succeeded.
  out_fd_ = out_r.release();
  err_fd_ = err_r.release();
  // The write ends close here, so end of file arrives once the child (and
  // anything it passed them to) has closed its copies.
}

ChildProcess::~ChildProcess() {
  release();
}

// The moved-from object is left with pid -1 and no descriptors, so its destructor neither kills
// nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      returncode_(std::exchange(other.returncode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    returncode_ = std::exchange(other.returncode_, std::nullopt);
  }
  return *this;
}

void ChildProcess::release() noexcept {
  // A child not yet reaped is killed and waited for, so destroying the object does not leave it
  // running.
  if (pid_ > 0 && !returncode_) kill_and_reap();
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
  pid_ = -1;
}

void ChildProcess::close_stdout() noexcept {
  close_fd(out_fd_);
}
void ChildProcess::close_stderr() noexcept {
  close_fd(err_fd_);
}

// A non-blocking check that returns true once the child has been reaped, now or earlier, and false
// while it runs or when there is no child.
bool ChildProcess::poll() {
  if (returncode_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) raise_os_error();
  if (r == 0) return false;
  returncode_ = decode_status(status);
  // Once the child is reaped, its pidfd has no further use.
  close_fd(pidfd_);
  return true;
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    // poll first catches a child already reaped; otherwise waitpid blocks, and an interrupted call
    // goes round the loop again.
    while (!poll()) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        returncode_ = decode_status(status);
        close_fd(pidfd_);
      } else if (r < 0 && errno != EINTR) {
        raise_os_error();
      }
    }
    return returncode_;
  }
  return wait_until(deadline_after(*timeout));
}

std::optional<int> ChildProcess::wait_until(Clock::time_point deadline) {
  while (!poll()) {
    int ms = ms_until(deadline);
    if (ms == 0) return std::nullopt;
    // The pidfd becomes readable when the child exits, so poll sleeps until then or the deadline,
    // and the loop's poll() then reaps the child.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) raise_os_error();
    } else {
      // Without a pidfd the wait sleeps in steps of at most 10 ms, checking the child between
      // them: 25 ms left gives sleeps of 10, 10 and 5.
      int step = ms < 10 ? ms : 10;
      timespec ts{0, static_cast<long>(step) * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
  }
  return returncode_;
}

void ChildProcess::terminate() noexcept {
  // Only a child not yet reaped is signalled, so a pid that may since have been reused is not
  // signalled.
  if (pid_ > 0 && !returncode_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() noexcept {
  if (pid_ > 0 && !returncode_) ::kill(pid_, SIGKILL);
}

int ChildProcess::kill_and_reap() noexcept {
  if (returncode_) return *returncode_;
  // With no child, the status a SIGKILL would give is reported.
  if (pid_ <= 0) return -SIGKILL;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails, the status is still recorded as a SIGKILL death, so returncode_ is set on
  // every path.
  returncode_ = r == pid_ ? decode_status(status) : -SIGKILL;
  close_fd(pidfd_);
  return *returncode_;
}

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // The deadline is fixed before the spawn, so start-up time counts against the timeout.
  const auto deadline = deadline_after(timeout);
  ChildProcess child(argv);
  CapturedRun run;
  // Indexed through which[] below: slot 0 collects stdout and slot 1 stderr.
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  char buf[65536];

  // On timeout the child is killed and reaped and a default CapturedRun is returned, which drops
  // any output read so far.
  auto timed_out = [&] {
    child.kill_and_reap();
    return CapturedRun{};
  };

  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    pollfd fds[2];
    int which[2];
    // Only streams still open are polled, so a stream at end of file drops out and n can be 1.
    nfds_t n = 0;
    if (child.stdout_fd() >= 0) {
      fds[n] = {child.stdout_fd(), POLLIN, 0};
      which[n++] = 0;
    }
    if (child.stderr_fd() >= 0) {
      fds[n] = {child.stderr_fd(), POLLIN, 0};
      which[n++] = 1;
    }
    int ms = ms_until(deadline);
    if (ms == 0) return timed_out();
    int ready = ::poll(fds, n, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      raise_os_error();
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Each ready stream gets one read per round. A stream with more data stays ready and is read
      // again after the next poll, and a hang-up shows as a read of 0.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[i]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        // End of file closes that stream's descriptor, which takes it out of the next round and
        // ends the loop once both are closed.
        if (which[i] == 0)
          child.close_stdout();
        else
          child.close_stderr();
      } else if (errno != EINTR && errno != EAGAIN) {
        raise_os_error();
      }
    }
  }

  // Both pipes are closed here, yet the child may still be running, so the time left until the
  // same deadline bounds the wait.
  auto status = child.wait_until(deadline);
  if (!status) return timed_out();
  run.exit_status = status;
  return run;
}

void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips a descriptor that is open, and one whose check fails for a reason other than EBADF, so
    // only a closed slot is filled.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, so it lands on the closed slot when the lower ones are
    // open, and a later file cannot take 0, 1 or 2. The direction is opposite to normal use, so
    // reads from 0 and writes to 1 or 2 fail.
    int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held < 0) continue;
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace tessary
