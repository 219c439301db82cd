// End to end: the entry program's start-up, run as a real process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_env_fixture.h"

// Source of the parent's environment, which run_program copies before applying overrides.
extern char** environ;

namespace tessary {
namespace {

using testing_support::exists;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A status of -1 means the spawn failed or the child did not exit normally, for example because a
// signal killed it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with the given arguments and the current environment
// changed by overrides (nullopt removes a variable).
Outcome run_program(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& overrides,
                    bool stdout_closed = false, const char* program = TESSARY_BINARY) {
  // Holds the files that receive the child's standard output and error; it must live until both
  // have been read back after the wait.
  TempDir io;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // A variable's name is the text before its first '=', and any overridden name is dropped here.
    // So with {"HOME": "/tmp/h"}, "HOME=/root" is skipped and "HOME=/tmp/h" is added below, while
    // a nullopt value only removes it.
    if (!overrides.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : overrides)
    if (value) env_text.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // These pointers point into env_text's strings, so env_text must not change before posix_spawn
  // returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv[0] is the program path itself, followed by the caller's arguments.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a child that reads input sees end of file at once
  // rather than the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closing descriptor 1 instead of redirecting it leaves that number free inside the child, which
  // is the situation the closed-output tests need.
  if (stdout_closed)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  Outcome outcome;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // When the spawn fails, the outcome has status -1 and empty out and err.
  if (rc != 0) return outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With descriptor 1 closed, no "out" file was opened, so nothing is read and out stays empty.
  if (!stdout_closed) outcome.out = read_file(io / "out");
  outcome.err = read_file(io / "err");
  return outcome;
}

// A configuration file on this host could add warnings of its own.
bool host_has_configuration() {
  // When this file exists, the tests skip their check that standard error is empty.
  return exists("/etc/tessary/tessary.cfg");
}

TEST(StartupTest, VersionCreatesTheLogDirectoryAndEmptyFiles) {
  for (const char* option : {"--version", "-V"}) {
    TempDir home;
    // With umask 022, modes of 0700 and 0600 can only come from the program's own choice, because
    // a default 0777 or 0666 would become 0755 or 0644. The old mask is restored right after the
    // run.
    mode_t old = ::umask(022);
    // An unknown LOG_LEVEL must neither fail the version output nor write to standard error.
    Outcome r = run_program({option}, {{"HOME", home.path()}, {"LOG_LEVEL", "no-such-level"}});
    ::umask(old);
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, "Tessary Client Package V6.2-13\n") << option;
    if (!host_has_configuration()) {
      EXPECT_EQ(r.err, "") << option;
    }
    EXPECT_EQ(mode_of(home / ".tessary"), 0700) << option;
    EXPECT_EQ(read_file(home / ".tessary/tessary.log"), "") << option;
    EXPECT_EQ(read_file(home / ".tessary/tessary.bill"), "") << option;
    EXPECT_EQ(mode_of(home / ".tessary/tessary.log"), 0600) << option;
    // A fresh start leaves no rotated copy of the log behind.
    EXPECT_FALSE(exists(home / ".tessary/tessary.log.1")) << option;
  }
}

TEST(StartupTest, UnusableHomeDoesNotStopTheProgram) {
  TempDir dir;
  // A regular file used as HOME means no .tessary directory can be made beneath it.
  write_file(dir / "a-file", "");
  struct Case {
    const char* name;
    std::string home;
  } cases[] = {
      {"home is a regular file", dir / "a-file"},
      {"home does not exist", dir / "missing/home"},
  };
  for (const auto& c : cases) {
    Outcome r = run_program({"--version"}, {{"HOME", c.home}});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "Tessary Client Package V6.2-13\n") << c.name;
    if (!host_has_configuration()) {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
  EXPECT_FALSE(exists(dir / "missing"));  // a missing home is not created for the user
}

// With descriptor 1 closed by the caller, the first file the program opens
// would take its number and receive what was meant for standard output; the
// text that cannot be written makes the program fail, help and version too.
TEST(StartupTest, ClosedStandardOutputIsNotTakenOverByTheLog) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"version", {"--version"}},
      {"help", {"--help"}},
      {"a run that fails", {"--use-case", "no-such-use-case.yaml"}},
  };
  for (const auto& c : cases) {
    TempDir home;
    Outcome r = run_program(c.args, {{"HOME", home.path()}}, /*stdout_closed=*/true);
    EXPECT_EQ(read_file(home / ".tessary/tessary.log"), "") << c.name;
    EXPECT_EQ(read_file(home / ".tessary/tessary.bill"), "") << c.name;
    // All three runs, including help and version, must exit with 2 once standard output cannot be
    // written.
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find("tessary-ops: warning: cannot write to standard output"),
              std::string::npos)
        << c.name << ": " << r.err;
  }
}

TEST(StartupTest, InstallationCheckFailsWhenItsReportCannotBeWritten) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
    TempDir home;
    Outcome r =
        run_program(args, {{"HOME", home.path()}}, /*stdout_closed=*/true, TESSARY_CHECK_BINARY);
    // The empty argument list is the report run, and {"--help"} is the help run.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "report" : "help");
    EXPECT_NE(r.err.find("tessary-ops-check: cannot write to standard output"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace tessary
