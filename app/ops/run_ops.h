// The ops run: locating the use case, the SSH forced-command re-parse and
// the event reader.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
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
