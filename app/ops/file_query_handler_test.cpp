// The FileQuery handler, its file stream and its timed line source, over
// real files, FIFOs, links and `sudo`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/temp_env_fixture.h"
#include "ops/console_fixture.h"
#include "ops/file_access.h"
#include "ops/unprivileged_fixture.h"

namespace tessary::ops {
namespace {

using std::chrono::milliseconds;
using testing_support::run_unprivileged;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::Console;

// Wraps `arguments` as a function call item exactly as given, so a case can pass a JSON object or
// a text. The case "arguments as an object, not a text" calls this directly to show that an object
// is refused as "missing path".
Json item(const Json& arguments) {
  return Json{{"type", "function_call"}, {"name", "FileQuery"}, {"arguments", arguments}};
}

// The arguments as the backend sends them: a JSON text.
Json call(const Json& args) {
  // Every case that needs well-formed arguments comes through here. The text form is what the
  // handler parses; the object form never reaches the path check.
  return item(json_default(args));
}

// Builds an expected refusal or failure: "tool" first, then the caller's keys in order, then
// "another_round_trip". ResultsAndReports compares dump() texts, so the handler must produce
// exactly this key set with equal values.
Json result_of(std::initializer_list<std::pair<const char*, Json>> keys) {
  Json r = Json::object();
  r["tool"] = "FileQuery";
  for (const auto& [k, v] : keys) r[k] = v;
  r["another_round_trip"] = true;
  return r;
}

// Expected success object. "max_bytes" is always DEFAULT_MAX_BYTES because no case passes a byte
// limit. `out` is the joined lines with no final line end, e.g. "two\nthree" for `tail 2` of a
// three-line file.
Json success(const std::string& out, const std::string& path, bool truncated = false) {
  Json r = Json::object();
  r["tool"] = "FileQuery";
  r["exit_code"] = 0;
  r["max_bytes"] = DEFAULT_MAX_BYTES;
  r["truncated"] = truncated;
  r["stdout"] = out;
  r["another_round_trip"] = true;
  r["path"] = path;
  return r;
}

// Failures that come from an exception carry exit code 2 and a detail in the form Kind('message'),
// as in the JSON, regex, directory and sudo cases below.
Json failed(const std::string& detail) {
  return result_of({{"exit_code", 2}, {"error", "file_query_failed"}, {"detail", detail}});
}

// allowed/ (readable), allowed/denied/, outside/; a link inside allowed/
// pointing to outside/secret.
class FileQueryHandlerTest : public ::testing::Test {
 protected:
  // The COLOR_* variables are unset through env_ for the fixture's lifetime, so the console text
  // the cases compare does not depend on the caller's environment.
  FileQueryHandlerTest() {
    for (const char* key : {"COLOR_STANDARD", "COLOR_REQUEST", "COLOR_PLUGIN_OUTPUT",
                            "COLOR_REASONING_OUTPUT", "COLOR_CONCLUSION"})
      env_.set(key, std::nullopt);
    // The policy match is "path_prefix_real". Building every prefix and expected path from the
    // resolved temp root keeps them equal to the real paths the handler compares.
    root_ = *resolve_real(tmp_.path(), true);
    allowed_ = root_ + "/allowed";
    outside_ = root_ + "/outside";
    std::filesystem::create_directories(allowed_ + "/denied");
    std::filesystem::create_directories(outside_);
    write_file(allowed_ + "/log", "one\ntwo\nthree\n");
    write_file(allowed_ + "/denied/secret", "x\n");
    write_file(outside_ + "/secret", "s\n");
    std::filesystem::create_symlink(outside_ + "/secret", allowed_ + "/link");
    // The deny prefix lies inside the allow prefix, so "the deny list wins" can test that deny is
    // checked even where allow matches.
    config_ = Json::parse(R"({"FileQuery": {"restrict": {"path": {"match": "path_prefix_real",
        "allow": [")" + allowed_ +
                          R"("], "deny": [")" + allowed_ + R"(/denied"]}}}})");
  }

  struct Outcome {
    Json result;
    std::string console;
  };

  // Runs against the fixture's policy. The timeout is in seconds and appears as "timeout=15s" in
  // the start report.
  Outcome run(const Json& call_item, const std::string& run_as = "user",
              std::int64_t timeout = 15) {
    return run_with(call_item, config_, run_as, timeout);
  }
  // `config` may be nullopt to test a call with no tool configuration at all.
  Outcome run_with(const Json& call_item, const std::optional<Json>& config,
                   const std::string& run_as = "user", std::int64_t timeout = 15) {
    // Collects everything the trace writes, so each case can check the reports as one text.
    Console console;
    OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
    Json r = _handle_file_query(call_item, run_as, config, timeout, &trace);
    return {r, console.text()};
  }

  TempDir tmp_;
  ScopedEnv env_;
  std::string root_, allowed_, outside_;
  Json config_;
};

// Every row of the failure table, and the trace reports that go with it.
TEST_F(FileQueryHandlerTest, ResultsAndReports) {
  const std::string log = allowed_ + "/log";
  // Refusals found before the query starts report only this status line. They produce no
  // "[tool-exec] FileQuery run_as=..." start line.
  const std::string refused_exec = "[tool-exec] status: denied:";
  // Start report for calls that got past the argument and path checks. The argv shows the query
  // trimmed and single-quoted.
  auto start = [](const std::string& argv) {
    return "[tool-exec] FileQuery run_as=user timeout=15s\n[tool-argv] " + argv + "\n";
  };
  // A non-success result is logged as its JSON on the stdout line, with the error code on the
  // stderr line.
  auto as_json_stdout = [](const Json& r, const std::string& error) {
    return "[tool-stdout] " + json_log(r) + "\n[tool-stderr] " + error + "\n";
  };
  const Json missing_path =
      result_of({{"exit_code", 2}, {"error", "invalid_args"}, {"detail", "missing path"}});
  const Json missing_q =
      result_of({{"exit_code", 2}, {"error", "invalid_args"}, {"detail", "missing q"}});
  // The path is reported as requested after trimming: " nope " becomes "nope", not a resolved
  // absolute path.
  const Json not_found = result_of({{"exit_code", 2}, {"error", "not_found"}, {"path", "nope"}});
  // The link's target is reported, not the link path that was asked for.
  const Json forbidden =
      result_of({{"exit_code", 2}, {"error", "forbidden"}, {"path", outside_ + "/secret"}});
  const Json forbidden_denied =
      result_of({{"exit_code", 2}, {"error", "forbidden"}, {"path", allowed_ + "/denied/secret"}});
  // " | " splits into empty stages. That is refused after the path has been checked, so the result
  // carries the path and a start report is written.
  Json empty_q = result_of({{"exit_code", 2}, {"error", "invalid_args"}, {"detail", "q is empty"}});
  empty_q["path"] = log;
  Json invalid_q =
      result_of({{"exit_code", 2}, {"error", "invalid_q"}, {"detail", "head N requires N >= 1"}});
  invalid_q["path"] = log;
  // A text that is not JSON fails before any argument is read. That is why its case expects no
  // refusal line and no start report.
  const Json bad_json = failed(
      "JSONDecodeError('Expecting property name enclosed in double quotes: line 1 column 2 (char "
      "1)')");
  const Json bad_regex = failed("RegexError('missing closing parenthesis at offset 1')");
  // A directory passes the policy and the start report, then fails when it is read.
  const Json a_dir = failed("IsADirectoryError(\"[Errno 21] Is a directory: '" + allowed_ + "'\")");

  struct Case {
    const char* name;
    Json item;
    Json result;
    std::string console;
  } cases[] = {
      {"no path", call({{"q", "head 1"}}), missing_path,
       refused_exec + "missing path\n" + as_json_stdout(missing_path, "invalid_args")},
      {"a blank path", call({{"path", " \t"}, {"q", "head 1"}}), missing_path,
       refused_exec + "missing path\n" + as_json_stdout(missing_path, "invalid_args")},
      {"a path that is no text", call({{"path", 7}, {"q", "head 1"}}), missing_path,
       refused_exec + "missing path\n" + as_json_stdout(missing_path, "invalid_args")},
      {"arguments as an object, not a text", item(Json{{"path", log}, {"q", "head 1"}}),
       missing_path,
       refused_exec + "missing path\n" + as_json_stdout(missing_path, "invalid_args")},
      {"arguments as the text of an array", item(R"([{"path": "x"}])"), missing_path,
       refused_exec + "missing path\n" + as_json_stdout(missing_path, "invalid_args")},
      {"blank arguments", item(" \n"), missing_path,
       refused_exec + "missing path\n" + as_json_stdout(missing_path, "invalid_args")},
      {"no q", call({{"path", log}}), missing_q,
       refused_exec + "missing q parameter\n" + as_json_stdout(missing_q, "invalid_args")},
      {"a blank q", call({{"path", log}, {"q", "  "}}), missing_q,
       refused_exec + "missing q parameter\n" + as_json_stdout(missing_q, "invalid_args")},
      {"a missing file keeps the path as requested", call({{"path", " nope "}, {"q", "head 1"}}),
       not_found, refused_exec + "not found\n" + as_json_stdout(not_found, "not_found")},
      {"a link out of the allowed directory is judged by its target",
       call({{"path", allowed_ + "/link"}, {"q", "head 1"}}), forbidden,
       refused_exec + "forbidden\n" + as_json_stdout(forbidden, "forbidden")},
      {"the deny list wins", call({{"path", allowed_ + "/denied/secret"}, {"q", "head 1"}}),
       forbidden_denied,
       refused_exec + "forbidden\n" + as_json_stdout(forbidden_denied, "forbidden")},
      {"an empty query", call({{"path", log}, {"q", " | "}}), empty_q,
       start("FileQuery --path " + log + " --q '|'") + as_json_stdout(empty_q, "invalid_args")},
      {"a refused query", call({{"path", log}, {"q", "head 0"}}), invalid_q,
       start("FileQuery --path " + log + " --q 'head 0'") + as_json_stdout(invalid_q, "invalid_q")},
      {"arguments that are not JSON: no start report", item("{path"), bad_json,
       as_json_stdout(bad_json, "file_query_failed")},
      {"a pattern that does not compile", call({{"path", log}, {"q", "grep /(/"}}), bad_regex,
       start("FileQuery --path " + log + " --q 'grep /(/'") +
           as_json_stdout(bad_regex, "file_query_failed")},
      {"a directory", call({{"path", allowed_}, {"q", "head 1"}}), a_dir,
       start("FileQuery --path " + allowed_ + " --q 'head 1'") +
           as_json_stdout(a_dir, "file_query_failed")},
      {"a success", call({{"path", log}, {"q", " tail 2 "}}), success("two\nthree", log),
       start("FileQuery --path " + log + " --q 'tail 2'") + "[tool-stdout] two\nthree\n"},
      {"a success with no line", call({{"path", log}, {"q", "grep /zzz/"}}), success("", log),
       start("FileQuery --path " + log + " --q 'grep /zzz/'") +
           "[tool-result] FileQuery exit_code=0 stdout_bytes=0 stderr_bytes=0\n"},
  };
  // Comparing dump() texts also catches differences in key order or number form that operator==
  // might not see.
  for (const Case& c : cases) {
    Outcome got = run(c.item);
    EXPECT_EQ(got.result.dump(), c.result.dump()) << c.name;
    EXPECT_EQ(got.console, c.console) << c.name;
  }
}

// A refused report that fails makes the call a failure; the start and result
// reports are only best effort.
TEST_F(FileQueryHandlerTest, TraceFailures) {
  // The stream is opened read-only, so every write through it fails with EBADF.
  std::FILE* unwritable = std::fopen("/dev/null", "r");
  ASSERT_NE(unwritable, nullptr);
  OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, unwritable);
  const std::string log = allowed_ + "/log";
  // The refusal report cannot be written, so the call itself turns into a failure carrying that
  // OSError.
  EXPECT_EQ(_handle_file_query(call({{"q", "head 1"}}), "user", config_, 15, &trace),
            failed("OSError('[Errno 9] Bad file descriptor')"));
  // Here the start and result reports fail too, yet the query still succeeds.
  EXPECT_EQ(_handle_file_query(call({{"path", log}, {"q", "head 1"}}), "user", config_, 15, &trace),
            success("one", log));
  // Closed only after both calls, since the trace holds the stream.
  std::fclose(unwritable);
}

TEST_F(FileQueryHandlerTest, PathForms) {
  const std::string log = allowed_ + "/log";
  // "~/log" is expanded from HOME, so HOME is pointed at allowed_.
  ScopedEnv home("HOME", allowed_);
  std::string cwd = std::filesystem::current_path();
  // Relative paths resolve against the current directory. It is restored at the end; the EXPECTs
  // in between do not abort the test.
  std::filesystem::current_path(allowed_);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"blanks around the path", "  " + log + "\t"},
      {"a relative path", "log"},
      {"a relative path with dot-dot", "denied/../log"},
      {"the home directory", "~/log"},
  };
  // "denied/../log" passes even though it names the denied directory on the way. The policy judges
  // the resolved path allowed/log.
  for (const Case& c : cases) {
    EXPECT_EQ(run(call({{"path", c.path}, {"q", "head 1"}})).result, success("one", log)) << c.name;
  }
  std::filesystem::current_path(cwd);
}

// Without a usable FileQuery path rule, nothing is allowed.
TEST_F(FileQueryHandlerTest, PolicyComesOnlyFromTheFileQueryPathRule) {
  const std::string log = allowed_ + "/log";
  const Json forbidden = result_of({{"exit_code", 2}, {"error", "forbidden"}, {"path", log}});
  // A missing file is reported as not found even outside every allowed directory, so existence is
  // checked before policy.
  const Json not_found =
      result_of({{"exit_code", 2}, {"error", "not_found"}, {"path", outside_ + "/missing"}});
  struct Case {
    const char* name;
    std::optional<Json> config;
    std::string path;
    Json result;
  } cases[] = {
      {"no tool_config", std::nullopt, log, forbidden},
      {"no FileQuery entry", Json::parse(R"({"Other": {}})"), log, forbidden},
      {"a restrict that is not a mapping", Json::parse(R"({"FileQuery": {"restrict": null}})"), log,
       forbidden},
      {"a null allow list",
       Json::parse(R"({"FileQuery": {"restrict": {"path": {"allow": null, "deny": null}}}})"), log,
       forbidden},
      {"a missing file outside every allowed directory is not found", config_,
       outside_ + "/missing", not_found},
      {"the allow list admits", config_, log, success("one", log)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_with(call({{"path", c.path}, {"q", "head 1"}}), c.config).result, c.result)
        << c.name;
  }
}

// The switch follows truthiness: any non-empty text (even "false"), any nonzero number, and any
// non-empty list or object turns numbering on.
TEST_F(FileQueryHandlerTest, NumberingSwitch) {
  const std::string log = allowed_ + "/log";
  struct Case {
    const char* name;
    Json value;
    bool on;
  } cases[] = {
      {"true", true, true},
      {"the text false", "false", true},
      {"a number", 2, true},
      {"a number beyond 64 bits", raw_number("123456789012345678901234567890"), true},
      {"a fraction", 0.5, true},
      {"a list", Json::array({0}), true},
      {"an object", Json{{"a", 1}}, true},
      {"false", false, false},
      {"0", 0, false},
      {"null", nullptr, false},
      {"an empty text", "", false},
      {"an empty list", Json::array(), false},
  };
  for (const Case& c : cases) {
    Outcome got = run(call({{"path", log}, {"q", "head 1"}, {"with_line_numbers", c.value}}));
    // Numbered lines carry the number padded to five digits in brackets, then a space.
    EXPECT_EQ(got.result["stdout"], c.on ? "[00001] one" : "one") << c.name;
    // The start report's argv includes "--with_line_numbers" only when numbering is on.
    EXPECT_EQ(got.console.find("--with_line_numbers") != std::string::npos, c.on) << c.name;
  }
  Outcome omitted = run(call({{"path", log}, {"q", "head 1"}}));
  EXPECT_EQ(omitted.result["stdout"], "one");
}

// Line ends and decoding as the handler's stream applies them. "CR CR LF" is a lone CR followed by
// a CR LF, giving an empty second line.
TEST_F(FileQueryHandlerTest, LineEndsBomAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string out;
  } cases[] = {
      {"LF", "a\nb\n", "[00001] a\n[00002] b"},
      {"CR LF", "a\r\nb\r\n", "[00001] a\n[00002] b"},
      {"lone CR", "a\rb\r", "[00001] a\n[00002] b"},
      {"mixed, with empty lines", "a\r\n\rb\n\nc",
       "[00001] a\n[00002] \n[00003] b\n[00004] \n[00005] c"},
      {"CR CR LF is two line ends", "a\r\r\nb", "[00001] a\n[00002] \n[00003] b"},
      {"a BOM stays the first character", "\xEF\xBB\xBFhead\n", "[00001] \uFEFFhead"},
      {"invalid bytes become U+FFFD", "a\xFF\xC3(\nok\n", "[00001] a\uFFFD\uFFFD(\n[00002] ok"},
      {"a sequence cut by the line end", "\xE2\x82\n\xAC\n", "[00001] \uFFFD\n[00002] \uFFFD"},
      {"no final line end", "x", "[00001] x"},
      {"an empty file", "", ""},
  };
  // Each case rewrites the same file before the query reads it.
  for (const Case& c : cases) {
    write_file(allowed_ + "/f", c.content);
    Outcome got =
        run(call({{"path", allowed_ + "/f"}, {"q", "head 10"}, {"with_line_numbers", 1}}));
    EXPECT_EQ(got.result["stdout"], c.out) << c.name;
  }
}

// A CR at the end of one read and its LF at the start of the next are one
// line end, in a file and in a pipe.
TEST_F(FileQueryHandlerTest, CrLfSplitBetweenReads) {
  // The 65535 x's make the CR the 65536th byte, so a read of that size ends on it and the LF opens
  // the next read.
  std::string content(65535, 'x');
  content += "\r\nnext\n";
  write_file(allowed_ + "/f", content);
  Json r = run(call({{"path", allowed_ + "/f"}, {"q", "tail 2"}, {"with_line_numbers", 1}})).result;
  // Exactly two lines: the split CR LF must not leave an empty line between them.
  EXPECT_EQ(r["stdout"], "[00001] " + std::string(65535, 'x') + "\n[00002] next");

  const std::string fifo = allowed_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO for writing blocks until the handler opens it for reading.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    (void)!::write(fd, "a\r", 2);
    // The pause lets the reader see "a\r" at the end of the available data before the LF arrives.
    std::this_thread::sleep_for(milliseconds(100));
    (void)!::write(fd, "\nb", 2);
    ::close(fd);
  });
  // Asks for up to five lines. Only two exist, and the query ends when the writer closes.
  Json piped = run(call({{"path", fifo}, {"q", "head 5"}, {"with_line_numbers", 1}})).result;
  writer.join();
  EXPECT_EQ(piped["stdout"], "[00001] a\n[00002] b");
}

TEST_F(FileQueryHandlerTest, TraceGetsAShortenedCopyAndTheBackendTheWhole) {
  std::string big;
  // About 40 KB of text, below DEFAULT_MAX_BYTES, so the result is not truncated.
  for (int i = 0; i < 2000; ++i) big += "line-" + std::to_string(i) + "-abcdefghij\n";
  write_file(allowed_ + "/big", big);
  Outcome got = run(call({{"path", allowed_ + "/big"}, {"q", "head 2000"}}));
  const std::string whole = big.substr(0, big.size() - 1);
  EXPECT_EQ(got.result["stdout"], whole);
  const std::string shown = got.console.substr(got.console.find("[tool-stdout] ") + 14);
  // The trace copy is shortened with the default of 16000 characters: 15980 of text plus the
  // marker.
  EXPECT_EQ(shown, whole.substr(0, 15980) + "...<truncated>\n");
}

// _ops_short counts characters, not bytes: "abcdé" is five characters and six bytes, and it stays
// whole at n = 5.
TEST(OpsShortTest, Shortening) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"CRs go, outer LFs go", "\n\r\na\r\nb\n\n", 100, "a\nb"},
      {"exactly n characters stay", "abcdé", 5, "abcdé"},
      {"longer: n - 20 characters and the marker", std::string(30, 'x') + "é", 30,
       std::string(10, 'x') + "...<truncated>"},
      {"n below 20 keeps only the marker", "abcdefghij", 5, "...<truncated>"},
      {"only line ends", "\n\r\n", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_ops_short(c.in, c.n), c.out) << c.name;
  // With no n given, the limit is 16000: 16001 characters are cut to 15980 plus the marker, and
  // 16000 are kept.
  EXPECT_EQ(_ops_short(std::string(16001, 'y')), std::string(15980, 'y') + "...<truncated>");
  EXPECT_EQ(_ops_short(std::string(16000, 'y')), std::string(16000, 'y'));
}

// The detail names the timeout passed to the handler, here 1 second.
const Json timeout_1s = result_of(
    {{"exit_code", 2}, {"error", "tool_timeout"}, {"detail", "FileQuery timeout after 1s"}});

TEST_F(FileQueryHandlerTest, SourcesThatNeverDeliverEndAtTheLimit) {
  const std::string fifo = allowed_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // No writer: the open must not block, and the wait counts.
  auto t0 = std::chrono::steady_clock::now();
  // No writer ever opens the FIFO. The open must return at once, and the time spent waiting for
  // data counts against the 1 s limit.
  Outcome got = run(call({{"path", fifo}, {"q", "tail 1"}}), "user", 1);
  EXPECT_EQ(got.result, timeout_1s);
  // The 5 s bound shows that neither the open nor the wait outlived the limit by much.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(got.console.substr(got.console.find("[tool-stdout]")),
            "[tool-stdout] " + json_log(timeout_1s) + "\n[tool-stderr] tool_timeout\n");

  // A writer that delivers a line now and then, for longer than the limit.
  std::atomic<bool> stop{false};
  // Lines arrive every 100 ms, but the source never ends. The wall-clock limit must still stop a
  // source that keeps delivering.
  std::thread writer([&] {
    // The reader goes away at its limit: a write after that must fail with
    // EPIPE, not end the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = ::open(fifo.c_str(), O_WRONLY);
    while (!stop && ::write(fd, "tick\n", 5) == 5) std::this_thread::sleep_for(milliseconds(100));
    ::close(fd);
  });
  EXPECT_EQ(run(call({{"path", fifo}, {"q", "tail 1"}}), "user", 1).result, timeout_1s);
  // Set only after the query has returned, so the writer outlasts the limit.
  stop = true;
  writer.join();

  // A line that never ends ends at whichever bound comes first: the time
  // limit, or the line cap (an idle machine reads 64 MiB of /dev/zero in
  // less than the second).
  Json zero = Json::parse(R"({"FileQuery": {"restrict": {"path": {"allow": ["/dev/zero"],
      "deny": []}}}})");
  // Expected result when the line cap stops the read first.
  const Json line_cap = result_of({{"exit_code", 2},
                                   {"error", "file_query_failed"},
                                   {"detail", "ValueError('a line is longer than " +
                                                  std::to_string(MAX_LINE_BYTES) + " bytes')"}});
  t0 = std::chrono::steady_clock::now();
  Json endless = run_with(call({{"path", "/dev/zero"}, {"q", "head 1"}}), zero, "user", 1).result;
  // Both outcomes are accepted because which bound comes first depends on the machine's speed.
  EXPECT_TRUE(endless == timeout_1s || endless == line_cap) << endless.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(FileQueryHandlerTest, SlowFifoThatDeliversIsReadLikeAFile) {
  const std::string fifo = allowed_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    int fd = ::open(fifo.c_str(), O_WRONLY);
    for (const char* l : {"a\n", "b\n", "c\n"}) {
      (void)!::write(fd, l, 2);
      std::this_thread::sleep_for(milliseconds(100));
    }
    ::close(fd);
  });
  Json r = run(call({{"path", fifo}, {"q", "tail 2"}}), "user", 2).result;
  writer.join();
  EXPECT_EQ(r, success("b\nc", fifo));
}

// Time the query's stages take between pulls is not reading time.
TEST_F(FileQueryHandlerTest, OnlyReadingCountsAgainstTheLimit) {
  write_file(allowed_ + "/f", "1\n2\n3\n4\n");
  // Opens the stream directly to drive the timed source without a query.
  FileStream stream = open_stream(allowed_ + "/f", "user");
  // The four 400 ms sleeps add up to 1.6 s, more than the 1 passed here, yet all four lines
  // arrive. Only time spent inside next() counts.
  std::unique_ptr<LineSource> lines = _iter(stream, 1);
  NumberedLine line;
  std::vector<std::string> got;
  while (lines->next(line)) {
    got.push_back(std::to_string(line.number) + ":" + std::string(line.text));
    std::this_thread::sleep_for(milliseconds(400));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:1", "2:2", "3:3", "4:4"}));
}

TEST_F(FileQueryHandlerTest, LineCapBoundsMemory) {
  write_file(allowed_ + "/f", "short\n" + std::string(300000, 'z') + "\n");
  FileStream stream = open_stream(allowed_ + "/f", "user");
  // Lowered from MAX_LINE_BYTES so the 300000-byte line exceeds it.
  stream.set_max_line_bytes(100000);
  std::string_view line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The short first line is read normally before the cap is hit.
  ASSERT_EQ(stream.read_line(line, deadline), ReadStatus::Line);
  EXPECT_EQ(line, "short");
  try {
    // The overlong line raises instead of being returned cut short. The message names the cap.
    stream.read_line(line, deadline);
    FAIL() << "an overlong line was read";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "a line is longer than 100000 bytes");
  }
}

// The canonical path is opened without following links, so a link swapped
// in after the policy check leads nowhere.
TEST_F(FileQueryHandlerTest, NoLinkIsFollowedWhenOpening) {
  std::filesystem::create_directories(allowed_ + "/sub");
  write_file(allowed_ + "/sub/f", "inside\n");
  write_file(outside_ + "/f", "outside\n");
  // Resolved and checked while sub/ is still a real directory.
  const std::string checked = *resolve_real(allowed_ + "/sub/f", true);
  ASSERT_TRUE(policy_allowed(checked, {allowed_}, {}));
  // Swap the directory for a link to outside/ between check and open.
  std::filesystem::rename(allowed_ + "/sub", root_ + "/old-sub");
  std::filesystem::create_directory_symlink(outside_, allowed_ + "/sub");
  std::filesystem::create_symlink(outside_ + "/f", allowed_ + "/last");

  // Every link met while opening fails with ELOOP, whether or not `walk` is set.
  const std::string loop = "[Errno 40] Too many levels of symbolic links: '";
  struct Case {
    const char* name;
    std::string path;
    bool walk;
    std::string error;  // empty: opens
  } cases[] = {
      {"a link on the way", checked, false, loop + checked + "'"},
      {"a link on the way, walking", checked, true, loop + checked + "'"},
      {"a link as the last component", allowed_ + "/last", false, loop + allowed_ + "/last'"},
      {"a link as the last component, walking", allowed_ + "/last", true,
       loop + allowed_ + "/last'"},
      {"a plain file", allowed_ + "/log", false, ""},
      {"a plain file, walking", allowed_ + "/log", true, ""},
      {"a missing file, walking", allowed_ + "/none", true,
       "[Errno 2] No such file or directory: '" + allowed_ + "/none'"},
  };
  for (const Case& c : cases) {
    try {
      UniqueFd fd = _open_no_symlinks(c.path, c.walk);
      EXPECT_EQ(c.error, "") << c.name;
      char buf[8];
      // "one\n" is four bytes, so a full read proves the plain file was really opened.
      EXPECT_EQ(::read(fd.get(), buf, 4), 4) << c.name;
    } catch (const OSError& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
  // Through the handler the link on the way is refused as the file of the
  // check would be: the swap fails the query instead of reading outside/.
  Json r = run(call({{"path", allowed_ + "/sub/f"}, {"q", "head 1"}})).result;
  EXPECT_EQ(r, result_of({{"exit_code", 2}, {"error", "forbidden"}, {"path", outside_ + "/f"}}));
  // Opening the once-checked path directly hits the link and fails as well.
  EXPECT_THROW(open_stream(checked, "user"), OSError);
}

// --- run mode "sudo": the real sudo, as root and as an unprivileged user.

class SudoFileQueryTest : public FileQueryHandlerTest {
 protected:
  // These tests change file modes and switch users, so they run only as root with sudo at the
  // usual path.
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/sudo", X_OK) != 0)
      GTEST_SKIP() << "needs root and sudo";
  }
};

TEST_F(SudoFileQueryTest, ReadsThroughSudoCat) {
  const std::string log = allowed_ + "/log";
  // The text "false" is truthy, so the lines come back numbered.
  Outcome got = run(call({{"path", log}, {"q", "tail 2"}, {"with_line_numbers", "false"}}), "sudo");
  EXPECT_EQ(got.result, success("[00002] two\n[00003] three", log));
  // The start report shows the plain argv, not the sudo command.
  EXPECT_EQ(got.console.substr(0, got.console.find("[tool-stdout]")),
            "[tool-exec] FileQuery run_as=sudo timeout=15s\n[tool-argv] FileQuery --path " + log +
                " --q 'tail 2' --with_line_numbers\n");
}

TEST_F(SudoFileQueryTest, FailuresOfSudoOrCatAreNotAnEmptyFile) {
  Json r = run(call({{"path", allowed_}, {"q", "head 1"}}), "sudo").result;
  // When cat fails under sudo, the call fails with sudo's status and cat's message. It is not read
  // as an empty file.
  EXPECT_EQ(r, failed("ProcessError('sudo exited with status 1: cat: " + allowed_ +
                      ": Is a directory')"));

  // An unprivileged user without a sudo rule: sudo -n refuses at once.
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(allowed_.c_str(), 0755);
  ::chmod((allowed_ + "/log").c_str(), 0600);
  Json config = config_;
  // The callback's return value becomes the child's exit status. That is why a mismatch is printed
  // and signalled as 1.
  int rc = run_unprivileged([&] {
    Json got = _handle_file_query(call({{"path", allowed_ + "/log"}, {"q", "head 1"}}), "sudo",
                                  config, 15, nullptr);
    // "sudo -n" does not prompt, so a missing rule fails at once instead of waiting for a
    // password.
    Json want = failed("ProcessError('sudo exited with status 1: sudo: a password is required')");
    if (got == want) return 0;
    std::fprintf(stderr, "got %s\n", got.dump().c_str());
    return 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(SudoFileQueryTest, StoppingEarlyTerminatesSudoAndIsNoFailure) {
  std::string many;
  // 60000 lines, more than MAX_LINES. The query stops after 50000, so `tail 1` returns "50000",
  // and stopping sudo early is no failure.
  for (int i = 1; i <= 60000; ++i) many += std::to_string(i) + "\n";
  write_file(allowed_ + "/many", many);
  EXPECT_EQ(run(call({{"path", allowed_ + "/many"}, {"q", "tail 1"}}), "sudo").result,
            success("50000", allowed_ + "/many"));

  FileStream stream = open_stream(allowed_ + "/many", "sudo");
  std::string_view line;
  ASSERT_EQ(stream.read_line(line, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            ReadStatus::Line);
  // Taken before close, which clears proc.
  const pid_t pid = stream.proc->pid();
  stream.close();
  EXPECT_EQ(stream.proc, nullptr);
  EXPECT_EQ(stream.failure(), std::nullopt);
  // kill with signal 0 fails once the process is gone and reaped. A zombie would still answer.
  EXPECT_EQ(::kill(pid, 0), -1) << "sudo was left running or unreaped";

  // A FIFO without a writer through sudo cat: the time limit still holds.
  const std::string fifo = allowed_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Through sudo cat, a FIFO with no writer still ends at the 1 s limit.
  EXPECT_EQ(run(call({{"path", fifo}, {"q", "head 1"}}), "sudo", 1).result, timeout_1s);
}

}  // namespace
}  // namespace tessary::ops
