/*
 * Tests the installation check against a scratch installation. Each fixture copies the shipped
 * vendor tree under a temporary root and points an InstallCheckLocations at it, with an admin
 * directory beside it. The tests then compare the printed findings, with the scratch root
 * rewritten as <root>, to exact expected lines. Each test breaks one asset or sets log settings
 * before it runs the check, so each expected list shows which findings that change causes and
 * which it leaves alone. The command-line test runs install_check_main with the default locations
 * and only covers argument handling.
 */
#include "ops/install_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/forms.h"
#include "common/temp_env_fixture.h"
#include "ops/log_settings_fixture.h"
#include "ops/tool_specs.h"

namespace tessary::ops {
namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The vendor tree in the source checkout. Every fixture installs a copy of it, so a change to a
// shipped asset that the check rejects fails TheShippedAssetsPassEveryCheck.
const std::string kShipped = std::string(TESSARY_SOURCE_DIR) + "/assets/usr/libexec/tessary/ops";

// The shipped vendor tree copied to dest with the modes an installation gives
// it, whatever the checkout's umask.
void install_shipped(const std::string& dest) {
  fs::create_directories(dest);
  // The copy takes the checkout's file modes, including whatever group or other write bits its
  // umask left.
  fs::copy(kShipped, dest, fs::copy_options::recursive);
  // Group and other write bits are removed from every entry, because check_tool_programs fails any
  // program that group or others may change. Without this step the shipped tree could fail on a
  // checkout made with a loose umask.
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    fs::permissions(entry.path(), fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
}

// An installation under a scratch prefix: the shipped vendor tree copied to
// <root>/usr, and an admin directory <root>/etc that is empty at first.
class InstallCheckTest : public ::testing::Test {
 protected:
  InstallCheckTest() {
    // With TESSARY_DEV_ASSETS set, resolve_tool_impl_path would probe the development trees first
    // and could report programs outside the scratch root.
    env_.set("TESSARY_DEV_ASSETS", std::nullopt);
    // This lets check_log_settings report both logs off unless a case sets them, whatever the
    // environment that runs the tests holds.
    testing_support::unset_log_settings(env_);
    install_shipped(vendor_);
    fs::create_directories(root_ / "etc/ops");
    // The prefix makes the vendor locations resolve to vendor_, which is
    // <root>/usr/libexec/tessary/ops.
    where_.prefix = root_ / "usr";
    where_.admin_registry_path = root_ / "etc/ops/tools.yaml";
    where_.admin_tools_bin_dir = root_ / "etc/ops/tools-bin";
    where_.admin_spec_dir = root_ / "etc/ops/tools-spec";
    // The admin use-case directory comes first and does not exist yet. Only the vendor directory
    // is found until a case creates the admin one.
    where_.use_case_dirs = {root_ / "etc/ops/use-cases", vendor_ + "/use-cases"};
  }

  // The findings as printed, with the scratch root shown as <root>.
  std::vector<std::string> lines(const std::vector<CheckFinding>& findings) const {
    std::vector<std::string> out;
    for (const auto& f : findings) {
      std::string line = format_finding(f);
      // Each pass searches from the start again, so every occurrence of the temporary path is
      // replaced and the expected lines never depend on where TempDir put the root.
      for (std::size_t at; (at = line.find(root_.path())) != std::string::npos;) {
        line.replace(at, root_.path().size(), "<root>");
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const auto& line : lines(run_install_check(where_))) {
      // An rfind at position 0 is a starts-with test. Only failing lines are kept, so a case's
      // expected list names just the failures it should cause.
      if (line.rfind("FAIL: ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  // Members are built in declaration order. vendor_ reads root_ in its initializer, so root_ must
  // stay declared above it.
  ScopedEnv env_;
  TempDir root_;
  const std::string vendor_ = root_ / "usr/libexec/tessary/ops";
  InstallCheckLocations where_;
};

// The vendor directory as it appears in printed lines once the root is rewritten.
const std::string V = "<root>/usr/libexec/tessary/ops";

TEST_F(InstallCheckTest, TheShippedAssetsPassEveryCheck) {
  std::ostringstream out, err;
  // A status of 0 means no finding failed. On a mismatch, the stream shows every printed line,
  // which points at the failing asset.
  EXPECT_EQ(install_check_main({}, out, err, where_), 0) << out.str();
  std::vector<std::string> printed;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    for (std::size_t at; (at = line.find(root_.path())) != std::string::npos;) {
      line.replace(at, root_.path().size(), "<root>");
    }
    printed.push_back(line);
  }
  // The registry finding always comes first, then one line per external tool. The shipped registry
  // has FileQuery as its one built-in and seven external tools.
  ASSERT_GE(printed.size(), 3u);
  EXPECT_EQ(printed[0], "ok: registry: " + V + "/tools.yaml (1 builtin, 7 external tools)");
  EXPECT_EQ(printed[1], "ok: tool DiskUsage: program " + V + "/tools-bin/disk_usage");
  // The figure the run itself measures against the limit.
  const std::size_t size = size_measure(build_ops_external_tools_payload(
      load_ops_tool_registry(vendor_ + "/tools.yaml"),
      std::vector<std::string>{"DiskUsage", "BiggestDirs", "SystemLoad"}, where_.prefix,
      where_.admin_spec_dir));
  // This floor keeps the expected line from passing on a measurement of nothing.
  ASSERT_GT(size, 100u);
  const std::vector<std::string> expected_tail = {
      "ok: use-case directory " + V + "/use-cases: 4 files",
      "ok: use case " + V + "/use-cases/disk-space.yaml: external tool descriptions 3 tools, " +
          std::to_string(size) + " of 32768 bytes",
      "ok: use case " + V +
          "/use-cases/disk-space.yaml: id disk-space, tools FileQuery, DiskUsage, BiggestDirs, " +
          "SystemLoad",
  };
  // The tail is found by its first line, because the number of findings before it depends on how
  // many tools and use cases are shipped.
  auto first = std::find(printed.begin(), printed.end(), expected_tail[0]);
  ASSERT_NE(first, printed.end()) << out.str();
  // The directory line is followed by the description-size line and then the id and tools line of
  // disk-space.yaml, in that order.
  EXPECT_EQ(std::vector<std::string>(first, first + 3), expected_tail);
  // The log findings come last, matching the order of run_install_check.
  EXPECT_EQ(std::vector<std::string>(printed.end() - 2, printed.end()),
            (std::vector<std::string>{"ok: debug log: off", "ok: audit log: off"}));
  EXPECT_EQ(err.str(), "");
}

// Each case starts from a fresh installation, breaks one thing and must produce exactly its
// expected failures and no others.
TEST_F(InstallCheckTest, EachBrokenAssetIsOneFinding) {
  const std::string disk_case = V + "/use-cases/disk-space.yaml";
  struct Case {
    std::string what;
    std::function<void()> breaks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no registry anywhere",
       [&] { fs::remove(vendor_ + "/tools.yaml"); },
       {"FAIL: registry: no tools.yaml found (looked at <root>/etc/ops/tools.yaml, " + V +
        "/tools.yaml)"}},
      {"an invalid registry",
       [&] { write_file(vendor_ + "/tools.yaml", "external_tools: [DiskUsage]\n"); },
       {"FAIL: registry " + V +
        "/tools.yaml: OpsToolRegistryError('external_tools must be a mapping: " + V +
        "/tools.yaml')"}},
      {"a missing program",
       [&] { fs::remove(vendor_ + "/tools-bin/dir_sizes"); },
       {"FAIL: tool BiggestDirs: program not found: " + V + "/tools-bin/dir_sizes"}},
      {"a program that is not executable",
       [&] { ::chmod((vendor_ + "/tools-bin/top_processes").c_str(), 0644); },
       {"FAIL: tool TopProcesses: program is not executable: " + V + "/tools-bin/top_processes"}},
      {"a program that others may change",
       [&] { ::chmod((vendor_ + "/tools-bin/failed_logins").c_str(), 0777); },
       {"FAIL: tool FailedLogins: program is writable by group or others: " + V +
        "/tools-bin/failed_logins"}},
      {"a directory where a program belongs",
       [&] {
         // A directory left where the program was makes probe_file_type report Directory rather
         // than Absent.
         fs::remove(vendor_ + "/tools-bin/system_load");
         fs::create_directory(vendor_ + "/tools-bin/system_load");
       },
       {"FAIL: tool SystemLoad: program is not a regular file: " + V + "/tools-bin/system_load"}},
      {"a use case that does not load",
       [&] { write_file(vendor_ + "/use-cases/broken.yml", "id: broken\ntools: DiskUsage\n"); },
       {"FAIL: use case " + V +
        "/use-cases/broken.yml: ValueError('use-case.tools must be a non-empty list')"}},
      {"a use case listing a tool the registry does not serve",
       [&] {
         // The file sits in a subdirectory, which shows that use cases are collected below the top
         // of each directory.
         fs::create_directory(vendor_ + "/use-cases/sub");
         write_file(vendor_ + "/use-cases/sub/extra.yaml",
                    "id: extra\ntools: [SystemLoad, Nope]\n");
       },
       {"FAIL: use case " + V + "/use-cases/sub/extra.yaml: tool Nope is not in the registry " + V +
        "/tools.yaml"}},
      {"FileQuery without a path rule",
       [&] { write_file(vendor_ + "/use-cases/fq.yaml", "id: fq\ntools: [FileQuery]\n"); },
       {"FAIL: use case " + V +
        "/use-cases/fq.yaml: FileQuery has no path rule in tool_config and refuses every file"}},
      {"a missing tool description",
       [&] { fs::remove(vendor_ + "/tools-spec/system_load.yaml"); },
       // Every use case that sends SystemLoad's description.
       {"FAIL: use case " + disk_case +
            ": external tool descriptions: OpsToolSpecError(\"external tool spec not found for "
            "impl 'system_load'\")",
        "FAIL: use case " + V +
            "/use-cases/memory-pressure.yaml: external tool descriptions: OpsToolSpecError(\""
            "external tool spec not found for impl 'system_load'\")",
        "FAIL: use case " + V +
            "/use-cases/service-health.yaml: external tool descriptions: OpsToolSpecError(\""
            "external tool spec not found for impl 'system_load'\")"}},
      {"an admin description that overrides the vendor's and is invalid",
       [&] {
         // An admin description for dir_sizes takes the place of the vendor's. Only
         // disk-space.yaml sends BiggestDirs, whose impl is dir_sizes, so only that use case
         // fails.
         fs::create_directories(root_ / "etc/ops/tools-spec");
         write_file(root_ / "etc/ops/tools-spec/dir_sizes.yaml",
                    "name: x\nparameters: {type: object}\n");
       },
       {"FAIL: use case " + disk_case +
        ": external tool descriptions: OpsToolSpecError(\"tool spec has unknown keys ['name']: "
        "<root>/etc/ops/tools-spec/dir_sizes.yaml\")"}},
      {"descriptions that together pass the size limit",
       [&] {
         // Each of the 24 properties carries a 280-character description, which gives 6720
         // characters per description. Five tools that share impl big send 5 × 6720 = 33600
         // characters, over the 32768-byte limit, although one description alone is under it.
         std::string spec = "parameters:\n  type: object\n  properties:\n";
         for (int i = 0; i < 24; ++i) {
           spec += "    p" + std::to_string(i) +
                   ": {type: string, description: " + std::string(280, 'd') + "}\n";
         }
         write_file(vendor_ + "/tools-spec/big.yaml", spec);
         std::string registry = "external_tools:\n";
         for (int i = 0; i < 5; ++i) registry += "  Big" + std::to_string(i) + ": {impl: big}\n";
         // The admin registry replaces the vendor's, so only the five Big tools are checked for
         // programs.
         write_file(root_ / "etc/ops/tools.yaml", registry);
         // Removing the vendor use cases leaves big.yaml as the only use case, so the size failure
         // is the only use-case finding.
         fs::remove_all(vendor_ + "/use-cases");
         fs::create_directories(root_ / "etc/ops/use-cases");
         write_file(root_ / "etc/ops/use-cases/big.yaml",
                    "id: big\ntools: [Big0, Big1, Big2, Big3, Big4]\n");
       },
       // The admin registry replaces the vendor's, whose programs are not
       // checked; big has no program.
       {"FAIL: tool Big0: program not found: " + V + "/tools-bin/big",
        "FAIL: tool Big1: program not found: " + V + "/tools-bin/big",
        "FAIL: tool Big2: program not found: " + V + "/tools-bin/big",
        "FAIL: tool Big3: program not found: " + V + "/tools-bin/big",
        "FAIL: tool Big4: program not found: " + V + "/tools-bin/big",
        "FAIL: use case <root>/etc/ops/use-cases/big.yaml: external tool descriptions: "
        "OpsToolSpecError('ops.external_tools too large (>32768 bytes)')"}},
      {"no use-case directory",
       [&] { fs::remove_all(vendor_ + "/use-cases"); },
       {"FAIL: no use-case directory found (looked at <root>/etc/ops/use-cases, " + V +
        "/use-cases)"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.path());
    install_shipped(vendor_);
    fs::create_directories(root_ / "etc/ops");
    c.breaks();
    // failures() runs the full check, so a break that causes extra failures elsewhere makes this
    // comparison fail as well.
    EXPECT_EQ(failures(), c.expected) << c.what;
  }
}

// The admin registry lists the same seven external tools but no built-in, and it hides the vendor
// registry completely.
TEST_F(InstallCheckTest, AnAdminRegistryIsTheOneReported) {
  write_file(root_ / "etc/ops/tools.yaml",
             "external_tools:\n  SystemLoad: {impl: system_load}\n  DiskUsage: {impl: disk_usage}\n"
             "  ServiceStatus: {impl: service_status}\n  BiggestDirs: {impl: dir_sizes}\n"
             "  TopProcesses: {impl: top_processes}\n  JournalErrors: {impl: journal_errors}\n"
             "  FailedLogins: {impl: failed_logins}\n");
  std::vector<CheckFinding> out;
  // A registry that loads is returned, along with its single ok finding.
  ASSERT_TRUE(check_registry(where_, out));
  EXPECT_EQ(lines(out),
            std::vector<std::string>{
                "ok: registry: <root>/etc/ops/tools.yaml (0 builtin, 7 external tools)"});
  // FileQuery is no longer served, so the use cases that list it fail.
  EXPECT_EQ(failures().front(), "FAIL: use case " + V +
                                    "/use-cases/disk-space.yaml: tool FileQuery is not in the "
                                    "registry <root>/etc/ops/tools.yaml");
}

TEST_F(InstallCheckTest, LogSettingsAndPaths) {
  // <root>/logs does not exist, so writability is judged from the nearest existing directory on
  // the way, the scratch root.
  const std::string writable = root_ / "logs/debug.jsonl";
  const std::string blocked = "/etc/hostname/debug.jsonl";  // under a regular file
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> expected;
  };
  // The cases show which words enable a log (yes, on, 1, true) and that "enable" reads as false.
  // They show that destination is trimmed and read without case, and that "system" keeps the
  // system path even when the user path is writable. They show that $CHECK_LOGS in path_user is
  // expanded and that a bad element list is reported even with the audit log off. Values the
  // program would replace with a default each get their own failure.
  const std::vector<Case> cases = {
      {"both logs off", {}, {"ok: debug log: off", "ok: audit log: off"}},
      {"a writable system path",
       {{"ops.debug.enabled", "yes"}, {"ops.debug.path_system", writable}},
       {"ok: debug log: <root>/logs/debug.jsonl", "ok: audit log: off"}},
      {"the user path when the system path is blocked",
       {{"ops.debug.enabled", "on"},
        {"ops.debug.path_system", blocked},
        {"ops.debug.path_user", "$CHECK_LOGS/u.jsonl"},
        {"CHECK_LOGS", root_ / "logs"}},
       {"ok: debug log: <root>/logs/u.jsonl (" + blocked + " is not writable)",
        "ok: audit log: off"}},
      {"destination system with a blocked path",
       {{"ops.debug.enabled", "1"},
        {"ops.debug.destination", " System "},
        {"ops.debug.path_system", blocked},
        {"ops.debug.path_user", writable}},
       {"FAIL: debug log: Log destination=system but path not writable: " + blocked,
        "ok: audit log: off"}},
      {"no writable path at all",
       {{"ops.audit.enabled", "true"},
        {"ops.audit.elements", "errors"},
        {"ops.audit.path_system", blocked},
        {"ops.audit.path_user", "/etc/hostname/u.jsonl"}},
       {"ok: debug log: off",
        "FAIL: audit log enabled but no writable log path (system or user): " + blocked +
            ", /etc/hostname/u.jsonl"}},
      {"audit on without elements",
       {{"ops.audit.enabled", "yes"}, {"ops.audit.path_system", writable}},
       {"ok: debug log: off",
        "FAIL: ops.audit.enabled=true but ops.audit.elements is missing/empty",
        "ok: audit log: <root>/logs/debug.jsonl"}},
      {"unknown audit elements",
       {{"ops.audit.enabled", "yes"},
        {"ops.audit.elements", "context, Tool_Call,errors,bogus"},
        {"ops.audit.path_system", writable}},
       {"ok: debug log: off",
        "FAIL: ops.audit.elements contains unknown elements: ['Tool_Call', 'bogus']",
        "ok: audit log: <root>/logs/debug.jsonl"}},
      {"an unknown element with the audit log off",
       {{"ops.audit.elements", "errors,toolcall"}},
       {"ok: debug log: off", "FAIL: ops.audit.elements contains unknown elements: ['toolcall']",
        "ok: audit log: off"}},
      {"values the program would silently replace",
       {{"ops.debug.enabled", "enable"},
        {"ops.debug.destination", "syslog"},
        {"ops.debug.max_bytes", "1MB"},
        {"ops.audit.backup_count", "-3"},
        {"ops.audit.redact", "off"}},
       {"FAIL: ops.debug.enabled 'enable' is no boolean word and reads as false",
        "FAIL: ops.debug.max_bytes '1MB' is not an integer; the default 1048576 applies",
        "FAIL: ops.debug.destination 'syslog' is none of system, auto, user and acts as auto",
        "ok: debug log: off", "ok: audit log: off"}},
  };
  for (const auto& c : cases) {
    // The settings hold only for one iteration. The fixture has already unset every log setting,
    // so each case starts from the defaults.
    ScopedEnv settings;
    for (const auto& [name, value] : c.settings) settings.set(name, value);
    std::vector<CheckFinding> out;
    check_log_settings(out);
    EXPECT_EQ(lines(out), c.expected) << c.what;
  }
  // Judged without creating anything.
  EXPECT_FALSE(exists(root_ / "logs"));
}

// This test uses the default locations. Neither argument gets as far as running the checks.
TEST(InstallCheckMainTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "tessary-ops-check V6.2-13\n", ""},
      {{"--bogus"},
       2,
       "",
       "usage: tessary-ops-check [--help] [--version]\n"
       "tessary-ops-check: error: unrecognized arguments: --bogus\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // args[0] labels each case in failure messages.
    EXPECT_EQ(install_check_main(c.args, out, err), c.status) << c.args[0];
    EXPECT_EQ(out.str(), c.out) << c.args[0];
    EXPECT_EQ(err.str(), c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace tessary::ops
