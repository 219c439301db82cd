/*
 * Renders JSON values as text in several forms: a quoted described form for messages, JSON with
 * ASCII escapes or with UTF-8 kept, a key-sorted byte count, shortest round-trip number text, and
 * shortening by characters. describe_into and json_into walk values recursively and share
 * describe_text, append_json_string and number_text for the leaves. Integers too wide for 64 bits
 * travel as binary values tagged RAW_NUMBER_SUBTYPE, whose bytes are the digits, and every form
 * prints those digits unchanged.
 */
#include "common/forms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace tessary {

std::string describe_text(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid an escape. "it's" becomes "it's" in double quotes,
  // but text holding both quote kinds keeps single quotes and escapes the apostrophe.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    // next_code_point moves pos past one whole code point, so start..pos is that code point's
    // original byte run and multi-byte letters are copied as they were.
    char32_t cp = next_code_point(s, pos);
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";  // a stray byte is shown as the replacement character
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out += quote;
  return out;
}

std::string number_text(std::int64_t i) {
  return std::to_string(i);
}
std::string number_text(std::uint64_t u) {
  return std::to_string(u);
}

std::string number_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out positionally or with an
  // exponent depending on where the decimal point falls.
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that round-trip; for
  // example 0.000123 becomes "1.23e-04". The sign, digits and exponent are then pulled apart and
  // laid out again.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped. A '-' is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  std::string out = negative ? "-" : "";
  // 1e15 gives "1e+15", digits "1" and exp10 15, and is padded to "1000000000000000.0". 1e16 falls
  // through to the scientific form "1e+16".
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exp10) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(exp10) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp10) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp10) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += ebuf;
  return out;
}

Json raw_number(std::string_view digits) {
  // The payload is the digit characters byte for byte. The subtype is what tells them apart from
  // other binary values.
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()),
                      RAW_NUMBER_SUBTYPE);
}

bool is_raw_number(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == RAW_NUMBER_SUBTYPE;
}

bool is_any_number(const Json& v) {
  return v.is_number() || is_raw_number(v);
}

namespace {

std::string raw_digits(const Json& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

std::string number_of(const Json& v) {
  // nlohmann reports unsigned values as integers too. Unsigned is therefore tested first;
  // otherwise values above the int64 range would be read as int64_t.
  if (v.is_number_unsigned()) return number_text(v.get<std::uint64_t>());
  if (v.is_number_integer()) return number_text(v.get<std::int64_t>());
  return number_text(v.get<double>());
}

void describe_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::string:
      out += describe_text(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        describe_into(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += describe_text(key);
        out += ": ";
        describe_into(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      out += is_raw_number(v) ? raw_digits(v) : "b''";
      break;
    case Json::value_t::discarded:
      out += "None";
      break;
    default:
      out += number_of(v);
  }
}

void json_into(std::string& out, const Json& v, bool ascii_only, bool sort_keys) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>(), ascii_only);
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        json_into(out, item, ascii_only, sort_keys);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(v.size());
      // Key and value pointers are collected so the keys can be sorted without copying the object.
      // The pointers stay valid because v is not modified while they are in use.
      for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      if (sort_keys)
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, *key, ascii_only);
        out += ": ";
        json_into(out, *item, ascii_only, sort_keys);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      // Raw numbers are the only binary values allowed here; any other binary value is refused
      // with ValueError.
      if (!is_raw_number(v)) throw ValueError("Object of type bytes is not JSON serializable");
      out += raw_digits(v);
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and infinities raise ValueError even though number_text can spell them, because JSON
      // has no literal for them.
      if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant");
      out += number_text(d);
      break;
    }
    default:
      out += number_of(v);
  }
}

}  // namespace

std::string number_text(const Json& v) {
  if (is_raw_number(v)) return raw_digits(v);
  if (v.is_number()) return number_of(v);
  return describe(v);
}

std::string describe(const Json& v) {
  std::string out;
  describe_into(out, v);
  return out;
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return describe(v);
}

std::string described_error(std::string_view kind, std::string_view message) {
  std::string out(kind);
  out += '(';
  out += describe_text(message);
  out += ')';
  return out;
}

void append_json_string(std::string& out, std::string_view s, bool ascii_only) {
  static const char* hex = "0123456789abcdef";
  auto u_escape = [&](unsigned code) {
    out += "\\u";
    out += hex[(code >> 12) & 0xF];
    out += hex[(code >> 8) & 0xF];
    out += hex[(code >> 4) & 0xF];
    out += hex[code & 0xF];
  };
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    // Fast path: printable ASCII other than quote and backslash, DEL included, is copied byte by
    // byte without decoding.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp = next_code_point(s, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Controls that have no short escape become a four-hex-digit escape; for example 0x01
        // becomes 0001 after the backslash-u.
        if (cp < 0x20) {
          u_escape(static_cast<unsigned>(cp));
        } else if (!ascii_only) {
          // As in describe_text, a lone undecodable byte is replaced by the UTF-8 bytes of U+FFFD,
          // so the log form stays valid UTF-8.
          if (cp == 0xFFFD && pos - start == 1)
            out += "\xEF\xBF\xBD";
          else
            out.append(s.substr(start, pos - start));
        } else if (cp < 0x10000) {
          u_escape(static_cast<unsigned>(cp));
        } else {
          // Code points above U+FFFF become a UTF-16 surrogate pair. For U+1F600, v is 0xF600, so
          // the high half is 0xD800+0x3D = D83D and the low half is 0xDC00+0x200 = DE00.
          char32_t v = cp - 0x10000;
          u_escape(0xD800 + static_cast<unsigned>(v >> 10));
          u_escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
        }
    }
  }
  out += '"';
}

std::string json_default(const Json& v) {
  std::string out;
  json_into(out, v, true, false);
  return out;
}

std::string json_log(const Json& v) {
  std::string out;
  json_into(out, v, false, false);
  return out;
}

std::size_t size_measure(const Json& v) {
  std::string out;
  // Keys are sorted so the measure does not depend on insertion order. UTF-8 is kept, so é counts
  // as two bytes.
  json_into(out, v, false, true);
  return out.size();
}

std::string shorten(std::string_view text, std::size_t n) {
  // Byte lengths come from code_point_prefix_bytes, so cuts land on character boundaries. If n
  // characters already cover the whole text, it is returned unchanged.
  std::size_t limit_bytes = code_point_prefix_bytes(text, n);
  if (limit_bytes >= text.size()) return std::string(text);
  if (n < 20) return std::string(text.substr(0, limit_bytes));
  // Twenty characters are given up to make room for the 14-character marker. With 801 x's and n
  // 800, the result is 780 x's plus the marker.
  std::string out(text.substr(0, code_point_prefix_bytes(text, n - 20)));
  out += TRUNCATION_MARKER;
  return out;
}

}  // namespace tessary
