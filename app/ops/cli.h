// The command line of tessary-ops: a small hand-written parser (long options
// with unique-prefix abbreviations, "--", help and version) and the parser
// that the entry program and the SSH re-parse build from it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::ops {

inline constexpr std::string_view PROG_NAME = "tessary-ops";
inline constexpr std::string_view PROG_DESCRIPTION = "Tessary Ops (automation) entrypoint";

// The argument set of one parse. Flags not given read false, texts absent.
struct OpsArgs {
  bool ssh_restricted = false;
  std::optional<std::string> use_case;
  std::optional<std::string> event;
  bool debug_console = false;
  std::optional<std::string> instruction;
};

// Help, version and syntax errors end the program from inside a parse. The
// parser throws this request instead of exiting so that the entry program
// (and tests) decide how to exit. Deliberately not a std::exception: no
// failure handler of the run may absorb it.
class ParserExit {
 public:
  ParserExit(int status, std::string text, bool to_stderr)
      : status_(status), text_(std::move(text)), to_stderr_(to_stderr) {}
  int status() const { return status_; }
  // What the program prints before it exits.
  const std::string& text() const { return text_; }
  bool to_stderr() const { return to_stderr_; }
  // Writes the text to its stream and returns the exit status.
  int emit() const;

 private:
  int status_;
  std::string text_;
  bool to_stderr_;
};

enum class OptionKind {
  Flag,     // sets its field to true
  Value,    // takes one value, from "=..." or the next word
  Help,     // prints the help and exits 0
  Version,  // prints the version line and exits 0
};

struct OptionSpec {
  std::string short_name;  // "-h", or empty
  std::string long_name;   // "--help", or empty
  OptionKind kind = OptionKind::Flag;
  std::string dest;  // field name; its capitals name the value in the help
  std::string help;
};

// A parse before it is mapped to a typed argument set.
struct ParsedWords {
  std::map<std::string, std::string> values;  // dest -> last value given
  std::set<std::string> flags;                // dests of the flags given
  std::optional<std::string> positional;
};

class ArgParser {
 public:
  ArgParser(std::string prog, std::string description, std::string version_text);

  void add_option(OptionSpec spec);
  // The one optional positional word.
  void set_positional(std::string name, std::string help);
  // Fixes the help width instead of reading COLUMNS and the terminal.
  void set_width(int width) { width_ = width; }

  // Raises ParserExit for help, version and syntax errors.
  ParsedWords parse_words(const std::vector<std::string>& words) const;
  // parse_words mapped onto the fields of OpsArgs.
  OpsArgs parse_args(const std::vector<std::string>& words) const;

  // "usage: <prog> [...]" wrapped to the width, with its line break.
  std::string format_usage() const;
  std::string format_help() const;

 private:
  const OptionSpec& match_long(std::string_view name) const;
  [[noreturn]] void fail(const std::string& problem) const;
  int width() const;

  std::string prog_;
  std::string description_;
  std::string version_text_;
  std::vector<OptionSpec> options_;
  std::string positional_name_;
  std::string positional_help_;
  std::optional<int> width_;
};

// Columns for help output: COLUMNS when it is a positive number, else the
// terminal's width of standard output, else 80.
int help_width();

// The tessary-ops parser with its options in their documented order.
ArgParser build_arg_parser();

}  // namespace tessary::ops
