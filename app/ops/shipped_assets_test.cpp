// The vendor assets shipped in assets/usr/libexec/tessary/ops, loaded with the
// program's own loaders: what is installed must load, and the use cases must
// never let FileQuery read a secret.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
using testing_support::TempDir;
using testing_support::write_file;

// Whether a program is found in PATH.
bool on_path(const std::string& program) {
  // Splits PATH on ':' and asks access() for execute permission in each directory. Empty segments
  // are skipped, so "/usr/bin::/bin" checks only "/usr/bin" and "/bin". The loop runs while pos <=
  // size, so the segment after the last ':' is also checked; pos then moves to size + 1 and the
  // loop stops.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    // Without the end > pos test, an empty segment would build "/" + program and probe the root
    // directory.
    if (end > pos && ::access((dirs.substr(pos, end - pos) + "/" + program).c_str(), X_OK) == 0)
      return true;
    pos = end + 1;
  }
  // An unset or empty PATH falls through to here, because no segment is ever checked.
  return false;
}

// The assets tree is laid out as an installation under the prefix kPrefix.
const std::string kPrefix = std::string(TESSARY_SOURCE_DIR) + "/assets/usr";
// The tests read the assets from the TESSARY_SOURCE_DIR tree, so they check the files as they lie
// there, not an installed copy.
const std::string kOpsDir = kPrefix + "/libexec/tessary/ops";
// Keeps a host's admin overrides out of the lookups.
const std::string kNoAdminDir = "/nonexistent/tessary-admin";

// Lists one directory level only, so a subdirectory would show up as a name too. The names are
// sorted so they can be compared with kUseCases, which must keep the same order.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Tests compare the result with fixed lists that are not alphabetical, so they depend on items()
// giving keys in the order the object holds them.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// Every test goes through this with a bare file name, so a use case is always read from the
// use-cases directory of the assets tree.
UseCase load_shipped(const std::string& file) {
  return load_use_case(kOpsDir + "/use-cases/" + file);
}

// FileQuery's allow and deny lists, as the handler reads them.
std::pair<std::vector<std::string>, std::vector<std::string>> file_query_lists(const UseCase& uc) {
  // Goes through at() at each level and dereferences tool_config without a check, so a use case
  // with no FileQuery path rule cannot quietly count as empty lists.
  const Json& rule = uc.tool_config->at("FileQuery").at("restrict").at("path");
  return {rule.at("allow").get<std::vector<std::string>>(),
          rule.at("deny").get<std::vector<std::string>>()};
}

// The expected form of one shipped use case. tools keeps the order the file gives. run_as maps a
// tool name to its run mode and stays empty when the file sets none.
struct ShippedUseCase {
  std::string file;
  std::string id;
  std::vector<std::string> tools;
  std::map<std::string, std::string> run_as;
};

// Ordered by file name, because the first test compares it with the sorted directory listing.
const std::vector<ShippedUseCase> kUseCases = {
    {"disk-space.yaml", "disk-space", {"FileQuery", "DiskUsage", "BiggestDirs", "SystemLoad"}, {}},
    {"log-review.yaml", "log-review", {"FileQuery", "FailedLogins"}, {{"FileQuery", "sudo"}}},
    {"memory-pressure.yaml",
     "memory-pressure",
     {"TopProcesses", "SystemLoad", "JournalErrors", "FileQuery"},
     {}},
    {"service-health.yaml",
     "service-health",
     {"ServiceStatus", "JournalErrors", "FileQuery", "SystemLoad"},
     {}},
};

// Checks each shipped file against its table row and checks that the table covers the directory
// exactly.
TEST(ShippedAssetsTest, EveryUseCaseLoadsWithItsToolsAndRunModes) {
  std::vector<std::string> expected_files;
  for (const auto& c : kUseCases) expected_files.push_back(c.file);
  // Runs before the per-file checks, so a file that is not in the table stops the test instead of
  // going unchecked.
  ASSERT_EQ(files_in(kOpsDir + "/use-cases"), expected_files)
      << "a use case was added or removed without this table";

  for (const auto& c : kUseCases) {
    SCOPED_TRACE(c.file);
    UseCase uc = load_shipped(c.file);
    EXPECT_EQ(uc.id, c.id);
    EXPECT_EQ(uc.tools, c.tools);
    // tool_run_as is optional, and value_or lets a file that omits it match a row with an empty
    // map.
    EXPECT_EQ(uc.tool_run_as.value_or(std::map<std::string, std::string>{}), c.run_as);
    EXPECT_FALSE(uc.instruction.empty());
    EXPECT_FALSE(uc.description.empty());
    EXPECT_EQ(uc.output_mode, "text");
  }
}

// Compares each tool's configuration as serialized JSON text, so a change in key order, list order
// or formatting fails here just like a change in the lists.
TEST(ShippedAssetsTest, ToolArgumentsAreHeldToTheirRestrictions) {
  // Shared by ServiceStatus and JournalErrors in service-health, which must offer the same eight
  // units.
  const std::string units =
      R"({"restrict": {"unit": {"match": "exact", "allow": ["cron.service", )"
      R"("ssh.service", "rsyslog.service", "systemd-journald.service", "nginx.service", )"
      R"("apache2.service", "postfix.service", "docker.service"], "deny": []}}})";
  struct Case {
    std::string file, tool, expected;
  };
  // The memory-pressure JournalErrors rule has an empty allow list, so any unit is refused there
  // and only the kernel journal is readable. A later case expects "allow list empty".
  const std::vector<Case> cases = {
      {"service-health.yaml", "ServiceStatus", units},
      {"service-health.yaml", "JournalErrors", units},
      {"memory-pressure.yaml", "JournalErrors",
       R"({"restrict": {"unit": {"match": "exact", "allow": [], "deny": []}}})"},
      {"disk-space.yaml", "DiskUsage",
       R"({"restrict": {"path": {"match": "path_prefix_real", "allow": ["/"], )"
       R"("deny": ["/proc", "/sys", "/dev"]}}})"},
      {"disk-space.yaml", "BiggestDirs",
       R"({"restrict": {"path": {"match": "path_prefix_real", "allow": ["/"], )"
       R"("deny": ["/proc", "/sys", "/dev", "/run"]}}})"},
  };
  // at() on the tool name means a tool with no configuration fails this test instead of comparing
  // as empty.
  for (const auto& c : cases) {
    EXPECT_EQ(json_default(load_shipped(c.file).tool_config->at(c.tool)), c.expected)
        << c.file << " " << c.tool;
  }
}

// Every tool of the registry that takes a path or a unit is held to a list in
// every use case that offers it.
TEST(ShippedAssetsTest, EveryPathOrUnitArgumentIsRestricted) {
  // Maps each tool to the argument that must be restricted. A new tool that takes a path or a unit
  // is only covered once it is added here.
  const std::map<std::string, std::string> restricted = {{"DiskUsage", "path"},
                                                         {"BiggestDirs", "path"},
                                                         {"ServiceStatus", "unit"},
                                                         {"JournalErrors", "unit"}};
  for (const auto& c : kUseCases) {
    UseCase uc = load_shipped(c.file);
    // Only tools a use case offers are checked, so a use case without DiskUsage needs no DiskUsage
    // rule.
    for (const auto& tool : uc.tools) {
      auto it = restricted.find(tool);
      if (it == restricted.end()) continue;
      // ASSERT stops the test here, because the next line would dereference a missing
      // configuration.
      ASSERT_TRUE(uc.tool_config && uc.tool_config->contains(tool)) << c.file << " " << tool;
      // Only checks that a rule for the argument exists. Its contents are pinned by
      // ToolArgumentsAreHeldToTheirRestrictions.
      EXPECT_TRUE(uc.tool_config->at(tool).at("restrict").contains(it->second))
          << c.file << " leaves " << tool << " " << it->second << " open";
    }
  }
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

// Judges only the path strings against the lists with policy_allowed. None of the secret files is
// opened, so the result does not depend on what the host has.
TEST(ShippedAssetsTest, NoUseCaseLetsFileQueryReadASecret) {
  for (const auto& c : kUseCases) {
    auto [allow, deny] = file_query_lists(load_shipped(c.file));
    for (const auto& secret : kSecrets) {
      // Every pair of use case and secret is reported separately, so one run lists every secret
      // that gets through.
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
      {"memory-pressure.yaml", "/proc/pressure/memory"},
      {"memory-pressure.yaml", "/var/log/kern.log"},
  };
  // Reuses the same lists and the same policy_allowed call as the secret test, so both tests judge
  // the same rules.
  for (const auto& [file, path] : readable) {
    auto [allow, deny] = file_query_lists(load_shipped(file));
    EXPECT_TRUE(policy_allowed(path, allow, deny)) << file << " refuses " << path;
  }
}

// Pins the registry from tools.yaml: which tools are builtin and which are external, in the order
// names() gives, and each one's implementation and timeout in seconds.
TEST(ShippedAssetsTest, RegistryServesEveryToolOfEveryUseCase) {
  OpsToolRegistry registry = load_ops_tool_registry(kOpsDir + "/tools.yaml");
  // FileQuery is the only builtin tool. All the others run a program.
  EXPECT_EQ(registry.builtin_tools.names(), std::vector<std::string>{"FileQuery"});
  EXPECT_EQ(registry.external_tools.names(),
            (std::vector<std::string>{"DiskUsage", "SystemLoad", "ServiceStatus", "BiggestDirs",
                                      "TopProcesses", "JournalErrors", "FailedLogins"}));
  std::map<std::string, std::pair<std::string, int>> entries;
  // A map keyed by name, so the comparison below does not depend on the order of registry.tools.
  for (const auto& spec : registry.tools) entries[spec.name] = {spec.impl, spec.timeout_seconds};
  EXPECT_EQ(entries, (std::map<std::string, std::pair<std::string, int>>{
                         {"FileQuery", {"builtin-filequery", 15}},
                         {"DiskUsage", {"disk_usage", 20}},
                         {"SystemLoad", {"system_load", 10}},
                         {"ServiceStatus", {"service_status", 20}},
                         {"BiggestDirs", {"dir_sizes", 120}},
                         {"TopProcesses", {"top_processes", 10}},
                         {"JournalErrors", {"journal_errors", 30}},
                         {"FailedLogins", {"failed_logins", 30}},
                     }));

  // Checks that each use case lists only tools the registry has, so none of them asks for a tool
  // that cannot be served.
  for (const auto& c : kUseCases) {
    for (const auto& tool : load_shipped(c.file).tools) {
      EXPECT_TRUE(registry.tools.contains(tool)) << c.file << " lists unknown tool " << tool;
    }
  }
}

// Each external tool's impl names a file under tools-bin. The file must exist, be a regular file
// and have execute permission.
TEST(ShippedAssetsTest, EveryExternalToolHasAnExecutableProgram) {
  OpsToolRegistry registry = load_ops_tool_registry(kOpsDir + "/tools.yaml");
  for (const auto& spec : registry.external_tools) {
    struct stat st {};
    const std::string program = kOpsDir + "/tools-bin/" + spec.impl;
    // ASSERT, because st holds nothing useful when stat() fails.
    ASSERT_EQ(::stat(program.c_str(), &st), 0) << program;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << program;
    // The checkout's umask decides the rest; installing sets 0755.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << program;
  }
}

// For each use case, the payload of external tool descriptions must hold exactly its external
// tools, in the use case's order, with the expected parameter schemas.
TEST(ShippedAssetsTest, EveryUseCaseGetsTheDescriptionsOfItsExternalTools) {
  // Keeps TESSARY_DEV_ASSETS at no value for this test's scope, so the descriptions come from the
  // shipped assets.
  ScopedEnv no_dev("TESSARY_DEV_ASSETS", std::nullopt);
  OpsToolRegistry registry = load_ops_tool_registry(kOpsDir + "/tools.yaml");
  // Full schemas, compared as serialized text, for three tools. The other tools are only checked
  // through the property and required lists below.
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
  // Property names and required ones of every description.
  const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>
      properties = {
          {"DiskUsage", {{"path"}, {}}},
          {"SystemLoad", {{}, {}}},
          {"ServiceStatus", {{"unit"}, {"unit"}}},
          {"BiggestDirs", {{"path", "depth", "limit"}, {"path"}}},
          {"TopProcesses", {{"sort", "limit"}, {}}},
          {"JournalErrors", {{"unit", "kernel", "priority", "minutes", "lines"}, {}}},
          {"FailedLogins", {{"hours", "limit"}, {}}},
      };
  // FileQuery is in none of these lists because it is builtin, and this payload covers external
  // tools only. The order follows each use case's tools list.
  const std::map<std::string, std::vector<std::string>> described = {
      {"disk-space.yaml", {"DiskUsage", "BiggestDirs", "SystemLoad"}},
      {"log-review.yaml", {"FailedLogins"}},
      {"memory-pressure.yaml", {"TopProcesses", "SystemLoad", "JournalErrors"}},
      {"service-health.yaml", {"ServiceStatus", "JournalErrors", "SystemLoad"}},
  };
  for (const auto& [file, tools] : described) {
    SCOPED_TRACE(file);
    // kNoAdminDir points to a directory that does not exist, so no admin override can change the
    // description the loader builds.
    Json payload =
        build_ops_external_tools_payload(registry, load_shipped(file).tools, kPrefix, kNoAdminDir);
    std::vector<std::string> names;
    for (const auto& [name, spec] : payload.items()) {
      names.push_back(name);
      if (parameters.contains(name)) {
        EXPECT_EQ(json_default(spec.at("parameters")), parameters.at(name)) << name;
      }
      EXPECT_EQ(keys(spec.at("parameters").at("properties")), properties.at(name).first) << name;
      // Compared as a Json array, so the required list must match in content and in order.
      EXPECT_EQ(spec.at("parameters").at("required"), Json(properties.at(name).second)) << name;
      const auto& description = spec.at("description").get_ref<const std::string&>();
      // Written to fit: never cut by the loader.
      EXPECT_FALSE(description.empty()) << name;
      // A description ending in "..." would mean the loader cut it, so every shipped description
      // must end some other way.
      EXPECT_NE(description.substr(description.size() - 3), "...") << name;
    }
    // Payload keys must equal the expected list in order. This means FileQuery and any tool not in
    // the use case stay out of the payload.
    EXPECT_EQ(names, tools);
  }
}

// Runs a shipped tool the way the run does, with the shipped use case's
// restrictions.
class ShippedToolTest : public ::testing::Test {
 protected:
  // Wraps the arguments as a function_call with a fixed call id and the arguments serialized to a
  // string. It runs the call with the chosen use case's tool_config, reading the assets tree with
  // no admin directory. disk-space is the default.
  Json run(const std::string& name, const Json& arguments,
           const std::string& use_case = "disk-space.yaml") {
    Json call = {{"type", "function_call"},
                 {"call_id", "c1"},
                 {"name", name},
                 {"arguments", json_default(arguments)}};
    return execute_ops_tool(call, &registry_, "user", nullptr, load_shipped(use_case).tool_config,
                            {kPrefix, kNoAdminDir});
  }

  // Declared before registry_, so members initialize in this order: the environment is already set
  // when the registry loads.
  ScopedEnv no_dev_{"TESSARY_DEV_ASSETS", std::nullopt};
  OpsToolRegistry registry_ = load_ops_tool_registry(kOpsDir + "/tools.yaml");
};

// SystemLoad takes no arguments, and its json object must hold exactly these eleven figures, each
// of them a number.
TEST_F(ShippedToolTest, SystemLoadGivesOneObjectOfFigures) {
  Json r = run("SystemLoad", Json::object());
  // The result must carry exactly these top-level keys. This means no stderr or error key was
  // added.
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

// For a path, DiskUsage gives a single row under json. With no argument it may give several rows
// under json_lines.
TEST_F(ShippedToolTest, DiskUsageGivesOneObjectPerFileSystem) {
  const std::vector<std::string> row_keys = {"filesystem",    "size_kib",    "used_kib",
                                             "available_kib", "use_percent", "mounted_on"};
  // One file system is one JSON line, which the runner reads as one document.
  Json root = run("DiskUsage", {{"path", "/"}});
  // value() gives -1 when exit_code is missing, so a result without one fails here.
  ASSERT_EQ(root.value("exit_code", -1), 0) << json_default(root);
  EXPECT_EQ(keys(root.at("json")), row_keys);
  EXPECT_EQ(root.at("json").at("mounted_on"), "/");
  EXPECT_TRUE(root.at("json").at("used_kib").is_number_integer());

  Json all = run("DiskUsage", Json::object());
  ASSERT_EQ(all.value("exit_code", -1), 0) << json_default(all);
  // A host with one file system gets a single json object instead of json_lines, so it is wrapped
  // in an array to make both cases loop the same way.
  const Json rows = all.contains("json_lines") ? all.at("json_lines") : Json::array({all["json"]});
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_EQ(keys(row), row_keys) << json_default(row);
}

// A directory name with a newline must stay on one row, shown with '?' for the newline, and rows
// must come in size order.
TEST_F(ShippedToolTest, BiggestDirsListsBiggestFirstWithNamesKeptOnOneLine) {
  TempDir dir;
  // Sizes far apart, so that block rounding cannot reorder them.
  std::filesystem::create_directories(dir / "big\nname");
  std::filesystem::create_directories(dir / "small");
  std::filesystem::create_directories(dir / "empty");
  // With 512 KiB against 64 KiB and an empty directory, depth 1 gives four rows: the root (about
  // 576 KiB), big, small and empty. limit 3 keeps the top three, so "empty" is dropped.
  write_file(dir / "big\nname/f", std::string(512 * 1024, 'x'));
  write_file(dir / "small/f", std::string(64 * 1024, 'x'));

  Json r = run("BiggestDirs", {{"path", dir.path()}, {"depth", 1}, {"limit", 3}});
  ASSERT_EQ(r.value("exit_code", -1), 0) << json_default(r);
  std::vector<std::string> paths;
  for (const auto& row : r.at("json_lines")) {
    EXPECT_EQ(keys(row), (std::vector<std::string>{"path", "size_kib"}));
    EXPECT_TRUE(row.at("size_kib").is_number_integer());
    paths.push_back(row.at("path"));
  }
  // The root comes first because its size includes both subdirectories. The newline in "big\nname"
  // comes out as '?'.
  EXPECT_EQ(paths, (std::vector<std::string>{dir.path(), dir / "big?name", dir / "small"}));
}

// Uses memory-pressure, which offers TopProcesses, and limit 3. With no sort argument the result
// must report sorting by memory.
TEST_F(ShippedToolTest, TopProcessesGivesMemoryAndTheBiggestProcesses) {
  Json r = run("TopProcesses", {{"limit", 3}}, "memory-pressure.yaml");
  ASSERT_EQ(r.value("exit_code", -1), 0) << json_default(r);
  const Json& top = r.at("json");
  EXPECT_EQ(keys(top),
            (std::vector<std::string>{"mem_total_kib", "mem_available_kib", "swap_total_kib",
                                      "swap_free_kib", "sorted_by", "processes"}));
  EXPECT_EQ(top.at("sorted_by"), "memory");
  const Json& procs = top.at("processes");
  ASSERT_FALSE(procs.empty());
  // limit 3 is an upper bound, so a host with fewer processes still passes.
  ASSERT_LE(procs.size(), 3u);
  for (std::size_t i = 0; i < procs.size(); ++i) {
    EXPECT_EQ(keys(procs[i]), (std::vector<std::string>{"pid", "user", "cpu_percent", "mem_percent",
                                                        "rss_kib", "elapsed_seconds", "command"}));
    // Sorting by memory is checked through rss_kib: each process holds at least as much as the
    // next one.
    if (i > 0) {
      EXPECT_GE(procs[i - 1].at("rss_kib"), procs[i].at("rss_kib"));
    }
  }
}

TEST_F(ShippedToolTest, FailedLoginsCountsAndHidesNamesThatAreNoAccount) {
  // The journal's sshd lines come from a stand-in journalctl.
  TempDir bin;
  // The script prints fixed lines: five "Failed" lines and one "Accepted" line. Two of the Failed
  // lines name no account.
  write_file(bin / "journalctl",
             "#!/bin/sh\ncat <<'X'\n"
             "Failed password for root from 203.0.113.5 port 4242 ssh2\n"
             "Failed password for invalid user hunter2 from 203.0.113.5 port 4243 ssh2\n"
             "Failed publickey for daemon from 198.51.100.7 port 22 ssh2\n"
             "Accepted publickey for root from 192.0.2.1 port 1 ssh2\n"
             "Failed password for root from 203.0.113.5 port 4244 ssh2\n"
             "Failed password for my secret from 192.0.2.9 port 1 ssh2\n"
             "X\n");
  ::chmod((bin / "journalctl").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The script directory goes first in PATH, so a journalctl lookup finds it before the host's
  // own. If PATH is unset, "/usr/bin:/bin" is used after it.
  ScopedEnv env("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));

  Json r = run("FailedLogins", {{"hours", 6}, {"limit", 1}}, "log-review.yaml");
  // another_round_trip is removed before the text comparison, so its value is not pinned.
  r.erase("another_round_trip");
  EXPECT_EQ(json_default(r),
            R"({"tool": "FailedLogins", "exit_code": 0, "json": {"hours": 6, "failed": 5, )"
            R"("unknown_user_attempts": 2, "by_source": [{"address": "203.0.113.5", )"
            R"("count": 3}], "by_user": [{"user": "root", "count": 2}]}})");
}

// The programs that ask systemd run where the host has it.
TEST_F(ShippedToolTest, JournalToolsReadTheHostsJournal) {
  // Skipped where journalctl cannot be found, since both tools read the host's real journal.
  if (!on_path("journalctl")) GTEST_SKIP() << "no journalctl on this host";
  Json errors = run("JournalErrors", {{"kernel", true}, {"minutes", 5}, {"lines", 3}},
                    "memory-pressure.yaml");
  EXPECT_EQ(errors.value("exit_code", -1), 0) << json_default(errors);
  // JournalErrors returns its output under text, not json as the other tools do.
  EXPECT_TRUE(errors.contains("text")) << json_default(errors);

  Json logins = run("FailedLogins", {{"hours", 1}}, "log-review.yaml");
  ASSERT_EQ(logins.value("exit_code", -1), 0) << json_default(logins);
  EXPECT_EQ(keys(logins.at("json")),
            (std::vector<std::string>{"hours", "failed", "unknown_user_attempts", "by_source",
                                      "by_user"}));
}

// Both conditions must hold: systemctl is on PATH and /run/systemd/system exists.
TEST_F(ShippedToolTest, ServiceStatusAsksSystemd) {
  // systemd's own test for "booted with systemd".
  if (!on_path("systemctl") || !std::filesystem::is_directory("/run/systemd/system"))
    GTEST_SKIP() << "systemd is not running on this host";
  Json r = run("ServiceStatus", {{"unit", "systemd-journald.service"}}, "service-health.yaml");
  ASSERT_EQ(r.value("exit_code", -1), 0) << json_default(r);
  EXPECT_EQ(r.at("json").at("unit"), "systemd-journald.service");
  // systemd-journald is on service-health's allow list and is expected to be loaded on any host
  // running systemd.
  EXPECT_EQ(r.at("json").at("load_state"), "loaded");
}

// Two kinds of refusal are pinned. "forbidden" with a detail comes from the use case's
// restriction, with no stderr, so the program did not run. "tool_failed" carries the program's own
// stderr and its exit code.
TEST_F(ShippedToolTest, ProgramsAndRestrictionsRefuseWhatTheyCannotServe) {
  struct Case {
    std::string what, tool;
    Json arguments;
    std::string use_case, expected;
  };
  // The nonexistent path uses log-review, which has no DiskUsage rule, so the path reaches df and
  // fails there with exit code 1 instead of being refused.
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
      {"a depth that is no plain number",
       "BiggestDirs",
       {{"path", "/tmp"}, {"depth", "1; rm -rf /"}},
       "disk-space.yaml",
       R"({"tool": "BiggestDirs", "exit_code": 2, "stderr": "dir_sizes: depth must be an )"
       R"(integer from 1 to 4: 1; rm -rf /", "error": "tool_failed"})"},
      {"a limit too big for the shell's arithmetic",
       "BiggestDirs",
       {{"path", "/tmp"}, {"limit", "99999999999999999999"}},
       "disk-space.yaml",
       R"({"tool": "BiggestDirs", "exit_code": 2, "stderr": "dir_sizes: limit must be an )"
       R"(integer from 1 to 100: 99999999999999999999", "error": "tool_failed"})"},
      {"a path under a denied tree",
       "BiggestDirs",
       {{"path", "/run"}},
       "disk-space.yaml",
       R"({"tool": "BiggestDirs", "exit_code": 2, "error": "forbidden", "detail": "restricted )"
       R"(param path: path forbidden"})"},
      {"a file where a directory is needed",
       "BiggestDirs",
       {{"path", "/etc/hostname"}},
       "disk-space.yaml",
       R"({"tool": "BiggestDirs", "exit_code": 2, "stderr": "dir_sizes: not a directory: )"
       R"(/etc/hostname", "error": "tool_failed"})"},
      {"an order by something else",
       "TopProcesses",
       {{"sort", "pid"}},
       "memory-pressure.yaml",
       R"({"tool": "TopProcesses", "exit_code": 2, "stderr": "top_processes: --sort must be )"
       R"(memory or cpu: pid", "error": "tool_failed"})"},
      {"neither a unit nor the kernel",
       "JournalErrors",
       {{"lines", 5}},
       "service-health.yaml",
       R"({"tool": "JournalErrors", "exit_code": 2, "stderr": "journal_errors: missing --unit )"
       R"(or --kernel", "error": "tool_failed"})"},
      {"both a unit and the kernel",
       "JournalErrors",
       {{"unit", "ssh.service"}, {"kernel", true}},
       "service-health.yaml",
       R"({"tool": "JournalErrors", "exit_code": 2, "stderr": "journal_errors: give --unit or )"
       R"(--kernel, not both", "error": "tool_failed"})"},
      {"a priority journalctl does not know",
       "JournalErrors",
       {{"kernel", true}, {"priority", "--all"}},
       "memory-pressure.yaml",
       R"({"tool": "JournalErrors", "exit_code": 2, "stderr": "journal_errors: invalid )"
       R"(priority: --all", "error": "tool_failed"})"},
      {"a unit where only the kernel is allowed",
       "JournalErrors",
       {{"unit", "ssh.service"}},
       "memory-pressure.yaml",
       R"({"tool": "JournalErrors", "exit_code": 2, "error": "forbidden", "detail": "restricted )"
       R"(param unit: allow list empty"})"},
      {"a negative period",
       "FailedLogins",
       {{"hours", -1}},
       "log-review.yaml",
       R"({"tool": "FailedLogins", "exit_code": 2, "stderr": "failed_logins: hours must be an )"
       R"(integer from 1 to 720: -1", "error": "tool_failed"})"},
  };
  // Each case is compared as full serialized text, so the error kind, exit code and message are
  // all pinned together.
  for (const auto& c : cases) {
    Json r = run(c.tool, c.arguments, c.use_case);
    // another_round_trip is removed so that the comparison does not depend on its value.
    r.erase("another_round_trip");
    EXPECT_EQ(json_default(r), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tessary::ops
