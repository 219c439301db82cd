#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string.h>
#include <time.h>

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The pattern itself when every byte is printable ASCII and none is an
// operator, so that it matches exactly these characters; else empty.
std::string plain_literal(std::string_view pattern) {
  static constexpr std::string_view kOperators = "\\^$.[]|()?*+{}";
  for (char c : pattern) {
    if (c < 0x20 || c > 0x7E || kOperators.find(c) != std::string_view::npos) return {};
  }
  return std::string(pattern);
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// Whether lower (lower-cased) starts at p, ignoring ASCII case.
bool starts_folded(const char* p, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (ascii_lower(p[i]) != lower[i]) return false;
  }
  return true;
}

// How rarely c occurs in log text, higher for rarer: the byte search looks
// for the literal's rarest character, so fewer places need a full compare.
int rarity(char c) {
  static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";
  std::size_t at = kLetters.find(ascii_lower(c));
  if (at != std::string_view::npos) return static_cast<int>(at) + 1;
  if ((c >= '0' && c <= '9') || c == ' ') return 0;
  return 8;
}

// The only characters outside ASCII that PCRE2's Unicode case folding pairs
// with ASCII letters: U+017F LATIN SMALL LETTER LONG S with "s" and U+212A
// KELVIN SIGN with "k" (a unit test checks this against the library).
constexpr std::string_view kLongS = "\xC5\xBF";
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

// Whether lower (lower-cased ASCII) may occur in text under Unicode case
// folding: it occurs ignoring ASCII case, or text holds a non-ASCII letter
// that folds to one of its letters (then the engine decides).
bool may_contain_folded(std::string_view text, std::string_view lower, std::size_t key) {
  const std::size_t n = text.size(), len = lower.size();
  const char key_lower = lower[key];
  const char key_upper =
      key_lower >= 'a' && key_lower <= 'z' ? static_cast<char>(key_lower & ~0x20) : key_lower;
  const char* p = text.data();
  // The literal starts key bytes before each hit of its key character.
  auto found_at = [&](std::size_t hit) {
    return hit >= key && hit - key + len <= n && starts_folded(p + hit - key, lower);
  };
  bool non_ascii = false;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lo = _mm_set1_epi8(key_lower), up = _mm_set1_epi8(key_upper);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    non_ascii = non_ascii || _mm_movemask_epi8(v) != 0;
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lo), _mm_cmpeq_epi8(v, up))));
    for (; hits != 0; hits &= hits - 1) {
      if (found_at(i + static_cast<std::size_t>(__builtin_ctz(hits)))) return true;
    }
  }
#endif
  for (; i < n; ++i) {
    non_ascii = non_ascii || static_cast<unsigned char>(p[i]) >= 0x80;
    if ((p[i] == key_lower || p[i] == key_upper) && found_at(i)) return true;
  }
  if (!non_ascii) return false;
  return (lower.find('s') != std::string_view::npos &&
          text.find(kLongS) != std::string_view::npos) ||
         (lower.find('k') != std::string_view::npos &&
          text.find(kKelvin) != std::string_view::npos);
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options, RegexLimits limits)
    : pattern_(pattern) {
  // MATCH_INVALID_UTF: subjects from files or tools may hold stray bytes;
  // without it PCRE2 would refuse them, and the JIT path would not even check.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;

  int err = 0;
  PCRE2_SIZE err_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &err,
                        &err_offset, nullptr);
  if (code_ == nullptr) {
    throw RegexError(pcre2_message(err) + " at offset " + std::to_string(err_offset));
  }
  // JIT is an optimisation only: where it is unavailable the interpreter runs.
  // (*NO_JIT) in a pattern lets the compile succeed without machine code.
  std::size_t jit_size = 0;
  jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0 &&
         pcre2_pattern_info(code_, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;

  match_data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  match_context_ = pcre2_match_context_create(nullptr);
  if (match_data_ == nullptr || match_context_ == nullptr) {
    release();
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(match_context_, limits.match_limit);
  pcre2_set_depth_limit(match_context_, limits.depth_limit);
  pcre2_set_heap_limit(match_context_, limits.heap_limit_kib);

  literal_ = plain_literal(pattern_);
  caseless_ = options.caseless;
  if (caseless_) {
    for (char& c : literal_) c = ascii_lower(c);
  }
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    if (rarity(literal_[i]) > rarity(literal_[literal_key_])) literal_key_ = i;
  }
}

Regex::~Regex() {
  release();
}

Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      match_data_(std::exchange(other.match_data_, nullptr)),
      match_context_(std::exchange(other.match_context_, nullptr)),
      jit_(other.jit_),
      budget_(other.budget_),
      literal_(std::move(other.literal_)),
      caseless_(other.caseless_),
      literal_key_(other.literal_key_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    release();
    pattern_ = std::move(other.pattern_);
    code_ = std::exchange(other.code_, nullptr);
    match_data_ = std::exchange(other.match_data_, nullptr);
    match_context_ = std::exchange(other.match_context_, nullptr);
    jit_ = other.jit_;
    budget_ = other.budget_;
    literal_ = std::move(other.literal_);
    caseless_ = other.caseless_;
    literal_key_ = other.literal_key_;
  }
  return *this;
}

void Regex::release() noexcept {
  pcre2_match_context_free(match_context_);
  pcre2_match_data_free(match_data_);
  pcre2_code_free(code_);
  match_context_ = nullptr;
  match_data_ = nullptr;
  code_ = nullptr;
}

namespace {

std::chrono::nanoseconds coarse_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string budget_message(const RegexBudget& budget) {
  auto ms = budget.limit().count();
  std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "regular expression too costly to match: matching time budget of " + limit + " exhausted";
}

}  // namespace

int Regex::match(const unsigned char* text, std::size_t size, std::size_t offset) {
  // The JIT fast path skips only checks that cannot fail here: the offset is
  // in range and MATCH_INVALID_UTF makes any subject acceptable.
  int rc = jit_ ? pcre2_jit_match(code_, text, size, offset, 0, match_data_, match_context_)
                : pcre2_match(code_, text, size, offset, 0, match_data_, match_context_);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT's fixed stack is small; the interpreter keeps its frames on the
    // heap, bounded by the depth and heap limits.
    rc = pcre2_match(code_, text, size, offset, PCRE2_NO_JIT, match_data_, match_context_);
  }
  return rc;
}

bool Regex::may_contain_literal(std::string_view text) const noexcept {
  if (literal_.empty()) return true;
  if (text.size() < literal_.size()) return false;
  if (!caseless_)
    return ::memmem(text.data(), text.size(), literal_.data(), literal_.size()) != nullptr;
  return may_contain_folded(text, literal_, literal_key_);
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t offset) {
  if (code_ == nullptr) throw RegexError("regular expression was moved from");
  if (offset > subject.size()) return std::nullopt;
  // A spent budget fails every later call, also one the literal rules out.
  if (budget_ != nullptr && budget_->spent_ > budget_->limit_)
    throw RegexError(budget_message(*budget_));
  if (!may_contain_literal(subject.substr(offset))) return std::nullopt;
  // PCRE2 before 10.43 refuses a null subject even when it is empty.
  auto text = reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : "");
  int rc;
  if (budget_ != nullptr) {
    std::chrono::nanoseconds start = coarse_now();
    rc = match(text, subject.size(), offset);
    budget_->spent_ += coarse_now() - start;
    if (budget_->spent_ > budget_->limit_) throw RegexError(budget_message(*budget_));
  } else {
    rc = match(text, subject.size(), offset);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    throw RegexError("regular expression too costly to match: " + pcre2_message(rc));
  }
  if (rc < 0) throw RegexError("regular expression match failed: " + pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data_);
  return RegexMatch{ovector[0], ovector[1]};
}

}  // namespace tessary
