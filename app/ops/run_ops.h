// The ops run: locating the use case, the SSH forced-command re-parse, the
// event reader, and the run itself from the settings to the last round trip.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/cli.h"
#include "ops/tool_registry.h"
#include "ops/trace.h"
#include "ops/use_case.h"

namespace tessary::ops {

// The directories where use cases may live, admin override first, existing
// or not; the vendor one follows the installation prefix unless given.
std::vector<std::string> _use_case_dir_candidates(
    const std::optional<std::string>& prefix = std::nullopt);

// The candidates that are directories (links followed), as built; one that
// cannot be examined is dropped.
std::vector<std::string> _allowed_use_case_dirs(
    const std::vector<std::string>& candidates = _use_case_dir_candidates());

// The canonical path of the use-case file named by use_case_arg. Raises
// ValueError with the location message of the first check that fails, or
// OSError when a candidate cannot be examined.
std::string _resolve_use_case_arg(
    const std::optional<std::string>& use_case_arg, bool restrict_dirs,
    const std::vector<std::string>& candidates = _use_case_dir_candidates());

// The argument set carried by SSH_ORIGINAL_COMMAND, its use_case already
// resolved with the restriction on. Raises ValueError with a message for the
// caller to prefix; help, version and syntax errors raise ParserExit.
OpsArgs _parse_args_from_ssh_original_command(
    const std::vector<std::string>& candidates = _use_case_dir_candidates());

// The event text: empty without an argument; "-" reads stdin_fd to its end
// as strict UTF-8 keeping carriage returns; anything else is a file read with
// replacement and normalised line ends. Trailing line feeds are removed.
// Read failures raise (OSError, UnicodeDecodeError).
std::string _read_event_payload(const std::optional<std::string>& event_arg,
                                int stdin_fd = STDIN_FILENO);

// The outcome of one run; text is the message to print, empty on success.
struct OpsResult {
  bool ok = false;
  int exit_code = 2;
  std::string text;
};

inline constexpr std::string_view MACHINE_ID_PATH = "/etc/machine-id";
// The client id names this host as <prefix><machine id>.
inline constexpr std::string_view CID_NAME_PREFIX = "ops-client.tessary.local";
inline constexpr std::string_view DEFAULT_OS_TYPE = "DEBIAN";
inline constexpr std::int64_t DEFAULT_MAX_REQUEST_TOKENS = 50000;
inline constexpr std::int64_t MAX_ROUND_TRIPS = 20;

// The client id: a name-based (SHA-1, URL namespace) UUID over the prefix and
// the trimmed machine id, stable per host; a random one when the file is
// missing, unreadable or not UTF-8. Never fails.
std::string _generate_cid(const std::string& machine_id_path = std::string(MACHINE_ID_PATH));

// One run of a use case, from the settings to the last round trip. Handled
// failures come back as a result with exit status 2; help, version and
// syntax errors of the SSH re-parse raise ParserExit.
OpsResult run_ops(const OpsArgs& args);

// ---------------------------------------------------------------------------
// Tool dispatch.

// The run's tool executor: the run mode comes from the use case's tool_run_as
// under the item's "name" as sent (untrimmed, case-sensitive; "user" when
// absent). "FileQuery", exactly, is served in process under the use case's
// path rule and the registry's time limit; every other name goes to the
// external tool runner, whose failures pass through.
Json _execute_tool(const Json& call_item, const UseCase& use_case, const OpsToolRegistry& registry,
                   OpsTrace* trace);

// The FileQuery time limit: the registry's FileQuery entry when it has one
// above 0, else DEFAULT_FILE_QUERY_TIMEOUT_SECONDS.
std::int64_t _file_query_timeout(const OpsToolRegistry& registry);

}  // namespace tessary::ops
