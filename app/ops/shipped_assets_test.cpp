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
#include "ops/file_access.h"
#include "ops/tool_registry.h"
#include "ops/use_case.h"

namespace tessary::ops {
namespace {

const std::string kOpsDir = std::string(TESSARY_SOURCE_DIR) + "/assets/usr/libexec/tessary/ops";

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

}  // namespace
}  // namespace tessary::ops
