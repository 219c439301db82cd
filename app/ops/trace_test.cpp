/*
 * Tests the operations trace from end to end. They cover how "ops." environment settings become
 * debug and audit log policies, how a log path is chosen and probed, the rotating JSON-lines
 * writer, and the console line and log records each trace event produces. The fixture unsets the
 * settings and colour variables, points HOME at a scratch directory and fixes the umask so that
 * file modes can be compared. Log files are read back with each time stamp replaced by "TS" and
 * then compared with strings built by envelope. Traces come either from OpsTrace::from_env or
 * straight from hand-made policies, with a Console fixture capturing the printed transcript.
 */
#include "ops/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/temp_env_fixture.h"
#include "common/text.h"
#include "ops/console_fixture.h"
#include "ops/log_settings_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::exists;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The default colour sequences.
const std::string STD = "\x1b[0m";
// The expected colour of a line follows the event kind: tool calls and the exec header use
// REQUEST; context lines and tool output use PLUGIN; backend, headline and error lines use
// CONCLUSION. Lines about the run's own input use STD.
const std::string REQUEST = "\x1b[1;32m";
const std::string PLUGIN = "\x1b[2;3;37m";
const std::string CONCLUSION = "\x1b[1;33m";

// Every expected console line ends with the standard sequence before its newline, so a colour
// never runs into the next line.
std::string line(const std::string& colour, const std::string& prefix, const std::string& msg) {
  return colour + prefix + msg + STD + "\n";
}

using testing_support::Console;

// Lines of a JSON-lines file, each with its time stamp checked and then
// replaced by "TS" so the rest can be compared exactly.
std::vector<std::string> records(const std::string& path) {
  // A time stamp is UTC to the second with a trailing "Z", and no fractions are accepted.
  static const std::regex ts(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  std::vector<std::string> out;
  const std::string text = read_file(path);
  // Each record is re-serialised with json_log after its stamp is replaced, so spacing and key
  // order match the strings built by envelope.
  for (auto l : split_lines(text)) {
    Json record = Json::parse(l);
    EXPECT_TRUE(std::regex_match(record["ts"].get<std::string>(), ts)) << l;
    record["ts"] = "TS";
    out.push_back(json_log(record));
  }
  return out;
}

// The data argument is spliced in as raw JSON text. Every test trace uses the use case "uc-1", so
// only the run id and element vary.
std::string envelope(const std::string& run_id, const std::string& element,
                     const std::string& data) {
  return R"({"ts": "TS", "run_id": ")" + run_id + R"(", "use_case_id": "uc-1", "element": ")" +
         element + R"(", "data": )" + data + "}";
}

// Every "ops." setting unset, HOME a scratch directory, default colours.
class TraceTest : public ::testing::Test {
 protected:
  // Colour variables are unset so the default sequences above apply. HOME is redirected so that
  // any "~" path lands in home_, which lets tests show that nothing was created there.
  TraceTest() {
    testing_support::unset_log_settings(env_);
    for (const char* key : {"COLOR_STANDARD", "COLOR_REQUEST", "COLOR_PLUGIN_OUTPUT",
                            "COLOR_REASONING_OUTPUT", "COLOR_CONCLUSION"})
      env_.set(key, std::nullopt);
    env_.set("HOME", home_.path());
  }
  // Restores the umask that the old_umask_ initialiser replaced.
  ~TraceTest() override { ::umask(old_umask_); }

  // A path that no one can create: its parent is a regular file.
  std::string unwritable(const std::string& name) {
    // The blocker file is created once and reused, so a test may ask for several unwritable paths.
    std::string blocker = dir_ / "blocker";
    if (!exists(blocker)) write_file(blocker, "");
    return blocker + "/" + name;
  }

  // The destination "system" writes only to dir_/file. The user path is made unwritable, so a
  // fallback to it could not go unnoticed.
  FileLogPolicy policy(const std::string& file, bool redact = true) {
    FileLogPolicy pol;
    pol.enabled = true;
    pol.destination = "system";
    pol.path_system = dir_ / file;
    pol.path_user = unwritable(file);
    pol.redact = redact;
    return pol;
  }

  AuditPolicy audit(const std::string& file, std::vector<std::string> elements,
                    bool redact = true) {
    AuditPolicy pol;
    // Assigns only the FileLogPolicy part of pol, and then the audit-only element list is added.
    static_cast<FileLogPolicy&>(pol) = policy(file, redact);
    pol.elements = std::move(elements);
    return pol;
  }

  // Directory modes below are asserted for this umask.
  mode_t old_umask_ = ::umask(022);
  TempDir home_;
  TempDir dir_;
  ScopedEnv env_;
};

// Every known audit element, for tests in which the audit log must receive each event.
std::vector<std::string> all_elements() {
  return {std::begin(_KNOWN_AUDIT_ELEMENTS), std::end(_KNOWN_AUDIT_ELEMENTS)};
}

// ---- settings ----

TEST_F(TraceTest, SettingReaders) {
  // True words are matched after trimming and without regard to case. A value that is set but is
  // not a true word, such as "enable" or "2", gives false rather than the default; only blank or
  // unset values give the default.
  struct BoolCase {
    const char* name;
    std::optional<std::string> value;
    bool default_value;
    bool expected;
  } bools[] = {
      {"Yes in mixed case is true", "Yes", false, true},
      {"blanks around a true word are trimmed", " ON\t", false, true},
      {"y is true", "y", false, true},
      {"enable is false", "enable", true, false},
      {"2 is false", "2", true, false},
      {"a blank value gives the default", "   ", true, true},
      {"an unset value gives the default", std::nullopt, true, true},
  };
  for (const auto& c : bools) {
    ScopedEnv e("ops.test.value", c.value);
    EXPECT_EQ(_get_bool("ops.test.value", c.default_value), c.expected) << c.name;
  }

  // Only an optional sign followed by digits is read, with outer blanks trimmed. Units, fractions,
  // inner blanks or a lone sign give the default. Values out of range saturate at the 64-bit
  // limits instead of failing.
  struct IntCase {
    const char* name;
    std::optional<std::string> value;
    std::int64_t expected;
  } ints[] = {
      {"a plain number", " 42 ", 42},
      {"a plus sign", "+7", 7},
      {"a negative number", "-5", -5},
      {"a unit suffix gives the default", "1MB", 1048576},
      {"a fraction gives the default", "1.5", 1048576},
      {"a lone sign gives the default", "-", 1048576},
      {"inner blanks give the default", "1 000", 1048576},
      {"blank gives the default", "", 1048576},
      {"unset gives the default", std::nullopt, 1048576},
      {"a huge number sticks at the top", "99999999999999999999", INT64_MAX},
      {"a huge negative number sticks at the bottom", "-99999999999999999999", INT64_MIN},
      {"the smallest 64-bit number reads exactly", "-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ints) {
    ScopedEnv e("ops.test.value", c.value);
    EXPECT_EQ(_get_int("ops.test.value", 1048576), c.expected) << c.name;
  }

  // Pieces are split on commas and trimmed, empty pieces are dropped and repeats are kept, so an
  // all-comma value gives an empty list rather than the default.
  struct ListCase {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> expected;
  } lists[] = {
      {"blanks and empty pieces",
       " tool_call , ,errors,, context ",
       {"tool_call", "errors", "context"}},
      {"repetitions stay", "a,a", {"a", "a"}},
      {"only commas give nothing", ",,", {}},
      {"unset gives the default", std::nullopt, {"d"}},
  };
  for (const auto& c : lists) {
    ScopedEnv e("ops.test.value", c.value);
    EXPECT_EQ(_get_list("ops.test.value", {"d"}), c.expected) << c.name;
  }

  // _get trims only the outer blanks, and an unset name returns the fallback.
  ScopedEnv e("ops.test.value", "  value with  blanks ");
  EXPECT_EQ(_get("ops.test.value"), "value with  blanks");
  EXPECT_EQ(_get("ops.test.unset", "fallback"), "fallback");
}

TEST_F(TraceTest, WithoutSettingsBothLogsAreOffAndNothingIsCreated) {
  Console console;
  // Logs are off by default, so from_env opens no writer and probes no path.
  OpsTrace trace = OpsTrace::from_env(false, "uc-1", console.file());

  const FileLogPolicy& d = trace.debug_policy();
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.destination, "auto");
  EXPECT_EQ(d.path_system, "/var/log/tessary/tessary-ops.debug.jsonl");
  EXPECT_EQ(d.path_user, "~/.tessary/tessary-ops/debug.jsonl");
  EXPECT_EQ(d.max_bytes, 1048576);
  EXPECT_EQ(d.backup_count, 2);
  EXPECT_EQ(d.max_record_bytes, 65536);
  EXPECT_TRUE(d.redact);
  const AuditPolicy& a = trace.audit_policy();
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.path_system, "/var/log/tessary/tessary-ops.audit.jsonl");
  EXPECT_EQ(a.path_user, "~/.tessary/tessary-ops/audit.jsonl");
  EXPECT_TRUE(a.elements.empty());
  EXPECT_TRUE(a.redact);
  // A disabled log has no writer, so every later event skips the file side.
  EXPECT_EQ(trace.debug_writer(), nullptr);
  EXPECT_EQ(trace.audit_writer(), nullptr);
  EXPECT_EQ(trace.use_case_id(), "uc-1");
  // The run id has the random UUID form: version digit 4 and variant digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      trace.run_id(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << trace.run_id();
  // Each trace draws its own run id.
  EXPECT_NE(OpsTrace::from_env(false, "uc-1").run_id(), trace.run_id());

  // With the console off and both logs off, every event call must do nothing at all.
  trace.on_context("do it", "-", "event", "topic");
  trace.on_backend_result("r", "m", "h", 1, 2);
  trace.on_tool_call("c", "FileQuery", Json("{}"));
  trace.on_tool_exec("FileQuery", "user", "<builtin:FileQuery>", Json::array({"a"}), 15);
  trace.on_tool_result("FileQuery", 0, "", "");
  trace.on_ops_final("done");
  trace.on_error("run_ops", "boom");

  EXPECT_EQ(console.raw(), "");
  // Nothing is created under HOME even though both default user paths start with "~".
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

// The policies keep values as read: the destination is trimmed but not otherwise changed, and
// negative sizes and counts stay negative. Only "1MB", which is not a plain number, falls back to
// the default 1048576.
TEST_F(TraceTest, SettingsAreReadIntoThePolicies) {
  env_.set("ops.debug.enabled", "YES");
  env_.set("ops.debug.destination", " USER ");
  env_.set("ops.debug.path_system", dir_ / "d.jsonl");
  env_.set("ops.debug.max_bytes", "1MB");
  env_.set("ops.debug.backup_count", "-3");
  env_.set("ops.debug.max_record_bytes", "100");
  env_.set("ops.debug.redact", "off");
  env_.set("ops.audit.enabled", "enable");  // not a true word: the audit log stays off
  env_.set("ops.audit.elements", " tool_call , ,errors,,tool_call ");
  env_.set("ops.audit.max_bytes", "-10");

  OpsTrace trace = OpsTrace::from_env(false, "uc-1");
  const FileLogPolicy& d = trace.debug_policy();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.destination, "USER");
  EXPECT_EQ(d.max_bytes, 1048576);
  EXPECT_EQ(d.backup_count, -3);
  EXPECT_EQ(d.max_record_bytes, 100);
  EXPECT_FALSE(d.redact);
  EXPECT_FALSE(trace.audit_policy().enabled);
  EXPECT_EQ(trace.audit_policy().elements,
            (std::vector<std::string>{"tool_call", "errors", "tool_call"}));
  EXPECT_EQ(trace.audit_policy().max_bytes, -10);
  // The debug writer opens at the system path set above, which lies in the writable dir_.
  ASSERT_NE(trace.debug_writer(), nullptr);
  EXPECT_EQ(trace.debug_writer()->path(), dir_ / "d.jsonl");
  EXPECT_EQ(trace.audit_writer(), nullptr);
}

// Element names are checked while from_env reads the settings, before the debug log, which is
// enabled here, could create dir_/logs. Names are compared exactly, so "Context" is unknown, and
// they are checked even when the audit log is off. The message lists unknown names in their given
// order, in single quotes, or in double quotes when a name holds a single quote.
TEST_F(TraceTest, AuditElementChecksFailBeforeAnyFileIsTouched) {
  struct Case {
    const char* name;
    std::optional<std::string> enabled;
    std::optional<std::string> elements;
    std::string message;
  } cases[] = {
      {"audit on without elements", "true", std::nullopt,
       "ops.audit.enabled=true but ops.audit.elements is missing/empty"},
      {"audit on with only commas", "1", " , ,",
       "ops.audit.enabled=true but ops.audit.elements is missing/empty"},
      {"unknown names are checked with the audit log off", std::nullopt, "Context, all",
       "ops.audit.elements contains unknown elements: ['Context', 'all']"},
      {"unknown names are listed in order", "on", "context,bogus,errors,x y",
       "ops.audit.elements contains unknown elements: ['bogus', 'x y']"},
      {"a name holding a single quote is written in double quotes", "off", "it's",
       "ops.audit.elements contains unknown elements: [\"it's\"]"},
  };
  env_.set("ops.debug.enabled", "true");
  env_.set("ops.debug.path_system", dir_ / "logs/debug.jsonl");
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case restores both audit settings before the next case runs.
    ScopedEnv e;
    e.set("ops.audit.enabled", c.enabled);
    e.set("ops.audit.elements", c.elements);
    try {
      OpsTrace::from_env(false, "uc-1");
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ValueError& err) {
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
    EXPECT_FALSE(exists(dir_ / "logs")) << c.name;
  }
}

TEST_F(TraceTest, DestinationChoosesTheFile) {
  struct Case {
    const char* name;
    std::string destination;
    bool system_writable;
    std::string expected;  // "system", "user" or a failure message
  } cases[] = {
      {"auto prefers the system path", "auto", true, "system"},
      {"USER with a blank acts as auto", "USER ", true, "system"},
      {"an unknown word acts as auto", "syslog", true, "system"},
      {"an empty destination acts as auto", "", false, "user"},
      {"auto falls back to the user path", "auto", false, "user"},
      {"system uses the system path", "System", true, "system"},
      {"system never falls back", "system", false,
       "Log destination=system but path not writable: "},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    // Each case gets its own scratch directory, so whether the user file exists reflects this case
    // alone.
    std::string system = c.system_writable ? scratch / "sys/debug.jsonl" : unwritable("d.jsonl");
    FileLogPolicy pol;
    pol.enabled = true;
    pol.destination = c.destination;
    pol.path_system = system;
    pol.path_user = scratch / "user/debug.jsonl";
    ::testing::internal::CaptureStderr();
    try {
      auto writer = _init_file_logger("test.dest", "debug", pol);
      ASSERT_NE(writer, nullptr) << c.name;
      EXPECT_EQ(writer->path(), c.expected == "system" ? system : pol.path_user) << c.name;
      EXPECT_EQ(exists(scratch / "user/debug.jsonl"), c.expected == "user") << c.name;
    } catch (const ValueError& e) {
      // A failing "system" destination reports the system path it could not write, with no
      // fallback.
      EXPECT_EQ(e.message(), c.expected + system) << c.name;
    }
    // Choosing a path never writes to stderr, whether it falls back to the user path or fails.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
}

// A fallback to the user path creates ~/.tessary with the umask-based 0755, the last directory
// private at 0700 and an empty 0600 file from the writable probe. None of this produces a warning.
TEST_F(TraceTest, FallbackToTheUserPathCreatesAPrivateDirectoryWithoutWarning) {
  env_.set("ops.audit.enabled", "true");
  env_.set("ops.audit.elements", "errors");
  env_.set("ops.audit.path_system", unwritable("audit.jsonl"));
  ::testing::internal::CaptureStderr();
  OpsTrace trace = OpsTrace::from_env(false, "uc-1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string expected = home_.path() + "/.tessary/tessary-ops/audit.jsonl";
  ASSERT_NE(trace.audit_writer(), nullptr);
  EXPECT_EQ(trace.audit_writer()->path(), expected);
  EXPECT_EQ(mode_of(home_ / ".tessary/tessary-ops"), 0700);
  EXPECT_EQ(mode_of(home_ / ".tessary"), 0755);
  EXPECT_EQ(mode_of(expected), 0600);
  EXPECT_EQ(read_file(expected), "");
}

// When neither path is writable, each enabled log prints one warning on stderr and gets no writer.
// The trace itself still works, and errors still reach the console.
TEST_F(TraceTest, NoWritablePathWarnsOncePerLogAndLeavesItOff) {
  for (const char* kind : {"debug", "audit"}) {
    env_.set(std::string("ops.") + kind + ".enabled", "on");
    env_.set(std::string("ops.") + kind + ".path_system", unwritable(std::string(kind) + "-s"));
    env_.set(std::string("ops.") + kind + ".path_user", unwritable(std::string(kind) + "-u"));
  }
  env_.set("ops.audit.elements", "errors");
  ::testing::internal::CaptureStderr();
  Console console;
  OpsTrace trace = OpsTrace::from_env(true, "uc-1", console.file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessary-ops: warning: debug log enabled but no writable log path (system or user); "
            "logging disabled\n"
            "tessary-ops: warning: audit log enabled but no writable log path (system or user); "
            "logging disabled\n");
  EXPECT_EQ(trace.debug_writer(), nullptr);
  EXPECT_EQ(trace.audit_writer(), nullptr);
  trace.on_error("run_ops", "boom");
  EXPECT_EQ(console.raw(), line(CONCLUSION, "[error] ", "run_ops: boom"));
}

// ---- paths ----

TEST_F(TraceTest, ExpandPath) {
  // The scoped variables are restored when the test ends, so the TRACE_ names do not leak into
  // other tests.
  ScopedEnv e;
  e.set("TRACE_DIR", "/srv/logs");
  e.set("TRACE_UNSET", std::nullopt);
  struct Case {
    const char* name;
    std::string in;
    // Unset, empty or unterminated variable references are left literally. A "~" is expanded only
    // at the very start, and only for the current user or a known user name. Expansion runs once:
    // a value that itself holds "$NAME" is not expanded again, while a value that brings a leading
    // "~" is.
    std::string out;
  } cases[] = {
      {"$NAME", "$TRACE_DIR/a.jsonl", "/srv/logs/a.jsonl"},
      {"${NAME}", "${TRACE_DIR}x/a.jsonl", "/srv/logsx/a.jsonl"},
      {"$HOME", "$HOME/a", home_.path() + "/a"},
      {"an unset $NAME stays", "$TRACE_UNSET/a", "$TRACE_UNSET/a"},
      {"an unset ${NAME} stays", "/x/${TRACE_UNSET}/a", "/x/${TRACE_UNSET}/a"},
      {"an empty ${} stays", "/x/${}/a", "/x/${}/a"},
      {"an unterminated ${ stays", "/x/${TRACE_DIR", "/x/${TRACE_DIR"},
      {"a lone $ stays", "/x/$/a$", "/x/$/a$"},
      {"a leading ~ is the home directory", "~/.tessary/a", home_.path() + "/.tessary/a"},
      {"~ alone", "~", home_.path()},
      {"~user is that user's home", "~root/a", "/root/a"},
      {"an unknown user stays", "~no_such_user_zz/a", "~no_such_user_zz/a"},
      {"a ~ inside the path stays", "/a/~/b", "/a/~/b"},
      {"a ~ that a variable brings is expanded too", "${TRACE_T}/x", home_.path() + "/x"},
      {"values are not expanded again", "$TRACE_V", "$TRACE_DIR"},
  };
  // Set after the table is built and before the loop runs, which is when _expand_path reads them.
  e.set("TRACE_T", "~");
  e.set("TRACE_V", "$TRACE_DIR");
  for (const auto& c : cases) EXPECT_EQ(_expand_path(c.in), c.out) << c.name;
}

// Intermediate directories are made with 0755 under the fixture's 022 umask, and the last one with
// the default 0700. The file itself is not created. An existing directory keeps its mode, a
// symlinked parent is followed, and the explicit mode 0750 applies to the new last directory. An
// impossible parent throws OSError.
TEST_F(TraceTest, EnsureParentDirModesAndLinks) {
  _ensure_parent_dir(dir_ / "a/b/c/file.jsonl");
  EXPECT_EQ(mode_of(dir_ / "a"), 0755);
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0755);
  EXPECT_EQ(mode_of(dir_ / "a/b/c"), 0700);
  EXPECT_FALSE(exists(dir_ / "a/b/c/file.jsonl"));

  ::mkdir((dir_ / "kept").c_str(), 0751);
  _ensure_parent_dir(dir_ / "kept/file.jsonl");
  EXPECT_EQ(mode_of(dir_ / "kept"), 0751);

  ::mkdir((dir_ / "target").c_str(), 0755);
  std::filesystem::create_directory_symlink(dir_ / "target", dir_ / "link");
  _ensure_parent_dir(dir_ / "link/sub/file.jsonl", 0750);
  EXPECT_EQ(mode_of(dir_ / "target/sub"), 0750);

  EXPECT_THROW(_ensure_parent_dir(unwritable("x/y")), OSError);
}

// A relative path is resolved against the current directory at the time of the call. The old
// directory is restored before any assertion, so a failure cannot leave the process elsewhere.
TEST_F(TraceTest, RelativePathIsTakenAgainstTheCurrentDirectory) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  bool writable = _is_writable_path("rel/sub/x.jsonl");
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(writable);
  EXPECT_EQ(mode_of(dir_ / "rel/sub"), 0700);
  EXPECT_EQ(read_file(dir_ / "rel/sub/x.jsonl"), "");
}

// The probe creates a missing file empty with mode 0600, opens an existing file without truncating
// it or changing its mode, and rejects a directory.
TEST_F(TraceTest, WritableProbeCreatesAPrivateEmptyFileAndKeepsExistingOnes) {
  EXPECT_TRUE(_is_writable_path(dir_ / "new/probe.jsonl"));
  EXPECT_EQ(mode_of(dir_ / "new/probe.jsonl"), 0600);
  EXPECT_EQ(read_file(dir_ / "new/probe.jsonl"), "");

  write_file(dir_ / "old.jsonl", "kept\n");
  ::chmod((dir_ / "old.jsonl").c_str(), 0644);
  EXPECT_TRUE(_is_writable_path(dir_ / "old.jsonl"));
  EXPECT_EQ(mode_of(dir_ / "old.jsonl"), 0644);
  EXPECT_EQ(read_file(dir_ / "old.jsonl"), "kept\n");

  EXPECT_FALSE(_is_writable_path(unwritable("probe.jsonl")));
  EXPECT_FALSE(_is_writable_path(dir_.path()));  // a directory is no log file
}

// A FIFO is refused whether or not a reader holds it open, while a character device such as
// /dev/null passes.
TEST_F(TraceTest, WritableProbeRefusesAFifoWithOrWithoutAReader) {
  const std::string fifo = dir_ / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(_is_writable_path(fifo));  // a blocking open would wait for a reader
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(_is_writable_path(fifo));
  ::close(reader);
  EXPECT_TRUE(_is_writable_path("/dev/null"));
}

// ---- writer ----

TEST_F(TraceTest, WriterRotatesWithTwoBackups) {
  _JsonlLogger writer("test.rotate", dir_ / "logs/r.jsonl", 20, 2);
  // Each line is 9 bytes, so every third line rotates the file.
  for (int n = 1; n <= 7; ++n) writer.write(Json::object({{"n", n}}));
  EXPECT_EQ(read_file(dir_ / "logs/r.jsonl"), "{\"n\": 7}\n");
  EXPECT_EQ(read_file(dir_ / "logs/r.jsonl.1"), "{\"n\": 5}\n{\"n\": 6}\n");
  EXPECT_EQ(read_file(dir_ / "logs/r.jsonl.2"), "{\"n\": 3}\n{\"n\": 4}\n");
  EXPECT_FALSE(exists(dir_ / "logs/r.jsonl.3"));
  EXPECT_EQ(mode_of(dir_ / "logs"), 0700);
  EXPECT_EQ(mode_of(dir_ / "logs/r.jsonl"), 0600);
}

TEST_F(TraceTest, WriterWithoutBackupsOrRotationSizeKeepsEveryLine) {
  struct Case {
    const char* name;
    std::int64_t max_bytes;
    std::int64_t backup_count;
  } cases[] = {{"0 backups", 20, 0}, {"negative size", -1, 2}, {"size 0", 0, 2}};
  // A backup count of 0 or a size of 0 or less turns rotation off, and every line stays in the one
  // file.
  for (const auto& c : cases) {
    std::string path = dir_ / (std::string(c.name) + ".jsonl");
    _JsonlLogger writer("test.keep", path, c.max_bytes, c.backup_count);
    for (int n = 1; n <= 4; ++n) writer.write(Json::object({{"n", n}}));
    EXPECT_EQ(read_file(path), "{\"n\": 1}\n{\"n\": 2}\n{\"n\": 3}\n{\"n\": 4}\n") << c.name;
    EXPECT_FALSE(exists(path + ".1")) << c.name;
  }
}

TEST_F(TraceTest, WriterWritesTheLogFormOnOneLineAndKeepsAnExistingFilesMode) {
  write_file(dir_ / "w.jsonl", "old\n");
  ::chmod((dir_ / "w.jsonl").c_str(), 0640);
  // An existing file is appended to, not truncated, and keeps its own mode.
  _JsonlLogger writer("test.form", dir_ / "w.jsonl", 0, 0);
  Json record = Json::object();
  record["text"] = "caf\u00e9\nline\t\"q\"\x01";
  record["n"] = 1.5;
  writer.write(record);
  // The record is one line with its keys in insertion order. Non-ASCII text is written as is,
  // while newline, tab, quote and control characters are escaped.
  EXPECT_EQ(read_file(dir_ / "w.jsonl"),
            "old\n{\"text\": \"caf\u00e9\\nline\\t\\\"q\\\"\\u0001\", \"n\": 1.5}\n");
  EXPECT_EQ(mode_of(dir_ / "w.jsonl"), 0640);

  Json bad = Json::object({{"x", std::nan("")}});
  // NaN cannot be written as JSON, so the writer throws ValueError instead of writing a line.
  EXPECT_THROW(writer.write(bad), ValueError);
}

TEST_F(TraceTest, NewWriterUnderTheSameNameTakesOverTheName) {
  _JsonlLogger first("test.same", dir_ / "first.jsonl", 0, 0);
  first.write(Json::object({{"n", 1}}));
  _JsonlLogger second("test.same", dir_ / "second.jsonl", 0, 0);
  // The second writer now owns the name "test.same", so a write through the first one lands in
  // second.jsonl.
  first.write(Json::object({{"n", 2}}));
  second.write(Json::object({{"n", 3}}));
  EXPECT_EQ(read_file(dir_ / "first.jsonl"), "{\"n\": 1}\n");
  EXPECT_EQ(read_file(dir_ / "second.jsonl"), "{\"n\": 2}\n{\"n\": 3}\n");
}

TEST_F(TraceTest, LineThatCannotBeWrittenIsReportedAndDropped) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  _JsonlLogger writer("test.full", "/dev/full", 0, 0);
  ::testing::internal::CaptureStderr();
  // A failed write is reported on stderr with the OS error and the path, then dropped instead of
  // thrown.
  EXPECT_NO_THROW(writer.write(Json::object({{"n", 1}})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessary-ops: warning: test.full: log record lost: [Errno 28] No space left on "
            "device: '/dev/full'\n");

  // The audit log's write failures are raised, but a full disk is not one.
  AuditPolicy pol = audit("unused", {"errors"});
  pol.path_system = "/dev/full";
  // Built directly: console off, a fixed run id and use case, and a default debug policy.
  OpsTrace trace(false, "run-1", "uc-1", FileLogPolicy{}, pol);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(trace.on_error("run_ops", "boom"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("log record lost"), std::string::npos);
}

// ---- events ----

TEST_F(TraceTest, ContextTranscriptAndRecords) {
  const std::string i900(900, 'i');
  struct Case {
    const char* name;
    std::string instruction;
    std::optional<std::string> event_arg;
    std::string payload;
    std::string console;  // after the [context] line
    std::string data;
  } cases[] = {
      {"a run without an event", "Check disks", std::nullopt, "",
       line(STD, "[instruction] ", "Check disks") + line(STD, "[event-src] ", "<none>") +
           line(STD, "[event] ", "<empty>"),
       R"({"event_arg": "<none>", "instruction": "Check disks", "event_payload": ""})"},
      {"an event from standard input", "\n\nCheck\n", " - ", "\nALERT disk\nfull\n\n",
       line(STD, "[instruction] ", "Check") + line(STD, "[event-src] ", "-") +
           line(STD, "[event] ", "ALERT disk\nfull"),
       R"({"event_arg": "-", "instruction": "\n\nCheck\n", )"
       R"("event_payload": "\nALERT disk\nfull\n\n"})"},
      {"a blank payload shows as empty", "x", "", "\n \n\t\n",
       line(STD, "[instruction] ", "x") + line(STD, "[event-src] ", "<none>") +
           line(STD, "[event] ", "<empty>"),
       R"({"event_arg": "<none>", "instruction": "x", "event_payload": "\n \n\t\n"})"},
      {"a 900-character instruction is shortened on the console only", i900, "/tmp/ev", "e",
       line(STD, "[instruction] ", std::string(780, 'i') + "...<truncated>") +
           line(STD, "[event-src] ", "/tmp/ev") + line(STD, "[event] ", "e"),
       R"({"event_arg": "/tmp/ev", "instruction": ")" + i900 + R"(", "event_payload": "e"})"},
  };
  for (const auto& c : cases) {
    TempDir logs;
    FileLogPolicy debug = policy("unused");
    debug.path_system = logs / "debug.jsonl";
    AuditPolicy aud = audit("unused", {"context"});
    aud.path_system = logs / "audit.jsonl";
    Console console;
    // Both logs get the same context record, since the audit log here includes "context".
    OpsTrace trace(true, "run-1", "uc-1", debug, aud, console.file());
    trace.on_context(c.instruction, c.event_arg, c.payload, "ignored topic");
    EXPECT_EQ(console.raw(),
              line(PLUGIN, "[context] ", "use_case_id=uc-1 run_id=run-1") + c.console)
        << c.name;
    const std::vector<std::string> expected = {envelope("run-1", "context", c.data)};
    EXPECT_EQ(records(logs / "debug.jsonl"), expected) << c.name;
    EXPECT_EQ(records(logs / "audit.jsonl"), expected) << c.name;
  }
}

// With the console on and both logs off, on_context prints its four lines (context, instruction,
// event source and event). The configured user path is never created.
TEST_F(TraceTest, ConsoleOnWithLogsOffCreatesNothing) {
  env_.set("ops.debug.path_user", dir_ / "d/debug.jsonl");
  Console console;
  OpsTrace trace = OpsTrace::from_env(true, "uc-1", console.file());
  trace.on_context("go", std::nullopt, "", "");
  EXPECT_EQ(split_lines(console.raw()).size(), 4u);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
  EXPECT_FALSE(exists(dir_ / "d"));
}

// The debug log gets every event, while the audit log keeps only "tool_call".
TEST_F(TraceTest, EveryEventWithTheAuditElementFilter) {
  Console console;
  OpsTrace trace(true, "run-1", "uc-1", policy("debug.jsonl"), audit("audit.jsonl", {"tool_call"}),
                 console.file());
  trace.on_context("go", std::nullopt, "", "");
  trace.on_backend_result("req-1", "model-a", "", 3, 2);
  trace.on_backend_result("req-2", "model-a", "Disk check", 0, 1);
  trace.on_tool_call("call-1", "FileQuery", Json(R"({"path": "/etc/hosts", "q": "head 1"})"));
  trace.on_tool_call("call-2", "disk_usage", std::nullopt);
  trace.on_tool_call("call-3", "disk_usage", Json::object({{"a", 1}}));
  trace.on_tool_exec("disk_usage", "sudo", "/usr/libexec/t/du",
                     Json::array({"/usr/libexec/t/du", "--path", "/a b", "it's", ""}), 30);
  trace.on_tool_exec("FileQuery", "user", "<internal>", Json::object({{"q", "x"}}), 15, "denied",
                     "missing path");
  trace.on_tool_exec("x", "user", "/bin/x", nullptr, 5, "denied", "forbidden");
  trace.on_tool_result("disk_usage", 1, "used 10%", "warn: slow");
  trace.on_ops_final("All good.");
  trace.on_error("tool_exec", "tool_timeout: disk_usage (30s)");

  // The headline line appears only when the message is not empty. String arguments are printed as
  // given, null as None and objects in a quoted-key form. A list argv is shell-quoted on one line.
  // A denied exec prints only its status and reason, and non-empty tool output prints without a
  // summary.
  EXPECT_EQ(console.raw(),
            line(PLUGIN, "[context] ", "use_case_id=uc-1 run_id=run-1") +
                line(STD, "[instruction] ", "go") + line(STD, "[event-src] ", "<none>") +
                line(STD, "[event] ", "<empty>") +
                line(CONCLUSION, "[backend] ", "request_id=req-1 model=model-a removed=3 items=2") +
                line(CONCLUSION, "[backend] ", "request_id=req-2 model=model-a removed=0 items=1") +
                line(CONCLUSION, "[headline] ", "Disk check") +
                line(REQUEST, "[tool-call] ",
                     R"(FileQuery call_id=call-1 args={"path": "/etc/hosts", "q": "head 1"})") +
                line(REQUEST, "[tool-call] ", "disk_usage call_id=call-2 args=None") +
                line(REQUEST, "[tool-call] ", "disk_usage call_id=call-3 args={'a': 1}") +
                line(REQUEST, "[tool-exec] ", "disk_usage run_as=sudo timeout=30s") +
                line(PLUGIN, "[tool-argv] ", "/usr/libexec/t/du --path '/a b' 'it'\"'\"'s' ''") +
                line(PLUGIN, "[tool-exec] ", "status: denied:missing path") +
                line(PLUGIN, "[tool-exec] ", "status: denied:forbidden") +
                line(PLUGIN, "[tool-stdout] ", "used 10%") +
                line(PLUGIN, "[tool-stderr] ", "warn: slow") +
                line(CONCLUSION, "[error] ", "tool_exec: tool_timeout: disk_usage (30s)"));

  // String arguments are stored as a JSON string and not parsed. Backend records carry item_count
  // but not the removed count, and tool_exec records carry status and reason only when given.
  const std::string call1 =
      envelope("run-1", "tool_call",
               R"({"call_id": "call-1", "tool": "FileQuery", )"
               R"("arguments": "{\"path\": \"/etc/hosts\", \"q\": \"head 1\"}"})");
  const std::string call2 = envelope(
      "run-1", "tool_call", R"({"call_id": "call-2", "tool": "disk_usage", "arguments": null})");
  const std::string call3 =
      envelope("run-1", "tool_call",
               R"({"call_id": "call-3", "tool": "disk_usage", "arguments": {"a": 1}})");
  EXPECT_EQ(records(dir_ / "debug.jsonl"),
            (std::vector<std::string>{
                envelope("run-1", "context",
                         R"({"event_arg": "<none>", "instruction": "go", "event_payload": ""})"),
                envelope("run-1", "backend_headline",
                         R"({"request_id": "req-1", "used_model": "model-a", )"
                         R"("headline_message": "", "item_count": 2})"),
                envelope("run-1", "backend_headline",
                         R"({"request_id": "req-2", "used_model": "model-a", )"
                         R"("headline_message": "Disk check", "item_count": 1})"),
                call1,
                call2,
                call3,
                envelope("run-1", "tool_exec",
                         R"({"tool": "disk_usage", "run_as": "sudo", )"
                         R"("impl_path": "/usr/libexec/t/du", )"
                         R"("argv": ["/usr/libexec/t/du", "--path", "/a b", "it's", ""], )"
                         R"("timeout_seconds": 30})"),
                envelope("run-1", "tool_exec",
                         R"({"tool": "FileQuery", "run_as": "user", "impl_path": "<internal>", )"
                         R"("argv": {"q": "x"}, "status": "denied", "reason": "missing path", )"
                         R"("timeout_seconds": 15})"),
                envelope("run-1", "tool_exec",
                         R"({"tool": "x", "run_as": "user", "impl_path": "/bin/x", "argv": null, )"
                         R"("status": "denied", "reason": "forbidden", "timeout_seconds": 5})"),
                envelope("run-1", "tool_result",
                         R"({"tool": "disk_usage", "exit_code": 1, "stdout": "used 10%", )"
                         R"("stderr": "warn: slow"})"),
                envelope("run-1", "ops_final", R"({"text": "All good."})"),
                envelope("run-1", "errors",
                         R"j({"where": "tool_exec", "error": "tool_timeout: disk_usage (30s)"})j"),
            }));
  EXPECT_EQ(records(dir_ / "audit.jsonl"), (std::vector<std::string>{call1, call2, call3}));
}

// Audit backend records leave out item_count, and a repeated element name does not produce the
// record twice.
TEST_F(TraceTest, AuditBackendRecordHasNoItemCount) {
  OpsTrace trace(false, "run-1", "uc-1", FileLogPolicy{},
                 audit("audit.jsonl", {"backend_headline", "backend_headline"}));
  trace.on_backend_result("req-1", "model-a", "Hi", 4, 9);
  EXPECT_EQ(records(dir_ / "audit.jsonl"),
            (std::vector<std::string>{envelope(
                "run-1", "backend_headline",
                R"({"request_id": "req-1", "used_model": "model-a", "headline_message": "Hi"})")}));
}

TEST_F(TraceTest, FileQuerySummaryLine) {
  struct Case {
    const char* name;
    std::string tool;
    std::string out;
    std::string err;
    std::string console;
  } cases[] = {
      {"an empty FileQuery result", "FileQuery", "", "",
       line(PLUGIN, "[tool-result] ", "FileQuery exit_code=0 stdout_bytes=0 stderr_bytes=0")},
      {"blank FileQuery output counts UTF-8 bytes", "FileQuery", " \u00a0", "\n",
       line(PLUGIN, "[tool-result] ", "FileQuery exit_code=0 stdout_bytes=3 stderr_bytes=1") +
           line(PLUGIN, "[tool-stdout] ", " \u00a0") + line(PLUGIN, "[tool-stderr] ", "\n")},
      {"an external tool with empty output prints nothing", "disk_usage", "", "", ""},
      {"FileQuery with output gets no summary", "FileQuery", "1: a\n2: b", "",
       line(PLUGIN, "[tool-stdout] ", "1: a\n2: b")},
      {"a lower-case filequery is an external tool", "filequery", "", "", ""},
  };
  for (const auto& c : cases) {
    Console console;
    OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
    trace.on_tool_result(c.tool, 0, c.out, c.err);
    EXPECT_EQ(console.raw(), c.console) << c.name;
  }
}

// Tool output is redacted once, for console and both logs alike, when either log redacts. Error
// records follow each log's own switch, and the console error line is never redacted.
TEST_F(TraceTest, RedactSwitchesForToolOutputAndOtherRecords) {
  const std::string secret_out = "user=admin\npassword: hunter2\n";
  const std::string redacted_out = "user=admin\npassword: <redacted>\n";
  struct Case {
    const char* name;
    bool debug_redact;
    bool audit_redact;
    bool tool_output_redacted;
  } cases[] = {
      {"both off", false, false, false},
      {"debug only", true, false, true},
      {"audit only", false, true, true},
      {"both on", true, true, true},
  };
  for (const auto& c : cases) {
    TempDir logs;
    FileLogPolicy debug = policy("unused", c.debug_redact);
    debug.path_system = logs / "debug.jsonl";
    AuditPolicy aud = audit("unused", all_elements(), c.audit_redact);
    aud.path_system = logs / "audit.jsonl";
    Console console;
    OpsTrace trace(true, "run-1", "uc-1", debug, aud, console.file());
    trace.on_tool_result("t", 0, secret_out, "Bearer abc");
    trace.on_error("run_ops", "token=abc");

    const std::string out = c.tool_output_redacted ? redacted_out : secret_out;
    const std::string err = c.tool_output_redacted ? "Bearer <redacted>" : "Bearer abc";
    EXPECT_EQ(console.raw(), line(PLUGIN, "[tool-stdout] ", out) +
                                 line(PLUGIN, "[tool-stderr] ", err) +
                                 line(CONCLUSION, "[error] ", "run_ops: token=abc"))
        << c.name;
    const std::string result =
        envelope("run-1", "tool_result",
                 R"({"tool": "t", "exit_code": 0, "stdout": )" + json_log(Json(out)) +
                     R"(, "stderr": )" + json_log(Json(err)) + "}");
    auto error_record = [](bool redact) {
      return envelope("run-1", "errors",
                      std::string(R"({"where": "run_ops", "error": "token=)") +
                          (redact ? " <redacted>" : "abc") + "\"}");
    };
    EXPECT_EQ(records(logs / "debug.jsonl"),
              (std::vector<std::string>{result, error_record(c.debug_redact)}))
        << c.name;
    EXPECT_EQ(records(logs / "audit.jsonl"),
              (std::vector<std::string>{result, error_record(c.audit_redact)}))
        << c.name;
  }
}

// The debug log redacts by key and holds texts to 30 characters, so 40 "p" keep 30 - 20 = 10. The
// audit log, with redaction off and a limit of 0, keeps the arguments exactly.
TEST_F(TraceTest, RecordsAreRedactedByKeyAndTruncatedPerLog) {
  FileLogPolicy debug = policy("debug.jsonl");
  debug.max_record_bytes = 30;
  AuditPolicy aud = audit("audit.jsonl", {"tool_call"}, false);
  aud.max_record_bytes = 0;
  OpsTrace trace(false, "run-1", "uc-1", debug, aud);
  const std::string long_args = R"({"api_key": "k", "path": ")" + std::string(40, 'p') + "\"}";
  trace.on_tool_call("c1", "Tool", Json::parse(long_args));

  EXPECT_EQ(records(dir_ / "debug.jsonl"),
            (std::vector<std::string>{envelope(
                "run-1", "tool_call",
                R"({"call_id": "c1", "tool": "Tool", "arguments": {"api_key": "<redacted>", )"
                R"("path": "pppppppppp...<truncated>"}})")}));
  EXPECT_EQ(records(dir_ / "audit.jsonl"),
            (std::vector<std::string>{
                envelope("run-1", "tool_call",
                         R"({"call_id": "c1", "tool": "Tool", "arguments": )" + long_args + "}")}));
}

TEST_F(TraceTest, DebugFailuresAreSwallowedAuditAndConsoleFailuresAreRaised) {
  Json bad = Json::object({{"x", std::nan("")}});
  {
    OpsTrace trace(false, "run-1", "uc-1", policy("debug.jsonl"), AuditPolicy{});
    // Debug-log failures are swallowed, and the trace keeps writing later records to the same
    // file.
    EXPECT_NO_THROW(trace.on_tool_call("c", "t", bad));
    trace.on_ops_final("after");
    EXPECT_EQ(records(dir_ / "debug.jsonl"),
              (std::vector<std::string>{envelope("run-1", "ops_final", R"({"text": "after"})")}));
  }
  {
    OpsTrace trace(false, "run-1", "uc-1", FileLogPolicy{}, audit("audit.jsonl", {"tool_call"}));
    // The same failure in the audit log reaches the caller.
    EXPECT_THROW(trace.on_tool_call("c", "t", bad), ValueError);
  }
  {
    std::FILE* closed = std::fopen("/dev/null", "r");  // writes to it fail
    ASSERT_NE(closed, nullptr);
    OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, closed);
    // A console write failure is raised as OSError.
    EXPECT_THROW(trace.on_error("run_ops", "boom"), OSError);
    std::fclose(closed);
  }
}

TEST_F(TraceTest, TraceServesTheToolLoop) {
  Console console;
  OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
  // OpsTrace serves as a ToolLoopTrace, and a call through the base reference prints the same
  // tool-call line.
  ToolLoopTrace& loop_trace = trace;
  loop_trace.on_tool_call("7", "FileQuery", Json("{}"));
  EXPECT_EQ(console.raw(), line(REQUEST, "[tool-call] ", "FileQuery call_id=7 args={}"));
}

}  // namespace
}  // namespace tessary::ops
