// The trace of one ops run: the coloured console transcript (with
// --debug-console) and the JSON-lines debug and audit logs, with their
// settings, file placement and rotation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/forms.h"
#include "common/tool_loop.h"

namespace tessary::ops {

inline constexpr std::string_view DEBUG_LOG_NAME = "tessaryops.debug";
inline constexpr std::string_view AUDIT_LOG_NAME = "tessaryops.audit";

inline constexpr std::string_view DEFAULT_DEBUG_PATH_SYSTEM =
    "/var/log/tessary/tessary-ops.debug.jsonl";
inline constexpr std::string_view DEFAULT_DEBUG_PATH_USER = "~/.tessary/tessary-ops/debug.jsonl";
inline constexpr std::string_view DEFAULT_AUDIT_PATH_SYSTEM =
    "/var/log/tessary/tessary-ops.audit.jsonl";
inline constexpr std::string_view DEFAULT_AUDIT_PATH_USER = "~/.tessary/tessary-ops/audit.jsonl";
inline constexpr std::int64_t DEFAULT_LOG_MAX_BYTES = 1048576;
inline constexpr std::int64_t DEFAULT_LOG_BACKUP_COUNT = 2;
inline constexpr std::int64_t DEFAULT_MAX_RECORD_BYTES = 65536;
// Console lines of the context event are shortened to this many characters.
inline constexpr std::size_t CONTEXT_CONSOLE_LIMIT = 800;

// The element names under which the events write audit records, in event order.
inline constexpr std::string_view _KNOWN_AUDIT_ELEMENTS[] = {
    "context", "backend_headline", "tool_call", "tool_exec", "tool_result", "ops_final", "errors"};

// Raises ValueError when the audit log is on without elements, or when the
// list names an unknown element (checked even with the log off, so a typo
// shows before it is needed).
void _check_audit_elements(bool enabled, const std::vector<std::string>& elements);

// Settings readers over the process environment. A value is trimmed first;
// an unset or blank value gives the default.
std::string _get(const std::string& name, const std::string& default_value = "");
bool _get_bool(const std::string& name, bool default_value = false);
// A decimal integer with an optional sign, clamped to 64 bits; anything else
// gives the default, silently.
std::int64_t _get_int(const std::string& name, std::int64_t default_value);
// The value cut at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> _get_list(const std::string& name,
                                   const std::vector<std::string>& default_value = {});

// One log's settings.
struct FileLogPolicy {
  bool enabled = false;
  // "system", "auto" or "user"; anything else acts as "auto".
  std::string destination = "auto";
  // Before expansion ($NAME, ${NAME}, ~).
  std::string path_system;
  std::string path_user;
  // Rotation size; 0 or less never rotates.
  std::int64_t max_bytes = DEFAULT_LOG_MAX_BYTES;
  // Rotated files kept; 0 or less keeps none.
  std::int64_t backup_count = DEFAULT_LOG_BACKUP_COUNT;
  // Character limit for every text of a record; 0 or less: none.
  std::int64_t max_record_bytes = DEFAULT_MAX_RECORD_BYTES;
  // Redact this log's records; either policy's switch also redacts tool output.
  bool redact = true;
};

struct AuditPolicy : FileLogPolicy {
  // The elements to write, as the setting lists them.
  std::vector<std::string> elements;
};

// The eight settings under prefix ("ops.debug." or "ops.audit.").
FileLogPolicy _read_file_log_policy(const std::string& prefix, const std::string& path_system,
                                    const std::string& path_user);

// $NAME and ${NAME} replaced from the environment (unset ones kept as
// written), then a leading ~ or ~user replaced by the home directory.
std::string _expand_path(const std::string& p);
// Creates the directory that would hold path (after ~ expansion, made
// absolute, links followed): the innermost with mode, missing ancestors with
// the default mode, both reduced by the umask. Raises OSError.
void _ensure_parent_dir(const std::string& path, mode_t mode = 0700);
// Whether path can be opened for appending; creates its directory and, if
// missing, the file itself (empty, mode 0600) on the way.
bool _is_writable_path(const std::string& path);
// "tessary-ops: warning: <msg>" on standard error.
void _warn(const std::string& msg);
// The expanded system path if writable, else the expanded user path if
// writable, else nothing.
std::optional<std::string> _pick_log_path_best_effort(const std::string& path_system,
                                                      const std::string& path_user);
// The expanded system path; raises ValueError when it is not writable.
std::string _pick_log_path_strict_system(const std::string& path_system);

// A JSON-lines writer bound to a log name. A process has at most one file per
// name: a new writer under a name detaches the earlier one's file, and every
// writer of the name then writes to the newest file.
class _JsonlLogger {
 public:
  // Creates the parent directory and opens path (new files 0600) with size
  // rotation. Raises OSError.
  _JsonlLogger(std::string name, const std::string& path, std::int64_t max_bytes,
               std::int64_t backup_count);

  // Appends record as one line in the JSON log form. A line that cannot be
  // written is reported on standard error and dropped; a record that cannot
  // be encoded raises ValueError.
  void write(const Json& record);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
};

// The writer for one log per the policy's destination, or null when no
// path is writable under "auto"/"user" (after a warning naming kind).
// Raises for "system" with an unwritable path and for a file that cannot be
// opened.
std::unique_ptr<_JsonlLogger> _init_file_logger(const std::string& name, const std::string& kind,
                                                const FileLogPolicy& pol);

class OpsTrace : public ToolLoopTrace {
 public:
  // Opens the debug writer, then the audit writer, for enabled logs; their
  // failures are raised. Console lines go to console.
  OpsTrace(bool debug_console, std::string run_id, std::string use_case_id,
           FileLogPolicy debug_policy, AuditPolicy audit_policy, std::FILE* console = stdout);
  OpsTrace(OpsTrace&&) = default;

  // Reads the "ops.debug." and "ops.audit." settings, checks the audit
  // elements and builds the trace under a new random run id. Raises
  // ValueError with the settings message, or the file system's error.
  static OpsTrace from_env(bool debug_console, const std::string& use_case_id,
                           std::FILE* console = stdout);

  // The seven events. Debug record failures are swallowed; audit record
  // and console failures reach the caller. topic is not used.
  void on_context(const std::string& instruction, const std::optional<std::string>& event_arg,
                  const std::string& event_payload, const std::string& topic);
  void on_backend_result(const std::string& request_id, const std::string& used_model,
                         const std::string& headline_message, std::int64_t removed,
                         std::int64_t item_count) override;
  // arguments as the backend sent them (normally a JSON text); absent counts
  // as null.
  void on_tool_call(const std::string& call_id, const std::string& name,
                    const std::optional<Json>& arguments) override;
  // status "exec" reports a start (argv a list of texts); any other status,
  // with the reason in detail, reports a refusal (argv whatever the caller
  // has: a list, an object or null).
  void on_tool_exec(const std::string& name, const std::string& run_as,
                    const std::string& impl_path, const Json& argv, std::int64_t timeout_seconds,
                    const std::string& status = "exec", const std::string& detail = "");
  void on_tool_result(const std::string& name, std::int64_t exit_code,
                      const std::string& stdout_text, const std::string& stderr_text);
  void on_ops_final(const std::string& text);
  void on_error(const std::string& where, const std::string& error);

  bool debug_console() const { return debug_console_; }
  const std::string& run_id() const { return run_id_; }
  const std::string& use_case_id() const { return use_case_id_; }
  const FileLogPolicy& debug_policy() const { return debug_policy_; }
  const AuditPolicy& audit_policy() const { return audit_policy_; }
  // Null when the log is off or no file was found for it.
  const _JsonlLogger* debug_writer() const { return debug_writer_.get(); }
  const _JsonlLogger* audit_writer() const { return audit_writer_.get(); }

 private:
  // One coloured line on the console when debug_console is set. Raises
  // OSError when it cannot be written.
  void _console(std::string_view color_name, std::string_view prefix, std::string_view msg);
  void _emit_debug(std::string_view element, const Json& data);
  void _emit_audit(std::string_view element, const Json& data);

  bool debug_console_;
  std::string run_id_;
  std::string use_case_id_;
  FileLogPolicy debug_policy_;
  AuditPolicy audit_policy_;
  std::unique_ptr<_JsonlLogger> debug_writer_;
  std::unique_ptr<_JsonlLogger> audit_writer_;
  std::FILE* console_;
};

}  // namespace tessary::ops
