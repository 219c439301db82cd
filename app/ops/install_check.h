// tessary-ops-check: checks an installation before it matters, as sshd -t
// and visudo -c do. It uses the program's own loaders over the same
// locations, so that what passes here loads in a run, and reports one line
// per finding. It changes nothing: log paths are judged without creating
// them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ops/paths.h"
#include "ops/tool_registry.h"

namespace tessary::ops {

struct CheckFinding {
  bool ok = true;
  std::string message;
};

// "ok: <message>" or "FAIL: <message>".
std::string format_finding(const CheckFinding& finding);

// Where to look; the defaults are the installation's own locations.
struct InstallCheckLocations {
  // Installation prefix; absent: from where the program lies.
  std::optional<std::string> prefix;
  std::string admin_registry_path = std::string(ADMIN_OPS_TOOLS_REGISTRY_PATH);
  std::string admin_tools_bin_dir = std::string(ADMIN_TOOLS_BIN_DIR);
  std::string admin_spec_dir = std::string(ADMIN_TOOLS_SPEC_DIR);
  // Use-case directory candidates; absent: the admin and vendor directories.
  std::optional<std::vector<std::string>> use_case_dirs;
};

// The registry in use. Its findings go to `out`; the registry when it loads.
std::optional<OpsToolRegistry> check_registry(const InstallCheckLocations& where,
                                              std::vector<CheckFinding>& out);

// Every tool but the built-in FileQuery has a regular, executable program
// that only its owner may change.
void check_tool_programs(const OpsToolRegistry& registry, const InstallCheckLocations& where,
                         std::vector<CheckFinding>& out);

// Every *.yaml / *.yml file under the allowed use-case directories loads, its
// tools are in the registry (when one loaded) and the descriptions it would
// send load within the limits.
void check_use_cases(const OpsToolRegistry* registry, const InstallCheckLocations& where,
                     std::vector<CheckFinding>& out);

// The ops.debug.* and ops.audit.* settings of the environment, and whether
// an enabled log has a writable file.
void check_log_settings(std::vector<CheckFinding>& out);

// Whether the current user could append to path: the file when it exists,
// else the nearest existing directory on its way. Creates nothing.
bool path_would_be_writable(const std::string& path);

// All of the above, in that order.
std::vector<CheckFinding> run_install_check(const InstallCheckLocations& where = {});

// The program: prints every finding to out; 0 when all pass, 1 when any
// fails, 2 for a bad command line.
int install_check_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const InstallCheckLocations& where = {});

}  // namespace tessary::ops
