// The FileQuery language: a small pipeline of line filters ("grep -i -C 3
// /error/ | tail 50") evaluated over the numbered lines of one file. The
// evaluator is read-only and knows nothing of files or policy; its caller
// opens the file and hands over the lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/forms.h"

namespace tessary::ops {

inline constexpr std::size_t MAX_LINES = 50000;
inline constexpr std::int64_t DEFAULT_MAX_BYTES = 262144;
// Matching time that all the greps of one query may spend together. Ordinary
// queries over MAX_LINES log lines need a few milliseconds; this stops a
// pattern that costs just under the per-line limit on every line.
inline constexpr std::chrono::milliseconds REGEX_BUDGET{5000};

// One line of the file: its number (1 for the first line) and its text
// without the line end, in UTF-8.
struct NumberedLine {
  std::int64_t number = 0;
  std::string_view text;
};

// A pull source of numbered lines in rising order. Failures (a read error, a
// time limit) are raised as exceptions and leave run_file_query unchanged.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Fills `line` and returns true, or returns false at the end of the input.
  // The text may point into the source's buffer: it needs to stay valid only
  // until the next call.
  virtual bool next(NumberedLine& line) = 0;
};

enum class StageOp { Head, Tail, Range, Grep, Limit };

// A parsed stage; only the fields of its op are meaningful.
struct FileQueryStage {
  StageOp op = StageOp::Head;
  std::int64_t n = 0;        // head, tail
  std::int64_t a = 0;        // range
  std::int64_t b = 0;        // range
  std::string regex;         // grep
  bool ignore_case = false;  // grep
  std::int64_t context = 0;  // grep
  std::int64_t bytes = 0;    // limit
};

// A numbered line that owns its text: the list form of the stage operations.
struct HeldLine {
  std::int64_t number = 0;
  std::string text;
  bool operator==(const HeldLine&) const = default;
};
using LineList = std::vector<HeldLine>;

// Evaluates query q over the lines of `lines` and returns the tool result
// object: the success object, or the "invalid_args"/"invalid_q" refusal.
// Nothing is pulled before the whole query has parsed, and at most MAX_LINES
// lines are pulled. A regular expression that does not compile or is too
// costly to match raises RegexError; failures of the source pass through.
// All greps share one matching time budget, regex_budget; a query that
// spends it raises RegexError as well.
// Lines stream through the stages as they are pulled, so only what a stage
// must hold (tail's last N, grep's preceding C, the capped output, and for
// a query of hundreds of stages the lines between two runs of them) is kept;
// a stage failure still surfaces only after the input has been read, the
// earliest failing stage winning, as if each stage ran over the whole list.
Json run_file_query(LineSource& lines, std::string_view q, bool with_line_numbers,
                    std::chrono::milliseconds regex_budget = REGEX_BUDGET);

// Splits the query at "|" outside /regex/ literals; backslashes are kept.
std::vector<std::string> _split_pipeline(std::string_view q);
// Parses one stage text; raises ValueError with the refusal message.
FileQueryStage _parse_stage(std::string_view stage_text);
// Reads a "/regex/" literal into the pattern text; raises ValueError.
std::string _parse_regex(std::string_view literal);

LineList _apply_head(const LineList& lines, std::int64_t n);
LineList _apply_tail(const LineList& lines, std::int64_t n);
// Raises ValueError "range requires 1 <= A <= B" for bounds out of order.
LineList _apply_range(const LineList& lines, std::int64_t a, std::int64_t b);
// Matching lines with `context` lines of the list around each, every line at
// most once, under a budget of REGEX_BUDGET. Raises RegexError as
// run_file_query does.
LineList _apply_grep(const LineList& lines, const std::string& regex, bool ignore_case,
                     std::int64_t context);

}  // namespace tessary::ops
