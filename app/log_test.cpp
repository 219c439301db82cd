/*
 * Exercises the logging module through its public functions, mostly on fresh Logger objects rather
 * than the process-wide ones. Each file test works in its own TempDir, and tests that depend on
 * LOG_LEVEL or TZ set them through ScopedEnv. Time-zone changes are followed by tzset so that
 * localtime_r sees them. Loss reports are compared exactly by capturing standard error with
 * gtest's internal capture.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "common/errors.h"
#include "common/temp_env_fixture.h"

namespace tessary {
namespace {

using testing_support::exists;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The moment 2024-03-07 09:15:02.417 UTC.
std::chrono::system_clock::time_point sample_time() {
  using namespace std::chrono;
  // At UTC this prints 09:15:02,417; the time-zone cases below shift the same moment.
  return sys_days{year{2024} / March / 7} + hours{9} + minutes{15} + seconds{2} + milliseconds{417};
}

const char* const TIME = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";

TEST(LogTest, LevelNames) {
  struct Case {
    const char* name;
    std::optional<LogLevel> level;
  } cases[] = {
      {"DEBUG", LogLevel::DEBUG},       {"INFO", LogLevel::INFO},      {"WARN", LogLevel::WARNING},
      {"WARNING", LogLevel::WARNING},   {"NOTSET", LogLevel::WARNING}, {"ERROR", LogLevel::ERROR},
      {"CRITICAL", LogLevel::CRITICAL}, {"FATAL", LogLevel::CRITICAL}, {"debug", std::nullopt},
      {"Info", std::nullopt},           {"10", std::nullopt},          {"", std::nullopt},
      {" ERROR", std::nullopt},         {"ERRROR", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_level(c.name), c.level) << c.name;
    // Each name also goes through LOG_LEVEL, so the environment path and its WARNING fallback for
    // "debug", "" and the rest are checked against the same table.
    ScopedEnv scope("LOG_LEVEL", c.name);
    EXPECT_EQ(log_level_from_env(), c.level.value_or(LogLevel::WARNING)) << c.name;
  }
  // With LOG_LEVEL removed entirely, not just empty, the default is still WARNING.
  ScopedEnv unset("LOG_LEVEL", std::nullopt);
  EXPECT_EQ(log_level_from_env(), LogLevel::WARNING);
}

TEST(LogTest, TimeIsLocalWithMilliseconds) {
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2024-03-07 09:15:02,417"},
      {"XXX-02", "2024-03-07 11:15:02,417"},  // two hours east of UTC
      {"XXX+10", "2024-03-06 23:15:02,417"},
  };
  // POSIX TZ offsets count west of UTC as positive, so "XXX+10" is ten hours behind and moves
  // 09:15 back to 23:15 on the previous day.
  for (const auto& c : cases) {
    {
      // tzset runs again once this scope restores TZ, so later cases and tests do not keep this
      // zone.
      ScopedEnv scope("TZ", c.tz);
      ::tzset();
      EXPECT_EQ(format_log_time(sample_time()), c.text) << c.tz;
    }
    ::tzset();
  }
  ScopedEnv scope("TZ", "UTC0");
  ::tzset();
  // 999 µs past .417 still prints 417, because milliseconds are truncated, not rounded.
  EXPECT_EQ(format_log_time(sample_time() + std::chrono::microseconds(999)),
            "2024-03-07 09:15:02,417");
  // Removing the 417 ms lands on a whole second and checks the zero padding ",000".
  EXPECT_EQ(format_log_time(sample_time() - std::chrono::milliseconds(417)),
            "2024-03-07 09:15:02,000");
}

TEST(LogTest, RecordLayouts) {
  ScopedEnv scope("TZ", "UTC0");
  ::tzset();
  LogSite site{"backend_client", "call_ops_backend_stream", 412};
  Logger detailed("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  EXPECT_EQ(detailed.format(LogLevel::ERROR, "ops backend_client: resp.close failed: x", site, "",
                            sample_time()),
            "2024-03-07 09:15:02,417 - backend_client - call_ops_backend_stream - 412 -ERROR - "
            "ops backend_client: resp.close failed: x");
  // A trace follows the message after a single line feed and is kept as given.
  EXPECT_EQ(
      detailed.format(LogLevel::CRITICAL, "m", site, "trace line 1\ntrace line 2", sample_time()),
      "2024-03-07 09:15:02,417 - backend_client - call_ops_backend_stream - 412 -CRITICAL - "
      "m\ntrace line 1\ntrace line 2");
  Logger billing("billing", LogLevel::INFO, Logger::Layout::MESSAGE_ONLY);
  // MESSAGE_ONLY leaves out the site and the level altogether.
  EXPECT_EQ(billing.format(LogLevel::INFO, "42 tokens", site, "", sample_time()),
            "2024-03-07 09:15:02,417 - 42 tokens");
}

TEST(LogTest, SiteNamesTheUnitFunctionAndLine) {
  LogSite site = LogSite::at();
  // LogSite::at() takes its default argument at the call, so the recorded line is the one above.
  unsigned line = __LINE__ - 1;
  EXPECT_EQ(site.unit, "log_test");
  EXPECT_EQ(site.function, "TestBody");
  EXPECT_EQ(site.line, line);
  // The lambda's site still names TestBody, because the name is cut at the enclosing function's
  // parameter list.
  auto in_lambda = [] { return LogSite::at(); };
  EXPECT_EQ(in_lambda().function, "TestBody");
}

TEST(LogTest, ThresholdFromLogLevel) {
  struct Case {
    const char* log_level;
    bool error_written, warning_written;
  } cases[] = {
      {"DEBUG", true, true},      {"INFO", true, true},    {"WARN", true, true},
      {"WARNING", true, true},    {"NOTSET", true, true},  {"ERROR", true, false},
      {"CRITICAL", false, false}, {"FATAL", false, false}, {"verbose", true, true},
      {"error", true, true},      {"", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv scope("LOG_LEVEL", c.log_level);
    Logger log("tessary", log_level_from_env(), Logger::Layout::DETAILED);
    log.open(dir / "t.log");
    log.log(LogLevel::ERROR, "an error");
    log.log(LogLevel::WARNING, "a warning");
    log.log(LogLevel::INFO, "an info");
    std::string text = read_file(dir / "t.log");
    EXPECT_EQ(text.find("an error") != std::string::npos, c.error_written) << c.log_level;
    EXPECT_EQ(text.find("a warning") != std::string::npos, c.warning_written) << c.log_level;
    // Only DEBUG and INFO lower the threshold to INFO. Unrecognised names such as "verbose" and
    // "error" give WARNING, so errors and warnings are written but info is not.
    bool info = std::string(c.log_level) == "DEBUG" || std::string(c.log_level) == "INFO";
    EXPECT_EQ(text.find("an info") != std::string::npos, info) << c.log_level;
  }
}

TEST(LogTest, ErrorRecordCarriesTheErrorAndTheCallStack) {
  TempDir dir;
  Logger log("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  log.open(dir / "t.log");
  unsigned line = 0;
  try {
    try {
      throw NetworkError("connection reset");
    } catch (...) {
      // throw_with_nested makes the OpsBackendError carry the NetworkError, which becomes the
      // "Raised while handling" line.
      std::throw_with_nested(OpsBackendError("close failed"));
    }
  } catch (const std::exception&) {
    log.exception("ops backend_client: resp.close failed: OpsBackendError('close failed')");
    line = __LINE__ - 1;
  }
  std::string text = read_file(dir / "t.log");
  // The pattern covers the whole file: header, both chain lines, then at least one stack line
  // indented by two spaces, each ending in a line feed.
  std::string head =
      std::string("^") + TIME + " - log_test - TestBody - " + std::to_string(line) +
      R"( -ERROR - ops backend_client: resp\.close failed: OpsBackendError\('close failed'\)
Error being handled: OpsBackendError\('close failed'\)
Raised while handling: NetworkError\('connection reset'\)
Call stack at the log call \(most recent call first\):
(  .+
)+$)";
  EXPECT_TRUE(std::regex_search(text, std::regex(head))) << text;

  // Outside any handler the record says so rather than inventing an error.
  log.exception("no error here");
  EXPECT_NE(read_file(dir / "t.log").find(" -ERROR - no error here\nError being handled: none\n"),
            std::string::npos);
}

TEST(LogTest, SetupCreatesPrivateDirectoryAndEmptyFiles) {
  TempDir home;
  // umask 022 clears no bit of 0700 or 0600, so the modes checked below are exactly the ones mkdir
  // and the open asked for.
  mode_t old = ::umask(022);
  Logger diagnostic("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  // Billing is built with WARNING so that the INFO check below shows setup_logs sets it.
  Logger billing("billing", LogLevel::WARNING, Logger::Layout::MESSAGE_ONLY);
  setup_logs(diagnostic, billing, home.path(), LogLevel::ERROR);
  ::umask(old);
  EXPECT_EQ(mode_of(home / ".tessary"), 0700);
  EXPECT_EQ(read_file(home / ".tessary/tessary.log"), "");
  EXPECT_EQ(read_file(home / ".tessary/tessary.bill"), "");
  EXPECT_EQ(mode_of(home / ".tessary/tessary.log"), 0600);
  EXPECT_EQ(mode_of(home / ".tessary/tessary.bill"), 0600);
  EXPECT_EQ(diagnostic.threshold(), LogLevel::ERROR);
  EXPECT_EQ(billing.threshold(), LogLevel::INFO);

  // An INFO record reaches billing but not the diagnostic log, whose threshold is ERROR.
  billing.log(LogLevel::INFO, "usage");
  EXPECT_TRUE(std::regex_match(read_file(home / ".tessary/tessary.bill"),
                               std::regex(std::string(TIME) + " - usage\n")));
  EXPECT_EQ(read_file(home / ".tessary/tessary.log"), "");
}

TEST(LogTest, SetupLeavesAnExistingDirectoryAsItIs) {
  TempDir home;
  // The existing directory gets 0755, which setup must not change, and an existing log whose text
  // must survive the open.
  std::filesystem::create_directory(home / ".tessary");
  ::chmod((home / ".tessary").c_str(), 0755);
  write_file(home / ".tessary/tessary.log", "earlier\n");
  Logger diagnostic("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  Logger billing("billing", LogLevel::INFO, Logger::Layout::MESSAGE_ONLY);
  setup_logs(diagnostic, billing, home.path(), LogLevel::WARNING);
  EXPECT_EQ(mode_of(home / ".tessary"), 0755);
  EXPECT_EQ(read_file(home / ".tessary/tessary.log"), "earlier\n");
  EXPECT_TRUE(exists(home / ".tessary/tessary.bill"));
}

TEST(LogTest, UnusableHomeIsReportedOnlyWhenARecordIsLost) {
  TempDir dir;
  write_file(dir / "not-a-dir", "");
  // A regular file used as home makes mkdir fail. The reason then comes from opening tessary.log
  // beneath it, as the expected errno text shows.
  struct Case {
    const char* name;
    std::string home;
    std::string reason;
  } cases[] = {
      {"home is a file", dir / "not-a-dir",
       "[Errno 20] Not a directory: '" + (dir / "not-a-dir/.tessary/tessary.log") + "'"},
      {"no home at all", "", "no home directory"},
  };
  for (const auto& c : cases) {
    Logger diagnostic("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
    Logger billing("billing", LogLevel::INFO, Logger::Layout::MESSAGE_ONLY);
    ::testing::internal::CaptureStderr();
    setup_logs(diagnostic, billing, c.home, LogLevel::WARNING);
    // INFO is below WARNING, so even without a file this record must produce no report.
    diagnostic.log(LogLevel::INFO, "below the threshold: not reported");
    std::string quiet = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "") << c.name;
    ::testing::internal::CaptureStderr();
    diagnostic.log(LogLevel::ERROR, "lost");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tessary-ops: warning: cannot write the log: " + c.reason + "\n")
        << c.name;
  }
}

TEST(LogTest, FailedWriteIsReportedAndIgnored) {
  // Opening /dev/full succeeds but every write fails for lack of space, which reaches the
  // write-failure path.
  if (!exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  Logger log("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  log.open("/dev/full");
  ::testing::internal::CaptureStderr();
  log.log(LogLevel::ERROR, "lost");
  // Two records give two identical reports: the logger keeps its file and tries again on each
  // record.
  log.log(LogLevel::ERROR, "lost again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessary-ops: warning: cannot write the log: [Errno 28] No space left on device: "
            "'/dev/full'\n"
            "tessary-ops: warning: cannot write the log: [Errno 28] No space left on device: "
            "'/dev/full'\n");
}

TEST(LogTest, RotatesAtOneMebibyteKeepingTwoBackups) {
  TempDir home;
  Logger diagnostic("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  Logger billing("billing", LogLevel::INFO, Logger::Layout::MESSAGE_ONLY);
  setup_logs(diagnostic, billing, home.path(), LogLevel::WARNING);
  const std::string record(1000, 'r');
  // Each line is about 1027 bytes (23-character time, " - ", 1000 characters, line end), so 3300
  // records come to roughly 3.39 MB, over three times the limit.
  for (int i = 0; i < 3300; ++i) billing.log(LogLevel::INFO, record);  // 3.4 MB: three rotations
  const std::string base = home / ".tessary/tessary.bill";
  for (const std::string& path : {base, base + ".1", base + ".2"}) {
    ASSERT_TRUE(exists(path)) << path;
    auto size = std::filesystem::file_size(path);
    EXPECT_LT(size, 1048576u) << path;
    // A backup was rotated away only when the next record no longer fitted.
    if (path != base) {
      // 1100 bytes leaves room for one record of about 1027 bytes, so a backup cannot have been
      // rotated early.
      EXPECT_GT(size, 1048576u - 1100) << path;
    }
  }
  // Only two backups are kept, so the oldest content is dropped and no ".3" appears.
  EXPECT_FALSE(exists(base + ".3"));
}

}  // namespace
}  // namespace tessary
