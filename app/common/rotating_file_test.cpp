/*
 * Exercises RotatingFile through its public append and a real temporary directory, then checks
 * file contents, modes and backup names. Most cases append nine-character records, so each written
 * line is exactly 10 bytes and the rotation arithmetic can be traced against max_bytes. Other
 * cases cover a second writer on the same path (another object, or a forked process), failures
 * reported as OSError, refused file types, and the free helper that lists existing backups.
 */
#include "common/rotating_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/temp_env_fixture.h"
#include "common/text.h"

namespace tessary {
namespace {

using testing_support::exists;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Nine characters, so that each line with its line feed takes 10 bytes.
std::string nine(char c) {
  return std::string(9, c);
}
std::string ten(char c) {
  return nine(c) + "\n";
}

TEST(RotatingFileTest, NewFileIsCreatedEmptyAndPrivate) {
  TempDir dir;
  // With umask 022 the 0600 passed to open survives unchanged, so a 0600 result shows the mode the
  // file was created with; the old mask is restored right after.
  mode_t old = ::umask(022);
  RotatingFile file(dir / "t.log", 100, 2);
  ::umask(old);
  EXPECT_TRUE(exists(dir / "t.log"));
  EXPECT_EQ(read_file(dir / "t.log"), "");
  EXPECT_EQ(mode_of(dir / "t.log"), 0600);
}

TEST(RotatingFileTest, ExistingFileIsAppendedToAndKeepsItsMode) {
  TempDir dir;
  write_file(dir / "t.log", "old\n");
  ::chmod((dir / "t.log").c_str(), 0644);
  // max_bytes 0 never rotates, so the old text stays ahead of the new line; the 0644 set above
  // stays because a create mode only applies to a new file.
  RotatingFile file(dir / "t.log", 0, 0);
  file.append("new");
  EXPECT_EQ(read_file(dir / "t.log"), "old\nnew\n");
  EXPECT_EQ(mode_of(dir / "t.log"), 0644);
}

TEST(RotatingFileTest, RotatesBeforeTheLineThatWouldReachTheSize) {
  struct Case {
    const char* name;
    std::int64_t max_bytes;
    std::string current, first, second;
  } cases[] = {
      // Five lines of 10 bytes each, a, b, c, d, e.
      {"reaching the size exactly rotates: one line per file", 20, ten('e'), ten('d'), ten('c')},
      {"one byte more leaves room for two lines", 21, ten('e'), ten('c') + ten('d'),
       ten('a') + ten('b')},
      {"room for all five: never rotated", 51, ten('a') + ten('b') + ten('c') + ten('d') + ten('e'),
       "", ""},
  };
  // With 20, every record after the first finds 10 + 10 >= 20 and rotates, so two backups keep
  // only the last three lines. With 21 the second line fits (20 < 21) and the third rotates, so
  // lines pair up. With 51 the five lines total 50 and never reach it.
  for (const auto& c : cases) {
    TempDir dir;
    RotatingFile file(dir / "t.log", c.max_bytes, 2);
    for (char ch : std::string("abcde")) file.append(nine(ch));
    EXPECT_EQ(read_file(dir / "t.log"), c.current) << c.name;
    EXPECT_EQ(read_file(dir / "t.log.1"), c.first) << c.name;
    EXPECT_EQ(read_file(dir / "t.log.2"), c.second) << c.name;
    // backup_count 2 lists only backup 1 for moving, and the rename of .1 onto .2 replaces the
    // oldest, so no third backup appears.
    EXPECT_FALSE(exists(dir / "t.log.3")) << c.name;
  }
}

TEST(RotatingFileTest, SizeCountsBytesNotCharacters) {
  TempDir dir;
  RotatingFile file(dir / "t.log", 12, 1);
  file.append("\xC3\xA9\xC3\xA9\xC3\xA9");  // 3 characters, 7 bytes with the line feed
  file.append("x");                         // 7 + 2 = 9: stays
  file.append("xyz");                       // 9 + 4 = 13: rotates first
  // Had characters been counted, 4 + 2 + 4 = 10 would stay below 12 and nothing would rotate.
  EXPECT_EQ(read_file(dir / "t.log"), "xyz\n");
  EXPECT_EQ(read_file(dir / "t.log.1"), "\xC3\xA9\xC3\xA9\xC3\xA9\nx\n");
}

TEST(RotatingFileTest, WithoutBackupsTheFileKeepsEveryLine) {
  TempDir dir;
  RotatingFile file(dir / "t.log", 15, 0);
  // The second and third records reach 15 and rotate, but with no backups a rotation only closes
  // and reopens the same file in append mode, so nothing is lost.
  for (char ch : std::string("abc")) file.append(nine(ch));
  EXPECT_EQ(read_file(dir / "t.log"), ten('a') + ten('b') + ten('c'));
  EXPECT_FALSE(exists(dir / "t.log.1"));
}

TEST(RotatingFileTest, NegativeSettingsCountAsZero) {
  TempDir dir;
  // Both values are clamped to 0 in the constructor.
  RotatingFile file(dir / "t.log", -5, -1);
  EXPECT_EQ(file.max_bytes(), 0);
  EXPECT_EQ(file.backup_count(), 0);
  // 20 records of 10 bytes give 200 bytes in one file, with no rotation.
  for (int i = 0; i < 20; ++i) file.append(nine('z'));
  EXPECT_EQ(read_file(dir / "t.log").size(), 200u);
  EXPECT_FALSE(exists(dir / "t.log.1"));
}

TEST(RotatingFileTest, OversizedRecordInAnEmptyFileDoesNotPushOutBackups) {
  TempDir dir;
  // The 31-byte lines are longer than max_bytes on their own, so only the rule that an empty file
  // is never rotated decides whether a rotation happens.
  RotatingFile file(dir / "t.log", 20, 1);
  file.append(nine('a'));
  file.append(std::string(30, 'b'));  // rotates away "a", then fills the empty file
  file.append(nine('c'));             // rotates away the long line
  EXPECT_EQ(read_file(dir / "t.log"), ten('c'));
  EXPECT_EQ(read_file(dir / "t.log.1"), std::string(30, 'b') + "\n");
  file.append(std::string(30, 'd'));  // file not empty: rotates, then the long line
  EXPECT_EQ(read_file(dir / "t.log"), std::string(30, 'd') + "\n");
  // The second rotation moved "c" into t.log.1, and with one backup the long "b" line was
  // discarded.
  EXPECT_EQ(read_file(dir / "t.log.1"), ten('c'));
}

TEST(RotatingFileTest, MultiLineRecordIsWrittenWhole) {
  TempDir dir;
  RotatingFile file(dir / "t.log", 0, 0);
  // Embedded line feeds are written untouched; only one line feed is added at the end.
  file.append("head\n  detail one\n  detail two");
  EXPECT_EQ(read_file(dir / "t.log"), "head\n  detail one\n  detail two\n");
}

TEST(RotatingFileTest, FollowsTheFileWhenAnotherWriterRotatedIt) {
  TempDir dir;
  // Two objects hold separate descriptors on one path, standing in for two processes; max_bytes 21
  // lets two 10-byte lines share a file.
  RotatingFile a(dir / "t.log", 21, 2);
  RotatingFile b(dir / "t.log", 21, 2);
  a.append(nine('1'));
  a.append(nine('2'));
  b.append(nine('3'));  // rotates: 1 and 2 move to t.log.1
  a.append(nine('4'));  // must land in the new t.log, not in the moved file
  // Before writing, a sees that the inode at the path differs from the one it holds and reopens
  // the new t.log. There 10 + 10 = 20 < 21, so "4" joins "3" without a second rotation.
  EXPECT_EQ(read_file(dir / "t.log"), ten('3') + ten('4'));
  EXPECT_EQ(read_file(dir / "t.log.1"), ten('1') + ten('2'));
}

TEST(RotatingFileTest, RecreatesAFileRemovedUnderIt) {
  TempDir dir;
  RotatingFile file(dir / "t.log", 0, 0);
  file.append("a");
  std::filesystem::remove(dir / "t.log");
  // stat on the path fails, so append reopens, which creates a fresh file with mode 0600 that
  // holds only the new line.
  file.append("b");
  EXPECT_EQ(read_file(dir / "t.log"), "b\n");
  EXPECT_EQ(mode_of(dir / "t.log"), 0600);
}

TEST(RotatingFileTest, TwoProcessesNeverInterleaveInsideALine) {
  TempDir dir;
  const std::string path = dir / "t.log";
  const int lines = 400;
  pid_t children[2];
  // Each child opens its own non-rotating RotatingFile and appends 400 lines of 3000 identical
  // bytes. _exit ends the child without running exit handlers or static destructors inherited from
  // the test process.
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RotatingFile file(path, 0, 0);
      std::string line(3000, k == 0 ? 'x' : 'y');
      for (int i = 0; i < lines; ++i) file.append(line);
      ::_exit(0);
    }
    children[k] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int xs = 0, ys = 0;
  const std::string content = read_file(path);
  // Any line that is not exactly 3000 x's or 3000 y's means two writes mixed inside it; the counts
  // below then show that no line was lost.
  for (std::string_view line : split_lines(content)) {
    if (line == std::string(3000, 'x'))
      ++xs;
    else if (line == std::string(3000, 'y'))
      ++ys;
    else
      FAIL() << "a line mixes both writers (" << line.size() << " bytes)";
  }
  EXPECT_EQ(xs, lines);
  EXPECT_EQ(ys, lines);
}

TEST(RotatingFileTest, FailuresAreRaisedAsOSError) {
  TempDir dir;
  try {
    // Open fails with ENOENT, which OSError reports as the kind FileNotFoundError.
    RotatingFile missing(dir / "no-such-dir/t.log", 0, 0);
    FAIL() << "opening under a missing directory succeeded";
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }

  // /dev/full is a character device, so it passes the type check, but each write to it fails with
  // ENOSPC, which write_all raises instead of retrying.
  if (!exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  RotatingFile full("/dev/full", 0, 0);
  try {
    full.append("lost");
    FAIL() << "a write to /dev/full succeeded";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
    EXPECT_EQ(e.message(), "[Errno 28] No space left on device: '/dev/full'");
  }
}

TEST(RotatingFileTest, FailedRotationIsReportedButTheLineIsKept) {
  TempDir dir;
  RotatingFile file(dir / "t.log", 20, 1);
  file.append(nine('a'));
  // rename(t.log, t.log.1) then fails. No backup below 1 exists to move first, and the descriptor
  // stays open, so the record is still written before the error is rethrown.
  std::filesystem::create_directory(dir / "t.log.1");  // the rename onto it fails
  try {
    file.append(nine('b'));
    FAIL() << "the failed rotation was not reported";
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), "IsADirectoryError");
  }
  EXPECT_EQ(read_file(dir / "t.log"), ten('a') + ten('b'));
  std::filesystem::remove(dir / "t.log.1");
  // 20 + 10 >= 20 rotates, and the two lines kept through the failed rotation now move into
  // t.log.1.
  file.append(nine('c'));  // the next record rotates normally
  EXPECT_EQ(read_file(dir / "t.log"), ten('c'));
  EXPECT_EQ(read_file(dir / "t.log.1"), ten('a') + ten('b'));
}

TEST(RotatingFileTest, AFifoOrSocketAtThePathIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  // A reader keeps the FIFO open, so the open itself would succeed.
  int reader = ::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir / "sock.log";
  // sun_path is a fixed-size array; the path must fit with room for the terminating zero left by
  // the zero-initialised address.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"a FIFO with a reader", dir / "fifo.log",
       "[Errno 22] Invalid argument: '" + std::string(dir / "fifo.log") + "'"},
      {"a socket", sock_path, "[Errno 6] No such device or address: '" + sock_path + "'"},
  };
  for (const auto& c : cases) {
    try {
      RotatingFile file(c.path, 0, 0);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const OSError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
  ::close(sock);
  ::close(reader);
  // Without a reader the open fails at once instead of waiting for one.
  try {
    RotatingFile file(dir / "fifo.log", 0, 0);
    ADD_FAILURE() << "a FIFO without a reader opened";
  } catch (const OSError& e) {
    // A non-blocking write-only open of a FIFO with no reader fails with ENXIO instead of waiting.
    EXPECT_EQ(e.error_number(), ENXIO);
  }
}

TEST(RotatingFileTest, DevNullServesAsALog) {
  RotatingFile file("/dev/null", 5, 3);
  // No exception is the whole check. While the device reports a size of 0, the empty-file rule
  // means no rotation, and so no rename under /dev, is attempted.
  file.append("a record longer than the rotation size");
  file.append("and another");
}

TEST(RotatingFileTest, AHugeBackupCountMovesOnlyTheBackupsThatExist) {
  TempDir dir;
  write_file(dir / "t.log.3", ten('c'));
  write_file(dir / "t.log.03", "not a backup name\n");
  write_file(dir / "t.log.x", "not a backup name\n");
  RotatingFile file(dir / "t.log", 20, 2147483647);
  // On the second record 20 >= 20 rotates. The helper lists only 3 ("03" starts with a zero, "x"
  // is not a number), so .3 moves to .4, and then t.log becomes .1. No .2 is ever made.
  for (char ch : std::string("ab")) file.append(nine(ch));
  EXPECT_EQ(read_file(dir / "t.log"), ten('b'));
  EXPECT_EQ(read_file(dir / "t.log.1"), ten('a'));
  EXPECT_FALSE(exists(dir / "t.log.2"));
  EXPECT_FALSE(exists(dir / "t.log.3"));
  EXPECT_EQ(read_file(dir / "t.log.4"), ten('c'));
  EXPECT_EQ(read_file(dir / "t.log.03"), "not a backup name\n");
}

TEST(RotatingFileTest, ExistingBackupsAreListedHighestFirstBelowTheCount) {
  TempDir dir;
  for (const char* name : {"t.log.1", "t.log.2", "t.log.10", "t.log.11", "t.log.0", "t.log.01",
                           "t.log.-1", "t.log.", "t.log.1x", "u.log.5", "t.log.99999999999"})
    write_file(dir / name, "");
  // Below 11 only 1, 2 and 10 pass. 0 and -1 fail n >= 1, 01 starts with a zero, the empty and
  // "1x" suffixes do not parse whole, u.log has another stem, and 99999999999 overflows int.
  EXPECT_EQ(_existing_backups(dir / "t.log", 11), (std::vector<int>{10, 2, 1}));
  EXPECT_EQ(_existing_backups(dir / "t.log", 2147483647), (std::vector<int>{11, 10, 2, 1}));
  // A bound of 1 admits no n >= 1, so nothing is listed.
  EXPECT_EQ(_existing_backups(dir / "t.log", 1), (std::vector<int>{}));
}

}  // namespace
}  // namespace tessary
