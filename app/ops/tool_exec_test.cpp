/*
 * Exercises the tool runner's helpers with table-driven cases, then exercises execute_ops_tool end
 * to end with real shell-script tools in a scratch directory. The pure cases compare the text
 * error_of gives, a described error or "<no error>", against expected strings. ToolRunTest points
 * ToolProgramDirs and the registry at the scratch directory and writes each tool as an executable
 * script. After every test it checks that no descriptor leaked and no child process remained.
 * Trace output is captured through a Console and compared as whole lines.
 */
#include "ops/tool_exec.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_fixture.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/temp_env_fixture.h"
#include "ops/console_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::no_child_left;
using testing_support::open_fd_count;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Parent directories are created first; the mode is applied after writing, so a script written
// with 0755 is executable and one written with 0644 is not, which the permission test relies on.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The search restarts after the inserted text, so a replacement that contains the pattern is not
// scanned again; the tests use this to put the scratch path in place of "@".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

using testing_support::Console;

// Only Error subclasses are caught and turned into their described text; a call that returns
// normally gives "<no error>".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.described();
  }
  return "<no error>";
}

// ---- restrictions ----

TEST(ToolRestrictions, RulesInTheirOrder) {
  // app.log lies inside logs and outside.txt lies beside it, with logs/escape a symlink leading
  // out, so the path cases can test both sides of the allowed directory.
  TempDir dir;
  write_file(dir / "logs/app.log", "x");
  write_file(dir / "outside.txt", "x");
  std::filesystem::create_symlink(dir / "outside.txt", dir / "logs/escape");
  struct Case {
    const char* name;
    std::string config;  // "@" stands for the scratch directory
    std::string args;
    std::string error;  // "" when the call passes
  };
  const std::string env_rule =
      R"({"t": {"restrict": {"env": {"match": "exact", "allow": ["prod", "test"], "deny": []}}}})";
  const std::string path_rule =
      R"({"t": {"restrict": {"path": {"match": "path_prefix_real", "allow": ["@/logs"], "deny": []}}}})";
  const std::vector<Case> cases = {
      {"no tool_config", "null", R"({"env": "x"})", ""},
      {"empty tool_config", "{}", R"({"env": "x"})", ""},
      {"tool_config not a mapping", "[1]", R"({"env": "x"})", ""},
      {"another tool's rules", env_rule, R"({"env": "x"})", "<other>"},
      {"empty restrict", R"({"t": {"restrict": {}}})", R"({"env": "x"})", ""},
      {"restrict not a mapping", R"({"t": {"restrict": ["env"]}})", R"({"env": "x"})", ""},
      {"arguments not a mapping", env_rule, R"(["env"])", ""},
      {"restricted argument absent", env_rule, R"({"other": "x"})", ""},
      {"allowed value trimmed", env_rule, R"({"env": "  test "})", ""},
      {"case differs", env_rule, R"({"env": "Test"})",
       "restricted param env: value not in allow list"},
      {"deny wins over allow",
       R"({"t": {"restrict": {"env": {"match": "exact", "allow": ["x"], "deny": ["x"]}}}})",
       R"({"env": "x"})", "restricted param env: value denied"},
      {"empty lists refuse any value",
       R"({"t": {"restrict": {"env": {"match": "exact", "allow": [], "deny": []}}}})",
       R"({"env": "x"})", "restricted param env: allow list empty"},
      {"empty lists let calls without the argument pass",
       R"({"t": {"restrict": {"env": {"match": "exact", "allow": [], "deny": []}}}})",
       R"({"other": 1})", ""},
      {"number value", env_rule, R"({"env": 5})",
       "restricted param env: value must be non-empty string"},
      {"true value", env_rule, R"({"env": true})",
       "restricted param env: value must be non-empty string"},
      {"null value", env_rule, R"({"env": null})",
       "restricted param env: value must be non-empty string"},
      {"empty text", env_rule, R"({"env": ""})",
       "restricted param env: value must be non-empty string"},
      {"blank text", env_rule, R"({"env": " \t"})",
       "restricted param env: value must be non-empty string"},
      {"missing mode means exact", R"({"t": {"restrict": {"env": {"allow": ["a"]}}}})",
       R"({"env": "b"})", "restricted param env: value not in allow list"},
      {"blank mode means exact", R"({"t": {"restrict": {"env": {"match": " ", "allow": ["a"]}}}})",
       R"({"env": "a"})", ""},
      {"unknown mode", R"({"t": {"restrict": {"env": {"match": " prefix ", "allow": ["a"]}}}})",
       R"({"env": "a"})", "restricted param env: invalid match mode 'prefix'"},
      {"non-text list entries are ignored",
       R"({"t": {"restrict": {"n": {"allow": [5, "5"], "deny": [6]}}}})", R"({"n": "5"})", ""},
      {"blank parameter names and non-mapping rules are passed over",
       R"({"t": {"restrict": {" ": {"allow": []}, "env": "x"}}})", R"({" ": "a", "env": "b"})", ""},
      {"first failing rule is reported",
       R"({"t": {"restrict": {"b": {"allow": []}, "a": {"deny": ["x"]}}}})",
       R"({"a": "x", "b": "y"})", "restricted param b: allow list empty"},
      {"file under the allowed directory", path_rule, R"({"path": "@/logs/app.log"})", ""},
      {"path through dot-dot back inside", path_rule, R"({"path": "@/logs/../logs/app.log"})", ""},
      {"missing path", path_rule, R"({"path": "@/logs/none.log"})",
       "restricted param path: path not found"},
      {"link pointing outside", path_rule, R"({"path": "@/logs/escape"})",
       "restricted param path: path forbidden"},
      {"denied subdirectory wins",
       R"({"t": {"restrict": {"path": {"match": "path_prefix_real", "allow": ["@"], "deny": ["@/logs"]}}}})",
       R"({"path": "@/logs/app.log"})", "restricted param path: path forbidden"},
      {"empty allow list in path mode",
       R"({"t": {"restrict": {"path": {"match": "path_prefix_real", "allow": [], "deny": []}}}})",
       R"({"path": "@/logs/app.log"})", "restricted param path: path forbidden"},
  };
  for (const auto& c : cases) {
    // "@" is replaced in both the config and the args, so "@/logs" names the real scratch
    // directory.
    Json config = parse_json(replace_all(c.config, "@", dir.path()));
    std::optional<Json> tool_config;
    // A config of JSON null is passed as std::nullopt, which exercises the no-config branch.
    if (!config.is_null()) tool_config = config;
    Json args = parse_json(replace_all(c.args, "@", dir.path()));
    // A case marked "<other>" has rules written for "t" but calls "u", so none of them apply and
    // the call passes.
    std::string tool = c.error == "<other>" ? "u" : "t";
    // Expected messages are wrapped as OpsToolExecError(...) through describe_text, the same form
    // error_of returns.
    std::string expected = c.error.empty() || c.error == "<other>"
                               ? "<no error>"
                               : "OpsToolExecError(" + describe_text(c.error) + ")";
    EXPECT_EQ(error_of([&] { validate_tool_restrictions(tool, args, tool_config); }), expected)
        << c.name;
  }
}

// ---- argument words ----

TEST(ToolArgumentWords, WordsFollowTheObjectOrder) {
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> words;
  };
  // In the mixed example, true gives a bare flag while false, null and the blank note vanish; in
  // the number texts, 2.0 keeps ".0", 1e16 becomes "1e+16" and 0.00001 becomes "1e-05" while
  // 0.0001 stays decimal, and integers beyond 64 bits keep all their digits.
  const std::vector<Case> cases = {
      {"the mixed example",
       R"({"verbose": true, "dry_run": false, "count": 3, "ratio": 0.5, "label": "a b",
           "note": "  ", "opt": null})",
       {"--verbose", "--count", "3", "--ratio", "0.5", "--label", "a b"}},
      {"underscores stay", R"({"max_lines": 5})", {"--max_lines", "5"}},
      {"texts are not trimmed and reach the program as one word",
       R"({"q": " x 'y' $Z; "})",
       {"--q", " x 'y' $Z; "}},
      {"an empty text is skipped", R"({"q": ""})", {}},
      {"number texts",
       R"({"a": -7, "b": 2.0, "c": 1e16, "d": 0.00001, "e": 0.0001, "f": 18446744073709551615})",
       {"--a", "-7", "--b", "2.0", "--c", "1e+16", "--d", "1e-05", "--e", "0.0001", "--f",
        "18446744073709551615"}},
      {"integers beyond 64 bits keep their digits",
       R"({"g": 123456789012345678901234567890, "h": -99999999999999999999})",
       {"--g", "123456789012345678901234567890", "--h", "-99999999999999999999"}},
      {"keys unchanged", R"({"Mixed-Case": true, "": true})", {"--Mixed-Case", "--"}},
      {"no arguments", "{}", {}},
  };
  // Each case compares the whole word list, so both the order and the skipped entries count.
  for (const auto& c : cases) EXPECT_EQ(_args_obj_to_argv(parse_json(c.args)), c.words) << c.name;

  // A list value raises even when earlier keys were valid, so no partial word list is returned.
  EXPECT_EQ(error_of([] { _args_obj_to_argv(parse_json(R"({"a": 1, "paths": ["x"]})")); }),
            "OpsToolExecError('Unsupported argument type for paths: list')");
  EXPECT_EQ(error_of([] { _args_obj_to_argv(parse_json(R"({"opts": {}})")); }),
            "OpsToolExecError('Unsupported argument type for opts: dict')");
}

TEST(ToolArguments, DecodingTheCallArguments) {
  struct Case {
    const char* name;
    Json arguments;
    std::string result;  // the object's JSON text, or the described error
  };
  // The decoded object's dump keeps "z" before "a", showing that key order passes through; the
  // text "null" parses but is refused for not being an object.
  const std::vector<Case> cases = {
      {"absent", Json(), "{}"},
      {"empty text", "", "{}"},
      {"blank text", " \n\t", "{}"},
      {"object text", R"( {"a": [1, {"b": null}]} )", R"({"a":[1,{"b":null}]})"},
      {"decoded object", Json::object({{"z", 1}, {"a", 2}}), R"({"z":1,"a":2})"},
      {"null text", "null", "OpsToolExecError('Tool arguments must be an object')"},
      {"array text", "[1]", "OpsToolExecError('Tool arguments must be an object')"},
      {"string text", "\"x\"", "OpsToolExecError('Tool arguments must be an object')"},
      {"a number value", 5, "OpsToolExecError('Tool arguments must be an object')"},
      {"an array value", Json::array(), "OpsToolExecError('Tool arguments must be an object')"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = _args_json_to_obj(c.arguments).dump();
    } catch (const Error& e) {
      got = e.described();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
  // Malformed JSON text is reported with the parser's own description of where it failed, inside
  // the runner's message.
  EXPECT_EQ(error_of([] { _args_json_to_obj("{oops"); }),
            "OpsToolExecError(\"Invalid JSON tool arguments: JSONDecodeError('Expecting property "
            "name enclosed in double quotes: line 1 column 2 (char 1)')\")");
}

TEST(ToolArguments, RunModes) {
  struct Case {
    const char* name;
    Json run_as;
    std::string result;
  };
  // " SUDO " is trimmed and lowered, but " " is refused, because only exactly "" counts as empty
  // before trimming.
  const std::vector<Case> cases = {
      {"absent", Json(), "user"},
      {"empty", "", "user"},
      {"upper case with spaces", " SUDO ", "sudo"},
      {"user", "user", "user"},
      {"root", "root", "OpsToolExecError(\"run_as must be 'user' or 'sudo'\")"},
      {"blank", " ", "OpsToolExecError(\"run_as must be 'user' or 'sudo'\")"},
      {"not a text", 1, "OpsToolExecError('run_as must be a string')"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = _normalize_run_as(c.run_as);
    } catch (const Error& e) {
      got = e.described();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// ---- output classification ----

TEST(ToolStdout, Classification) {
  struct Case {
    const char* name;
    std::string out;
    std::string result;
  };
  // In "indented JSON line", the second line starts with a space and fails starts_json, so the
  // whole output stays text even though the first line is JSON; in "JSON then text", both the
  // whole-text parse and the line parse fail.
  const std::vector<Case> cases = {
      {"one JSON object", "{\"a\": 1}\n", R"({"json":{"a":1}})"},
      {"JSON document over several lines", "[1,\n2]\n", R"({"json":[1,2]})"},
      {"two JSON lines", "{\"a\": 1}\n{\"b\": 2}\n", R"({"json_lines":[{"a":1},{"b":2}]})"},
      {"blank line before JSON lines", "   \n{\"a\": 1}\n[2]", R"({"json_lines":[{"a":1},[2]]})"},
      {"lines split at the wider set", "{}\v[]\u2028{}", R"({"json_lines":[{},[],{}]})"},
      {"JSON then text", "{\"a\": 1} done\n", R"({"text":"{\"a\": 1} done"})"},
      {"indented JSON line", "{}\n {}", R"({"text":"{}\n {}"})"},
      {"a bad JSON line", "{}\n{oops", R"({"text":"{}\n{oops"})"},
      {"only line feeds", "\n\n", R"({"text":""})"},
      {"only line feeds are trimmed", "\n  text \t\n\n", R"({"text":"  text \t"})"},
  };
  // Results are compared as compact dumps, so key names, key order and value types all have to
  // match.
  for (const auto& c : cases) EXPECT_EQ(_parse_tool_stdout(c.out).dump(), c.result) << c.name;
}

// ---- the runner with real programs ----

class ToolRunTest : public ::testing::Test {
 protected:
  // Programs resolve under dir_/bin and dir_/usr, so no installed tool is used; the descriptor
  // count is taken before the test opens anything.
  void SetUp() override {
    fds_before_ = open_fd_count();
    dirs_.prefix = dir_ / "usr";
    dirs_.admin_tools_bin_dir = dir_ / "bin";
    registry_.source_path = dir_ / "tools.yaml";
  }
  // Every test, timeouts included, must leave no extra open descriptor and no child process
  // behind.
  void TearDown() override {
    EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor leaked";
    EXPECT_TRUE(no_child_left()) << "a child was left behind";
  }

  // A tool `name` whose program is a shell script with `body`.
  std::string tool(const std::string& name, const std::string& body, int timeout = 20,
                   bool builtin = false) {
    // Each tool's program is bin/<name>.sh with a /bin/sh first line and mode 0755, and its spec
    // goes into tools as well as into either builtin or external tools.
    std::string path = dir_ / ("bin/" + name + ".sh");
    write_file(path, "#!/bin/sh\n" + body, 0755);
    OpsToolSpec spec{name, name + ".sh", timeout};
    if (builtin)
      registry_.builtin_tools.put(spec);
    else
      registry_.external_tools.put(spec);
    registry_.tools.put(spec);
    return path;
  }

  // Arguments are added to the item only when they are not null, so the default exercises the
  // absent-arguments path.
  Json call(const std::string& name, const Json& arguments = Json(),
            const std::string& run_as = "user", OpsTrace* trace = nullptr,
            const std::optional<Json>& tool_config = std::nullopt) {
    Json item = Json::object({{"type", "function_call"}, {"name", name}});
    if (!arguments.is_null()) item["arguments"] = arguments;
    return execute_ops_tool(item, &registry_, run_as, trace, tool_config, dirs_);
  }

  ScopedEnv no_dev_{"TESSARY_DEV_ASSETS", std::nullopt};
  TempDir dir_;
  ToolProgramDirs dirs_;
  OpsToolRegistry registry_;
  int fds_before_ = 0;
};

TEST_F(ToolRunTest, CompletedRunsBecomeResultObjects) {
  struct Case {
    const char* name;
    std::string body;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"no output", "exit 0\n", R"({"tool":"t","exit_code":0,"another_round_trip":true})"},
      {"one JSON line", "echo '{\"a\": 1}'\n",
       R"({"tool":"t","exit_code":0,"json":{"a":1},"another_round_trip":true})"},
      {"two JSON lines", "echo '{\"a\": 1}'; echo '{\"b\": 2}'\n",
       R"({"tool":"t","exit_code":0,"json_lines":[{"a":1},{"b":2}],"another_round_trip":true})"},
      {"JSON then text", "echo '{\"a\": 1} and more'\n",
       R"({"tool":"t","exit_code":0,"text":"{\"a\": 1} and more","another_round_trip":true})"},
      {"blank line before JSON lines", "echo '   '; echo '{}'; echo '[]'\n",
       R"({"tool":"t","exit_code":0,"json_lines":[{},[]],"another_round_trip":true})"},
      {"only line feeds", "printf '\\n\\n'\n",
       R"({"tool":"t","exit_code":0,"text":"","another_round_trip":true})"},
      {"carriage returns become line feeds", "printf 'a\\r\\nb\\rc\\r\\n'\n",
       R"({"tool":"t","exit_code":0,"text":"a\nb\nc","another_round_trip":true})"},
      {"exit 3 with stderr", "echo boom >&2; exit 3\n",
       R"({"tool":"t","exit_code":3,"stderr":"boom","error":"tool_failed","another_round_trip":true})"},
      {"exit 0 with stderr", "echo hi; printf '\\nwarn\\n\\n' >&2\n",
       R"({"tool":"t","exit_code":0,"text":"hi","stderr":"warn","another_round_trip":true})"},
      {"stderr of line feeds only", "echo >&2\n",
       R"({"tool":"t","exit_code":0,"stderr":"","another_round_trip":true})"},
      {"killed by a signal", "kill -KILL $$\n",
       R"({"tool":"t","exit_code":-9,"error":"tool_failed","another_round_trip":true})"},
  };
  for (const auto& c : cases) {
    // The registry is reset for each case, so every case's "t" is registered on its own.
    registry_ = OpsToolRegistry{};
    tool("t", c.body);
    EXPECT_EQ(call("t").dump(), c.result) << c.name;
  }
}

TEST_F(ToolRunTest, ArgumentsReachTheProgramAsWords) {
  // The script prints each argument it receives in brackets, so word boundaries show up in stdout;
  // for example "a b" arrives as one word, [a b].
  tool("echo-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  struct Case {
    const char* name;
    Json arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"absent", Json(), ""},
      {"empty text", "", ""},
      {"blank text", "  ", ""},
      {"the mixed example",
       R"({"verbose": true, "dry_run": false, "count": 3, "ratio": 0.5, "label": "a b", "note": " ", "opt": null})",
       "[--verbose][--count][3][--ratio][0.5][--label][a b]"},
      {"shell characters have no meaning", R"({"q": "$(id); `x` | *"})", "[--q][$(id); `x` | *]"},
      {"an already decoded object", Json::object({{"max_lines", 5}}), "[--max_lines][5]"},
  };
  for (const auto& c : cases) {
    Json result = call("echo-args", c.arguments);
    Json expected = Json::object({{"tool", "echo-args"}, {"exit_code", 0}});
    // Cases that produce no argument words print nothing, so their result has no "text" key at
    // all.
    if (!c.text.empty()) expected["text"] = c.text;
    expected["another_round_trip"] = true;
    EXPECT_EQ(result.dump(), expected.dump()) << c.name;
  }
}

TEST_F(ToolRunTest, CallsThatCannotBeCarriedOutRaise) {
  tool("t", "exit 0\n");
  // FileQuery is registered as a builtin with a real program, so only the reserved-name check can
  // refuse it.
  tool("FileQuery", "exit 0\n", 20, true);
  // No program is ever written for "missing", so its lookup fails; the expected message names the
  // path under the usr prefix in dirs_.
  registry_.tools.put({"missing", "gone.sh", 20});
  const std::string vendor = dir_ / "usr/libexec/tessary/ops/tools-bin/gone.sh";
  struct Case {
    const char* name;
    Json item;
    std::string run_as;
    std::string error;
  };
  // Names are neither trimmed nor case-folded, so "FileQuery " passes the reserved check and is
  // then simply unknown.
  const std::vector<Case> cases = {
      {"no name", {{"arguments", "{}"}}, "user", "function_call missing name"},
      {"blank name", {{"name", " "}}, "user", "function_call missing name"},
      {"name not a text", {{"name", 5}}, "user", "function_call missing name"},
      {"reserved name",
       {{"name", "FileQuery"}},
       "user",
       "FileQuery must be executed by client builtin security handler"},
      {"reserved name with a trailing blank is just unknown",
       {{"name", "FileQuery "}},
       "user",
       "Unknown ops tool: FileQuery "},
      {"name with a trailing blank is not trimmed",
       {{"name", "t "}},
       "user",
       "Unknown ops tool: t "},
      {"name in another case", {{"name", "T"}}, "user", "Unknown ops tool: T"},
      {"bad run mode", {{"name", "t"}}, "root", "run_as must be 'user' or 'sudo'"},
      {"missing program names the vendor path",
       {{"name", "missing"}},
       "user",
       "Tool implementation not found: " + vendor},
      {"arguments null text",
       {{"name", "t"}, {"arguments", "null"}},
       "user",
       "Tool arguments must be an object"},
      {"arguments an array",
       {{"name", "t"}, {"arguments", "[]"}},
       "user",
       "Tool arguments must be an object"},
      {"array argument",
       {{"name", "t"}, {"arguments", R"({"paths": ["a", "b"]})"}},
       "user",
       "Unsupported argument type for paths: list"},
      {"object argument",
       {{"name", "t"}, {"arguments", R"({"o": {"k": 1}})"}},
       "user",
       "Unsupported argument type for o: dict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                execute_ops_tool(c.item, &registry_, c.run_as, nullptr, std::nullopt, dirs_);
              }),
              "OpsToolExecError(" + describe_text(c.error) + ")")
        << c.name;
  }
}

TEST_F(ToolRunTest, PlatformFailuresPassThrough) {
  // The script is written without execute permission; the test expects the PermissionError from
  // starting it to propagate unchanged rather than become a result.
  write_file(dir_ / "bin/plain.sh", "echo hi\n", 0644);
  registry_.tools.put({"plain", "plain.sh", 20});
  EXPECT_EQ(error_of([&] { call("plain"); }),
            "PermissionError(\"[Errno 13] Permission denied: '" + (dir_ / "bin/plain.sh") + "'\")");
  // The script prints a byte that strict UTF-8 decoding rejects, so the call raises
  // UnicodeDecodeError instead of returning a result.
  tool("latin1", "printf 'caf\\351\\n'\n");
  std::string err = error_of([&] { call("latin1"); });
  // rfind with position 0 only matches at the start, so this checks that the error text begins
  // with the prefix.
  EXPECT_EQ(err.rfind("UnicodeDecodeError(", 0), 0u) << err;
}

TEST_F(ToolRunTest, RestrictionRefusalDoesNotStartTheProgram) {
  // The script would create the marker file, so the file's absence proves the program never
  // started.
  std::string marker = dir_ / "started";
  tool("t", "touch " + marker + "\n", 7);
  Console console;
  OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
  Json config =
      parse_json(R"({"t": {"restrict": {"env": {"allow": ["prod"], "deny": ["test"]}}}})");
  // "test" is on the deny list, so even in sudo mode the result is forbidden with exit code 2, and
  // the trace records a denied status.
  Json result = call("t", R"({"env": "test"})", "sudo", &trace, config);
  EXPECT_EQ(
      result.dump(),
      R"({"tool":"t","exit_code":2,"error":"forbidden","detail":"restricted param env: value denied","another_round_trip":true})");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(console.text(), "[tool-exec] status: denied:restricted param env: value denied\n");

  // An allowed value runs the program with the argument as the call gave it.
  tool("echo", "printf '[%s]' \"$@\"\n");
  config = parse_json(R"({"echo": {"restrict": {"env": {"allow": ["prod"]}}}})");
  // The restriction compares the trimmed " prod", but the program receives the untrimmed " prod".
  EXPECT_EQ(call("echo", R"({"env": " prod"})", "user", nullptr, config).value("text", ""),
            "[--env][ prod]");
}

TEST_F(ToolRunTest, TraceSeesTheVectorAndTheOutput) {
  std::string prog = tool("t", "echo '{\"ok\": true}'; echo warn >&2\n", 9);
  Console console;
  OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
  // An empty run_as is reported as user; the argv trace quotes 'a b' in shell style, while the
  // program receives it as a single word.
  Json result = call("t", R"({"label": "a b", "n": 1})", "", &trace);
  EXPECT_EQ(
      result.dump(),
      R"({"tool":"t","exit_code":0,"json":{"ok":true},"stderr":"warn","another_round_trip":true})");
  EXPECT_EQ(console.text(),
            "[tool-exec] t run_as=user timeout=9s\n"
            "[tool-argv] " +
                prog +
                " --label 'a b' --n 1\n"
                "[tool-stdout] {\"ok\": true}\n"
                "[tool-stderr] warn\n");
}

TEST_F(ToolRunTest, SudoModePutsSudoInFront) {
  // The test is skipped unless sudo exists and the process runs as root, since sudo -n cannot
  // prompt for a password.
  if (::access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "sudo is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "sudo -n needs root here";
  std::string prog = tool("who", "printf '%s|' \"$(id -u)\" \"$@\"\n");
  Console console;
  OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
  // " Sudo" normalizes to sudo, and the printed user id of 0 shows that the program ran through
  // sudo.
  Json result = call("who", R"({"x": "1 2"})", " Sudo", &trace);
  EXPECT_EQ(result.dump(),
            R"({"tool":"who","exit_code":0,"text":"0|--x|1 2|","another_round_trip":true})");
  EXPECT_EQ(console.text(),
            "[tool-exec] who run_as=sudo timeout=20s\n"
            "[tool-argv] sudo -n -- " +
                prog +
                " --x '1 2'\n"
                "[tool-stdout] 0|--x|1 2|\n");
}

TEST_F(ToolRunTest, TimeLimitGivesTheTimeoutObject) {
  // Each script writes a process id here, so that after the timeout the test can check which
  // process is still alive.
  std::string pidfile = dir_ / "pid";
  struct Case {
    const char* name;
    std::string body;
    bool grandchild;
  };
  // The first script execs sleep, so the recorded pid is the sleeping program itself; the second
  // exits at once but leaves a background sleep that holds the output pipe open.
  const std::vector<Case> cases = {
      {"a program that sleeps past its limit",
       "echo $$ > " + pidfile + "; echo partial; exec sleep 30\n", false},
      {"a program whose child keeps the pipe open",
       "sleep 30 & echo $! > " + pidfile + "\necho done\nexit 0\n", true},
  };
  for (const auto& c : cases) {
    registry_ = OpsToolRegistry{};
    // A one-second limit makes both scripts time out quickly.
    tool("slow", c.body, 1);
    Console console;
    OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
    Json result = call("slow", Json(), "user", &trace);
    EXPECT_EQ(
        result.dump(),
        R"({"error":"tool_timeout","tool":"slow","timeout_seconds":1,"another_round_trip":true})")
        << c.name;
    // find is used because the exec and argv trace lines come before the timeout error line.
    EXPECT_NE(console.text().find("[error] tool_exec: tool_timeout: slow (1s)\n"),
              std::string::npos)
        << c.name << ": " << console.text();
    pid_t pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 0) << c.name;
    if (c.grandchild) {
      // Only the direct child is killed; the grandchild is cleaned up here.
      EXPECT_EQ(::kill(pid, 0), 0) << c.name;
      ::kill(pid, SIGKILL);
    } else {
      // kill with signal 0 only checks whether the process exists, and ESRCH shows that the killed
      // child is gone.
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << c.name << ": the child is gone";
    }
  }
}

TEST_F(ToolRunTest, NoRegistryGivenLoadsOne) {
  // The dev assets are pointed at dir_/dev, where the next lines write a tools.yaml naming Hello
  // and its script; the call below must find Hello even though no registry is passed.
  ScopedEnv dev("TESSARY_DEV_ASSETS", dir_ / "dev");
  write_file(dir_ / "dev/etc/tessary/ops/tools.yaml",
             "builtin_tools:\n  Hello:\n    impl: hello.sh\n");
  write_file(dir_ / "dev/etc/tessary/ops/tools-bin/hello.sh", "#!/bin/sh\necho hello\n", 0755);
  Json item = {{"name", "Hello"}, {"arguments", "{}"}};
  // A null registry makes execute_ops_tool load one, and Hello runs even though it is a builtin
  // tool, because only FileQuery is reserved.
  EXPECT_EQ(execute_ops_tool(item, nullptr, "user", nullptr, std::nullopt, dirs_).dump(),
            R"({"tool":"Hello","exit_code":0,"text":"hello","another_round_trip":true})");
}

}  // namespace
}  // namespace tessary::ops
