// Perl-style regular expressions over UTF-8 text, backed by PCRE2.
//
// Patterns are always compiled in UTF mode with Unicode properties, so \b, \w,
// \s and \d follow Unicode. Patterns may come from untrusted callers: every
// match runs under match, depth and heap limits, and a match that exceeds them
// raises RegexError instead of running on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

// PCRE2's 8-bit handle types, declared here so users need not include pcre2.h.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace tessary {

// A pattern that does not compile, or a match that the engine gave up on.
class RegexError : public Error {
 public:
  explicit RegexError(const std::string& message) : Error("RegexError", message) {}
};

struct RegexOptions {
  bool caseless = false;
  // ^ and $ also match at inner line breaks.
  bool multiline = false;
};

// Work allowed for one match call. The defaults leave room for any ordinary
// pattern on long lines while stopping catastrophic backtracking in well
// under a second.
struct RegexLimits {
  // Backtracking steps (PCRE2 match limit).
  std::uint32_t match_limit = 10'000'000;
  // Nesting of backtracking points in the interpreter (PCRE2 depth limit).
  std::uint32_t depth_limit = 1'000'000;
  // Heap the interpreter may use for its backtracking frames.
  std::uint32_t heap_limit_kib = 64 * 1024;
};

// Matching time shared by every match of one job, such as all the greps of
// one query over all its lines: the per-match limits alone would let a
// pattern that costs just under them run for minutes over many subjects.
// Time is summed on a coarse monotonic clock, which costs a few nanoseconds
// per reading; its tick-sized steps average out over many matches.
class RegexBudget {
 public:
  explicit RegexBudget(std::chrono::milliseconds limit) : limit_(limit) {}
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  std::chrono::nanoseconds spent() const noexcept { return spent_; }

 private:
  friend class Regex;
  std::chrono::milliseconds limit_;
  std::chrono::nanoseconds spent_{0};
};

// Byte offsets of a match in its subject: [begin, end).
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A compiled pattern with its own match state. Matching reuses that state, so
// one Regex must not be used by two threads at once.
class Regex {
 public:
  // Raises RegexError with PCRE2's message and the pattern offset when the
  // pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {}, RegexLimits limits = {});
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match that starts at or after `offset`, which must lie on a
  // character boundary. Bytes that are not valid UTF-8 never match any part
  // of a pattern, but they do not stop the search. Raises RegexError when
  // the match exceeds its limits.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t offset = 0);
  // Whether the pattern occurs anywhere in subject.
  bool search(std::string_view subject) { return find(subject).has_value(); }

  // Charges every later match to budget (null: none); once the budget is
  // spent, find raises RegexError. The budget must outlive the matches.
  void set_budget(RegexBudget* budget) noexcept { budget_ = budget; }

  const std::string& pattern() const noexcept { return pattern_; }
  // Whether matching runs as JIT-compiled machine code.
  bool jit() const noexcept { return jit_; }

 private:
  void release() noexcept;
  int match(const unsigned char* text, std::size_t size, std::size_t offset);
  // False only when the literal cannot occur in text.
  bool may_contain_literal(std::string_view text) const noexcept;

  std::string pattern_;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_data_8* match_data_ = nullptr;
  pcre2_real_match_context_8* match_context_ = nullptr;
  bool jit_ = false;
  RegexBudget* budget_ = nullptr;
  // For a pattern of printable ASCII without any operator (most log
  // searches): its text, lower-cased when caseless. A subject that cannot
  // hold it is refused by a plain byte search without running the engine,
  // which costs several times more per byte.
  std::string literal_;
  bool caseless_ = false;
  // The position in literal_ of its rarest character, which the search
  // looks for.
  std::size_t literal_key_ = 0;
};

}  // namespace tessary
