// The program's diagnostic log "~/.tessary/tessary.log", which records
// internal failures that the program survives, and the "billing" log
// "~/.tessary/tessary.bill". Records go to their file only, never to the
// console.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/rotating_file.h"

namespace tessary {

enum class LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr std::int64_t LOG_MAX_BYTES = 1048576;
inline constexpr int LOG_BACKUP_COUNT = 2;
inline constexpr std::string_view LOG_DIR_NAME = ".tessary";
inline constexpr std::string_view LOG_FILE_NAME = "tessary.log";
inline constexpr std::string_view BILLING_FILE_NAME = "tessary.bill";

// The level of an accepted upper-case name (WARN = WARNING, FATAL =
// CRITICAL, NOTSET acts as WARNING); absent for any other text.
std::optional<LogLevel> parse_log_level(std::string_view name);
// The threshold named by LOG_LEVEL; WARNING when unset or not accepted.
LogLevel log_level_from_env();
// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view log_level_name(LogLevel level);
// Local time as 2024-03-07 09:15:02,417.
std::string format_log_time(std::chrono::system_clock::time_point when);

// Where a call was made. std::source_location where the standard library
// offers it; clang 14 (the fuzz build) lacks the builtin that libstdc++'s
// needs, and the older builtins give the same three facts.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

// Where a record was made: unit (source file name without its extension),
// function and line.
struct LogSite {
  std::string unit;
  std::string function;
  unsigned line = 0;

  static LogSite at(SourceLocation where = SourceLocation::current());
};

class Logger {
 public:
  // DETAILED: time - unit - function - line -LEVEL - message.
  // MESSAGE_ONLY: time - message.
  enum class Layout { DETAILED, MESSAGE_ONLY };

  Logger(std::string name, LogLevel threshold, Layout layout);

  // Opens the log file (created empty, mode 0600) with size rotation. Never
  // throws: when the file cannot be opened the logger keeps the reason and
  // reports it on standard error for each record it then loses.
  void open(const std::string& path, std::int64_t max_bytes = LOG_MAX_BYTES,
            int backup_count = LOG_BACKUP_COUNT) noexcept;
  // Marks the logger as having no file, for the given reason.
  void set_unavailable(std::string reason);
  void set_threshold(LogLevel threshold) { threshold_ = threshold; }

  const std::string& name() const { return name_; }
  LogLevel threshold() const { return threshold_; }
  bool is_enabled_for(LogLevel level) const { return level >= threshold_; }

  // Writes one record when level reaches the threshold; trace, when given,
  // follows on its own lines. A failed write is reported on standard error
  // and otherwise ignored.
  void log(LogLevel level, std::string_view message, const LogSite& site,
           std::string_view trace = {});
  void log(LogLevel level, std::string_view message,
           SourceLocation where = SourceLocation::current());
  // An ERROR record followed by the error being handled (with the errors
  // nested in it) and the call stack at this call.
  void exception(std::string_view message, const LogSite& site);
  void exception(std::string_view message, SourceLocation where = SourceLocation::current());

  // The record's text without its line end.
  std::string format(LogLevel level, std::string_view message, const LogSite& site,
                     std::string_view trace, std::chrono::system_clock::time_point when) const;

 private:
  std::string name_;
  LogLevel threshold_;
  Layout layout_;
  std::unique_ptr<RotatingFile> file_;
  std::string unavailable_;
};

// The error being handled, if any, in described form with each nested
// error on a line of its own, then the current call stack.
std::string _exception_trace();

// Creates <home>/.tessary (mode 0700 if missing) and opens both logs in it;
// the diagnostic threshold is given, the billing one is INFO. Never throws.
void setup_logs(Logger& diagnostic, Logger& billing, const std::string& home, LogLevel threshold);

// Sets up the process-wide loggers once, with the threshold from LOG_LEVEL;
// later calls change nothing.
void init_logs(const std::string& home);
// The process-wide diagnostic logger.
Logger& logger();
// The process-wide "billing" logger.
Logger& billing_logger();

}  // namespace tessary
