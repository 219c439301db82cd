// The run's tool executor: which calls are served in process, in which run
// mode and under which time limit, and which go to the tool runner.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/temp_env_fixture.h"
#include "ops/console_fixture.h"
#include "ops/file_access.h"
#include "ops/run_ops.h"

namespace tessary::ops {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Passing nullopt leaves FileQuery out of both builtin_tools and tools, which the first test uses
// to check the 15-second limit FileQuery gets with no registry entry; Echo is always an external
// tool with a 20-second limit.
OpsToolRegistry registry_with(std::optional<int> file_query_timeout) {
  OpsToolRegistry r;
  if (file_query_timeout) {
    r.builtin_tools.put(OpsToolSpec{"FileQuery", "file_query", *file_query_timeout});
    r.tools.put(OpsToolSpec{"FileQuery", "file_query", *file_query_timeout});
  }
  r.external_tools.put(OpsToolSpec{"Echo", "echo-args", 20});
  r.tools.put(OpsToolSpec{"Echo", "echo-args", 20});
  r.source_path = "tools.yaml";
  return r;
}

// A development asset tree with one tool program, Echo, that prints its
// arguments; a use case that allows one file to FileQuery and restricts
// Echo's "mode".
class ExecuteToolTest : public ::testing::Test {
 protected:
  // The colour variables are set to none so the console transcript does not depend on the
  // environment the test runs in.
  ExecuteToolTest() : dev_("TESSARY_DEV_ASSETS", std::nullopt) {
    for (const char* key : {"COLOR_STANDARD", "COLOR_REQUEST", "COLOR_PLUGIN_OUTPUT",
                            "COLOR_REASONING_OUTPUT", "COLOR_CONCLUSION"})
      dev_.set(key, std::nullopt);
    // root_ is the strictly resolved temp directory, so the path rule below and the expected
    // "path" values match the canonical form the handler reports.
    root_ = *resolve_real(tmp_.path(), true);
    dev_.set("TESSARY_DEV_ASSETS", root_);
    const std::string bin = root_ + "/etc/tessary/ops/tools-bin";
    std::filesystem::create_directories(bin);
    // The script prints its arguments back, which lets the runner test check the exact argv it was
    // given; mode 0755 makes it executable.
    write_file(bin + "/echo-args", "#!/bin/sh\necho \"$@\"\n");
    ::chmod((bin + "/echo-args").c_str(), 0755);
    write_file(root_ + "/data", "hello\n");
    use_case_.id = "uc-1";
    // FileQuery may read only root_/data, and Echo's "mode" argument must be exactly "fast", with
    // nothing denied in either rule.
    use_case_.tool_config = Json::parse(R"({"FileQuery": {"restrict": {"path": {"match":
        "path_prefix_real", "allow": [")" +
                                        root_ + R"(/data"], "deny": []}}},
        "Echo": {"restrict": {"mode": {"match": "exact", "allow": ["fast"], "deny": []}}}})");
  }

  struct Outcome {
    Json result;
    std::string console;
  };
  // The arguments go in as JSON text, as a backend sends them; the trace writes to a temporary
  // console whose colour-stripped text is returned with the result.
  Outcome execute(const std::string& name, const Json& args, const OpsToolRegistry& registry) {
    testing_support::Console console;
    OpsTrace trace(true, "run-1", "uc-1", FileLogPolicy{}, AuditPolicy{}, console.file());
    Json item = {
        {"type", "function_call"}, {"call_id", "c1"}, {"name", name}, {"arguments", args.dump()}};
    Outcome out;
    out.result = _execute_tool(item, use_case_, registry, &trace);
    out.console = console.text();
    return out;
  }

  TempDir tmp_;
  ScopedEnv dev_;
  std::string root_;
  UseCase use_case_;
};

TEST_F(ExecuteToolTest, FileQueryIsServedInProcessUnderTheRegistrysLimit) {
  const Json args = {{"path", root_ + "/data"}, {"q", "head 1"}};
  struct Case {
    const char* name;
    std::optional<int> registry_timeout;
    std::map<std::string, std::string> run_as;
    std::string exec_line;
  } cases[] = {
      {"a registry entry with 5 seconds", 5, {}, "FileQuery run_as=user timeout=5s"},
      {"no registry entry: 15 seconds", std::nullopt, {}, "FileQuery run_as=user timeout=15s"},
      {"the use case's run mode", 7, {{"FileQuery", "sudo"}}, "FileQuery run_as=sudo timeout=7s"},
      {"a run mode under another spelling does not apply",
       7,
       {{"FileQuery ", "sudo"}},
       "FileQuery run_as=user timeout=7s"},
  };
  // The last case shows that tool_run_as is looked up by the exact tool name: a key with a
  // trailing blank falls back to run_as=user.
  for (const Case& c : cases) {
    if (c.run_as.count("FileQuery") && ::geteuid() != 0) continue;  // sudo -n needs root here
    use_case_.tool_run_as = c.run_as;
    Outcome got = execute("FileQuery", args, registry_with(c.registry_timeout));
    EXPECT_EQ(got.result["stdout"], "hello") << c.name;
    EXPECT_EQ(got.result["path"], root_ + "/data") << c.name;
    // Only the first console line, the exec report, is compared; later lines such as the result
    // report are ignored.
    EXPECT_EQ(got.console.substr(0, got.console.find('\n')), "[tool-exec] " + c.exec_line)
        << c.name;
  }
}

TEST_F(ExecuteToolTest, EveryOtherNameGoesToTheRunner) {
  const OpsToolRegistry registry = registry_with(5);
  // The runner gets the run mode and the use case's restrictions.
  use_case_.tool_run_as = std::map<std::string, std::string>{{"Echo", "sudo"}};
  if (::geteuid() == 0) {
    // Echo runs through sudo only as root; the argument object becomes "--mode fast", and a runner
    // result carries another_round_trip.
    Outcome ran = execute("Echo", {{"mode", "fast"}}, registry);
    EXPECT_EQ(ran.result.dump(),
              R"({"tool":"Echo","exit_code":0,"text":"--mode fast","another_round_trip":true})");
    EXPECT_NE(ran.console.find("[tool-argv] sudo -n -- " + root_ +
                               "/etc/tessary/ops/tools-bin/echo-args --mode fast\n"),
              std::string::npos)
        << ran.console;
  }
  // This runs for any user: the value "slow" is not in Echo's allow list, so the call is refused
  // before anything is started.
  Outcome refused = execute("Echo", {{"mode", "slow"}}, registry);
  EXPECT_EQ(refused.result["error"], "forbidden");

  struct Case {
    const char* name;
    std::string tool;
    std::string message;
  } cases[] = {
      {"another letter case", "filequery", "Unknown ops tool: filequery"},
      {"a trailing blank", "FileQuery ", "Unknown ops tool: FileQuery "},
      {"a leading blank", " FileQuery", "Unknown ops tool:  FileQuery"},
      {"no name", "", "function_call missing name"},
  };
  // Names are matched exactly, so letter case or blanks give "Unknown ops tool", while an empty
  // name gets its own message; each call must throw.
  for (const Case& c : cases) {
    try {
      execute(c.tool, {{"path", root_ + "/data"}, {"q", "head 1"}}, registry);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const OpsToolExecError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

// Through the tool loop: the backend receives the handler's result whole as
// the call's output, without another_round_trip.
TEST_F(ExecuteToolTest, ResultsReachTheBackendThroughTheLoop) {
  const OpsToolRegistry registry = registry_with(5);
  const Json call = {{"type", "function_call"},
                     {"call_id", "c1"},
                     {"name", "FileQuery"},
                     {"arguments", Json{{"path", root_ + "/data"}, {"q", "head 1"}}.dump()}};
  Json messages = Json::array();
  InMemoryMessageStore store(messages);
  int round = 0;
  // The backend asks for the call on the first round only; the empty result of the second round
  // ends the loop.
  auto backend = [&](const Json&) {
    BackendStreamResult r;
    if (round++ == 0) r.items.push_back(call);
    return r;
  };
  // No trace is passed here, so the handler must work without one.
  auto executor = [&](const Json& item) {
    return _execute_tool(item, use_case_, registry, nullptr);
  };
  ToolLoopResult loop = run_tool_loop(store, backend, executor, true);
  EXPECT_EQ(loop.tool_calls_executed, 1);
  // The store holds the output message at index 1, after the call item.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["type"], "function_call_output");
  // max_bytes and truncated come from the query itself; "path" is the resolved path the handler
  // adds.
  EXPECT_EQ(messages[1]["output"],
            R"({"tool": "FileQuery", "exit_code": 0, "max_bytes": 262144, "truncated": false, )"
            R"("stdout": "hello", "path": ")" +
                root_ + R"(/data"})");
}

}  // namespace
}  // namespace tessary::ops
