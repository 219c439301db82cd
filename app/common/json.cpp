/*
 * Reads one JSON text into Json values with a hand-written recursive-descent Reader. parse_json
 * builds a Reader over the text and calls document, which reads one value and then allows only
 * whitespace after it. value picks object, array, string, literal or number from the first
 * character. object and array recurse through value, passing a depth that check_depth bounds. The
 * Reader holds only the text view and a read position that every method advances, and every error
 * throws JSONDecodeError from fail_at with the line, column and byte offset of a position.
 */
#include "common/json.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/errors.h"
#include "common/text.h"

namespace tessary {

namespace {

// A small recursive-descent reader of our own: the stock parser refuses
// numbers it cannot hold (beyond 64 bits, 1e400) and unpaired surrogate
// escapes, both of which are valid JSON that a backend may send.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Whitespace is allowed on either side. Anything else left over, a NUL byte included, is an
  // error at the first leftover byte, so "[][]" fails with Extra data at char 2.
  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  std::string_view s_;
  // Byte offset of the next unread character. It never moves backwards, and error positions come
  // from it unless a call passes its own.
  std::size_t pos_ = 0;

  [[noreturn]] void fail(const char* what) const { fail_at(what, pos_); }

  [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
    // Line and column as editors count them: columns in characters, from 1.
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i)
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at && i < s_.size(); ++i)
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++column;
    throw JSONDecodeError(what + ": line " + std::to_string(line) + " column " +
                          std::to_string(column) + " (char " + std::to_string(at) + ")");
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Returning NUL past the end makes every test for a specific character fail cleanly at end of
  // text: "[\"\"" reports Expecting ',' delimiter at char 3.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // depth counts the objects and arrays already open around this value. Scalars ignore it, and the
  // top value starts at 0, so the outermost bracket is level 1.
  Json value(std::size_t depth) {
    if (at_end()) fail("Expecting value");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return Json(string());
      case 't':
        return literal("true", Json(true));
      case 'f':
        return literal("false", Json(false));
      case 'n':
        return literal("null", Json(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("Expecting value");
    }
  }

  Json literal(std::string_view word, Json v) {
    // A shorter remainder also compares unequal, so "tru" at the end of the text fails here
    // without reading past it.
    if (s_.substr(pos_, word.size()) != word) fail("Expecting value");
    pos_ += word.size();
    return v;
  }

  void check_depth(std::size_t depth) const {
    // Writers and the described form recurse; bound the depth they will see.
    if (depth > MAX_JSON_DEPTH)
      fail("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }

  Json object(std::size_t depth) {
    // Checked before the bracket is consumed, so the error points at the bracket that goes too
    // deep: 512 nested arrays read, and the 513th bracket fails.
    check_depth(depth);
    ++pos_;
    Json obj = Json::object();
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    // Entries go straight into the insertion-ordered vector; a hash index
    // finds repeated keys, which a lookup in the vector would make quadratic.
    auto& entries = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    std::unordered_map<std::string, std::size_t> index;
    while (true) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = string();
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // Children get this object's depth, and each nested object or array adds one on entry.
      Json item = value(depth);
      // A repeated key keeps the later value at the place of the first.
      auto [it, fresh] = index.try_emplace(key, entries.size());
      // try_emplace copies key into the index before key is moved into the entry, so this order
      // matters. For {"a":1,"b":2,"a":3} the second "a" finds position 0, and the entries end as
      // a:3, b:2.
      if (fresh)
        entries.emplace_back(std::move(key), std::move(item));
      else
        entries[it->second].second = std::move(item);
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      // A trailing comma falls through to the property-name check at the top of the next loop, so
      // {"id":0,} is refused there.
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_ws();
    }
  }

  Json array(std::size_t depth) {
    check_depth(depth);
    ++pos_;
    Json arr = Json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      // A comma followed by ] reaches value, which refuses the ] with Expecting value.
      arr.push_back(value(depth));
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_ws();
    }
  }

  int hex4(std::size_t at) const {
    // Errors point at the u of the escape, one byte before the digits. A short remainder is
    // refused before any digit is read, so the loop stays inside the text.
    if (at + 4 > s_.size()) fail_at("Invalid \\uXXXX escape", at - 1);
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail_at("Invalid \\uXXXX escape", at - 1);
      v = v * 16 + d;
    }
    return v;
  }

  // Called with pos_ on the opening quote; returns the decoded bytes with pos_ just past the
  // closing quote. ASCII is copied byte by byte, escapes are decoded, and other bytes go through
  // next_code_point.
  std::string string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) fail_at("Unterminated string starting at", start);
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw bytes below 0x20 must be escaped, while 0x7F is accepted as is.
      if (c < 0x20) fail("Invalid control character at");
      if (c == '\\') {
        escape(out);
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      std::size_t from = pos_;
      char32_t cp = next_code_point(s_, pos_);
      // A decoded U+FFFD is accepted only when it took three bytes, the length of its own
      // encoding; any other length is refused.
      if (cp == 0xFFFD && pos_ - from != 3) fail_at("Invalid UTF-8 in string", from);
      // The source bytes are copied unchanged rather than encoded again.
      out.append(s_.substr(from, pos_ - from));
    }
  }

  void escape(std::string& out) {
    std::size_t at = pos_;
    ++pos_;
    if (at_end()) fail_at("Unterminated string starting at", at);
    char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        fail_at("Invalid \\escape", at);
    }
    char32_t cp = static_cast<char32_t>(hex4(pos_));
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      char32_t low = static_cast<char32_t>(hex4(pos_ + 2));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
    }
    // A surrogate without its pair has no character: it reads as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(out, cp);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Follows the JSON grammar: an optional minus, then a lone 0 or digits. The fraction and the
  // exponent are each taken only when a digit follows them. Whatever does not fit is left unread,
  // so "012" reads as 0 and "1." as 1, and the next character then fails as a delimiter.
  Json number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digit(peek())) {
      while (digit(peek())) ++pos_;
    } else {
      // A minus with no digit after it is reported at the minus itself.
      fail_at("Expecting value", start);
    }
    std::size_t int_end = pos_;
    bool is_integer = true;
    // Looking one byte ahead leaves the dot unread unless a digit follows, and the size check
    // keeps that look inside the text.
    if (peek() == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1])) {
      is_integer = false;
      ++pos_;
      while (digit(peek())) ++pos_;
    }
    std::size_t exp_at = pos_;
    if (peek() == 'e' || peek() == 'E') {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      // The exponent works the same way: "0E" reads as the integer 0 and leaves "E" behind.
      if (p < s_.size() && digit(s_[p])) {
        is_integer = false;
        pos_ = p;
        while (digit(peek())) ++pos_;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // int_end and exp_at become offsets within text; with no exponent, exp_at equals the length of
    // text.
    if (is_integer) return integer(text);
    return Json(floating(text, int_end - start, exp_at - start));
  }

  // A leading minus selects the signed type and anything else the unsigned one, so both
  // -9223372036854775808 and 18446744073709551615 fit, and "-0" reads as the integer 0.
  static Json integer(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.front() == '-') {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last)
        return Json(i);
    } else {
      std::uint64_t u = 0;
      // from_chars must consume the whole text; a value out of range falls through to the raw
      // form.
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last)
        return Json(u);
    }
    // Beyond 64 bits: kept as its digits, never rounded.
    return raw_number(text);
  }

  // int_len: length of sign and integer part; exp_at: where "e" starts.
  static double floating(std::string_view text, std::size_t int_len, std::size_t exp_at) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // Any failure from from_chars is taken as out of range, and the code below decides only
    // between infinity and zero.
    if (r.ec == std::errc()) return d;
    // Out of range: overflow reads as infinity, underflow as zero, as
    // IEEE arithmetic rounds them.
    bool negative = text.front() == '-';
    std::string_view mantissa = text.substr(0, exp_at);
    std::size_t sign_len = negative ? 1 : 0;
    // Decimal exponent of the first significant digit, as 0.d x 10^k.
    long long k = static_cast<long long>(int_len - sign_len);
    bool seen = false;
    // Each leading zero moves the first significant digit one place right. For 0.0000001, k starts
    // at 1, and the seven zeros bring it to -6.
    for (std::size_t i = sign_len; i < mantissa.size(); ++i) {
      char c = mantissa[i];
      if (c == '.') continue;
      if (c != '0') {
        seen = true;
        break;
      }
      --k;
    }
    // When every digit is zero, the value is a zero of the text's sign, whatever the exponent.
    if (!seen) return negative ? -0.0 : 0.0;
    // The exponent, when there is one: a mantissa alone can overflow too.
    long long e = 0;
    std::size_t p = exp_at + 1;
    bool e_negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) e_negative = text[p++] == '-';
    for (; p < text.size(); ++p) {
      // Digits past a magnitude of 10^12 are dropped. This keeps e from overflowing and still
      // leaves the sign of k correct.
      if (e < 1'000'000'000'000LL) e = e * 10 + (text[p] - '0');
    }
    k += e_negative ? -e : e;
    // For 0.0000001e316, k = -6 + 316 = 310 > 0, so the value is infinity. A k at or below zero
    // means the value lies under the double range, and it reads as zero.
    double magnitude = k > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
};

}  // namespace

// A fresh Reader per call, so calls share no state.
Json parse_json(std::string_view text) {
  return Reader(text).document();
}

}  // namespace tessary
