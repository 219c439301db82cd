// The vendor assets shipped in assets/usr/libexec/tessary/ops, loaded with the
// program's own loaders: what is installed must load, and the use cases must
// never let FileQuery read a secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/temp_env_fixture.h"
#include "ops/file_access.h"
#include "ops/tool_exec.h"
#include "ops/tool_registry.h"
#include "ops/tool_specs.h"
#include "ops/use_case.h"

namespace tessary::ops {
namespace {

using testing_support::ScopedEnv;

// The assets tree is laid out as an installation under the prefix kPrefix.
const std::string kPrefix = std::string(TESSARY_SOURCE_DIR) + "/assets/usr";
const std::string kOpsDir = kPrefix + "/libexec/tessary/ops";
// Keeps a host's admin overrides out of the lookups.
const std::string kNoAdminDir = "/nonexistent/tessary-admin";

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

UseCase load_shipped(const std::string& file) {
  return load_use_case(kOpsDir + "/use-cases/" + file);
}

// FileQuery's allow and deny lists, as the handler reads them.
std::pair<std::vector<std::string>, std::vector<std::string>> file_query_lists(const UseCase& uc) {
  const Json& rule = uc.tool_config->at("FileQuery").at("restrict").at("path");
  return {rule.at("allow").get<std::vector<std::string>>(),
          rule.at("deny").get<std::vector<std::string>>()};
}

struct ShippedUseCase {
  std::string file;
  std::string id;
  std::vector<std::string> tools;
  std::map<std::string, std::string> run_as;
};

const std::vector<ShippedUseCase> kUseCases = {
    {"disk-space.yaml", "disk-space", {"FileQuery", "DiskUsage", "SystemLoad"}, {}},
    {"log-review.yaml", "log-review", {"FileQuery"}, {{"FileQuery", "sudo"}}},
    {"service-health.yaml", "service-health", {"ServiceStatus", "FileQuery", "SystemLoad"}, {}},
};

TEST(ShippedAssetsTest, EveryUseCaseLoadsWithItsToolsAndRunModes) {
  std::vector<std::string> expected_files;
  for (const auto& c : kUseCases) expected_files.push_back(c.file);
  ASSERT_EQ(files_in(kOpsDir + "/use-cases"), expected_files)
      << "a use case was added or removed without this table";

  for (const auto& c : kUseCases) {
    SCOPED_TRACE(c.file);
    UseCase uc = load_shipped(c.file);
    EXPECT_EQ(uc.id, c.id);
    EXPECT_EQ(uc.tools, c.tools);
    EXPECT_EQ(uc.tool_run_as.value_or(std::map<std::string, std::string>{}), c.run_as);
    EXPECT_FALSE(uc.instruction.empty());
    EXPECT_FALSE(uc.description.empty());
    EXPECT_EQ(uc.output_mode, "text");
  }
}

TEST(ShippedAssetsTest, ServiceStatusUnitsAreHeldToAnExactList) {
  UseCase uc = load_shipped("service-health.yaml");
  EXPECT_EQ(json_default(uc.tool_config->at("ServiceStatus")),
            R"({"restrict": {"unit": {"match": "exact", "allow": ["cron.service", )"
            R"("ssh.service", "rsyslog.service", "systemd-journald.service", "nginx.service", )"
            R"("apache2.service", "postfix.service", "docker.service"], "deny": []}}})");
}

// Files that hold credentials or keys on a Debian host. FileQuery of any
// shipped use case must refuse every one of them, whatever the host has.
const std::vector<std::string> kSecrets = {
    "/etc/shadow",
    "/etc/gshadow",
    "/etc/shadow-",
    "/etc/sudoers",
    "/etc/ssh/ssh_host_ed25519_key",
    "/etc/ssl/private/ssl-cert-snakeoil.key",
    "/etc/tessary/api-key",
    "/etc/tessary/tessary.cfg",
    "/root/.tessary/api-key",
    "/home/alice/.tessary/api-key",
    "/root/.ssh/id_ed25519",
    "/home/alice/.ssh/id_rsa",
    "/var/log/btmp",
    "/var/log/tessary/tessary-ops.audit.jsonl",
    "/var/log/tessary/tessary-ops.debug.jsonl",
    "/etc/systemd/system/app.service.d/override.conf",
    "/proc/self/environ",
};

TEST(ShippedAssetsTest, NoUseCaseLetsFileQueryReadASecret) {
  for (const auto& c : kUseCases) {
    auto [allow, deny] = file_query_lists(load_shipped(c.file));
    for (const auto& secret : kSecrets) {
      EXPECT_FALSE(policy_allowed(secret, allow, deny)) << c.file << " admits " << secret;
    }
  }
}

TEST(ShippedAssetsTest, UseCasesLetFileQueryReadTheLogs) {
  // Proves that the lists above are live: the same check passes the files
  // each use case is there for.
  const std::vector<std::pair<std::string, std::string>> readable = {
      {"disk-space.yaml", "/var/log/syslog"},
      {"disk-space.yaml", "/var/log/apt/history.log"},
      {"log-review.yaml", "/var/log/auth.log"},
      {"service-health.yaml", "/var/log/nginx/error.log"},
      {"service-health.yaml", "/usr/lib/systemd/system/cron.service"},
  };
  for (const auto& [file, path] : readable) {
    auto [allow, deny] = file_query_lists(load_shipped(file));
    EXPECT_TRUE(policy_allowed(path, allow, deny)) << file << " refuses " << path;
  }
}

TEST(ShippedAssetsTest, RegistryServesEveryToolOfEveryUseCase) {
  OpsToolRegistry registry = load_ops_tool_registry(kOpsDir + "/tools.yaml");
  EXPECT_EQ(registry.builtin_tools.names(), std::vector<std::string>{"FileQuery"});
  EXPECT_EQ(registry.external_tools.names(),
            (std::vector<std::string>{"DiskUsage", "SystemLoad", "ServiceStatus"}));
  std::map<std::string, std::pair<std::string, int>> entries;
  for (const auto& spec : registry.tools) entries[spec.name] = {spec.impl, spec.timeout_seconds};
  EXPECT_EQ(entries, (std::map<std::string, std::pair<std::string, int>>{
                         {"FileQuery", {"builtin-filequery", 15}},
                         {"DiskUsage", {"disk_usage", 20}},
                         {"SystemLoad", {"system_load", 10}},
                         {"ServiceStatus", {"service_status", 20}},
                     }));

  for (const auto& c : kUseCases) {
    for (const auto& tool : load_shipped(c.file).tools) {
      EXPECT_TRUE(registry.tools.contains(tool)) << c.file << " lists unknown tool " << tool;
    }
  }
}

TEST(ShippedAssetsTest, EveryExternalToolHasAnExecutableProgram) {
  OpsToolRegistry registry = load_ops_tool_registry(kOpsDir + "/tools.yaml");
  for (const auto& spec : registry.external_tools) {
    struct stat st {};
    const std::string program = kOpsDir + "/tools-bin/" + spec.impl;
    ASSERT_EQ(::stat(program.c_str(), &st), 0) << program;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << program;
    // The checkout's umask decides the rest; installing sets 0755.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << program;
  }
}

TEST(ShippedAssetsTest, EveryUseCaseGetsTheDescriptionsOfItsExternalTools) {
  ScopedEnv no_dev("TESSARY_DEV_ASSETS", std::nullopt);
  OpsToolRegistry registry = load_ops_tool_registry(kOpsDir + "/tools.yaml");
  const std::map<std::string, std::string> parameters = {
      {"DiskUsage",
       R"({"type": "object", "properties": {"path": {"type": "string", "description": "A file )"
       R"(or directory; only the file system that holds it is shown.", "minLength": 1, )"
       R"("maxLength": 4096}}, "required": []})"},
      {"SystemLoad", R"({"type": "object", "properties": {}, "required": []})"},
      {"ServiceStatus",
       R"({"type": "object", "properties": {"unit": {"type": "string", "description": "The )"
       R"(full unit name, for example ssh.service or nginx.service.", "minLength": 1, )"
       R"("maxLength": 256, "pattern": "^[A-Za-z0-9:_.@\\\\-]+$"}}, "required": ["unit"]})"},
  };
  const std::map<std::string, std::vector<std::string>> described = {
      {"disk-space.yaml", {"DiskUsage", "SystemLoad"}},
      {"log-review.yaml", {}},
      {"service-health.yaml", {"ServiceStatus", "SystemLoad"}},
  };
  for (const auto& [file, tools] : described) {
    SCOPED_TRACE(file);
    Json payload =
        build_ops_external_tools_payload(registry, load_shipped(file).tools, kPrefix, kNoAdminDir);
    std::vector<std::string> names;
    for (const auto& [name, spec] : payload.items()) {
      names.push_back(name);
      EXPECT_EQ(json_default(spec.at("parameters")), parameters.at(name)) << name;
      const auto& description = spec.at("description").get_ref<const std::string&>();
      // Written to fit: never cut by the loader.
      EXPECT_FALSE(description.empty()) << name;
      EXPECT_NE(description.substr(description.size() - 3), "...") << name;
    }
    EXPECT_EQ(names, tools);
  }
}

// Runs a shipped tool the way the run does, with the shipped use case's
// restrictions.
class ShippedToolTest : public ::testing::Test {
 protected:
  Json run(const std::string& name, const Json& arguments,
           const std::string& use_case = "disk-space.yaml") {
    Json call = {{"type", "function_call"},
                 {"call_id", "c1"},
                 {"name", name},
                 {"arguments", json_default(arguments)}};
    return execute_ops_tool(call, &registry_, "user", nullptr, load_shipped(use_case).tool_config,
                            {kPrefix, kNoAdminDir});
  }

  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  }

  ScopedEnv no_dev_{"TESSARY_DEV_ASSETS", std::nullopt};
  OpsToolRegistry registry_ = load_ops_tool_registry(kOpsDir + "/tools.yaml");
};

TEST_F(ShippedToolTest, SystemLoadGivesOneObjectOfFigures) {
  Json r = run("SystemLoad", Json::object());
  ASSERT_EQ(keys(r), (std::vector<std::string>{"tool", "exit_code", "json", "another_round_trip"}))
      << json_default(r);
  EXPECT_EQ(keys(r.at("json")),
            (std::vector<std::string>{"load_1m", "load_5m", "load_15m", "cpus", "running_tasks",
                                      "total_tasks", "uptime_seconds", "mem_total_kib",
                                      "mem_available_kib", "swap_total_kib", "swap_free_kib"}));
  for (const auto& [key, value] : r.at("json").items()) {
    EXPECT_TRUE(value.is_number()) << key << " = " << json_default(value);
  }
}

TEST_F(ShippedToolTest, DiskUsageGivesOneObjectPerFileSystem) {
  const std::vector<std::string> row_keys = {"filesystem",    "size_kib",    "used_kib",
                                             "available_kib", "use_percent", "mounted_on"};
  // One file system is one JSON line, which the runner reads as one document.
  Json root = run("DiskUsage", {{"path", "/"}});
  ASSERT_EQ(root.value("exit_code", -1), 0) << json_default(root);
  EXPECT_EQ(keys(root.at("json")), row_keys);
  EXPECT_EQ(root.at("json").at("mounted_on"), "/");
  EXPECT_TRUE(root.at("json").at("used_kib").is_number_integer());

  Json all = run("DiskUsage", Json::object());
  ASSERT_EQ(all.value("exit_code", -1), 0) << json_default(all);
  const Json rows = all.contains("json_lines") ? all.at("json_lines") : Json::array({all["json"]});
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_EQ(keys(row), row_keys) << json_default(row);
}

TEST_F(ShippedToolTest, ProgramsAndRestrictionsRefuseWhatTheyCannotServe) {
  struct Case {
    std::string what, tool;
    Json arguments;
    std::string use_case, expected;
  };
  const std::vector<Case> cases = {
      {"an argument the program does not know",
       "DiskUsage",
       {{"bogus", "x"}},
       "disk-space.yaml",
       R"({"tool": "DiskUsage", "exit_code": 2, "stderr": "disk_usage: unknown argument: )"
       R"(--bogus", "error": "tool_failed"})"},
      {"a flag where no argument is taken",
       "SystemLoad",
       {{"verbose", true}},
       "disk-space.yaml",
       R"({"tool": "SystemLoad", "exit_code": 2, "stderr": "system_load: unknown argument: )"
       R"(--verbose", "error": "tool_failed"})"},
      {"a path that does not exist, outside any rule",
       "DiskUsage",
       {{"path", "/nonexistent-tessary"}},
       "log-review.yaml",
       R"({"tool": "DiskUsage", "exit_code": 1, "stderr": "df: /nonexistent-tessary: No such )"
       R"(file or directory", "error": "tool_failed"})"},
      {"a missing unit", "ServiceStatus", Json::object(), "log-review.yaml",
       R"({"tool": "ServiceStatus", "exit_code": 2, "stderr": "service_status: missing --unit", )"
       R"("error": "tool_failed"})"},
      {"a unit that would pass for an option",
       "ServiceStatus",
       {{"unit", "--all"}},
       "log-review.yaml",
       R"({"tool": "ServiceStatus", "exit_code": 2, "stderr": "service_status: invalid unit )"
       R"(name: --all", "error": "tool_failed"})"},
      {"a unit off the use case's list",
       "ServiceStatus",
       {{"unit", "getty@tty1.service"}},
       "service-health.yaml",
       R"({"tool": "ServiceStatus", "exit_code": 2, "error": "forbidden", "detail": "restricted )"
       R"(param unit: value not in allow list"})"},
      {"a path the use case denies",
       "DiskUsage",
       {{"path", "/proc/self"}},
       "disk-space.yaml",
       R"({"tool": "DiskUsage", "exit_code": 2, "error": "forbidden", "detail": "restricted )"
       R"(param path: path forbidden"})"},
  };
  for (const auto& c : cases) {
    Json r = run(c.tool, c.arguments, c.use_case);
    r.erase("another_round_trip");
    EXPECT_EQ(json_default(r), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tessary::ops
