/*
 * Checks a tessary-ops installation and collects pass or fail findings. It locates and loads the
 * tool registry, checks each tool's program file, loads every use case in the allowed directories
 * and measures the tool descriptions it would send, then checks the debug and audit log settings.
 * run_install_check runs these in that order: program checks need a loaded registry, while
 * use-case checks run with or without one. install_check_main handles --help and --version, prints
 * one line per finding, and exits 0 only when every finding passed, 1 otherwise, and 2 on
 * unrecognized arguments.
 */
#include "ops/install_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/env.h"
#include "common/errors.h"
#include "common/forms.h"
#include "common/json.h"
#include "common/text.h"
#include "common/version.h"
#include "ops/run_ops.h"
#include "ops/tool_exec.h"
#include "ops/tool_specs.h"
#include "ops/trace.h"
#include "ops/use_case.h"

namespace tessary::ops {
namespace fs = std::filesystem;

namespace {

void pass(std::vector<CheckFinding>& out, std::string message) {
  out.push_back({true, std::move(message)});
}

void fail(std::vector<CheckFinding>& out, std::string message) {
  out.push_back({false, std::move(message)});
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

bool is_reserved(const std::string& name) {
  return std::find(RESERVED_BUILTIN_SECURITY_TOOLS.begin(), RESERVED_BUILTIN_SECURITY_TOOLS.end(),
                   name) != RESERVED_BUILTIN_SECURITY_TOOLS.end();
}

// Use-case files under dir, in name order; subdirectories count, since a
// use case may be named by a relative path.
std::vector<std::string> use_case_files(const std::string& dir, std::vector<CheckFinding>& out) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  // increment(ec) records errors instead of throwing. The first error ends the walk and is
  // reported once, and files found before it are still returned.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    // A directory named like x.yaml is skipped, since only regular files count.
    if ((ext == ".yaml" || ext == ".yml") && it->is_regular_file()) files.push_back(p.string());
  }
  if (ec) fail(out, "use-case directory " + dir + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// Together with BOOLEAN_TRUE_WORDS, these are the words accepted as a boolean; they are compared
// after ASCII lower-casing, so "OFF" counts.
constexpr std::string_view kFalseWords[] = {"0", "false", "no", "n", "off"};

// A boolean setting that reads as false only because it is no known word.
void check_bool_setting(const std::string& name, std::vector<CheckFinding>& out) {
  const std::string raw = _get(name);
  // An unset or empty setting is skipped, so only a value actually given is judged.
  if (raw.empty()) return;
  const std::string word = ascii_lower(raw);
  if (std::find(std::begin(BOOLEAN_TRUE_WORDS), std::end(BOOLEAN_TRUE_WORDS), word) !=
      std::end(BOOLEAN_TRUE_WORDS))
    return;
  if (std::find(std::begin(kFalseWords), std::end(kFalseWords), word) != std::end(kFalseWords))
    return;
  fail(out, name + " '" + raw + "' is no boolean word and reads as false");
}

// An integer setting that the program would silently replace by its default.
void check_int_setting(const std::string& name, std::int64_t default_value,
                       std::vector<CheckFinding>& out) {
  const std::string raw = _get(name);
  if (raw.empty()) return;
  // Two different defaults come back only when the value does not parse.
  if (_get_int(name, 0) == 0 && _get_int(name, 1) == 1) {
    fail(out, name + " '" + raw + "' is not an integer; the default " +
                  std::to_string(default_value) + " applies");
  }
}

void check_one_log(const std::string& kind, const std::string& path_system,
                   const std::string& path_user, std::vector<CheckFinding>& out) {
  const std::string prefix = "ops." + kind + ".";
  check_bool_setting(prefix + "enabled", out);
  check_bool_setting(prefix + "redact", out);
  check_int_setting(prefix + "max_bytes", DEFAULT_LOG_MAX_BYTES, out);
  check_int_setting(prefix + "backup_count", DEFAULT_LOG_BACKUP_COUNT, out);
  check_int_setting(prefix + "max_record_bytes", DEFAULT_MAX_RECORD_BYTES, out);

  FileLogPolicy pol = _read_file_log_policy(prefix, path_system, path_user);
  std::string destination = ascii_lower(trim(pol.destination));
  // An empty or blank destination counts as auto.
  if (destination.empty()) destination = "auto";
  if (destination != "system" && destination != "auto" && destination != "user") {
    fail(out, prefix + "destination '" + pol.destination +
                  "' is none of system, auto, user and acts as auto");
    // Reset so the steps below treat the unknown word as auto, matching what the message says.
    destination = "auto";
  }
  if (!pol.enabled) {
    pass(out, kind + " log: off");
    return;
  }
  const std::string system = _expand_path(pol.path_system);
  // The system path is tried first for every destination, and a writable one ends the check with a
  // pass.
  if (path_would_be_writable(system)) {
    pass(out, kind + " log: " + system);
    return;
  }
  // Only destination=system rules out the fallback to the user path.
  if (destination == "system") {
    fail(out, kind + " log: Log destination=system but path not writable: " + system);
    return;
  }
  const std::string user = _expand_path(pol.path_user);
  if (path_would_be_writable(user)) {
    pass(out, kind + " log: " + user + " (" + system + " is not writable)");
    return;
  }
  fail(out,
       kind + " log enabled but no writable log path (system or user): " + system + ", " + user);
}

}  // namespace

std::string format_finding(const CheckFinding& finding) {
  return (finding.ok ? "ok: " : "FAIL: ") + finding.message;
}

// An existing path must be a non-directory that access() reports writable. A missing path is
// judged by its nearest existing ancestor.
bool path_would_be_writable(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // A relative path is resolved against the current directory, so the ancestor walk below ends at
  // the root.
  fs::path p = fs::absolute(path, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return !S_ISDIR(st.st_mode) && ::access(p.c_str(), W_OK) == 0;
  // The run creates the missing directories: the nearest existing one must
  // let us in and write.
  for (fs::path dir = p.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) == 0) {
      // For /var/log/x/a.log with x missing, stat fails with ENOENT on the file and on x, and then
      // /var/log must be a directory with write and search permission.
      return S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
    }
    // Any stat error other than ENOENT, or reaching the root (whose parent is itself), ends the
    // walk with false.
    if (errno != ENOENT || dir == dir.parent_path()) return false;
  }
}

std::optional<OpsToolRegistry> check_registry(const InstallCheckLocations& where,
                                              std::vector<CheckFinding>& out) {
  const std::vector<std::string> candidates =
      _default_paths(where.prefix, where.admin_registry_path);
  std::string in_use;
  try {
    // The first candidate that exists in any form is the one in use, even if it later fails to
    // load; later candidates are not tried.
    for (const auto& candidate : candidates) {
      if (probe_file_type(candidate) != FileType::Absent) {
        in_use = candidate;
        break;
      }
    }
  } catch (const std::exception& e) {
    // probe_file_type may throw, for example on a path it cannot inspect; this is reported as one
    // registry failure.
    fail(out, "registry: " + describe_exception(e));
    return std::nullopt;
  }
  if (in_use.empty()) {
    fail(out, "registry: no tools.yaml found (looked at " + joined(candidates) + ")");
    return std::nullopt;
  }
  try {
    OpsToolRegistry registry = load_ops_tool_registry(in_use);
    pass(out, "registry: " + in_use + " (" + std::to_string(registry.builtin_tools.size()) +
                  " builtin, " + std::to_string(registry.external_tools.size()) +
                  " external tools)");
    return registry;
  } catch (const std::exception& e) {
    fail(out, "registry " + in_use + ": " + describe_exception(e));
    return std::nullopt;
  }
}

// Each failure is recorded for its tool alone and the loop goes on, so one report lists every
// broken program.
void check_tool_programs(const OpsToolRegistry& registry, const InstallCheckLocations& where,
                         std::vector<CheckFinding>& out) {
  for (const OpsToolSpec& spec : registry.tools) {
    // Served inside tessary-ops; its impl names no program.
    if (is_reserved(spec.name)) continue;
    const std::string label = "tool " + spec.name + ": program ";
    std::string path;
    try {
      // The impl is resolved to a path using the prefix and the admin tools bin directory; a
      // resolution error fails only this tool.
      path = resolve_tool_impl_path(spec.impl, where.prefix, where.admin_tools_bin_dir);
    } catch (const std::exception& e) {
      fail(out, label + spec.impl + ": " + describe_exception(e));
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      fail(out, label + "not found: " + path);
    } else if (!S_ISREG(st.st_mode)) {
      fail(out, label + "is not a regular file: " + path);
    } else if ((st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) {
      fail(out, label + "is not executable: " + path);
    } else if ((st.st_mode & 0022) != 0) {
      // It may run through sudo: whoever can change it can run anything.
      fail(out, label + "is writable by group or others: " + path);
    } else {
      pass(out, label + path);
    }
  }
}

void check_use_cases(const OpsToolRegistry* registry, const InstallCheckLocations& where,
                     std::vector<CheckFinding>& out) {
  const std::vector<std::string> candidates =
      where.use_case_dirs ? *where.use_case_dirs : _use_case_dir_candidates(where.prefix);
  const std::vector<std::string> dirs = _allowed_use_case_dirs(candidates);
  if (dirs.empty()) {
    fail(out, "no use-case directory found (looked at " + joined(candidates) + ")");
    return;
  }
  for (const auto& dir : dirs) {
    const std::vector<std::string> files = use_case_files(dir, out);
    // The directory line passes even if the walk stopped early; any walk error was already
    // recorded as its own failure.
    pass(out, "use-case directory " + dir + ": " + std::to_string(files.size()) + " files");
    for (const auto& file : files) {
      const std::string label = "use case " + file;
      std::optional<UseCase> uc;
      try {
        uc = load_use_case(file);
      } catch (const std::exception& e) {
        fail(out, label + ": " + describe_exception(e));
        continue;
      }
      bool sound = true;
      for (const auto& tool : uc->tools) {
        // Without a loaded registry, tool names cannot be checked and no failure is recorded for
        // them.
        if (registry && !registry->tools.contains(tool)) {
          fail(out, label + ": tool " + tool + " is not in the registry " + registry->source_path);
          sound = false;
        }
      }
      const bool lists_file_query =
          std::find(uc->tools.begin(), uc->tools.end(), "FileQuery") != uc->tools.end();
      // A use case that lists FileQuery needs a FileQuery entry in tool_config.
      if (lists_file_query && !(uc->tool_config && uc->tool_config->contains("FileQuery"))) {
        fail(out, label + ": FileQuery has no path rule in tool_config and refuses every file");
        sound = false;
      }
      if (registry) {
        try {
          // This builds the descriptions this use case would send and reports their count and
          // measured size against MAX_USER_TOOLS_JSON_BYTES; only an exception counts as a
          // failure.
          Json payload = build_ops_external_tools_payload(*registry, uc->tools, where.prefix,
                                                          where.admin_spec_dir);
          pass(out, label + ": external tool descriptions " + std::to_string(payload.size()) +
                        " tools, " + std::to_string(size_measure(payload)) + " of " +
                        std::to_string(MAX_USER_TOOLS_JSON_BYTES) + " bytes");
        } catch (const std::exception& e) {
          fail(out, label + ": external tool descriptions: " + describe_exception(e));
          sound = false;
        }
      }
      // The summary pass appears only when no tool, FileQuery or description failure was recorded
      // for this file.
      if (sound) {
        pass(out, label + ": id " + uc->id + ", tools " + joined(uc->tools));
      }
    }
  }
}

void check_log_settings(std::vector<CheckFinding>& out) {
  check_one_log("debug", std::string(DEFAULT_DEBUG_PATH_SYSTEM),
                std::string(DEFAULT_DEBUG_PATH_USER), out);
  // The faults that stop every run at the trace's construction.
  try {
    _check_audit_elements(_get_bool("ops.audit.enabled", false), _get_list("ops.audit.elements"));
  } catch (const ValueError& e) {
    fail(out, e.message());
  }
  check_one_log("audit", std::string(DEFAULT_AUDIT_PATH_SYSTEM),
                std::string(DEFAULT_AUDIT_PATH_USER), out);
}

// The registry is loaded once and shared: program checks are skipped without it, and use-case
// checks receive a null pointer instead.
std::vector<CheckFinding> run_install_check(const InstallCheckLocations& where) {
  std::vector<CheckFinding> out;
  std::optional<OpsToolRegistry> registry = check_registry(where, out);
  if (registry) check_tool_programs(*registry, where, out);
  check_use_cases(registry ? &*registry : nullptr, where, out);
  check_log_settings(out);
  return out;
}

int install_check_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const InstallCheckLocations& where) {
  // Any arguments other than a single -h, --help or --version print usage and exit 2; only the
  // first argument is named in the error.
  if (!args.empty()) {
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
      out << "usage: tessary-ops-check\n\n"
             "Checks the tessary-ops installation: the tool registry in use, the tool\n"
             "programs, every use case in the allowed directories with the tool\n"
             "descriptions it would send, and the log settings of the configuration.\n"
             "Prints one line per finding; exits 0 when all pass, 1 otherwise.\n";
      return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
      out << "tessary-ops-check " << CLIENT_VERSION << "\n";
      return 0;
    }
    err << "usage: tessary-ops-check [--help] [--version]\n"
        << "tessary-ops-check: error: unrecognized arguments: " << args[0] << "\n";
    return 2;
  }
  bool all_pass = true;
  for (const CheckFinding& finding : run_install_check(where)) {
    out << format_finding(finding) << "\n";
    // One failed finding makes the exit code 1, but every finding is still printed.
    all_pass = all_pass && finding.ok;
  }
  out.flush();
  return all_pass ? 0 : 1;
}

}  // namespace tessary::ops
