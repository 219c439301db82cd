/*
 * Turns log calls into timestamped text records and appends them to size-rotated files, through
 * two process-wide loggers that init_logs sets up once from a home directory. A record must first
 * pass the threshold check. It is then formatted in the logger's layout, with its call site
 * reduced to file stem, bare function name and line, and handed to the RotatingFile. When there is
 * no file, or the write fails, the reason is printed on standard error instead and the record is
 * lost. Exception records add the chain of nested errors being handled and a demangled backtrace
 * of the logging call.
 */
#include "log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include "common/errors.h"

namespace tessary {

namespace {

// "void tessary::ops::f(int)" and "f" both give "f"; a lambda gives the
// function that holds it.
std::string bare_function_name(std::string_view pretty) {
  if (pretty.empty()) return "?";
  std::size_t end = pretty.size();
  // Depth counts open angle brackets so that a '(' inside template arguments is not taken for the
  // parameter list: "void ns::apply<void(int)>(int)" stops at the second '(' and ends as
  // "apply<void(int)>".
  int depth = 0;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<')
      ++depth;
    else if (c == '>' && depth > 0)
      --depth;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, end);
  if (std::size_t colons = head.rfind("::"); colons != std::string_view::npos)
    head.remove_prefix(colons + 2);
  if (std::size_t blank = head.rfind(' '); blank != std::string_view::npos)
    head.remove_prefix(blank + 1);
  // When nothing is left, as for a name starting with '(', the whole text is kept rather than
  // leaving an empty field.
  return head.empty() ? std::string(pretty) : std::string(head);
}

std::string file_stem(std::string_view path) {
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  // The first dot ends the stem, so "a.pb.cc" gives "a". A leading dot (dot 0) keeps the name
  // whole, so ".hidden" does not become empty.
  if (std::size_t dot = path.find('.'); dot != std::string_view::npos && dot > 0)
    path = path.substr(0, dot);
  return std::string(path);
}

std::string demangle(const std::string& symbol) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence the std::free below. A nonzero status, as for
  // a symbol that is not mangled, keeps the text as given.
  char* plain = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return symbol;
  std::string out(plain);
  std::free(plain);
  return out;
}

// One backtrace_symbols line, "module(symbol+0x1f) [0xaddr]", with the
// symbol demangled.
std::string readable_frame(const char* raw) {
  std::string frame(raw);
  std::size_t open = frame.find('(');
  std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
  // A frame with no parentheses, or with no symbol as in "(+0x1f)" where plus directly follows
  // open, is returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string symbol = frame.substr(open + 1, plus - open - 1);
  return frame.substr(0, open + 1) + demangle(symbol) + frame.substr(plus);
}

// Each level appends its own line, then recurses into the exception nested in e; rethrow_if_nested
// throws only when e carries one. Depth 0 gets the "being handled" label and every deeper level
// gets "Raised while handling".
void describe_chain(std::string& out, const std::exception& e, int depth) {
  out += depth == 0 ? "Error being handled: " : "Raised while handling: ";
  out += describe_exception(e);
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += '\n';
    describe_chain(out, inner, depth + 1);
  } catch (...) {
    out += "\nRaised while handling: an error that is not a standard exception";
  }
}

void report_lost(const std::string& reason) {
  std::fprintf(stderr, "tessary-ops: warning: cannot write the log: %s\n", reason.c_str());
  std::fflush(stderr);
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view name) {
  if (name == "DEBUG") return LogLevel::DEBUG;
  if (name == "INFO") return LogLevel::INFO;
  // NOTSET is accepted but resolves to the default WARNING, not to the lowest level.
  if (name == "WARN" || name == "WARNING" || name == "NOTSET") return LogLevel::WARNING;
  if (name == "ERROR") return LogLevel::ERROR;
  if (name == "CRITICAL" || name == "FATAL") return LogLevel::CRITICAL;
  return std::nullopt;
}

LogLevel log_level_from_env() {
  const char* value = std::getenv("LOG_LEVEL");
  if (value == nullptr) return LogLevel::WARNING;
  return parse_log_level(value).value_or(LogLevel::WARNING);
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  return "WARNING";
}

std::string format_log_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  // duration_cast truncates toward zero, so 417.999 ms after a whole second gives 417. Half a
  // second before the epoch gives secs 0 and millis -500, which the borrow turns into secs -1 and
  // millis 500.
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  if (millis < 0) {  // before 1970: borrow from the seconds
    secs -= seconds(1);
    millis += 1000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(millis));
  return buf;
}

LogSite LogSite::at(SourceLocation where) {
  return LogSite{file_stem(where.file_name()), bare_function_name(where.function_name()),
                 static_cast<unsigned>(where.line())};
}

Logger::Logger(std::string name, LogLevel threshold, Layout layout)
    : name_(std::move(name)),
      threshold_(threshold),
      layout_(layout),
      unavailable_("the log is not set up") {}

void Logger::open(const std::string& path, std::int64_t max_bytes, int backup_count) noexcept {
  // A failed construction also drops any earlier file, so the logger never keeps writing to a file
  // other than path.
  try {
    file_ = std::make_unique<RotatingFile>(path, max_bytes, backup_count);
    unavailable_.clear();
  } catch (const Error& e) {
    file_.reset();
    unavailable_ = e.message();
  } catch (const std::exception& e) {
    file_.reset();
    unavailable_ = describe_exception(e);
  }
}

void Logger::set_unavailable(std::string reason) {
  file_.reset();
  unavailable_ = std::move(reason);
}

std::string Logger::format(LogLevel level, std::string_view message, const LogSite& site,
                           std::string_view trace,
                           std::chrono::system_clock::time_point when) const {
  std::string line = format_log_time(when);
  line += " - ";
  if (layout_ == Layout::DETAILED) {
    line += site.unit;
    line += " - ";
    line += site.function;
    line += " - ";
    line += std::to_string(site.line);
    line += " -";
    line += log_level_name(level);
    line += " - ";
  }
  line += message;
  if (!trace.empty()) {
    line += '\n';
    line += trace;
  }
  return line;
}

void Logger::log(LogLevel level, std::string_view message, const LogSite& site,
                 std::string_view trace) {
  // The threshold is checked before the file, so records below it are dropped silently even when
  // the log is unavailable; each enabled lost record reports the reason again.
  if (!is_enabled_for(level)) return;
  if (!file_) {
    report_lost(unavailable_);
    return;
  }
  try {
    file_->append(format(level, message, site, trace, std::chrono::system_clock::now()));
  } catch (const Error& e) {
    report_lost(e.message());
  } catch (const std::exception& e) {
    report_lost(describe_exception(e));
  }
}

void Logger::log(LogLevel level, std::string_view message, SourceLocation where) {
  log(level, message, LogSite::at(where));
}

void Logger::exception(std::string_view message, const LogSite& site) {
  // Checked here as well so that the stack walk and demangling are skipped when ERROR is disabled.
  if (!is_enabled_for(LogLevel::ERROR)) return;
  log(LogLevel::ERROR, message, site, _exception_trace());
}

void Logger::exception(std::string_view message, SourceLocation where) {
  exception(message, LogSite::at(where));
}

// Kept out of line so that the first frame, which is skipped, is this one.
__attribute__((noinline)) std::string _exception_trace() {
  std::string out;
  // current_exception is null outside a handler, which gives the "none" line; rethrowing is the
  // only way to reach the exception's type.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      describe_chain(out, e, 0);
    } catch (...) {
      out += "Error being handled: an error that is not a standard exception";
    }
  } else {
    out += "Error being handled: none";
  }
  // C++ keeps no trace of where an exception was thrown; the stack of the
  // logging call is the nearest honest substitute.
  void* frames[48];
  int count = ::backtrace(frames, 48);
  char** names = ::backtrace_symbols(frames, count);
  out += "\nCall stack at the log call (most recent call first):";
  // Starting at 1 skips frame 0, which is _exception_trace itself.
  for (int i = 1; i < count; ++i) {
    out += "\n  ";
    // backtrace_symbols returns null on failure, and each frame then shows as "?". Otherwise the
    // array is a single malloc block, freed once below.
    out += names ? readable_frame(names[i]) : "?";
  }
  std::free(names);
  return out;
}

void setup_logs(Logger& diagnostic, Logger& billing, const std::string& home, LogLevel threshold) {
  // Thresholds are set before the home check so they hold even when both logs end up without
  // files.
  diagnostic.set_threshold(threshold);
  billing.set_threshold(LogLevel::INFO);
  if (home.empty()) {
    diagnostic.set_unavailable("no home directory");
    billing.set_unavailable("no home directory");
    return;
  }
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  dir += LOG_DIR_NAME;
  // An existing directory keeps its mode. A failure here needs no handling
  // of its own: opening the files below fails too and keeps the reason.
  (void)::mkdir(dir.c_str(), 0700);
  diagnostic.open(dir + "/" + std::string(LOG_FILE_NAME));
  billing.open(dir + "/" + std::string(BILLING_FILE_NAME));
}

Logger& logger() {
  static Logger instance("tessary", LogLevel::WARNING, Logger::Layout::DETAILED);
  return instance;
}

Logger& billing_logger() {
  static Logger instance("billing", LogLevel::INFO, Logger::Layout::MESSAGE_ONLY);
  return instance;
}

void init_logs(const std::string& home) {
  static std::once_flag once;
  // Setup runs only on the first call. home is captured by reference and used only inside that
  // call, so the arguments of later calls are ignored.
  std::call_once(once, [&] { setup_logs(logger(), billing_logger(), home, log_level_from_env()); });
}

}  // namespace tessary
