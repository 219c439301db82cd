/*
 * Exercises ChildProcess and run_captured with small /bin/sh scripts written into a temporary
 * directory owned by each test. The fixture counts open descriptors in SetUp and, in TearDown,
 * expects the same count and no remaining child, so every test, including those that time out or
 * fail to start, also checks that pipes were closed and children reaped. Most tests drive a table
 * of cases through one loop and tag each expectation with the case name.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_fixture.h"
#include "common/errors.h"
#include "common/temp_env_fixture.h"

namespace tessary {
namespace {

using std::chrono::milliseconds;
using testing_support::no_child_left;
using testing_support::open_fd_count;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Signal 0 sends nothing and only checks that the pid exists; a zombie still exists, so true here
// means the process was also reaped.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The temporary ofstream is flushed and closed at the end of its statement, before chmod and
// before the script runs; rewriting the same name replaces the previous case's script.
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Yields 0 when the file is missing or holds no number, which the callers' ASSERT_GT turns into a
// failure.
pid_t read_pid(const std::string& path) {
  pid_t pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = open_fd_count(); }
  void TearDown() override {
    EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor leaked";
    EXPECT_TRUE(no_child_left()) << "a child was left behind";
  }
  TempDir dir_;
  int fds_before_ = 0;
};

TEST_F(ProcessTest, CompletedRunsGiveStatusAndBothOutputs) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string out;
    std::string err;
  };
  // The arguments "x y", "$HOME" and ";" would be split, expanded or treated as a separator by a
  // shell, so "[x y][$HOME][;]" shows argv arrives unchanged. In the pipeline case head exits
  // after one line and yes dies of SIGPIPE; had it inherited SIG_IGN, it would get a write error
  // and report it on stderr, which the empty expected stderr rules out.
  const std::vector<Case> cases = {
      {"silent success", "exit 0\n", 0, "", ""},
      {"both outputs kept byte for byte", "printf 'a\\r\\nb'; printf 'boom\\n' >&2; exit 3\n", 3,
       "a\r\nb", "boom\n"},
      {"arguments arrive as single words", "printf '[%s]' \"$@\"\n", 0, "[x y][$HOME][;]", ""},
      {"a signal gives its negative number", "kill -TERM $$\n", -SIGTERM, "", ""},
      {"SIGPIPE has its default action in the child", "yes | head -n 1\n", 0, "y\n", ""},
      {"TESSARY_KEY is hidden, other variables pass",
       "printf '%s|%s' \"${TESSARY_KEY-unset}\" \"$TESSARY_PROCESS_TEST\"\n", 0, "unset|visible",
       ""},
  };
  // The program itself ignores SIGPIPE; the child must not inherit that.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // The key gets a value so that "unset" in the output shows it was removed, not just absent.
  ScopedEnv env("TESSARY_KEY", "secret");
  env.set("TESSARY_PROCESS_TEST", "visible");
  for (const auto& c : cases) {
    std::string prog = write_script(dir_, "p", c.body);
    auto run = run_captured({prog, "x y", "$HOME", ";"}, milliseconds(20000));
    ASSERT_TRUE(run.exit_status.has_value()) << c.name;
    EXPECT_EQ(*run.exit_status, c.status) << c.name;
    EXPECT_EQ(run.stdout_bytes, c.out) << c.name;
    EXPECT_EQ(run.stderr_bytes, c.err) << c.name;
  }
  ::signal(SIGPIPE, old_pipe);
}

// 40 rounds of 65536 bytes put 2,621,440 bytes on each pipe. A reader that drained one pipe before
// the other would leave the child blocked writing to the full other pipe, and the run would end at
// its time limit instead of with status 0.
TEST_F(ProcessTest, LargeOutputsOnBothPipesDoNotDeadlock) {
  // Far beyond a pipe's buffer on both outputs, written alternately.
  std::string prog = write_script(dir_, "big",
                                  "i=0; while [ $i -lt 40 ]; do\n"
                                  "  head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2\n"
                                  "  i=$((i+1)); done\n");
  auto run = run_captured({prog}, milliseconds(60000));
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, std::string(40 * 65536, '\0'));
  EXPECT_EQ(run.stderr_bytes, std::string(40 * 65536, '\0'));
}

TEST_F(ProcessTest, StandardInputIsShared) {
  std::string prog = write_script(dir_, "in", "readlink /proc/self/fd/0\n");
  char ours[4096] = {};
  // The buffer is zeroed and readlink gets one byte less than its size, so the result stays
  // NUL-terminated.
  ASSERT_GT(::readlink("/proc/self/fd/0", ours, sizeof ours - 1), 0);
  auto run = run_captured({prog}, milliseconds(20000));
  EXPECT_EQ(run.stdout_bytes, std::string(ours) + "\n");
}

TEST_F(ProcessTest, TimeLimitKillsAndReapsTheDirectChild) {
  std::string pidfile = dir_ / "pid";
  struct Case {
    const char* name;
    std::string body;
  };
  // The first case execs sleep, so the recorded $$ is the direct child itself; the second traps
  // TERM, so only SIGKILL can end it. In both the output written before the limit is dropped.
  const std::vector<Case> cases = {
      {"a child that sleeps past the limit",
       "echo $$ > " + pidfile + "; echo early; exec sleep 30\n"},
      {"a child that ignores SIGTERM",
       "trap '' TERM; echo $$ > " + pidfile + "; while :; do sleep 1; done\n"},
  };
  for (const auto& c : cases) {
    std::string prog = write_script(dir_, "slow", c.body);
    auto run = run_captured({prog}, milliseconds(300));
    EXPECT_TRUE(run.timed_out()) << c.name;
    EXPECT_EQ(run.stdout_bytes, "") << c.name << ": output is discarded";
    pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(process_gone(pid)) << c.name;
  }
}

// The script exits 0 at once, but the backgrounded sleep keeps the stdout pipe open, so the run
// still reaches its 300 ms limit and reports a timeout.
TEST_F(ProcessTest, GrandchildHoldingAPipeRunsIntoTheLimit) {
  std::string pidfile = dir_ / "grandchild";
  std::string prog =
      write_script(dir_, "bg", "sleep 30 & echo $! > " + pidfile + "\necho started\nexit 0\n");
  auto run = run_captured({prog}, milliseconds(300));
  pid_t grandchild = read_pid(pidfile);
  EXPECT_TRUE(run.timed_out());
  EXPECT_EQ(run.stdout_bytes, "");
  // Only the direct child is ours to kill; the test cleans up the rest.
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, ProgramsThatCannotStartRaise) {
  std::string plain = dir_ / "plain";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* name;
    std::string program;
    std::string described;
  };
  // A missing path and a file without execute permission map to different error kinds; a bare name
  // not found in PATH is reported as given, not as a searched path.
  const std::vector<Case> cases = {
      {"missing path", dir_ / "missing",
       "FileNotFoundError('[Errno 2] No such file or directory: '" + (dir_ / "missing") + "'')"},
      {"not executable", plain, "PermissionError('[Errno 13] Permission denied: '" + plain + "'')"},
      {"bare name not in PATH", "tessary-no-such-program",
       "FileNotFoundError('[Errno 2] No such file or directory: 'tessary-no-such-program'')"},
  };
  for (const auto& c : cases) {
    try {
      run_captured({c.program}, milliseconds(20000));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind() + "('" + e.message() + "')", c.described) << c.name;
    }
  }
}

TEST_F(ProcessTest, BareNamesAreLookedUpInPath) {
  write_script(dir_, "tessary-hello", "echo hello\n");
  // The directory comes first so the bare name resolves to the script just written.
  ScopedEnv env("PATH", dir_.path() + ":/usr/bin:/bin");
  auto run = run_captured({"tessary-hello"}, milliseconds(20000));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, "hello\n");
}

// Leaving the scope runs the destructor, which must kill and reap the 30-second sleep;
// process_gone then rules out a zombie.
TEST_F(ProcessTest, OwnerKillsAndReapsARunningChildOnDestruction) {
  pid_t pid = 0;
  {
    ChildProcess child({"/bin/sleep", "30"});
    pid = child.pid();
    EXPECT_GE(child.stdout_fd(), 0);
    EXPECT_FALSE(child.poll());
    EXPECT_EQ(child.returncode(), std::nullopt);
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ProcessTest, OwnerWaitsTerminatesAndMoves) {
  // Both outputs uncaptured, so both descriptors read -1.
  ChildProcess child({"/bin/sleep", "30"}, SpawnOptions{false, false});
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(child.stderr_fd(), -1);
  EXPECT_EQ(child.wait(milliseconds(50)), std::nullopt);
  ChildProcess moved(std::move(child));
  // The moved-from object keeps pid -1, so its destructor leaves the child alone.
  EXPECT_EQ(child.pid(), -1);
  moved.terminate();
  EXPECT_EQ(moved.wait(), -SIGTERM);
  EXPECT_TRUE(moved.poll());

  ChildProcess done({"/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(done.wait(milliseconds(20000)), 7);
  // Already reaped, the child keeps its status 7 rather than getting the -9 of a kill.
  EXPECT_EQ(done.kill_and_reap(), 7);
}

// The pipe targets are recorded as "pipe:[...]" strings, and a file is opened without
// close-on-exec. The ls child lists its own /proc/self/fd with link targets: its own stdout pipe
// must appear, but neither of the first child's pipes nor the stray file may.
TEST_F(ProcessTest, PipesReachNoOtherChild) {
  // While one child's pipes are open, a second child must not hold them:
  // otherwise the first child's output would never reach end of file.
  ChildProcess first({"/bin/sh", "-c", "exec cat"}, SpawnOptions{true, true});
  std::vector<std::string> ours;
  for (int fd : {first.stdout_fd(), first.stderr_fd()}) {
    char target[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    ours.push_back(target);
  }
  // A descriptor some library opened without close-on-exec stays here too.
  std::string stray_path = dir_ / "stray";
  int stray = ::open(stray_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(stray, 0);
  auto run = run_captured({"/bin/ls", "-l", "/proc/self/fd/"}, milliseconds(20000));
  ::close(stray);
  ASSERT_EQ(run.exit_status, 0);
  ASSERT_NE(run.stdout_bytes.find("pipe:["), std::string::npos) << "its own stdout is listed";
  for (const auto& pipe : ours) EXPECT_EQ(run.stdout_bytes.find(pipe), std::string::npos) << pipe;
  EXPECT_EQ(run.stdout_bytes.find(stray_path), std::string::npos) << run.stdout_bytes;
}

}  // namespace
}  // namespace tessary
