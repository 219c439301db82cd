/*
 * Checks whole-file reads, the error kind chosen for each failing path, and how non-blocking
 * descriptors either end or wait.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/temp_env_fixture.h"

namespace tessary {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(FilesTest, ReadsWholeFilesAndNamesFailuresAfterErrno) {
  TempDir dir;
  // 200000 bytes is more than the 65536-byte read buffer, so the read loop has to join several
  // chunks.
  std::string big(200000, 'x');
  write_file(dir.path() + "/big", big);
  EXPECT_EQ(read_file(dir.path() + "/big"), big);

  struct Case {
    const char* name;
    std::string path;
    ReadFileOptions options;
    const char* kind;
  } cases[] = {
      {"missing file", dir.path() + "/none", {}, "FileNotFoundError"},
      {"directory", dir.path(), {}, "IsADirectoryError"},
      {"fifo when only regular files are wanted", dir.path() + "/fifo", {true, true}, "OSError"},
  };
  // The FIFO is made after the case table but before the loop. Its case sets nonblocking, so
  // opening a FIFO that has no writer does not block, and regular_only then refuses it with
  // EINVAL.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    try {
      read_file(c.path, c.options);
      ADD_FAILURE() << c.name;
    } catch (const OSError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_NE(e.message().find(c.path), std::string::npos) << c.name;
    }
  }
}

TEST(FilesTest, NonBlockingReadOfAnIdleFifoDoesNotHang) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for ever.
  UniqueFd writer_side(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
  ASSERT_TRUE(writer_side.valid());
  // The open writer means the read sees no data rather than end of file. With nonblocking that
  // moment counts as the end, which gives an empty string.
  EXPECT_EQ(read_file(fifo, ReadFileOptions{.nonblocking = true}), "");
}

TEST(FilesTest, ReadFdWaitsOnANonBlockingPipeUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::usleep(50000);
    (void)!::write(fds[1], "late", 4);
    ::_exit(0);
  }
  // Closing the parent's write end lets the read reach end of file once the child exits. Until the
  // child writes, read_fd waits in poll.
  writer.reset();
  EXPECT_EQ(read_fd(reader.get(), "<pipe>"), "late");
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace tessary
