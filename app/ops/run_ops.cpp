#include "ops/run_ops.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "common/errors.h"
#include "common/files.h"
#include "common/shell_words.h"
#include "common/text.h"
#include "ops/file_access.h"
#include "ops/paths.h"
#include "ops/tool_exec.h"

namespace tessary::ops {

namespace {

void strip_trailing_line_feeds(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
}

}  // namespace

std::vector<std::string> _use_case_dir_candidates(const std::optional<std::string>& prefix) {
  return {std::string(ADMIN_USE_CASES_DIR), get_vendor_use_cases_dir(prefix)};
}

std::vector<std::string> _allowed_use_case_dirs(const std::vector<std::string>& candidates) {
  std::vector<std::string> dirs;
  for (const std::string& dir : candidates) {
    try {
      if (probe_file_type(dir) == FileType::Directory) dirs.push_back(dir);
    } catch (const OSError&) {
      // Unreadable candidates are simply not offered.
    }
  }
  return dirs;
}

std::string _resolve_use_case_arg(const std::optional<std::string>& use_case_arg,
                                  bool restrict_dirs, const std::vector<std::string>& candidates) {
  std::string arg = trim(use_case_arg.value_or(""));
  if (arg.empty()) throw ValueError("Missing --use-case");

  std::vector<std::string> allowed = _allowed_use_case_dirs(candidates);
  if (allowed.empty()) throw ValueError("no allowed use-case dirs configured/found on this host");

  if (!starts_with(arg, "/")) {
    std::string name;
    std::size_t pos = 0;
    while (pos <= arg.size()) {
      std::size_t end = arg.find('/', pos);
      if (end == std::string::npos) end = arg.size();
      std::string part = arg.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") throw ValueError("invalid use-case relative path");
      // Appended in place: the name comes from the caller, and rebuilding it
      // per component would make a long one cost quadratic time.
      if (!name.empty()) name += '/';
      name += part;
    }
    for (const std::string& dir : allowed) {
      std::string candidate = join_path(dir, name);
      if (probe_file_type(candidate) != FileType::Regular) continue;
      if (std::optional<std::string> real = resolve_real(candidate, true)) return *real;
    }
    throw ValueError("use-case not found in allowed use-case dirs");
  }

  if (!restrict_dirs) {
    std::optional<std::string> real = resolve_real(arg, true);
    if (!real) throw ValueError("use-case file not found");
    return *real;
  }

  std::optional<std::string> real = resolve_real(arg, false);
  if (!real) throw ValueError("invalid use-case path");
  if (!policy_allowed(*real, allowed, {})) throw ValueError("use-case path forbidden");
  if (probe_file_type(*real) != FileType::Regular) throw ValueError("use-case file not found");
  return *real;
}

OpsArgs _parse_args_from_ssh_original_command(const std::vector<std::string>& candidates) {
  const char* raw = std::getenv("SSH_ORIGINAL_COMMAND");
  std::string command = trim(raw ? raw : "");
  if (command.empty())
    throw ValueError("SSH_ORIGINAL_COMMAND is empty (caller must provide tessary-ops args)");

  std::vector<std::string> words = split_shell_words(command);
  if (!words.empty() && (words[0] == PROG_NAME || ends_with(words[0], "/tessary-ops")))
    words.erase(words.begin());
  if (words.empty()) throw ValueError("No arguments after program name");
  for (const std::string& word : words)
    if (word == "--ssh-restricted") throw ValueError("nested --ssh-restricted not allowed");

  OpsArgs args = build_arg_parser().parse_args(words);
  if (args.event != "-") throw ValueError("ssh-restricted mode requires --event -");
  args.use_case = _resolve_use_case_arg(args.use_case, true, candidates);
  return args;
}

std::string _read_event_payload(const std::optional<std::string>& event_arg, int stdin_fd) {
  if (!event_arg || event_arg->empty()) return "";
  std::string text;
  if (*event_arg == "-") {
    text = decode_utf8_strict(read_fd(stdin_fd, "<stdin>"));
  } else {
    text = normalize_newlines(decode_utf8_replace(read_file(*event_arg)));
  }
  strip_trailing_line_feeds(text);
  return text;
}

}  // namespace tessary::ops

// ---------------------------------------------------------------------------
// Tool dispatch.

namespace tessary::ops {

std::int64_t _file_query_timeout(const OpsToolRegistry& registry) {
  try {
    const OpsToolSpec* spec = registry.tools.find("FileQuery");
    if (spec != nullptr && spec->timeout_seconds > 0) return spec->timeout_seconds;
  } catch (...) {
    // Whatever the registry holds, the query keeps the default limit.
  }
  return DEFAULT_FILE_QUERY_TIMEOUT_SECONDS;
}

Json _execute_tool(const Json& call_item, const UseCase& use_case, const OpsToolRegistry& registry,
                   OpsTrace* trace) {
  std::string name;
  if (call_item.is_object()) {
    auto it = call_item.find("name");
    if (it != call_item.end() && it->is_string()) name = it->get<std::string>();
  }
  std::string run_as = "user";
  if (use_case.tool_run_as) {
    auto it = use_case.tool_run_as->find(name);
    if (it != use_case.tool_run_as->end()) run_as = it->second;
  }
  if (name == "FileQuery") {
    return _handle_file_query(call_item, run_as, use_case.tool_config,
                              _file_query_timeout(registry), trace);
  }
  return execute_ops_tool(call_item, &registry, run_as, trace, use_case.tool_config);
}

}  // namespace tessary::ops
