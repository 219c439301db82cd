/*
 * Parses one YAML document with libyaml's event parser into a tree of shared YamlNode values,
 * resolving untagged plain scalars by YAML 1.1 rules and explicit tags by the standard schema. It
 * then renders that tree three ways: as Python-style literal text, as a Json value, and as a size
 * estimate of the JSON text. Builder pulls events from Parser one at a time; each scalar, alias
 * and finished collection goes to add_value, which puts it into the innermost open Frame or makes
 * it the root. Anchors map names to shared nodes, so an alias reuses the node and its recorded
 * depth, and kMaxDepth is enforced through aliases. Mappings apply "<<" merges and collapse
 * duplicate keys when they close. Measurer memoises by node address, so a subtree shared through
 * aliases is measured once.
 */
#include "common/yaml.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"

namespace tessary {

namespace {

using Kind = YamlNode::Kind;
using MutableNode = std::shared_ptr<YamlNode>;
using Entry = std::pair<YamlValue, YamlValue>;

// Tags of the standard schema begin with this prefix; what follows it ("str", "int", "seq" and so
// on) is the name the constructors below compare.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::size_t npos = std::string_view::npos;
// Structures deeper than this, counted through aliases, are refused so that the
// recursive walks over a parsed value stay well within the stack.
constexpr int kMaxDepth = 1000;

// YAML 1.1 allows '_' inside digit runs, so the patterns skip it with the digits, and the builders
// strip it before converting.
constexpr std::string_view kDecimal = "0123456789_";

std::string at_mark(const yaml_mark_t& mark) {
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

// Every error found while building the tree is raised as YAMLError with the position appended.
[[noreturn]] void fail(const std::string& message, const yaml_mark_t& mark) {
  throw YAMLError(message + at_mark(mark));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Also true for an empty s, so match_int treats "0" as octal with no further digits and accepts
// it.
bool all_in(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == npos;
}

// Returns the first index at or after i whose character is outside set, or s.size(); i may already
// equal s.size().
std::size_t skip(std::string_view s, std::size_t i, std::string_view set) {
  while (i < s.size() && set.find(s[i]) != npos) ++i;
  return i;
}

std::size_t sign_length(std::string_view s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// ---- Plain scalar patterns (YAML 1.1), each matching the whole scalar ----

bool match_null(std::string_view s) {
  // An empty plain scalar is null, so a mapping key written with nothing after the colon gets a
  // Null value.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// 1 for a true word, 0 for a false word, -1 for anything else.
int match_bool(std::string_view s) {
  // Only these three spellings of each word count; "tRUE" or "y" stays a string.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes",
                                               "YES",  "on",   "On",   "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No",
                                                "NO",    "off",   "Off",   "OFF"};
  for (auto w : kTrue)
    if (s == w) return 1;
  for (auto w : kFalse)
    if (s == w) return 0;
  return -1;
}

// The sexagesimal groups `(:[0-5]?[0-9])+` from s[i]; the end of the last
// group, or npos when there is none. Taking two digits whenever allowed is
// safe: a group left with a digit after it can never be followed by ':'.
std::size_t match_base60_groups(std::string_view s, std::size_t i) {
  std::size_t groups = 0;
  // Each group is ':' then one or two digits, and a two-digit group must start with 0-5. From
  // index 1 of "1:30:45" it takes ":30" and ":45" and returns 7; for ":75" it takes only '7',
  // leaving '5' for the caller to reject.
  while (i < s.size() && s[i] == ':') {
    ++i;
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && is_digit(s[i + 1]))
      i += 2;
    else if (i < s.size() && is_digit(s[i]))
      i += 1;
    else
      return npos;
    ++groups;
  }
  // npos when no group was read lets callers tell "no base-60 part" from an end position.
  return groups ? i : npos;
}

bool match_int(std::string_view s) {
  // The sign is stripped first, so "+0x1F" and "-0b101" reach the prefix checks below.
  std::string_view r = s.substr(sign_length(s));
  if (r.empty()) return false;
  // "0b_" passes here because underscores alone satisfy all_in; make_int then rejects it as having
  // no digits.
  if (r.size() > 2 && r[0] == '0' && r[1] == 'b') return all_in(r.substr(2), "01_");
  if (r.size() > 2 && r[0] == '0' && r[1] == 'x')
    return all_in(r.substr(2), "0123456789abcdefABCDEF_");
  // Any other leading zero means octal: "0" and "012" match, while "09" fails here and also fails
  // the float and timestamp patterns, ending as a string.
  if (r[0] == '0') return all_in(r.substr(1), "01234567_");
  if (!is_digit(r[0])) return false;
  std::size_t j = skip(r, 1, kDecimal);
  // A decimal run ends the scalar or is followed by base-60 groups, so "1_000" and "190:20:30"
  // both match.
  return j == r.size() || match_base60_groups(r, j) == r.size();
}

// An optional `[eE][-+][0-9]+` at s[i]; returns the position after it.
std::size_t skip_exponent(std::string_view s, std::size_t i) {
  // The exponent sign is required: in "1.0e5" the 'e' is not taken, the match stops short of the
  // end, and the scalar stays a string.
  if (i + 2 < s.size() && (s[i] == 'e' || s[i] == 'E') && (s[i + 1] == '-' || s[i + 1] == '+') &&
      is_digit(s[i + 2]))
    return skip(s, i + 2, "0123456789");
  return i;
}

bool match_float(std::string_view s) {
  // NaN takes no sign, while infinity below may have one.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t sign = sign_length(s);
  std::string_view r = s.substr(sign);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty()) return false;
  if (r[0] == '.') {
    // The leading-dot form takes no sign and needs a digit right after the dot: ".5" matches,
    // "-.5" and "." do not.
    if (sign || r.size() < 2 || !is_digit(r[1])) return false;
    return skip_exponent(r, skip(r, 2, kDecimal)) == r.size();
  }
  if (!is_digit(r[0])) return false;
  std::size_t j = skip(r, 1, kDecimal);
  // Digits, a dot and an optional fraction and exponent; "1." matches because the fraction may be
  // empty.
  if (j < r.size() && r[j] == '.') return skip_exponent(r, skip(r, j + 1, kDecimal)) == r.size();
  // A base-60 float must end in a '.' fraction with no exponent: "190:20:30.15" matches, while
  // "190:20:30" was already taken as an int.
  std::size_t k = match_base60_groups(r, j);
  if (k == npos || k >= r.size() || r[k] != '.') return false;
  return skip(r, k + 1, kDecimal) == r.size();
}

// Holds the numbers read by match_timestamp; has_time and has_zone say which parts were present.
// Fractional seconds are skipped, not stored.
struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_zone = false;
  int zone_hour = 0, zone_minute = 0;
};

// Reads min..max digits at s[i] (greedily) into value; false when fewer.
bool read_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& value) {
  std::size_t start = i;
  value = 0;
  while (i < s.size() && i - start < max && is_digit(s[i])) value = value * 10 + (s[i++] - '0');
  // i has moved past the digits even on failure; every caller then returns nullopt, so that
  // position is never used.
  return i - start >= min;
}

bool read_char(std::string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// Greedy reading is exact here: every variable-width digit run is followed by
// a fixed non-digit, so a shorter run can never succeed where the longest fails.
std::optional<TimestampParts> match_timestamp(std::string_view s) {
  TimestampParts t;
  std::size_t i = 0;
  if (!read_digits(s, i, 4, 4, t.year) || !read_char(s, i, '-')) return std::nullopt;
  // month_at and day_at measure the field widths: day_at - month_at covers the month digits plus
  // '-', so 3 means two month digits.
  std::size_t month_at = i;
  if (!read_digits(s, i, 1, 2, t.month) || !read_char(s, i, '-')) return std::nullopt;
  std::size_t day_at = i;
  if (!read_digits(s, i, 1, 2, t.day)) return std::nullopt;
  if (i == s.size()) {
    // The date alone needs two-digit month and day.
    if (day_at - month_at != 3 || i - day_at != 2) return std::nullopt;
    return t;
  }
  // Date and time are joined by 'T' or 't', or by at least one space or tab; anything else rejects
  // the scalar.
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else {
    std::size_t sep = i;
    i = skip(s, i, " \t");
    if (i == sep) return std::nullopt;
  }
  t.has_time = true;
  // The hour may have one or two digits; minutes and seconds need exactly two.
  if (!read_digits(s, i, 1, 2, t.hour) || !read_char(s, i, ':') ||
      !read_digits(s, i, 2, 2, t.minute) || !read_char(s, i, ':') ||
      !read_digits(s, i, 2, 2, t.second))
    return std::nullopt;
  // A fraction of seconds is consumed and discarded; a dot with no digits after it is also
  // accepted.
  if (read_char(s, i, '.')) i = skip(s, i, "0123456789");
  if (i == s.size()) return t;
  // Spaces or tabs may precede the zone, but trailing whitespace with no zone after it is refused.
  i = skip(s, i, " \t");
  if (i == s.size()) return std::nullopt;
  t.has_zone = true;
  // The zone is 'Z', or a sign with a one- or two-digit hour and an optional ":MM"; only the
  // magnitude is stored.
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    ++i;
    if (!read_digits(s, i, 1, 2, t.zone_hour)) return std::nullopt;
    if (read_char(s, i, ':') && !read_digits(s, i, 2, 2, t.zone_minute)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole scalar a non-timestamp.
  if (i != s.size()) return std::nullopt;
  return t;
}

// Why the fields do not make a calendar date and time, or empty.
std::string timestamp_problem(const TimestampParts& t) {
  // Days per month in a common year; February gets one more in a leap year.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1) return "year is out of range";
  if (t.month < 1 || t.month > 12) return "month must be in 1..12";
  // Gregorian rule: a century year is a leap year only when it divides by 400.
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  if (t.day < 1 || t.day > days) return "day is out of range for month";
  if (t.hour > 23) return "hour must be in 0..23";
  if (t.minute > 59) return "minute must be in 0..59";
  if (t.second > 59) return "second must be in 0..59";
  // The offset is checked as total minutes under one day, e.g. +23:59 gives 1439 and passes while
  // +24 gives 1440 and fails.
  if (t.zone_hour * 60 + t.zone_minute >= 24 * 60) return "time zone offset is out of range";
  return "";
}

// ---- Values of the scalar kinds ----

MutableNode make(Kind kind) {
  // Only kind is set; every other field keeps its default until the caller fills it.
  auto node = std::make_shared<YamlNode>();
  node->kind = kind;
  return node;
}

MutableNode make_str(std::string_view text) {
  auto node = make(Kind::Str);
  node->text = std::string(text);
  return node;
}

MutableNode make_bool(bool b) {
  auto node = make(Kind::Bool);
  node->boolean = b;
  return node;
}

// Decimal digits in base-10^9 limbs, least significant first; enough to turn
// integers of any size in bases 2, 8, 16 and 60 into exact decimal text.
class BigDecimal {
 public:
  // Computes value * factor + addend in place. Each limb is below 10^9 and factor and addend fit
  // in 32 bits, so t fits in 64 bits. E.g. limbs {999999999}, factor 10, addend 5 gives t =
  // 9999999995, limb 999999995, carry 9, and then a new limb 9.
  void multiply_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (auto& limb : limbs_) {
      std::uint64_t t = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(t % kBase);
      carry = t / kBase;
    }
    while (carry) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }

  // Feeds digits of a power-of-two base, several digits per pass.
  void add_digits(std::string_view digits, unsigned bits_per_digit) {
    // 28 / bits digits per chunk keeps both value and shift within 2^28, well inside 32 bits: 28
    // binary, 9 octal or 7 hex digits. A shorter last chunk shifts by its own length, e.g. hex
    // "1F" gives value 31 with factor 256.
    const std::size_t per_chunk = 28 / bits_per_digit;
    for (std::size_t i = 0; i < digits.size(); i += per_chunk) {
      std::string_view chunk = digits.substr(i, per_chunk);
      std::uint32_t value = 0;
      for (char c : chunk) value = (value << bits_per_digit) | digit_value(c);
      multiply_add(std::uint32_t{1} << (bits_per_digit * chunk.size()), value);
    }
  }

  void add_decimal(std::string_view digits) {
    // Nine digits per chunk keeps factor at most 10^9, which fits in uint32; a shorter last chunk
    // uses 10^length.
    for (std::size_t i = 0; i < digits.size(); i += 9) {
      std::string_view chunk = digits.substr(i, 9);
      std::uint32_t value = 0, factor = 1;
      for (char c : chunk) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        factor *= 10;
      }
      multiply_add(factor, value);
    }
  }

  // Leading zero limbs are dropped; with none left (also for an empty value) the text is "0".
  // Lower limbs are zero-padded to nine digits.
  std::string text() const {
    std::size_t top = limbs_.size();
    while (top > 0 && limbs_[top - 1] == 0) --top;
    if (top == 0) return "0";
    std::string out = std::to_string(limbs_[top - 1]);
    for (std::size_t i = top - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000;
  // Expects a valid digit of the base. Lowercase letters are tested first because 'a' > 'A' > '0'.
  static std::uint32_t digit_value(char c) {
    if (c >= 'a') return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A') return static_cast<std::uint32_t>(c - 'A' + 10);
    return static_cast<std::uint32_t>(c - '0');
  }
  std::vector<std::uint32_t> limbs_;
};

// s matched the int pattern.
MutableNode make_int(std::string_view s, const yaml_mark_t& mark) {
  // The scalar has already matched the int pattern, so only signs, prefixes, digits, underscores
  // and colons remain.
  std::string v = without_underscores(s);
  bool negative = !v.empty() && v[0] == '-';
  std::string_view body(v);
  body.remove_prefix(sign_length(body));
  BigDecimal big;
  auto need_digits = [&](std::string_view digits) {
    if (digits.empty()) fail("invalid integer " + describe_text(s), mark);
    return digits;
  };
  // Binary and hex prefixes are tested before the leading-zero octal rule; a lone "0" skips octal
  // because of the size check and goes to decimal.
  if (body.substr(0, 2) == "0b") {
    big.add_digits(need_digits(body.substr(2)), 1);
  } else if (body.substr(0, 2) == "0x") {
    big.add_digits(need_digits(body.substr(2)), 4);
  } else if (body.size() > 1 && body[0] == '0') {
    big.add_digits(body, 3);
  } else if (body.find(':') != npos) {
    std::size_t colon = body.find(':');
    big.add_decimal(body.substr(0, colon));
    while (colon != npos) {
      std::size_t next = body.find(':', colon + 1);
      std::uint32_t part = 0;
      for (char c : body.substr(colon + 1, next - colon - 1))
        part = part * 10 + static_cast<std::uint32_t>(c - '0');
      big.multiply_add(60, part);
      colon = next;
    }
  } else {
    big.add_decimal(body);
  }
  auto node = make(Kind::Int);
  node->int_text = big.text();
  // A negative zero such as "-0" keeps the text "0".
  if (negative && node->int_text != "0") node->int_text.insert(0, "-");
  const std::string& t = node->int_text;
  // integer holds the value only when the exact text parses fully as int64; otherwise it is 0 and
  // fits_int64 is false, e.g. "0x8000000000000000" keeps int_text 9223372036854775808.
  auto res = std::from_chars(t.data(), t.data() + t.size(), node->integer);
  node->fits_int64 = res.ec == std::errc() && res.ptr == t.data() + t.size();
  if (!node->fits_int64) node->integer = 0;
  return node;
}

// Callers pass text without a sign, already lower-cased, so the locale-independent from_chars
// reads it directly.
double parse_double(std::string_view s) {
  double d = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset; strtod gives infinity or zero as
    // other loaders do. The C locale keeps '.' the decimal point.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(std::string(s).c_str(), nullptr, c_locale);
  }
  return d;
}

// s matched the float pattern.
MutableNode make_float(std::string_view s) {
  // Lower-casing lets ".Inf" and ".NAN" match one spelling each and turns an 'E' exponent into
  // 'e'.
  std::string v = ascii_lower(without_underscores(s));
  double sign = 1.0;
  std::string_view body(v);
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    if (body[0] == '-') sign = -1.0;
    body.remove_prefix(1);
  }
  auto node = make(Kind::Float);
  if (body == ".inf") {
    node->real = sign * std::numeric_limits<double>::infinity();
  } else if (body == ".nan") {
    node->real = std::numeric_limits<double>::quiet_NaN();
  } else if (body.find(':') != npos) {
    // Splits "190:20:30.15" into "190", "20" and "30.15"; the sum below is 30.15 + 20 * 60 + 190 *
    // 3600.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t colon = body.find(':', start);
      parts.push_back(body.substr(start, colon - start));
      if (colon == npos) break;
      start = colon + 1;
    }
    // Least significant first, so the rounding matches the usual loaders.
    double value = 0.0, base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += parse_double(*it) * base;
      base *= 60.0;
    }
    node->real = sign * value;
  } else {
    node->real = sign * parse_double(body);
  }
  return node;
}

// Keeps the original text; the parsed fields only validate it, and a bad calendar value such as
// month 13 raises an error here.
MutableNode make_timestamp(std::string_view s, const TimestampParts& t, const yaml_mark_t& mark) {
  std::string problem = timestamp_problem(t);
  if (!problem.empty()) fail("invalid timestamp " + describe_text(s) + ": " + problem, mark);
  auto node = make_str(s);
  node->kind = Kind::Timestamp;
  return node;
}

std::string decode_base64(std::string_view s, const yaml_mark_t& mark) {
  std::string clean;
  clean.reserve(s.size());
  // Whitespace and line breaks are dropped first, so base64 wrapped over several lines in a block
  // scalar decodes.
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') clean += c;
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t padding = 0;
  while (padding < clean.size() && clean[clean.size() - 1 - padding] == '=') ++padding;
  // After cleaning, the length must be a multiple of four with at most two trailing '='. Empty
  // input passes and decodes to nothing.
  bool valid = clean.size() % 4 == 0 && padding <= 2;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  std::uint32_t acc = 0;
  // Runs over the non-padding characters only; a '=' elsewhere gives -1 and fails. Every fourth
  // character completes 24 bits, giving three bytes.
  for (std::size_t i = 0; valid && i < clean.size() - padding; ++i) {
    int v = value_of(clean[i]);
    if (v < 0) {
      valid = false;
      break;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
    }
  }
  if (!valid) fail("invalid base64 data in a !!binary scalar", mark);
  // With one '=', three characters remain, i.e. 18 bits in acc, whose top 16 are two bytes; with
  // two, 12 bits remain, whose top 8 are one byte.
  if (padding == 1) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  } else if (padding == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  }
  return out;
}

// The order decides ambiguous text: null and bool come before int, int before float ("12" is an
// int), and timestamps last, so "yes" is true and "0x1F" is the int 31.
MutableNode resolve_plain(std::string_view s, const yaml_mark_t& mark) {
  if (match_null(s)) return make(Kind::Null);
  if (int b = match_bool(s); b >= 0) return make_bool(b == 1);
  if (match_int(s)) return make_int(s, mark);
  if (match_float(s)) return make_float(s);
  if (auto t = match_timestamp(s)) return make_timestamp(s, *t, mark);
  return make_str(s);
}

// Set is reported as a mapping because !!set is written in mapping syntax.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
    case Kind::Set:
      return "mapping";
    default:
      return "scalar";
  }
}

[[noreturn]] void unknown_tag(std::string_view tag, const yaml_mark_t& mark) {
  fail("could not determine a constructor for the tag " + describe_text(tag), mark);
}

// The standard collection tags; the kind of node each applies to.
std::optional<Kind> collection_tag_kind(std::string_view name) {
  // !!omap and !!pairs are written as sequences, and !!set as a mapping.
  if (name == "seq" || name == "omap" || name == "pairs") return Kind::Seq;
  if (name == "map" || name == "set") return Kind::Map;
  return std::nullopt;
}

MutableNode construct_tagged_scalar(std::string_view tag, std::string_view s,
                                    const yaml_mark_t& mark) {
  // The non-specific tag "!" makes the scalar a string, whatever its text.
  if (tag == "!") return make_str(s);
  // Any tag outside the standard prefix, such as a local "!foo", is refused.
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) unknown_tag(tag, mark);
  std::string_view name = tag.substr(kTagPrefix.size());
  auto mismatch = [&]() {
    fail("invalid value " + describe_text(s) + " for the tag " + describe_text(tag), mark);
  };
  if (name == "str") return make_str(s);
  if (name == "null") {
    if (!match_null(s)) mismatch();
    return make(Kind::Null);
  }
  if (name == "bool") {
    int b = match_bool(s);
    if (b < 0) mismatch();
    return make_bool(b == 1);
  }
  if (name == "int") {
    if (!match_int(s)) mismatch();
    return make_int(s, mark);
  }
  if (name == "float") {
    if (!match_float(s)) mismatch();
    return make_float(s);
  }
  if (name == "timestamp") {
    auto t = match_timestamp(s);
    if (!t) mismatch();
    return make_timestamp(s, *t, mark);
  }
  if (name == "binary") {
    auto node = make(Kind::Binary);
    node->text = decode_base64(s, mark);
    return node;
  }
  // A collection tag on a scalar gets a kind mismatch message; any other unknown name falls to
  // unknown_tag.
  if (auto k = collection_tag_kind(name))
    fail(std::string("expected a ") + kind_name(*k) + " node, but found scalar", mark);
  unknown_tag(tag, mark);
}

// Collections cannot be mapping keys; every scalar kind can.
bool hashable(const YamlNode& n) {
  return n.kind != Kind::Seq && n.kind != Kind::Map && n.kind != Kind::Set;
}

// Equal keys give equal signatures; a NaN key equals nothing, not even itself.
std::optional<std::string> key_signature(const YamlNode& k) {
  // A kind letter keeps kinds apart: int 1 ("i1"), string "1" ("s1") and true ("b1") differ. Ints
  // use exact text, so 0x10 and 16 both give "i16". Timestamps compare by text, so one instant
  // written two ways gives two keys.
  switch (k.kind) {
    case Kind::Null:
      return "n";
    case Kind::Bool:
      return k.boolean ? "b1" : "b0";
    case Kind::Int:
      return "i" + k.int_text;
    case Kind::Float: {
      if (std::isnan(k.real)) return std::nullopt;
      double d = k.real == 0.0 ? 0.0 : k.real;  // -0.0 and 0.0 are one key
      std::string sig = "f";
      // The raw bytes of the double; equal non-NaN values have equal bytes once zero is normalised
      // above.
      sig.append(reinterpret_cast<const char*>(&d), sizeof d);
      return sig;
    }
    case Kind::Str:
      return "s" + k.text;
    case Kind::Timestamp:
      return "t" + k.text;
    case Kind::Binary:
      return "x" + k.text;
    default:
      return std::nullopt;
  }
}

// Later entries override earlier ones and keep the earlier place; hashing the
// keys keeps this linear for large mappings.
std::vector<Entry> merge_duplicates(std::vector<Entry> list, const yaml_mark_t& mark) {
  // out keeps first-seen order, and index maps each signature to its slot in out.
  std::vector<Entry> out;
  out.reserve(list.size());
  std::unordered_map<std::string, std::size_t> index;
  for (auto& entry : list) {
    // Keys arriving through a merge can come from raw one-entry mappings that skipped the key
    // check in add_value, so every key is checked here.
    if (!hashable(*entry.first)) fail("found unhashable key", mark);
    auto sig = key_signature(*entry.first);
    // A key with no signature (a NaN float) is always appended, so two .nan keys both survive.
    if (!sig) {
      out.push_back(std::move(entry));
      continue;
    }
    // E.g. a: 1, b: 2, a: 3 gives [a: 3, b: 2].
    auto [it, inserted] = index.try_emplace(std::move(*sig), out.size());
    if (inserted)
      out.push_back(std::move(entry));
    else
      out[it->second].second = std::move(entry.second);
  }
  return out;
}

// ---- The event walk ----

class Parser {
 public:
  // Owns the libyaml parser state, which the destructor releases; copies are deleted so it is
  // never released twice.
  Parser() {
    if (!yaml_parser_initialize(&parser_)) throw YAMLError("cannot initialise the YAML parser");
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &parser_; }

  // Builds one YAMLError from the error fields libyaml left in the parser.
  [[noreturn]] void raise_error() const {
    const yaml_parser_t& p = parser_;
    std::string problem = p.problem ? p.problem : "unknown error";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        throw YAMLError("out of memory while parsing YAML");
      case YAML_READER_ERROR: {
        std::string msg = problem;
        // Reader errors can carry the offending value, printed in hex; -1 means there is none.
        if (p.problem_value != -1) {
          char buf[16];
          std::snprintf(buf, sizeof buf, " #x%04X", static_cast<unsigned>(p.problem_value));
          msg += buf;
        }
        // Reader errors report a byte offset rather than a line and column.
        throw YAMLError(msg + " (position " + std::to_string(p.problem_offset) + ")");
      }
      default: {
        std::string msg = p.context ? std::string(p.context) + ": " : std::string();
        throw YAMLError(msg + problem + at_mark(p.problem_mark));
      }
    }
  }

 private:
  yaml_parser_t parser_;
};

// A new Event is made for each parse step and deleted when it leaves scope, also when a handler
// throws. It starts zero-initialised.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
};

// A null pointer, meaning an absent anchor or tag, becomes an empty view; callers that must tell
// absent from empty test the raw pointer instead.
std::string_view chars(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class Builder {
 public:
  // Drives the whole parse: each event updates frames_, anchors_ or root_, and the stream end
  // returns the finished root.
  YamlValue run(std::string_view text) {
    yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // The input is given as UTF-8, matching the text parse_yaml passes in.
    yaml_parser_set_encoding(parser_.get(), YAML_UTF8_ENCODING);
    for (;;) {
      Event event;
      if (!yaml_parser_parse(parser_.get(), event.get())) parser_.raise_error();
      const yaml_event_t& e = *event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          // A stream with no document gives a Null value.
          return root_ ? root_ : make(Kind::Null);
        case YAML_DOCUMENT_START_EVENT:
          // The first document start raises the count to 1; any later one fails.
          if (documents_++ > 0)
            fail("expected a single document in the stream, but found another document",
                 e.start_mark);
          break;
        case YAML_ALIAS_EVENT:
          on_alias(e);
          break;
        case YAML_SCALAR_EVENT:
          on_scalar(e);
          break;
        case YAML_SEQUENCE_START_EVENT:
          on_collection_start(e, Kind::Seq, e.data.sequence_start.anchor,
                              e.data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          on_collection_start(e, Kind::Map, e.data.mapping_start.anchor, e.data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          on_collection_end();
          break;
        default:
          break;
      }
    }
  }

 private:
  // A node is null here while it is still being built.
  struct Anchor {
    // A null node marks a collection still open, so an alias to it inside itself is reported as
    // recursive.
    YamlValue node;
    // Nesting depth of the anchored node, added wherever an alias reuses it so that kMaxDepth also
    // counts aliased structure.
    int depth = 0;
    // Tells apart two definitions of the same anchor name.
    std::uint64_t id = 0;
  };

  struct Frame {
    Kind kind = Kind::Seq;
    std::string tag_name;  // "seq", "omap", "pairs", "map" or "set"
    std::string anchor;
    std::uint64_t anchor_id = 0;
    yaml_mark_t mark{};
    // A one-entry mapping inside !!omap or !!pairs: its key is taken as it is.
    bool raw = false;
    int depth = 0;  // deepest child
    std::vector<YamlValue> items;
    // The pending mapping key, null until a key arrives. A YAML null key is a Null node, not null,
    // so the test in add_value is exact.
    YamlValue key;
    yaml_mark_t key_mark{};
    bool key_is_merge = false;
    // merged holds entries from "<<" values and own the entries written here; finish_mapping puts
    // merged first so written keys override them.
    std::vector<Entry> merged, own;
  };

  void on_alias(const yaml_event_t& e) {
    std::string_view name = chars(e.data.alias.anchor);
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) fail("found undefined alias " + describe_text(name), e.start_mark);
    if (!it->second.node) fail("found recursive alias " + describe_text(name), e.start_mark);
    // The shared node is reused with its stored depth; an alias never acts as a merge key.
    add_value(it->second.node, it->second.depth, false, e.start_mark);
  }

  void on_scalar(const yaml_event_t& e) {
    const auto& sc = e.data.scalar;
    // Uses the explicit length, so the text may contain NUL characters.
    std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
    std::string_view tag = chars(sc.tag);
    MutableNode node;
    bool merge_key = false;
    // An explicit tag goes to the tag constructors, an untagged plain scalar is resolved by
    // pattern, and an untagged quoted or block scalar is always a string.
    if (sc.tag) {
      node = construct_tagged_scalar(tag, value, e.start_mark);
    } else if (sc.plain_implicit) {
      node = resolve_plain(value, e.start_mark);
      // Only a plain "<<" is a merge key; a quoted "<<" stays an ordinary string key.
      merge_key = value == "<<";
    } else {
      node = make_str(value);
    }
    // A scalar is complete at once, so its anchor gets the node and depth 0; a later anchor of the
    // same name replaces it.
    if (sc.anchor) anchors_[std::string(chars(sc.anchor))] = Anchor{node, 0, ++anchor_ids_};
    add_value(std::move(node), 0, merge_key, e.start_mark);
  }

  void on_collection_start(const yaml_event_t& e, Kind kind, const yaml_char_t* anchor,
                           const yaml_char_t* tag_chars) {
    // Open frames are counted before the push, so with kMaxDepth frames already open the next
    // collection is refused.
    if (static_cast<int>(frames_.size()) >= kMaxDepth)
      fail("the document is nested too deeply", e.start_mark);
    Frame f;
    f.kind = kind;
    f.mark = e.start_mark;
    f.tag_name = kind == Kind::Seq ? "seq" : "map";
    std::string_view tag = chars(tag_chars);
    // "!" leaves the default seq or map; any other tag must name a standard collection whose kind
    // matches this node.
    if (tag_chars && tag != "!") {
      if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) unknown_tag(tag, e.start_mark);
      std::string_view name = tag.substr(kTagPrefix.size());
      auto applies_to = collection_tag_kind(name);
      if (!applies_to) {
        // A scalar tag on a collection gets a kind mismatch message; any other unknown name is an
        // unknown tag.
        static constexpr std::string_view kScalarTags[] = {"str",  "int",       "float", "bool",
                                                           "null", "timestamp", "binary"};
        if (std::find(std::begin(kScalarTags), std::end(kScalarTags), name) ==
            std::end(kScalarTags))
          unknown_tag(tag, e.start_mark);
        fail(std::string("expected a scalar node, but found ") + kind_name(kind), e.start_mark);
      }
      if (*applies_to != kind)
        fail(std::string("expected a ") + kind_name(*applies_to) + " node, but found " +
                 kind_name(kind),
             e.start_mark);
      f.tag_name = std::string(name);
    }
    // A mapping directly inside !!omap or !!pairs is raw: its key skips the hashable check, merge
    // keys and duplicate merging.
    if (kind == Kind::Map && !frames_.empty() &&
        (frames_.back().tag_name == "omap" || frames_.back().tag_name == "pairs"))
      f.raw = true;
    if (anchor) {
      f.anchor = std::string(chars(anchor));
      f.anchor_id = ++anchor_ids_;
      // A null placeholder until the collection closes, so an alias to it from inside reports
      // recursion.
      anchors_[f.anchor] = Anchor{nullptr, 0, f.anchor_id};
    }
    frames_.push_back(std::move(f));
  }

  void on_collection_end() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    MutableNode node = f.kind == Kind::Seq ? finish_sequence(f) : finish_mapping(f);
    // One more than the deepest child; scalars count 0, so [[1]] has depth 2.
    int depth = f.depth + 1;
    if (depth > kMaxDepth) fail("the document is nested too deeply", f.mark);
    if (!f.anchor.empty()) {
      // An inner node may have taken the same anchor since; the latest wins.
      Anchor& a = anchors_[f.anchor];
      if (a.id == f.anchor_id) a = Anchor{node, depth, f.anchor_id};
    }
    add_value(std::move(node), depth, false, f.mark);
  }

  MutableNode finish_sequence(Frame& f) {
    if (f.tag_name == "seq") {
      auto node = make(Kind::Seq);
      node->items = std::move(f.items);
      return node;
    }
    // !!omap and !!pairs: one-entry mappings become [key, value] pairs.
    auto node = make(Kind::Seq);
    node->items.reserve(f.items.size());
    for (const auto& item : f.items) {
      // Each item must be a one-entry mapping: "- a: 1" is accepted, "- [1]" fails with "but found
      // a sequence".
      if (item->kind != Kind::Map || item->entries.size() != 1)
        fail("expected a mapping of length 1 in !!" + f.tag_name + ", but found " +
                 (item->kind == Kind::Map
                      ? "a mapping of length " + std::to_string(item->entries.size())
                      : std::string("a ") + kind_name(item->kind)),
             f.mark);
      auto pair = make(Kind::Seq);
      // The pair shares the item's key and value nodes rather than copying them.
      pair->items = {item->entries[0].first, item->entries[0].second};
      node->items.push_back(std::move(pair));
    }
    return node;
  }

  MutableNode finish_mapping(Frame& f) {
    auto node = make(f.tag_name == "set" ? Kind::Set : Kind::Map);
    if (f.raw) {
      node->entries = std::move(f.own);
      return node;
    }
    // E.g. with base {a: 1, b: 2}, "<<: *base, b: 3, c: 4" gives [a: 1, b: 3, c: 4]: b keeps its
    // merged place and takes the written value.
    std::vector<Entry> all = std::move(f.merged);
    all.insert(all.end(), std::make_move_iterator(f.own.begin()),
               std::make_move_iterator(f.own.end()));
    node->entries = merge_duplicates(std::move(all), f.mark);
    // Checked after duplicates collapse, so each set entry's value must be null, as in "? a".
    if (node->kind == Kind::Set) {
      for (const auto& entry : node->entries)
        if (!entry.second->is_null()) fail("expected null values in a !!set", f.mark);
    }
    return node;
  }

  // The entries a merge key's value contributes, in the order they apply.
  void merge_from(Frame& f, const YamlValue& v, const yaml_mark_t& mark) {
    // !!set nodes also count as mappings for merging.
    auto is_mapping = [](const YamlNode& n) { return n.kind == Kind::Map || n.kind == Kind::Set; };
    if (is_mapping(*v)) {
      f.merged.insert(f.merged.end(), v->entries.begin(), v->entries.end());
      return;
    }
    if (v->kind != Kind::Seq)
      fail(std::string("expected a mapping or list of mappings for merging, but found ") +
               kind_name(v->kind),
           mark);
    // Taken in reverse so that, with later entries overriding earlier ones,
    // the first listed mapping wins.
    for (auto it = v->items.rbegin(); it != v->items.rend(); ++it) {
      if (!is_mapping(**it))
        fail(std::string("expected a mapping for merging, but found ") + kind_name((*it)->kind),
             mark);
      // Entries are copied as shared pointers. Reversing [*A, *B] inserts B then A, so A overrides
      // B. A second "<<" key in one mapping appends after the first, so its entries win.
      f.merged.insert(f.merged.end(), (*it)->entries.begin(), (*it)->entries.end());
    }
  }

  // Routes each completed value: the root when no frame is open, an item in a sequence, or
  // alternately a key and a value in a mapping.
  void add_value(YamlValue v, int depth, bool merge_key, const yaml_mark_t& mark) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    // A frame's depth is its deepest child, which on_collection_end turns into its own depth.
    f.depth = std::max(f.depth, depth);
    if (f.kind == Kind::Seq) {
      f.items.push_back(std::move(v));
      return;
    }
    // Raw frames skip the hashable check and never treat "<<" as a merge.
    if (!f.key) {
      if (!f.raw && !hashable(*v)) fail("found unhashable key", mark);
      f.key = std::move(v);
      f.key_mark = mark;
      f.key_is_merge = merge_key && !f.raw;
      return;
    }
    // Merge keys add nothing to own; their value is spread into merged instead.
    if (f.key_is_merge)
      merge_from(f, v, f.key_mark);
    else
      f.own.emplace_back(std::move(f.key), std::move(v));
    f.key.reset();
  }

  Parser parser_;
  // Open collections, innermost last.
  std::vector<Frame> frames_;
  // Anchor names to their nodes; a redefinition replaces the earlier entry.
  std::unordered_map<std::string, Anchor> anchors_;
  // Grows with each anchor defined, giving each definition a unique id.
  std::uint64_t anchor_ids_ = 0;
  int documents_ = 0;
  YamlValue root_;
};

// ---- Described form ----

void append_bytes_literal(std::string& out, std::string_view bytes) {
  // Writes bytes in Python's bytes literal style: backslash, quote, \n, \r and \t escaped,
  // printable ASCII as is, anything else as lowercase \xHH, e.g. byte 0x07 becomes \x07.
  static const char* hex = "0123456789abcdef";
  out += "b'";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        }
    }
  }
  out += '\'';
}

// Prints Python-style text: None, True and False, quoted strings, and timestamps quoted like
// strings. A node shared through aliases is printed at every place it appears, so the text can be
// far longer than the input.
void describe_into(std::string& out, const YamlNode& n) {
  switch (n.kind) {
    case Kind::Null:
      out += "None";
      break;
    case Kind::Bool:
      out += n.boolean ? "True" : "False";
      break;
    case Kind::Int:
      out += n.int_text;
      break;
    case Kind::Float:
      out += number_text(n.real);
      break;
    case Kind::Str:
    case Kind::Timestamp:
      out += describe_text(n.text);
      break;
    case Kind::Binary:
      append_bytes_literal(out, n.text);
      break;
    case Kind::Seq: {
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ", ";
        describe_into(out, *n.items[i]);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      for (std::size_t i = 0; i < n.entries.size(); ++i) {
        if (i) out += ", ";
        describe_into(out, *n.entries[i].first);
        out += ": ";
        describe_into(out, *n.entries[i].second);
      }
      out += '}';
      break;
    }
    case Kind::Set: {
      // An empty set prints as "set()", since "{}" would read as an empty mapping.
      if (n.entries.empty()) {
        out += "set()";
        break;
      }
      out += '{';
      for (std::size_t i = 0; i < n.entries.size(); ++i) {
        if (i) out += ", ";
        describe_into(out, *n.entries[i].first);
      }
      out += '}';
      break;
    }
  }
}

// ---- JSON form ----

// The name a JSON writer would give the value's own type.
std::string type_name(const YamlNode& n) {
  // Only Timestamp, Binary and Set are named; a date-only timestamp is exactly ten characters, so
  // anything longer carries a time.
  switch (n.kind) {
    case Kind::Timestamp:
      return n.text.size() == 10 ? "date" : "datetime";
    case Kind::Binary:
      return "bytes";
    case Kind::Set:
      return "set";
    default:
      return "object";
  }
}

std::string json_key(const YamlNode& k) {
  // Keys are coerced the way a JSON writer does: bools to "true" or "false", null to "null", ints
  // by their exact text even beyond 64 bits.
  switch (k.kind) {
    case Kind::Str:
      return k.text;
    case Kind::Int:
      return k.int_text;
    case Kind::Float:
      return number_text(k.real);
    case Kind::Bool:
      return k.boolean ? "true" : "false";
    case Kind::Null:
      return "null";
    default:
      throw ValueError("keys must be str, int, float, bool or None, not " + type_name(k));
  }
}

// Refuses what JSON cannot hold: ints outside int64, non-finite floats, and (through the default
// case) timestamps, binary and sets.
Json to_json(const YamlNode& n) {
  switch (n.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.boolean;
    case Kind::Int:
      if (!n.fits_int64) throw ValueError("Integer " + n.int_text + " is outside the 64-bit range");
      return n.integer;
    case Kind::Float:
      if (!std::isfinite(n.real))
        throw ValueError("Out of range float values are not JSON compliant");
      return n.real;
    case Kind::Str:
      return n.text;
    case Kind::Seq: {
      Json out = Json::array();
      for (const auto& item : n.items) out.push_back(to_json(*item));
      return out;
    }
    case Kind::Map: {
      Json out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      // Appended through the underlying vector: the ordered map's own lookup
      // is linear, which a large mapping cannot afford.
      auto& slots = static_cast<Json::object_t::Container&>(object);
      // Mirrors slots so duplicate keys are found in constant time. Keys that coincide after
      // conversion, such as 1 and "1", keep the first place and take the last value.
      std::unordered_map<std::string, std::size_t> index;
      for (const auto& [k, v] : n.entries) {
        std::string key = json_key(*k);
        Json value = to_json(*v);
        auto [it, inserted] = index.try_emplace(key, slots.size());
        if (inserted)
          slots.emplace_back(std::move(key), std::move(value));
        else
          slots[it->second].second = std::move(value);
      }
      return out;
    }
    default:
      throw ValueError("Object of type " + type_name(n) + " is not JSON serializable");
  }
}

// ---- Size measure ----

std::size_t saturating_add(std::size_t a, std::size_t b) {
  // Both helpers clamp at the maximum instead of wrapping, so huge measures from heavily shared
  // subtrees stay at the ceiling.
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
    return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Length of s as a quoted, escaped JSON string literal.
std::size_t json_string_size(std::string_view s) {
  std::string literal;
  append_json_string(literal, s, false);
  return literal.size();
}

// Nodes without a JSON form get a stand-in size: their text as a JSON string
// (timestamps, binary), their digits (wide integers) or the array of their
// members (sets), so the measure still grows with the value.
class Measurer {
 public:
  // Memoising by address means a node reached many times through aliases is computed once, while
  // its size is still counted at every use.
  std::size_t measure(const YamlNode& n) {
    auto found = memo_.find(&n);
    if (found != memo_.end()) return found->second;
    std::size_t size = compute(n);
    memo_.emplace(&n, size);
    return size;
  }

 private:
  // Sizes follow compact JSON with ", " and ": " separators: null and true are 4, false is 5. E.g.
  // [1, 22] gives 2 + 1 + 2 + 2 = 7.
  std::size_t compute(const YamlNode& n) {
    switch (n.kind) {
      case Kind::Null:
        return 4;
      case Kind::Bool:
        return n.boolean ? 4 : 5;
      case Kind::Int:
        return n.int_text.size();
      case Kind::Float:
        return number_text(n.real).size();
      case Kind::Str:
      case Kind::Timestamp:
      case Kind::Binary:
        return json_string_size(n.text);
      case Kind::Seq: {
        std::size_t total = 2;
        for (const auto& item : n.items) total = saturating_add(total, measure(*item));
        return separated(total, n.items.size());
      }
      case Kind::Set: {
        std::size_t total = 2;
        for (const auto& entry : n.entries) total = saturating_add(total, measure(*entry.first));
        return separated(total, n.entries.size());
      }
      case Kind::Map: {
        // Keys that coincide once converted count once, with the later value.
        std::unordered_map<std::string, const YamlNode*> values;
        std::vector<std::string> order;
        for (const auto& [k, v] : n.entries) {
          // Timestamp and binary keys would make json_key throw, so their text is used instead.
          // E.g. {"a": 1} gives 2 + (3 + 2) + 1 = 8.
          bool convertible = k->kind != Kind::Timestamp && k->kind != Kind::Binary;
          std::string key = convertible ? json_key(*k) : k->text;
          auto [it, inserted] = values.try_emplace(key, v.get());
          if (inserted)
            order.push_back(std::move(key));
          else
            it->second = v.get();
        }
        std::size_t total = 2;
        for (const auto& key : order) {
          total = saturating_add(total, json_string_size(key) + 2);  // ": "
          total = saturating_add(total, measure(*values[key]));
        }
        return separated(total, order.size());
      }
    }
    // Reached only if kind holds none of the values listed above.
    return 0;
  }

  // count - 1 separators of two characters each: three items add 4.
  static std::size_t separated(std::size_t total, std::size_t count) {
    return count > 1 ? saturating_add(total, saturating_mul(2, count - 1)) : total;
  }

  // Keyed by node address, valid only while the measured tree is alive.
  std::unordered_map<const YamlNode*, std::size_t> memo_;
};

}  // namespace

// Only Map nodes and only string keys are searched, taking the first match; an int key 1 is not
// found by "1", and a Set always gives null.
YamlValue YamlNode::get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : entries)
    if (k->kind == Kind::Str && k->text == key) return v;
  return nullptr;
}

// A key whose value is null still counts, since its value is a Null node, not a null pointer.
bool YamlNode::has(std::string_view key) const {
  return get(key) != nullptr;
}

YamlValue parse_yaml(std::string_view text) {
  std::string utf8 = decode_utf8_strict(text);
  // Editors may save a byte-order mark; the parser is told the encoding, so
  // it would otherwise read the mark as content in the first column.
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.erase(0, 3);
  // A new Builder per call, so anchors, document counts and depth never carry over between parses.
  Builder builder;
  return builder.run(utf8);
}

YamlValue load_yaml_file(const std::string& path) {
  // Use cases and registries are files; a FIFO or device at the path must
  // neither block the open nor feed the reader without end.
  return parse_yaml(read_file(path, ReadFileOptions{.regular_only = true, .nonblocking = true}));
}

std::string describe(const YamlValue& v) {
  std::string out;
  describe_into(out, *v);
  return out;
}

// Strings give their raw text unquoted; anything else gives its described form, e.g. the Int 5
// gives "5" and Null gives "None".
std::string text_form(const YamlValue& v) {
  return v->is_str() ? v->text : describe(v);
}

// Throws ValueError for values that have no JSON form.
Json yaml_to_json(const YamlValue& v) {
  return to_json(*v);
}

// A new Measurer per call, so no memoised address outlives the tree it came from.
std::size_t yaml_size_measure(const YamlValue& v) {
  Measurer m;
  return m.measure(*v);
}

}  // namespace tessary
