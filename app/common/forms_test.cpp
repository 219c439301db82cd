/*
 * Pins each textual form to exact strings: quoting and escaping in the described form, shortest
 * number text, both JSON forms, the size measure, shortening and raw numbers. It also checks the
 * errno-based OSError kinds and messages.
 */
#include "common/forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace tessary {
namespace {

// The quote cases fix how the quote character is chosen. The C1 case shows a two-byte UTF-8
// control printed by its code point, not by its bytes.
TEST(FormsTest, DescribedFormOfTexts) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"single quote switches to double quotes", "it's", "\"it's\""},
      {"both quotes keep single quotes", "it's \"x\"", "'it\\'s \"x\"'"},
      {"double quote alone stays", "say \"hi\"", "'say \"hi\"'"},
      {"backslash escaped", "a\\b", "'a\\\\b'"},
      {"named controls", "a\nb\rc\td", "'a\\nb\\rc\\td'"},
      {"other controls as hex", std::string("\x01\x1f\x7f", 3), "'\\x01\\x1f\\x7f'"},
      {"C1 control as hex", "\xC2\x85", "'\\x85'"},
      {"non-ASCII letters kept", "\xC3\xB6\xE2\x82\xAC", "'\xC3\xB6\xE2\x82\xAC'"},
      {"NUL", std::string("a\0b", 3), "'a\\x00b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_text(c.in), c.out) << c.name;
}

// Numbers inside values use number text, so 2.0 keeps its decimal point. Object keys are described
// texts, so the key holding an apostrophe gets double quotes.
TEST(FormsTest, DescribedFormOfValues) {
  struct Case {
    const char* name;
    Json in;
    std::string out;
  } cases[] = {
      {"nested error object", Json::parse(R"({"error": {"code": "x"}})"),
       "{'error': {'code': 'x'}}"},
      {"list of texts", Json::parse(R"(["a", "b"])"), "['a', 'b']"},
      {"scalars", Json::parse(R"([true, false, null, 1, -2, 2.5, 2.0])"),
       "[True, False, None, 1, -2, 2.5, 2.0]"},
      {"empty containers", Json::parse(R"({"a": [], "b": {}})"), "{'a': [], 'b': {}}"},
      {"insertion order kept", Json::parse(R"({"z": 1, "a": 2})"), "{'z': 1, 'a': 2}"},
      {"quotes inside", Json::parse(R"({"it's": "a\"b"})"), "{\"it's\": 'a\"b'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.in), c.out) << c.name;
  EXPECT_EQ(text_form(Json("plain")), "plain");
  // Values that are not texts fall back to the described form: 7 becomes "7" and false becomes
  // "False".
  EXPECT_EQ(text_form(Json(7)), "7");
  EXPECT_EQ(text_form(Json(false)), "False");
  EXPECT_EQ(described_error("OpsToolExecError", "Unknown ops tool: disk_usage"),
            "OpsToolExecError('Unknown ops tool: disk_usage')");
  EXPECT_EQ(ValueError("it's").described(), "ValueError(\"it's\")");
}

// The cases cover both edges of the positional range (0.0001 against 1e-05, 1e15 against 1e+16),
// signed zero, the smallest subnormal and the largest double.
TEST(FormsTest, NumberTextIsShortestRoundTrip) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {1.2345e-100, "1.2345e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.in), c.out) << c.out;
  // INT64_MIN is written as -MAX - 1 because the literal 9223372036854775808 does not fit in a
  // signed 64-bit integer.
  EXPECT_EQ(number_text(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(number_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(FormsTest, JsonDefaultAndLogForms) {
  Json v = Json::object();
  v["tool"] = "FileQuery";
  v["exit_code"] = 2;
  v["detail"] = "\xC3\xB6 \xF0\x9F\x98\x80 \"q\" \\ \n\t\x01\x7f";
  v["list"] = Json::array({1.0, 0.5, nullptr, true});
  v["obj"] = Json::object();
  // The default form escapes ö and the emoji, the emoji as a surrogate pair. It leaves the DEL
  // byte raw, because only code points at or above 0x80 are escaped.
  EXPECT_EQ(json_default(v),
            "{\"tool\": \"FileQuery\", \"exit_code\": 2, \"detail\": \"\\u00f6 \\ud83d\\ude00 "
            "\\\"q\\\" \\\\ \\n\\t\\u0001\x7f\", \"list\": [1.0, 0.5, null, true], \"obj\": {}}");
  EXPECT_EQ(json_log(v),
            "{\"tool\": \"FileQuery\", \"exit_code\": 2, \"detail\": \"\xC3\xB6 \xF0\x9F\x98\x80 "
            "\\\"q\\\" \\\\ \\n\\t\\u0001\x7f\", \"list\": [1.0, 0.5, null, true], \"obj\": {}}");
  // U+2028 and U+FFFF are ordinary three-byte characters, so they get plain escapes rather than
  // the stray-byte replacement.
  EXPECT_EQ(json_default(Json("\xE2\x80\xA8\xEF\xBF\xBF")), "\"\\u2028\\uffff\"");
  EXPECT_THROW(json_default(Json(std::nan(""))), ValueError);
  EXPECT_THROW(json_log(Json::array({std::numeric_limits<double>::infinity()})), ValueError);
}

TEST(FormsTest, SizeMeasureSortsKeysAndCountsUtf8Bytes) {
  Json v = Json::parse(R"({"b": 1, "a": {"d": "é", "c": []}})");
  // {"a": {"c": [], "d": "é"}, "b": 1}
  EXPECT_EQ(size_measure(v),
            std::string("{\"a\": {\"c\": [], \"d\": \"\xC3\xA9\"}, \"b\": 1}").size());
  // Two quote bytes plus the two UTF-8 bytes of é make 4.
  EXPECT_EQ(size_measure(Json("\xC3\xA9")), 4u);
  EXPECT_EQ(size_measure(Json::object()), 2u);
}

TEST(FormsTest, ShortenKeepsCharactersNotBytes) {
  EXPECT_EQ(shorten("short", 800), "short");
  std::string exact(800, 'x');
  EXPECT_EQ(shorten(exact, 800), exact);
  std::string longer(801, 'x');
  EXPECT_EQ(shorten(longer, 800), std::string(780, 'x') + "...<truncated>");
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xC3\xA9";
  // n 25 keeps 25 - 20 = 5 characters, which is ten bytes of é, before the marker.
  EXPECT_EQ(shorten(accents, 25), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...<truncated>");
  // Below 20 there is no marker, so n 3 keeps just "abc".
  EXPECT_EQ(shorten("abcdefghij", 3), "abc");
}

TEST(FormsTest, RawNumbersShowTheirDigitsInEveryForm) {
  Json big = raw_number("-98765432109876543210");
  Json v = Json::object({{"n", big}, {"a", Json::array({raw_number("12345678901234567890123")})}});
  EXPECT_TRUE(is_raw_number(big));
  EXPECT_TRUE(is_any_number(big));
  EXPECT_FALSE(is_raw_number(Json(1)));
  EXPECT_TRUE(is_any_number(Json(1.5)));
  EXPECT_FALSE(is_raw_number(Json::binary({1, 2})));
  EXPECT_FALSE(is_any_number(Json("1")));
  EXPECT_EQ(number_text(big), "-98765432109876543210");
  EXPECT_EQ(number_text(Json(2.0)), "2.0");
  EXPECT_EQ(number_text(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(text_form(big), "-98765432109876543210");
  EXPECT_EQ(describe(v), "{'n': -98765432109876543210, 'a': [12345678901234567890123]}");
  EXPECT_EQ(json_default(v), R"({"n": -98765432109876543210, "a": [12345678901234567890123]})");
  // With no non-ASCII text, the two JSON forms come out the same.
  EXPECT_EQ(json_log(v), json_default(v));
  // The size measure sorts keys, so it equals the default form of the same object built with "a"
  // before "n".
  EXPECT_EQ(size_measure(v),
            json_default(Json::object({{"a", Json::array({raw_number("12345678901234567890123")})},
                                       {"n", big}}))
                .size());
  // Raw numbers compare equal when their digits match.
  EXPECT_EQ(big, raw_number("-98765432109876543210"));
  EXPECT_THROW(json_default(Json::binary({1, 2})), ValueError);
}

TEST(ErrorsTest, OsErrorsNameTheirKindAfterErrno) {
  OSError missing(ENOENT, "/x/y");
  EXPECT_EQ(missing.kind(), "FileNotFoundError");
  // The errno number and the strerror text come from the platform; the path is quoted in the
  // described form.
  EXPECT_EQ(missing.message(), "[Errno 2] No such file or directory: '/x/y'");
  EXPECT_EQ(OSError(EACCES).kind(), "PermissionError");
  EXPECT_EQ(OSError(EISDIR, "d").kind(), "IsADirectoryError");
  EXPECT_EQ(OSError(EIO).kind(), "OSError");
  EXPECT_EQ(describe_exception(std::runtime_error("boom")), "RuntimeError('boom')");
  EXPECT_EQ(describe_exception(OpsBackendError("No final event received")),
            "OpsBackendError('No final event received')");
}

}  // namespace
}  // namespace tessary
