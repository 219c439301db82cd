/*
 * Runs one backend function call against an external tool program and turns the outcome into a
 * JSON result object. execute_ops_tool looks up the named tool's spec in a registry and checks
 * that its implementation file exists. It then decodes the call's arguments into an object and
 * passes them through validate_tool_restrictions before anything is started. A refused argument
 * yields a "forbidden" result; otherwise the object becomes "--key value" words, put behind "sudo
 * -n --" in sudo mode, and the program runs under the spec's timeout. Captured stdout is sorted by
 * _parse_tool_stdout into text, one JSON document or JSON lines, and trace reports made after the
 * decision to run are shielded.
 */
#include "ops/tool_exec.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "ops/file_access.h"
#include "ops/use_case.h"

namespace tessary::ops {

namespace {

// Blank means empty after trimming, so both "" and " \t" count as blank.
bool is_blank(std::string_view s) {
  return trim(s).empty();
}

// The text entries of a list; anything that is not a list is an empty list.
std::vector<std::string> text_entries(const Json* list) {
  std::vector<std::string> out;
  // Non-string items are skipped as well, so an allow list of [5, "5"] yields just "5".
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Gives null when obj is not an object or lacks the key, which lets callers treat wrongly shaped
// config the same as absent config.
const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Every restriction message takes the form "restricted param <name>: <why>", and that text becomes
// the "detail" of a forbidden result.
[[noreturn]] void refuse(const std::string& param, const std::string& why) {
  throw OpsToolExecError("restricted param " + param + ": " + why);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Strips only '\n' at both ends and keeps spaces and tabs, so "\n  text \t\n\n" gives "  text \t",
// and input made only of line feeds gives "".
std::string trim_line_feeds(std::string_view s) {
  std::size_t b = s.find_first_not_of('\n');
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of('\n');
  return std::string(s.substr(b, e - b + 1));
}

// Only the first character is checked, so " {}" with a leading space does not count as JSON.
bool starts_json(std::string_view s) {
  return !s.empty() && (s[0] == '{' || s[0] == '[');
}

// Trace reports after the decision to run are informational: a failing log
// must not change the call's outcome.
template <typename F>
void shielded(F&& report) noexcept {
  // An exception derived from std::exception thrown by the report is dropped here, so the caller's
  // result is returned as if the report had succeeded.
  try {
    report();
  } catch (const std::exception&) {
  }
}

}  // namespace

void _validate_restrict_exact(const std::string& param, const std::string& value,
                              const std::vector<std::string>& allow,
                              const std::vector<std::string>& deny) {
  // Deny is checked first, so a value on both lists is refused as denied; after that, an empty
  // allow list refuses every value, even one that is not denied.
  if (contains(deny, value)) refuse(param, "value denied");
  if (allow.empty()) refuse(param, "allow list empty");
  if (!contains(allow, value)) refuse(param, "value not in allow list");
}

void _validate_restrict_path_prefix_real(const std::string& param, const std::string& value,
                                         const std::vector<std::string>& allow,
                                         const std::vector<std::string>& deny) {
  // The lists are applied to the path resolve_real returns, not to the given text; the tests show
  // that a dot-dot path leading back inside passes, a link under an allowed directory that points
  // outside is forbidden, and a missing path is reported as not found.
  std::optional<std::string> real = resolve_real(value, true);
  if (!real) refuse(param, "path not found");
  if (!policy_allowed(*real, allow, deny)) refuse(param, "path forbidden");
}

void validate_tool_restrictions(const std::string& tool_name, const Json& args_obj,
                                const std::optional<Json>& tool_config) {
  // Each missing or wrongly shaped level (no config, a config that is not an object, an empty
  // config, no entry for the tool, no restrict object) means there are no rules, and the call
  // passes.
  if (!tool_config || !tool_config->is_object() || tool_config->empty()) return;
  const Json* tool = member(*tool_config, tool_name);
  if (tool == nullptr || !tool->is_object()) return;
  const Json* restrict = member(*tool, "restrict");
  if (restrict == nullptr || !restrict->is_object() || restrict->empty()) return;
  if (!args_obj.is_object()) return;

  // Rules run in the iteration order of restrict and the first refusal throws, so later rules are
  // never checked; the test with "b" listed before "a" is refused for "b".
  for (const auto& [param, rule] : restrict->items()) {
    // Blank parameter names and rules that are not objects are passed over rather than refused.
    if (is_blank(param) || !rule.is_object()) continue;
    const Json* arg = member(args_obj, param);
    // Only arguments the call gives are restricted.
    if (arg == nullptr) continue;
    // Only an argument the call actually gives is checked, and it must then be a non-blank string;
    // numbers, booleans and null are refused here even if their text would be allowed.
    if (!arg->is_string() || is_blank(arg->get_ref<const std::string&>()))
      refuse(param, "value must be non-empty string");
    // The trimmed value is what gets compared, while the argument object keeps the untrimmed text,
    // so " prod" passes an allow list of "prod" and still reaches the program as " prod".
    const std::string value = trim(arg->get_ref<const std::string&>());

    // A missing, non-string or blank "match" falls back to exact; any other text is trimmed before
    // it is checked, so " prefix " is reported as 'prefix'.
    std::string mode = "exact";
    const Json* match = member(rule, "match");
    if (match != nullptr && match->is_string() && !is_blank(match->get_ref<const std::string&>()))
      mode = trim(match->get_ref<const std::string&>());
    if (std::find(ALLOWED_MATCH_MODES.begin(), ALLOWED_MATCH_MODES.end(), mode) ==
        ALLOWED_MATCH_MODES.end())
      refuse(param, "invalid match mode '" + mode + "'");

    const auto allow = text_entries(member(rule, "allow"));
    const auto deny = text_entries(member(rule, "deny"));
    // Any mode that passed the check above and is not "exact" goes to the real-path check.
    if (mode == "exact")
      _validate_restrict_exact(param, value, allow, deny);
    else
      _validate_restrict_path_prefix_real(param, value, allow, deny);
  }
}

std::string _normalize_run_as(const Json& run_as) {
  // Null and exactly "" give "user", but " " is refused, because the emptiness test comes before
  // trimming; case is folded, so " SUDO " gives "sudo".
  if (run_as.is_null()) return "user";
  if (!run_as.is_string()) throw OpsToolExecError("run_as must be a string");
  const auto& text = run_as.get_ref<const std::string&>();
  if (text.empty()) return "user";
  std::string mode = ascii_lower(trim(text));
  if (mode != "user" && mode != "sudo") throw OpsToolExecError("run_as must be 'user' or 'sudo'");
  return mode;
}

std::string _resolve_impl_path(const std::string& impl, const ToolProgramDirs& dirs) {
  return resolve_tool_impl_path(impl, dirs.prefix, dirs.admin_tools_bin_dir);
}

// An already decoded object passes through unchanged; text is parsed, and text that parses to
// null, an array or a string, such as "null" or "[1]", is refused.
Json _args_json_to_obj(const Json& arguments) {
  if (arguments.is_null()) return Json::object();
  if (arguments.is_object()) return arguments;
  if (!arguments.is_string()) throw OpsToolExecError("Tool arguments must be an object");
  const auto& text = arguments.get_ref<const std::string&>();
  if (is_blank(text)) return Json::object();
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const Error& e) {
    // Parser errors are rethrown as OpsToolExecError with the parser's own description appended,
    // so callers only need to handle that one error type.
    throw OpsToolExecError("Invalid JSON tool arguments: " + e.described());
  }
  if (!parsed.is_object()) throw OpsToolExecError("Tool arguments must be an object");
  return parsed;
}

std::vector<std::string> _args_obj_to_argv(const Json& args) {
  std::vector<std::string> words;
  // Words follow the object's iteration order: true gives a bare flag, false and null give
  // nothing, a number uses number_text, and a blank string is skipped while any other string goes
  // through untrimmed; for example {"verbose": true, "count": 3, "note": " "} gives --verbose
  // --count 3.
  for (const auto& [key, value] : args.items()) {
    const std::string flag = "--" + key;
    if (value.is_boolean()) {
      if (value.get<bool>()) words.push_back(flag);
    } else if (value.is_null()) {
    } else if (is_any_number(value)) {
      words.push_back(flag);
      words.push_back(number_text(value));
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (is_blank(text)) continue;
      words.push_back(flag);
      words.push_back(text);
    } else {
      // Arrays and nested objects have no word form and raise, naming the key and "list" or
      // "dict".
      throw OpsToolExecError("Unsupported argument type for " + key + ": " +
                             (value.is_array() ? "list" : "dict"));
    }
  }
  return words;
}

// Classification is tried in order: the whole text as one JSON document, then each non-blank line
// as JSON, then plain text; "[1,\n2]" is one document, while "{\"a\": 1}\n{\"b\": 2}" fails as a
// whole and becomes json_lines.
Json _parse_tool_stdout(const std::string& stdout_text) {
  const std::string text = trim_line_feeds(stdout_text);
  if (text.empty()) return Json::object({{"text", ""}});
  if (starts_json(text)) {
    try {
      return Json::object({{"json", parse_json(text)}});
    } catch (const Error&) {
    }
  }
  Json values = Json::array();
  bool all_json = true;
  // split_lines_wide also splits at separators other than '\n'; the tests show \v and U+2028 each
  // starting a new line.
  for (std::string_view line : split_lines_wide(text)) {
    if (is_blank(line)) continue;
    // A single line that does not start with { or [, or that fails to parse, sends the whole
    // output to text, even when earlier lines were valid JSON.
    if (!starts_json(line)) {
      all_json = false;
      break;
    }
    try {
      values.push_back(parse_json(line));
    } catch (const Error&) {
      all_json = false;
      break;
    }
  }
  // The values.empty() check keeps output whose lines are all blank, such as "   ", as text.
  if (all_json && !values.empty()) return Json::object({{"json_lines", std::move(values)}});
  return Json::object({{"text", text}});
}

Json execute_ops_tool(const Json& func_call_item, const OpsToolRegistry* registry,
                      const std::string& run_as, OpsTrace* trace,
                      const std::optional<Json>& tool_config, const ToolProgramDirs& dirs) {
  // The name must be a non-blank string and is used untrimmed, so "t " is looked up as given and
  // is unknown.
  const Json* name_value = member(func_call_item, "name");
  if (name_value == nullptr || !name_value->is_string() ||
      is_blank(name_value->get_ref<const std::string&>()))
    throw OpsToolExecError("function_call missing name");
  const std::string name = name_value->get<std::string>();
  // Reserved names are refused before the registry lookup, so FileQuery never runs here even when
  // it is registered.
  if (std::find(RESERVED_BUILTIN_SECURITY_TOOLS.begin(), RESERVED_BUILTIN_SECURITY_TOOLS.end(),
                name) != RESERVED_BUILTIN_SECURITY_TOOLS.end())
    throw OpsToolExecError(name + " must be executed by client builtin security handler");

  // The run mode is checked before any registry load or file probe, so a bad mode fails without
  // touching the filesystem.
  const std::string mode = _normalize_run_as(Json(run_as));

  // loaded owns a registry loaded here when the caller passes none, and it keeps that registry
  // alive while spec points into it.
  std::optional<OpsToolRegistry> loaded;
  if (registry == nullptr) registry = &loaded.emplace(load_ops_tool_registry());

  const OpsToolSpec* spec = registry->tools.find(name);
  if (spec == nullptr) throw OpsToolExecError("Unknown ops tool: " + name);
  const int timeout_seconds = spec->timeout_seconds;

  const std::string impl_path = _resolve_impl_path(spec->impl, dirs);
  // Only an absent file is refused here; a file that exists but cannot be executed fails later,
  // when run_captured starts it, with the platform error.
  if (probe_file_type(impl_path) == FileType::Absent)
    throw OpsToolExecError("Tool implementation not found: " + impl_path);

  const Json* arguments = member(func_call_item, "arguments");
  const Json args = _args_json_to_obj(arguments == nullptr ? Json() : *arguments);

  // Restrictions run on the decoded object before argv is built, so a refused call never starts
  // the program, and the denial is returned as a result with exit code 2 rather than thrown.
  try {
    validate_tool_restrictions(name, args, tool_config);
  } catch (const OpsToolExecError& e) {
    if (trace != nullptr)
      trace->on_tool_exec(name, mode, impl_path, Json(), timeout_seconds, "denied", e.message());
    return Json::object({{"tool", name},
                         {"exit_code", 2},
                         {"error", "forbidden"},
                         {"detail", e.message()},
                         {"another_round_trip", true}});
  }

  std::vector<std::string> argv;
  // sudo's -n keeps it from prompting for a password, and "--" ends sudo's own options so the tool
  // path and its flags are not read as sudo options.
  if (mode == "sudo") argv = {"sudo", "-n", "--"};
  argv.push_back(impl_path);
  for (auto& word : _args_obj_to_argv(args)) argv.push_back(std::move(word));

  if (trace != nullptr)
    shielded([&] { trace->on_tool_exec(name, mode, impl_path, Json(argv), timeout_seconds); });

  CapturedRun run = run_captured(argv, std::chrono::seconds(timeout_seconds));
  // On a timeout no output is included, only the timeout object; the tests show partial output
  // being dropped.
  if (run.timed_out()) {
    if (trace != nullptr)
      shielded([&] {
        trace->on_error("tool_exec",
                        "tool_timeout: " + name + " (" + std::to_string(timeout_seconds) + "s)");
      });
    return Json::object({{"error", "tool_timeout"},
                         {"tool", name},
                         {"timeout_seconds", timeout_seconds},
                         {"another_round_trip", true}});
  }

  // The tests show a program killed by SIGKILL reporting -9 here, which then counts as
  // tool_failed.
  const int exit_code = *run.exit_status;
  // Carriage returns become line feeds before classification; strict decoding makes output that is
  // not valid UTF-8 raise instead of producing a result.
  const std::string out = normalize_newlines(decode_utf8_strict(run.stdout_bytes));
  const std::string err = normalize_newlines(decode_utf8_strict(run.stderr_bytes));
  const std::string err_trimmed = trim_line_feeds(err);
  if (trace != nullptr)
    shielded([&] { trace->on_tool_result(name, exit_code, trim_line_feeds(out), err_trimmed); });

  Json result = Json::object({{"tool", name}, {"exit_code", exit_code}});
  // Stdout made only of line feeds still adds "text": "", because out is checked before trimming,
  // while empty stdout adds no key at all.
  if (!out.empty()) {
    Json classified = _parse_tool_stdout(out);
    for (auto& [key, value] : classified.items()) result[key] = std::move(value);
  }
  // In the same way, stderr made only of line feeds gives "stderr": "", while an empty stderr adds
  // nothing.
  if (!err.empty()) result["stderr"] = err_trimmed;
  if (exit_code != 0) result["error"] = "tool_failed";
  // Every returned result, whether a success, a failure, a denial or a timeout, carries
  // another_round_trip set to true.
  result["another_round_trip"] = true;
  return result;
}

}  // namespace tessary::ops
