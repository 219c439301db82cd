/*
 * Builds the trace of one ops run from environment settings and sends each run event to a coloured
 * console transcript and to two JSON-lines logs. The `_get*` readers fill a FileLogPolicy per log.
 * `_init_file_logger` expands and probes the system path, then the user path, and opens a
 * `_JsonlLogger`, whose RotatingFile sits in a process-wide map keyed by log name. Each `on_*`
 * event prints console lines only when debug_console is set. It then builds a record with
 * timestamp, run id, use case, element and data, redacts and truncates it, and passes it to the
 * debug writer and, for listed elements, the audit writer. Writers look up their file by name
 * under a mutex on every write, so a newer writer of the same name redirects older ones.
 */
#include "ops/trace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "colors.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/rotating_file.h"
#include "common/shell_words.h"
#include "common/text.h"
#include "ops/trace_redact.h"

namespace tessary::ops {

namespace {

namespace fs = std::filesystem;

// Only ASCII letters, digits and underscore end an unbraced reference, so "$HOME/x" reads the name
// HOME and stops at the slash.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The environment value of a reference, or nothing when it is unset.
std::optional<std::string> env_value(const std::string& name) {
  // getenv would match "A=B" against the variable A; no variable has such a name.
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Example with X=/tmp and Y unset: "${X}/a/$Y" gives "/tmp/a/$Y". A lone trailing "$", "$/", or
// "${" with no closing brace is copied as plain text.
std::string expand_vars(const std::string& p) {
  std::string out;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '$' && i + 1 < p.size()) {
      std::size_t name_begin = 0;
      std::size_t name_end = 0;
      std::size_t ref_end = 0;
      // "${}" still forms a reference with an empty name, which env_value rejects, so it is kept
      // as written.
      if (p[i + 1] == '{') {
        std::size_t close = p.find('}', i + 2);
        if (close != std::string::npos) {
          name_begin = i + 2;
          name_end = close;
          ref_end = close + 1;
        }
      } else {
        std::size_t j = i + 1;
        while (j < p.size() && is_name_char(p[j])) ++j;
        if (j > i + 1) {
          name_begin = i + 1;
          name_end = j;
          ref_end = j;
        }
      }
      // A reference always ends after index i, so ref_end stays 0 only when no reference was
      // recognised at this "$".
      if (ref_end != 0) {
        auto value = env_value(p.substr(name_begin, name_end - name_begin));
        // An unset name keeps its whole original spelling, braces included, so the path shows what
        // was asked for.
        out += value ? *value : p.substr(i, ref_end - i);
        i = ref_end;
        continue;
      }
    }
    out += p[i++];
  }
  return out;
}

// The home directory of a named user from the password database.
std::string user_home(const std::string& user) {
  // sysconf gives -1 when the system states no limit, and then a 16384-byte buffer is used. Any
  // getpwnam_r failure, including a too-small buffer, yields "", which expand_user treats as an
  // unknown home.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "";
}

// A leading ~ or ~user replaced by the home directory; left as it is when
// that home is unknown.
std::string expand_user(const std::string& p) {
  // Only a leading tilde is expanded; "a/~b" is returned unchanged.
  if (!p.starts_with('~')) return p;
  std::size_t slash = p.find('/');
  // For "~bob/logs" the user is "bob"; for "~" or "~/x" it is empty and the current user's home is
  // used.
  std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home = user.empty() ? home_dir() : user_home(user);
  if (home.empty()) return p;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string rest = slash == std::string::npos ? "" : p.substr(slash);
  // With home "/" the rest already starts at the root: "~root/x" gives "/x" rather than "//x".
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ancestors are created first by recursion with 0777, and only the innermost directory gets mode;
// the umask reduces both. The recursion stops at the root, whose parent is itself.
void make_dirs(const fs::path& dir, mode_t mode) {
  if (is_directory(dir.string())) return;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) make_dirs(parent, 0777);
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // A directory made by another process between the check and mkdir counts as success.
    if (err == EEXIST && is_directory(dir.string())) return;
    throw OSError(err, dir.string());
  }
}

std::string new_run_id() {
  uuid_t id;
  ::uuid_generate_random(id);
  // 36 characters of lower-case UUID text plus the terminating NUL.
  char text[37];
  ::uuid_unparse_lower(id, text);
  return text;
}

// UTC now, whole seconds: 2024-03-07T09:15:02Z.
std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // strftime returns the written length, 20 here, which fits the 32-byte buffer.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// Line feeds (only those) trimmed at both ends, then shortened for the console.
std::string context_short(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return shorten(text, CONTEXT_CONSOLE_LIMIT);
}

// The argument vector's words for the console; an element that is not a
// text, or an argv that is not a list, shows as its text form.
std::vector<std::string> argv_words(const Json& argv) {
  std::vector<std::string> words;
  if (argv.is_array()) {
    for (const auto& item : argv) words.push_back(text_form(item));
  } else {
    words.push_back(text_form(argv));
  }
  return words;
}

// Negative counts become 0 and counts beyond int become INT_MAX for the RotatingFile constructor.
int clamp_to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX));
}

// The file currently attached to each log name.
struct LogFiles {
  std::mutex mutex;
  // std::less<> allows lookup by string_view or string without building a key.
  std::map<std::string, std::shared_ptr<RotatingFile>, std::less<>> by_name;
};

LogFiles& log_files() {
  // A function-local static is constructed once on first use, thread-safely, and shared by every
  // writer in the process.
  static LogFiles files;
  return files;
}

}  // namespace

std::string _get(const std::string& name, const std::string& default_value) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return default_value;
  // Surrounding whitespace is dropped, so "  " counts as unset and gives the default.
  std::string value = trim(raw);
  return value.empty() ? default_value : value;
}

bool _get_bool(const std::string& name, bool default_value) {
  return get_env_bool(name, default_value);
}

// Examples: "-9223372036854775808" gives INT64_MIN exactly; "99999999999999999999" gives
// INT64_MAX; "12a", "+" or "1 2" give the default.
std::int64_t _get_int(const std::string& name, std::int64_t default_value) {
  std::string value = _get(name);
  if (value.empty()) return default_value;
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return default_value;
  // Accumulate towards the sign so INT64_MIN reads exactly; beyond the range
  // the value sticks at the nearest end.
  std::int64_t result = 0;
  bool saturated = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return default_value;
    // After saturating, later characters are still checked, so "99999999999999999999x" gives the
    // default, not INT64_MAX.
    if (saturated) continue;
    int d = c - '0';
    if (negative) {
      // Integer division truncates towards zero, so this bound tests whether result*10-d would
      // pass INT64_MIN before computing it.
      if (result < (INT64_MIN + d) / 10) {
        result = INT64_MIN;
        saturated = true;
      } else {
        result = result * 10 - d;
      }
    } else {
      if (result > (INT64_MAX - d) / 10) {
        result = INT64_MAX;
        saturated = true;
      } else {
        result = result * 10 + d;
      }
    }
  }
  return result;
}

// Example: " a, ,b," gives ["a","b"]. A value of only commas gives an empty list, not the default.
std::vector<std::string> _get_list(const std::string& name,
                                   const std::vector<std::string>& default_value) {
  std::string value = _get(name);
  if (value.empty()) return default_value;
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string piece = trim(std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) items.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

FileLogPolicy _read_file_log_policy(const std::string& prefix, const std::string& path_system,
                                    const std::string& path_user) {
  FileLogPolicy pol;
  // Both logs default to off and to redaction on; path defaults come from the caller.
  pol.enabled = _get_bool(prefix + "enabled", false);
  pol.destination = _get(prefix + "destination", "auto");
  pol.path_system = _get(prefix + "path_system", path_system);
  pol.path_user = _get(prefix + "path_user", path_user);
  pol.max_bytes = _get_int(prefix + "max_bytes", DEFAULT_LOG_MAX_BYTES);
  pol.backup_count = _get_int(prefix + "backup_count", DEFAULT_LOG_BACKUP_COUNT);
  pol.max_record_bytes = _get_int(prefix + "max_record_bytes", DEFAULT_MAX_RECORD_BYTES);
  pol.redact = _get_bool(prefix + "redact", true);
  return pol;
}

std::string _expand_path(const std::string& p) {
  return expand_user(expand_vars(p));
}

// Only ~ is expanded here, since callers pass paths that `_expand_path` already handled.
// weakly_canonical resolves links in the existing part, so directories are created under a link's
// target.
void _ensure_parent_dir(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::path absolute = fs::absolute(expand_user(path), ec);
  if (ec) throw OSError(ec.value(), path);
  fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) throw OSError(ec.value(), path);
  make_dirs(real.parent_path(), mode);
}

bool _is_writable_path(const std::string& path) {
  try {
    // Any failure to create the directory, of any exception type, counts as not writable.
    _ensure_parent_dir(path);
  } catch (const std::exception&) {
    return false;
  }
  // Non-blocking: a FIFO at the path must not hold the run in open(2).
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return false;
  struct stat st {};
  // Opening succeeds for more than regular files, so the file type must still pass
  // `_is_log_file_type`.
  return ::fstat(fd.get(), &st) == 0 && _is_log_file_type(st.st_mode);
}

void _warn(const std::string& msg) {
  std::string line = "tessary-ops: warning: " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> _pick_log_path_best_effort(const std::string& path_system,
                                                      const std::string& path_user) {
  std::string system = _expand_path(path_system);
  // The system path is probed first and wins whenever it is writable; probing it may create its
  // directory and an empty file.
  if (_is_writable_path(system)) return system;
  std::string user = _expand_path(path_user);
  if (_is_writable_path(user)) return user;
  return std::nullopt;
}

std::string _pick_log_path_strict_system(const std::string& path_system) {
  std::string system = _expand_path(path_system);
  if (!_is_writable_path(system))
    throw ValueError("Log destination=system but path not writable: " + system);
  return system;
}

_JsonlLogger::_JsonlLogger(std::string name, const std::string& path, std::int64_t max_bytes,
                           std::int64_t backup_count)
    : name_(std::move(name)), path_(path) {
  _ensure_parent_dir(path_);
  // The file is opened before the lock is taken, so an open failure leaves the map unchanged.
  auto file = std::make_shared<RotatingFile>(path_, std::max<std::int64_t>(0, max_bytes),
                                             clamp_to_int(backup_count));
  LogFiles& files = log_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  // Replacing the entry drops the map's share of any earlier file under this name; writers already
  // appending keep their own shared_ptr until they finish.
  files.by_name[name_] = std::move(file);
}

void _JsonlLogger::write(const Json& record) {
  // Encoding happens before the lock, and its failure propagates to the caller.
  std::string line = json_log(record);
  std::shared_ptr<RotatingFile> file;
  {
    LogFiles& files = log_files();
    std::lock_guard<std::mutex> lock(files.mutex);
    auto it = files.by_name.find(name_);
    // Only the pointer is copied under the lock; the append runs outside it, so a slow disk does
    // not block other writers' lookups.
    if (it != files.by_name.end()) file = it->second;
  }
  // A name with no file in the map drops the record silently.
  if (!file) return;
  try {
    file->append(line);
  } catch (const Error& e) {
    // A full disk must not stop the run: the line is lost, and said so.
    _warn(name_ + ": log record lost: " + e.message());
  }
}

std::unique_ptr<_JsonlLogger> _init_file_logger(const std::string& name, const std::string& kind,
                                                const FileLogPolicy& pol) {
  // " System " normalises to "system"; an empty destination acts as "auto".
  std::string destination = ascii_lower(trim(pol.destination.empty() ? "auto" : pol.destination));
  if (destination == "system") {
    std::string path = _pick_log_path_strict_system(pol.path_system);
    return std::make_unique<_JsonlLogger>(name, path, pol.max_bytes, pol.backup_count);
  }
  // "user" is no choice of the user path alone: a writable system path wins.
  auto path = _pick_log_path_best_effort(pol.path_system, pol.path_user);
  if (!path) {
    _warn(kind + " log enabled but no writable log path (system or user); logging disabled");
    return nullptr;
  }
  return std::make_unique<_JsonlLogger>(name, *path, pol.max_bytes, pol.backup_count);
}

OpsTrace::OpsTrace(bool debug_console, std::string run_id, std::string use_case_id,
                   FileLogPolicy debug_policy, AuditPolicy audit_policy, std::FILE* console)
    : debug_console_(debug_console),
      run_id_(std::move(run_id)),
      use_case_id_(std::move(use_case_id)),
      debug_policy_(std::move(debug_policy)),
      audit_policy_(std::move(audit_policy)),
      console_(console) {
  // The debug writer opens first; if opening the audit writer throws, construction fails after the
  // debug file is already placed in the map.
  if (debug_policy_.enabled)
    debug_writer_ = _init_file_logger(std::string(DEBUG_LOG_NAME), "debug", debug_policy_);
  if (audit_policy_.enabled)
    audit_writer_ = _init_file_logger(std::string(AUDIT_LOG_NAME), "audit", audit_policy_);
}

void _check_audit_elements(bool enabled, const std::vector<std::string>& elements) {
  if (enabled && elements.empty())
    throw ValueError("ops.audit.enabled=true but ops.audit.elements is missing/empty");
  // Unknown names are gathered so one error lists them all. The check runs even with the audit log
  // off.
  Json unknown = Json::array();
  for (const auto& element : elements) {
    if (std::find(std::begin(_KNOWN_AUDIT_ELEMENTS), std::end(_KNOWN_AUDIT_ELEMENTS), element) ==
        std::end(_KNOWN_AUDIT_ELEMENTS))
      unknown.push_back(element);
  }
  if (!unknown.empty())
    throw ValueError("ops.audit.elements contains unknown elements: " + describe(unknown));
}

OpsTrace OpsTrace::from_env(bool debug_console, const std::string& use_case_id,
                            std::FILE* console) {
  std::string run_id = new_run_id();
  FileLogPolicy debug_policy = _read_file_log_policy(
      "ops.debug.", std::string(DEFAULT_DEBUG_PATH_SYSTEM), std::string(DEFAULT_DEBUG_PATH_USER));

  bool audit_enabled = _get_bool("ops.audit.enabled", false);
  std::vector<std::string> elements = _get_list("ops.audit.elements");
  // Elements are checked before any log file is opened, so a settings error creates no directories
  // or files.
  _check_audit_elements(audit_enabled, elements);

  AuditPolicy audit_policy;
  // Assigning through the base reference fills only the inherited settings and leaves elements
  // untouched; enabled is then set from the value already read.
  static_cast<FileLogPolicy&>(audit_policy) = _read_file_log_policy(
      "ops.audit.", std::string(DEFAULT_AUDIT_PATH_SYSTEM), std::string(DEFAULT_AUDIT_PATH_USER));
  audit_policy.enabled = audit_enabled;
  audit_policy.elements = std::move(elements);

  return OpsTrace(debug_console, std::move(run_id), use_case_id, std::move(debug_policy),
                  std::move(audit_policy), console);
}

void OpsTrace::_console(std::string_view color_name, std::string_view prefix,
                        std::string_view msg) {
  if (!debug_console_) return;
  std::string line(color(color_name));
  line += prefix;
  line += msg;
  line += color("standard");
  line += '\n';
  // errno is cleared so that a stale value is not reported. A failure that sets no errno is
  // reported as EIO.
  errno = 0;
  bool ok = std::fwrite(line.data(), 1, line.size(), console_) == line.size();
  // The flush is attempted even after a short write, and both outcomes are combined.
  ok = std::fflush(console_) == 0 && ok;
  if (!ok) {
    int err = errno != 0 ? errno : EIO;
    // The stream's error flag is reset so that a later line can try again.
    std::clearerr(console_);
    throw OSError(err);
  }
}

namespace {

Json make_record(const FileLogPolicy& pol, const std::string& run_id,
                 const std::string& use_case_id, std::string_view element, const Json& data) {
  Json record = Json::object();
  // Each writer builds its own record, so the debug and audit records of one event may carry
  // different seconds.
  record["ts"] = utc_timestamp();
  record["run_id"] = run_id;
  record["use_case_id"] = use_case_id;
  record["element"] = element;
  record["data"] = data;
  // Redaction runs on the full strings before truncation shortens them.
  if (pol.redact) record = _redact_obj(record);
  return _truncate_strings(record, pol.max_record_bytes);
}

}  // namespace

void OpsTrace::_emit_debug(std::string_view element, const Json& data) {
  if (!debug_writer_) return;
  try {
    // catch (...) also absorbs redaction and encoding failures, not only write errors.
    debug_writer_->write(make_record(debug_policy_, run_id_, use_case_id_, element, data));
  } catch (...) {
    // The debug log is best effort: a record that cannot be written is lost.
  }
}

void OpsTrace::_emit_audit(std::string_view element, const Json& data) {
  if (!audit_writer_) return;
  const auto& elements = audit_policy_.elements;
  // Matching is exact and case-sensitive against the configured list; unlisted elements write
  // nothing, and audit failures reach the caller.
  if (std::find(elements.begin(), elements.end(), element) == elements.end()) return;
  audit_writer_->write(make_record(audit_policy_, run_id_, use_case_id_, element, data));
}

void OpsTrace::on_context(const std::string& instruction,
                          const std::optional<std::string>& event_arg,
                          const std::string& event_payload, const std::string& /*topic*/) {
  std::string source = event_arg ? trim(*event_arg) : std::string();
  if (source.empty()) source = "<none>";

  _console("plugin_output", "[context] ", "use_case_id=" + use_case_id_ + " run_id=" + run_id_);
  _console("standard", "[instruction] ", context_short(instruction));
  _console("standard", "[event-src] ", source);
  // The console shows shortened text, while the records keep the full instruction and payload,
  // subject to redaction and truncation.
  _console("standard", "[event] ",
           trim(event_payload).empty() ? std::string("<empty>") : context_short(event_payload));

  Json data = Json::object();
  data["event_arg"] = source;
  data["instruction"] = instruction;
  data["event_payload"] = event_payload;
  _emit_debug("context", data);
  _emit_audit("context", data);
}

void OpsTrace::on_backend_result(const std::string& request_id, const std::string& used_model,
                                 const std::string& headline_message, std::int64_t removed,
                                 std::int64_t item_count) {
  _console("conclusion", "[backend] ",
           "request_id=" + request_id + " model=" + used_model +
               " removed=" + std::to_string(removed) + " items=" + std::to_string(item_count));
  if (!headline_message.empty()) _console("conclusion", "[headline] ", headline_message);

  Json audit = Json::object();
  audit["request_id"] = request_id;
  audit["used_model"] = used_model;
  audit["headline_message"] = headline_message;
  // item_count goes only to the debug record; removed appears only on the console.
  Json debug = audit;
  debug["item_count"] = item_count;
  _emit_debug("backend_headline", debug);
  _emit_audit("backend_headline", audit);
}

void OpsTrace::on_tool_call(const std::string& call_id, const std::string& name,
                            const std::optional<Json>& arguments) {
  // An absent argument set is shown and recorded as JSON null.
  const Json args = arguments.value_or(Json(nullptr));
  _console("request", "[tool-call] ", name + " call_id=" + call_id + " args=" + text_form(args));

  Json data = Json::object();
  data["call_id"] = call_id;
  data["tool"] = name;
  data["arguments"] = args;
  _emit_debug("tool_call", data);
  _emit_audit("tool_call", data);
}

void OpsTrace::on_tool_exec(const std::string& name, const std::string& run_as,
                            const std::string& impl_path, const Json& argv,
                            std::int64_t timeout_seconds, const std::string& status,
                            const std::string& detail) {
  Json data = Json::object();
  data["tool"] = name;
  data["run_as"] = run_as;
  data["impl_path"] = impl_path;
  data["argv"] = argv;
  // Only a start shows the timeout and the shell-quoted argv; a refusal adds status and reason to
  // the records.
  if (status == "exec") {
    _console("request", "[tool-exec] ",
             name + " run_as=" + run_as + " timeout=" + std::to_string(timeout_seconds) + "s");
    _console("plugin_output", "[tool-argv] ", shell_join(argv_words(argv)));
  } else {
    _console("plugin_output", "[tool-exec] ", "status: " + status + ":" + detail);
    data["status"] = status;
    data["reason"] = detail;
  }
  data["timeout_seconds"] = timeout_seconds;
  _emit_debug("tool_exec", data);
  _emit_audit("tool_exec", data);
}

void OpsTrace::on_tool_result(const std::string& name, std::int64_t exit_code,
                              const std::string& stdout_text, const std::string& stderr_text) {
  // Nothing to show or write: spare the redaction of large outputs.
  if (!debug_console_ && !debug_writer_ && !audit_writer_) return;

  // Either switch protects the console and both logs: tool output is where
  // secrets most often appear.
  const bool redact = debug_policy_.redact || audit_policy_.redact;
  // The console also receives the redacted text, not only the logs.
  const std::string out = redact ? _redact_text_lines(stdout_text) : stdout_text;
  const std::string err = redact ? _redact_text_lines(stderr_text) : stderr_text;

  // A FileQuery with blank output still gets a summary line with exit code and byte counts.
  if (name == "FileQuery" && trim(out).empty() && trim(err).empty()) {
    _console("plugin_output", "[tool-result] ",
             name + " exit_code=" + std::to_string(exit_code) + " stdout_bytes=" +
                 std::to_string(out.size()) + " stderr_bytes=" + std::to_string(err.size()));
  }
  if (!out.empty()) _console("plugin_output", "[tool-stdout] ", out);
  if (!err.empty()) _console("plugin_output", "[tool-stderr] ", err);

  Json data = Json::object();
  data["tool"] = name;
  data["exit_code"] = exit_code;
  data["stdout"] = out;
  data["stderr"] = err;
  _emit_debug("tool_result", data);
  _emit_audit("tool_result", data);
}

// This event has no console line; only the logs record the final text.
void OpsTrace::on_ops_final(const std::string& text) {
  Json data = Json::object();
  data["text"] = text;
  _emit_debug("ops_final", data);
  _emit_audit("ops_final", data);
}

void OpsTrace::on_error(const std::string& where, const std::string& error) {
  _console("conclusion", "[error] ", where + ": " + error);

  Json data = Json::object();
  data["where"] = where;
  data["error"] = error;
  // The element name is "errors", which must appear in the audit element list for an audit record.
  _emit_debug("errors", data);
  _emit_audit("errors", data);
}

}  // namespace tessary::ops
