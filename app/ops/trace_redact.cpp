#include "ops/trace_redact.h"

#include <vector>

#include "common/regex.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

// Unicode white space spelled out: PCRE2's \s lacks U+001C..U+001F and adds
// U+180E, and both differ from the white space the rest of the program trims.
#define TESSARY_WS                                                            \
  R"([\t\n\x{0B}\x{0C}\r\x{1C}-\x{1F} \x{85}\x{A0}\x{1680}\x{2000}-\x{200A})" \
  R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

// A keyword as a whole word, optional white space, then ":" or "=".
constexpr std::string_view KEYWORD_PATTERN =
    R"(\b(?:password|passwd|secret|token|apikey|api_key|authorization)\b)" TESSARY_WS "*[:=]";
// "bearer" as a whole word and the white-space run after it.
constexpr std::string_view BEARER_PATTERN = R"(\bbearer)" TESSARY_WS "+";

#undef TESSARY_WS

// Compiled once per thread: a Regex keeps its own match state.
Regex& keyword_regex() {
  thread_local Regex re(KEYWORD_PATTERN, RegexOptions{.caseless = true});
  return re;
}

Regex& bearer_regex() {
  thread_local Regex re(BEARER_PATTERN, RegexOptions{.caseless = true});
  return re;
}

constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";

}  // namespace

std::string _lower_for_match(std::string_view s) {
  std::string out = ascii_lower(s);
  for (std::size_t pos = out.find(KELVIN_SIGN); pos != std::string::npos;
       pos = out.find(KELVIN_SIGN, pos + 1))
    out.replace(pos, KELVIN_SIGN.size(), "k");
  return out;
}

bool _has_sensitive_fragment(std::string_view lowered) {
  for (std::string_view fragment : _SENSITIVE_KEY_FRAGMENTS)
    if (lowered.find(fragment) != std::string_view::npos) return true;
  return false;
}

Json _redact_obj(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (_has_sensitive_fragment(_lower_for_match(it.key())))
          out[it.key()] = REDACTED;
        else
          out[it.key()] = _redact_obj(it.value());
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(_redact_obj(item));
      return out;
    }
    case Json::value_t::string:
      return _redact_text_lines(value.get_ref<const std::string&>());
    default:
      return value;
  }
}

namespace {

// The boundary that ends a line cut by split_lines_wide, or "" for a last
// line without one. For CR LF only the LF counts.
std::string_view _line_boundary_suffix(std::string_view line) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view b : kMultiByte)
    if (line.ends_with(b)) return line.substr(line.size() - b.size());
  if (line.empty()) return {};
  char last = line.back();
  if (last == '\n' || last == '\r' || last == '\v' || last == '\f' || last == '\x1c' ||
      last == '\x1d' || last == '\x1e')
    return line.substr(line.size() - 1);
  return {};
}

}  // namespace

std::string _redact_text_lines(std::string_view text) {
  // Most text holds no fragment at all; it is neither split nor searched.
  if (text.empty() || !_has_sensitive_fragment(_lower_for_match(text))) return std::string(text);

  std::string out;
  out.reserve(text.size());
  for (std::string_view line : split_lines_wide(text, /*keep_ends=*/true)) {
    // The line's boundary survives a redaction: a CR before an LF belongs to
    // the dropped rest of the line, but a lone CR or any other boundary is
    // kept, so the next line stays a line of its own. Dropping it would glue
    // the next line onto "<redacted>" and a second pass (the log records
    // redact tool output the console already redacted) would then erase it.
    std::string_view body = line;
    std::string_view ending = _line_boundary_suffix(line);
    body.remove_suffix(ending.size());
    // Likewise the CR of a CR LF ends the line; it is no white space after
    // "bearer". Kept before "<redacted>" it would become a lone CR boundary,
    // and a second pass would redact the line again. A match drops it with
    // the rest, so the line ends in LF alone.
    if (ending == "\n" && body.ends_with('\r')) body.remove_suffix(1);
    if (auto m = keyword_regex().find(body)) {
      out.append(body.substr(0, m->end));
      out += ' ';
      out += REDACTED;
      out += ending;
    } else if (auto b = bearer_regex().find(body)) {
      out.append(body.substr(0, b->end));
      out += REDACTED;
      out += ending;
    } else {
      out.append(line);
    }
  }
  return out;
}

Json _truncate_strings(const Json& value, std::int64_t max_len) {
  if (max_len <= 0) return value;
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = _truncate_strings(it.value(), max_len);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(_truncate_strings(item, max_len));
      return out;
    }
    case Json::value_t::string:
      return shorten(value.get_ref<const std::string&>(), static_cast<std::size_t>(max_len));
    default:
      return value;
  }
}

}  // namespace tessary::ops
