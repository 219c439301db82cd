/*
 * Runs one ops use case from start to finish. It picks the use-case file from an admin or vendor
 * directory, can replace the caller's arguments with those carried by an SSH forced command, reads
 * the event text and checks the dialogue endpoint settings. It then builds one JSON request
 * payload and hands the tool loop a message store bound to that payload's own message list. The
 * loop's backend caller posts the whole payload on each round trip, and its executor sends each
 * tool call to a handler by name. Handled failures become a result with exit status 2, and trace
 * calls are wrapped so they cannot change the outcome.
 */
#include "ops/run_ops.h"

#include <fcntl.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/env.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/forms.h"
#include "common/shell_words.h"
#include "common/text.h"
#include "common/tool_loop.h"
#include "common/version.h"
#include "ops/backend_client.h"
#include "ops/file_access.h"
#include "ops/paths.h"
#include "ops/tool_exec.h"
#include "ops/tool_registry.h"
#include "ops/tool_specs.h"
#include "ops/trace.h"
#include "ops/use_case.h"

namespace tessary::ops {

namespace {

// Only line feeds are removed, so an event ending "x\r\n\n" keeps "x\r". This is how text from
// standard input keeps its carriage returns.
void strip_trailing_line_feeds(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
}

}  // namespace

// The order is the search order: a relative use-case name that exists in both directories resolves
// to the admin copy.
std::vector<std::string> _use_case_dir_candidates(const std::optional<std::string>& prefix) {
  return {std::string(ADMIN_USE_CASES_DIR), get_vendor_use_cases_dir(prefix)};
}

std::vector<std::string> _allowed_use_case_dirs(const std::vector<std::string>& candidates) {
  std::vector<std::string> dirs;
  for (const std::string& dir : candidates) {
    try {
      // Only OSError is swallowed. A missing path, a plain file or a dangling link is simply left
      // out, and kept entries stay exactly as given, trailing slash included.
      if (probe_file_type(dir) == FileType::Directory) dirs.push_back(dir);
    } catch (const OSError&) {
      // Unreadable candidates are simply not offered.
    }
  }
  return dirs;
}

std::string _resolve_use_case_arg(const std::optional<std::string>& use_case_arg,
                                  bool restrict_dirs, const std::vector<std::string>& candidates) {
  // A blank argument fails here, before any directory is probed, so a missing argument is reported
  // even on a host with no use-case dirs.
  std::string arg = trim(use_case_arg.value_or(""));
  if (arg.empty()) throw ValueError("Missing --use-case");

  std::vector<std::string> allowed = _allowed_use_case_dirs(candidates);
  // Every form of the argument needs at least one allowed directory, even an absolute path in
  // unrestricted mode.
  if (allowed.empty()) throw ValueError("no allowed use-case dirs configured/found on this host");

  // Relative names are rebuilt one component at a time, so "sub//./uc.yaml" becomes "sub/uc.yaml".
  // A ".." anywhere is refused rather than collapsed.
  if (!starts_with(arg, "/")) {
    std::string name;
    std::size_t pos = 0;
    // The loop uses <= so the component after the last slash is taken. Once no slash is left, end
    // is the size, pos moves one past it and the loop stops.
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
    // The first allowed directory holding a regular file wins. Directories, missing names and link
    // loops are skipped, but an OSError from probing propagates. The real path returned here is
    // not compared with the allowed dirs.
    for (const std::string& dir : allowed) {
      std::string candidate = join_path(dir, name);
      if (probe_file_type(candidate) != FileType::Regular) continue;
      if (std::optional<std::string> real = resolve_real(candidate, true)) return *real;
    }
    throw ValueError("use-case not found in allowed use-case dirs");
  }

  // An unrestricted absolute path only has to resolve, so a directory is returned as well.
  if (!restrict_dirs) {
    std::optional<std::string> real = resolve_real(arg, true);
    if (!real) throw ValueError("use-case file not found");
    return *real;
  }

  // Non-strict resolution lets a missing file inside an allowed dir reach the later type check,
  // while a link loop yields nothing and is reported as an invalid path.
  std::optional<std::string> real = resolve_real(arg, false);
  if (!real) throw ValueError("invalid use-case path");
  // The policy check comes before the type check, so a path outside the dirs is reported as
  // forbidden whether or not it exists.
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
  // The first word is dropped only when it is the program name or a path ending in "/tessary-ops".
  // Any other first word, such as "tessary-ops2", stays and is parsed as the instruction.
  if (!words.empty() && (words[0] == PROG_NAME || ends_with(words[0], "/tessary-ops")))
    words.erase(words.begin());
  if (words.empty()) throw ValueError("No arguments after program name");
  // The raw words are scanned before parsing, so the flag is refused as an option value, after
  // "--" or inside quotes. Only the exact spelling is matched.
  for (const std::string& word : words)
    if (word == "--ssh-restricted") throw ValueError("nested --ssh-restricted not allowed");

  OpsArgs args = build_arg_parser().parse_args(words);
  // This is checked before the use case, so "--event x" fails on the event even when no use case
  // is given.
  if (args.event != "-") throw ValueError("ssh-restricted mode requires --event -");
  // The use case is resolved under the restriction whatever the host setting says, and run_ops
  // resolves the result once more.
  args.use_case = _resolve_use_case_arg(args.use_case, true, candidates);
  return args;
}

std::string _read_event_payload(const std::optional<std::string>& event_arg, int stdin_fd) {
  // An absent argument and an empty one both mean no event, and nothing is read.
  if (!event_arg || event_arg->empty()) return "";
  std::string text;
  if (*event_arg == "-") {
    // Standard input is decoded strictly, so invalid UTF-8 raises instead of being replaced, and
    // carriage returns stay as sent.
    text = decode_utf8_strict(read_fd(stdin_fd, "<stdin>"));
  } else {
    text = normalize_newlines(decode_utf8_replace(read_file(*event_arg)));
  }
  strip_trailing_line_feeds(text);
  return text;
}

namespace {

// An environment value as set; absent when unset.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

std::string env_trimmed(const char* name) {
  return trim(env_value(name).value_or(""));
}

// The message of a failure without its kind.
std::string message_of(const std::exception& e) {
  // Error subclasses carry a message separate from their kind; any other exception falls back to
  // what().
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

OpsResult failed(std::string text) {
  // Every handled failure uses exit status 2.
  return OpsResult{false, 2, std::move(text)};
}

// A decimal integer with an optional sign and white space around it; absent
// for anything else, and for a value beyond 64 bits, which JSON readers
// cannot be trusted to take.
std::optional<std::int64_t> parse_decimal(const std::string& raw) {
  // The value is trimmed first, so " +42 " gives 42. A blank value, a lone sign, or an inner
  // character as in "1 2" gives nothing.
  std::string text = trim(raw);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) return std::nullopt;
  // Accumulated as a negative number so that the 64-bit minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // This keeps value * 10 - digit >= min. Because min + digit is negative, the division rounds
    // toward zero, which is upward, so the bound is exact: "-9223372036854775808" ends at exactly
    // min and is kept.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The positive counterpart of the minimum, "9223372036854775808", cannot be negated and is
    // refused.
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string topic_text(const std::string& instruction, const std::string& event_text) {
  std::string topic = "Instruction:\n" + instruction;
  // The event is trimmed only for the topic. An all-blank event adds no Event section, leaving
  // just "Instruction:\n" and the instruction.
  std::string event = trim(event_text);
  if (!event.empty()) topic += "\n\nEvent:\n" + event;
  return topic;
}

// Trace calls made by the run must never decide its outcome.
template <typename F>
void guarded(F&& call) {
  // This catches everything, non-standard exceptions included, so it suits only calls whose
  // failure may be ignored.
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

std::string _generate_cid(const std::string& machine_id_path) {
  // The buffer holds 36 lowercase characters plus the terminating NUL that uuid_unparse_lower
  // writes.
  char text[37];
  uuid_t id;
  try {
    std::string name(CID_NAME_PREFIX);
    // Any failure here, whether a missing or unreadable file or bytes that are not UTF-8, drops to
    // the random branch, so an id is always returned. An empty file hashes the prefix alone.
    name += trim(decode_utf8_strict(read_file(machine_id_path)));
    uuid_t url_namespace;
    // RFC 4122's URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
    uuid_parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8", url_namespace);
    // This makes a version-5 UUID, so the same machine id gives the same client id on every run.
    uuid_generate_sha1(id, url_namespace, name.data(), name.size());
  } catch (const std::exception&) {
    uuid_generate_random(id);
  }
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

OpsResult run_ops(const OpsArgs& cli_args) {
  // The arguments are copied because forced-command mode replaces them wholesale.
  OpsArgs args = cli_args;

  // Both settings are read before the invocation mode is looked at.
  const bool allow_user_instruction = get_env_bool("ops.allow_user_instruction", false);
  // This is on by default, and forced-command mode turns it on regardless of the setting.
  bool restrict_use_case_dir = get_env_bool("ops.restrict_use_case_dir", true);

  // In forced-command mode the caller's real arguments come from
  // SSH_ORIGINAL_COMMAND and the use-case restriction is not negotiable.
  if (args.ssh_restricted) {
    try {
      // From here every option, including debug_console and the instruction, comes from
      // SSH_ORIGINAL_COMMAND, and the process's own arguments are discarded.
      args = _parse_args_from_ssh_original_command();
    } catch (const std::exception& e) {
      return failed("ssh-restricted: " + message_of(e));
    }
    restrict_use_case_dir = true;
  }

  // A forced command's use case was resolved by the re-parse; resolving the
  // result again as an absolute path catches a link out of the allowed dirs.
  std::string use_case_path;
  try {
    use_case_path = _resolve_use_case_arg(args.use_case, restrict_use_case_dir);
  } catch (const std::exception& e) {
    return failed(message_of(e));
  }

  std::optional<UseCase> loaded;
  try {
    loaded = load_use_case(use_case_path);
  } catch (const std::exception& e) {
    return failed("Failed to load use-case: " + describe_exception(e));
  }
  const UseCase& use_case = *loaded;

  const std::string cli_instruction = trim(args.instruction.value_or(""));
  std::string instruction = trim(use_case.instruction);
  // The positional instruction overrides the use case's only when the setting allows it; otherwise
  // it is ignored without any message.
  if (allow_user_instruction && !cli_instruction.empty()) instruction = cli_instruction;
  if (instruction.empty())
    return failed(
        "Missing instruction (provide positional instruction or set use-case instruction)");

  // Read only now, so that a run refused above never consumes standard input.
  std::string event_text;
  try {
    event_text = _read_event_payload(args.event);
  } catch (const std::exception& e) {
    return failed("Failed to read --event: " + describe_exception(e));
  }
  const std::string topic = topic_text(instruction, event_text);

  // Each value is trimmed. A missing URL or version is reported before a missing key.
  const std::string base_url = env_trimmed("TESSARY_DIALOGUE_API");
  const std::string api_ver = env_trimmed("TESSARY_DIALOGUE_API_VER");
  const std::string api_key = env_trimmed("TESSARY_KEY");
  if (base_url.empty() || api_ver.empty())
    return failed("Missing TESSARY_DIALOGUE_API or TESSARY_DIALOGUE_API_VER");
  if (api_key.empty()) return failed("Missing TESSARY_KEY");

  const bool debug_console = args.debug_console;

  std::optional<OpsTrace> trace_holder;
  try {
    // The trace is created only after every input check, so failures above are returned without
    // going through it.
    trace_holder.emplace(OpsTrace::from_env(debug_console, use_case.id));
  } catch (const std::exception& e) {
    return failed("Failed to init ops logging/audit: " + message_of(e));
  }
  OpsTrace& trace = *trace_holder;

  guarded([&] { trace.on_context(instruction, args.event, event_text, topic); });

  // OS_TYPE goes out exactly as set, blanks and all.
  const std::string os_type = env_value("OS_TYPE").value_or(std::string(DEFAULT_OS_TYPE));
  std::int64_t max_request_tokens = DEFAULT_MAX_REQUEST_TOKENS;
  // Only a set variable is parsed. An empty one is an error rather than the default, while zero
  // and negative values pass unchanged.
  if (std::optional<std::string> raw = env_value("MAX_REQUEST_TOKENS")) {
    std::optional<std::int64_t> parsed = parse_decimal(*raw);
    if (!parsed) {
      std::string message = "MAX_REQUEST_TOKENS must be a decimal integer: " + describe_text(*raw);
      guarded([&] { trace.on_error("run_ops", message); });
      return failed(message);
    }
    max_request_tokens = *parsed;
  }

  Json ops = Json::object();
  ops["use_case_id"] = use_case.id;
  ops["objective"] = "";
  ops["known_tools"] = use_case.tools;
  ops["external_tools"] = Json::object();
  ops["output_mode"] = use_case.output_mode;
  ops["tool_config"] = use_case.tool_config.value_or(Json::object());

  Json payload = Json::object();
  payload["type"] = "answer";
  payload["client_profile"] = "ops";
  payload["os_type"] = os_type;
  payload["max_request_tokens"] = max_request_tokens;
  payload["background"] = use_case.background;
  payload["topic"] = topic;
  payload["memory"] = Json::array();
  // The id comes from the machine id, so it is the same on every run from this host unless that
  // file is unusable.
  payload["cid"] = _generate_cid();
  payload["internal_knowledge"] = use_case.use_internal_knowledge;
  payload["client_version"] = CLIENT_VERSION;
  payload["model"] = nullptr;
  payload["ops"] = std::move(ops);
  payload["messages"] = Json::array();
  // The key is added only when the use case asks for platform release information.
  if (use_case.use_platform_release_information) payload["platform_release"] = get_platform();

  try {
    // The store works on the payload's own list, so every request posts the
    // current conversation; no key is added to the payload from here on.
    Json& messages = payload["messages"];
    InMemoryMessageStore store(messages);

    // The registry is loaded inside the try, so a failure to load it is reported as a request
    // failure.
    const OpsToolRegistry registry = load_ops_tool_registry();
    payload["ops"]["external_tools"] = build_ops_external_tools_payload(registry, use_case.tools);

    BackendCaller call_backend = [&](const Json& msgs) {
      // The loop may pass its own list or the payload's. A different list is copied into the
      // payload so each post carries the latest messages.
      if (&msgs != &messages) messages = msgs;
      return call_ops_backend_stream(base_url, api_ver, api_key, payload, debug_console, &trace);
    };
    ToolExecutor execute_tool = [&](const Json& call_item) {
      return _execute_tool(call_item, use_case, registry, &trace);
    };

    run_tool_loop(store, call_backend, execute_tool, true, MAX_ROUND_TRIPS, &trace);
    return OpsResult{true, 0, ""};
  } catch (const ToolLoopError& e) {
    guarded([&] { trace.on_error("tool_loop", e.message()); });
    return failed("Tool loop error: " + e.message());
  } catch (const OpsBackendError& e) {
    guarded([&] { trace.on_error("backend", e.message()); });
    return failed("Backend error: " + e.message());
  } catch (const std::exception& e) {
    std::string described = describe_exception(e);
    guarded([&] { trace.on_error("run_ops", described); });
    return failed("Request failed: " + described);
  }
}

// Tool dispatch.

std::int64_t _file_query_timeout(const OpsToolRegistry& registry) {
  try {
    const OpsToolSpec* spec = registry.tools.find("FileQuery");
    // A missing entry, or a limit of 0 or below, gives the default.
    if (spec != nullptr && spec->timeout_seconds > 0) return spec->timeout_seconds;
  } catch (...) {
    // Whatever the registry holds, the query keeps the default limit.
  }
  return DEFAULT_FILE_QUERY_TIMEOUT_SECONDS;
}

Json _execute_tool(const Json& call_item, const UseCase& use_case, const OpsToolRegistry& registry,
                   OpsTrace* trace) {
  std::string name;
  // If the item is not an object, or its name is missing or not a string, the name stays empty and
  // the item still goes to the external runner.
  if (call_item.is_object()) {
    auto it = call_item.find("name");
    if (it != call_item.end() && it->is_string()) name = it->get<std::string>();
  }
  std::string run_as = "user";
  if (use_case.tool_run_as) {
    auto it = use_case.tool_run_as->find(name);
    if (it != use_case.tool_run_as->end()) run_as = it->second;
  }
  // The match is exact and case-sensitive, and only this name is served in process.
  if (name == "FileQuery") {
    return _handle_file_query(call_item, run_as, use_case.tool_config,
                              _file_query_timeout(registry), trace);
  }
  return execute_ops_tool(call_item, &registry, run_as, trace, use_case.tool_config);
}

}  // namespace tessary::ops
