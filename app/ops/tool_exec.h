// The external tool runner: checks a backend function call against the use
// case's argument restrictions, turns its arguments into argument words and
// runs the tool's implementation program without a shell under its time
// limit, giving back a tool result object.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/forms.h"
#include "ops/paths.h"
#include "ops/tool_registry.h"
#include "ops/trace.h"

namespace tessary::ops {

// Names only the built-in handler may serve.
inline constexpr std::array<std::string_view, 1> RESERVED_BUILTIN_SECURITY_TOOLS = {"FileQuery"};

// Where implementation programs are looked up; the defaults are the
// installation's own directories (tests point them elsewhere).
struct ToolProgramDirs {
  std::optional<std::string> prefix;
  std::string admin_tools_bin_dir{ADMIN_TOOLS_BIN_DIR};
};

// Raises OpsToolExecError for the first argument, in the order of the tool's
// `restrict` rules, that its rule refuses. Calls without rules for the tool,
// and arguments a rule names but the call does not give, pass.
void validate_tool_restrictions(const std::string& tool_name, const Json& args_obj,
                                const std::optional<Json>& tool_config);
// `value` is already trimmed; whole texts compared case-sensitively.
void _validate_restrict_exact(const std::string& param, const std::string& value,
                              const std::vector<std::string>& allow,
                              const std::vector<std::string>& deny);
// The value must name an existing path whose canonical form the directory
// lists allow.
void _validate_restrict_path_prefix_real(const std::string& param, const std::string& value,
                                         const std::vector<std::string>& allow,
                                         const std::vector<std::string>& deny);

// "user" or "sudo" from the use case's run mode; null or "" mean "user".
std::string _normalize_run_as(const Json& run_as);

std::string _resolve_impl_path(const std::string& impl, const ToolProgramDirs& dirs = {});
// The call's `arguments` as an object: null (absent), an empty or blank text
// give {}; a text is parsed as JSON; an object is taken as it is.
Json _args_json_to_obj(const Json& arguments);
// The argument words, "--<key>" flags with their values, in the object's order.
std::vector<std::string> _args_obj_to_argv(const Json& args);
// An object with exactly one of "text", "json", "json_lines" for a program's
// standard output (already decoded, line endings made line feeds).
Json _parse_tool_stdout(const std::string& stdout_text);

// Carries out one function call of the backend for a tool other than
// FileQuery. `registry` null: one is loaded. `run_as` empty means "user".
// Refusals, time-outs and completed runs come back as tool result objects;
// calls that cannot be carried out raise OpsToolExecError, and platform
// failures (a program that cannot be started, output that is not UTF-8)
// pass through.
Json execute_ops_tool(const Json& func_call_item, const OpsToolRegistry* registry,
                      const std::string& run_as, OpsTrace* trace,
                      const std::optional<Json>& tool_config, const ToolProgramDirs& dirs = {});

}  // namespace tessary::ops
