/*
 * Checks parse_json against a list of texts it must accept, each with the log form json_log gives
 * its value, and a list it must refuse, each with the start of its error message. Every case
 * carries a name that is printed when it fails, so one bad case reports itself and the rest still
 * run. Separate checks cover the 64-bit integer limits, reals beyond the double range and the
 * MAX_JSON_DEPTH boundary.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace tessary {
namespace {

using namespace std::string_literals;

TEST(JsonTest, ParsesInInsertionOrderAndKeepsLaterDuplicate) {
  Json v = parse_json(R"({"z": 1, "a": {"y": [1, 2.5, "\u00e9"]}, "z": 3})");
  EXPECT_EQ(json_log(v), "{\"z\": 3, \"a\": {\"y\": [1, 2.5, \"\xC3\xA9\"]}}");
  // The largest unsigned 64-bit value reads exactly through the unsigned branch of integer.
  EXPECT_EQ(parse_json("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  // INT64_MIN reads through the signed branch, which the leading minus selects.
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  // An exponent makes the value a float even when it is a whole number, here 100.
  EXPECT_TRUE(parse_json("1e2").is_number_float());
}

// Texts every JSON reader must accept, each with its value in the log form.
TEST(JsonTest, AcceptsValidTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string log_form;
  } cases[] = {
      {"y_array_empty", "[]", "[]"},
      {"y_array_with_several_null", "[1,null,null,null,2]", "[1, null, null, null, 2]"},
      {"y_array_arraysWithSpaces", "[[]   ]", "[[]]"},
      {"y_array_with_leading_space", " [1]", "[1]"},
      {"y_array_with_trailing_space", "[2] ", "[2]"},
      {"y_structure_whitespace_array", " \t\r\n[ \t\r\n] \t\r\n", "[]"},
      {"y_object_empty_key", R"({"":0})", R"({"": 0})"},
      {"y_object_duplicated_key", R"({"a":"b","a":"c"})", R"({"a": "c"})"},
      {"y_object_escaped_null_in_key", R"({"foo\u0000bar": 42})", R"({"foo\u0000bar": 42})"},
      {"y_object_long_strings",
       R"({"x":[{"id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}], "id": "x"})",
       R"({"x": [{"id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}], "id": "x"})"},
      {"y_structure_lonely_true", "true", "true"},
      {"y_structure_lonely_false", "false", "false"},
      {"y_structure_lonely_null", "null", "null"},
      {"y_structure_lonely_string", R"("asd")", R"("asd")"},
      {"y_number_0e+1", "[0e+1]", "[0.0]"},
      {"y_number_0e1", "[0e1]", "[0.0]"},
      {"y_number_negative_zero", "[-0]", "[0]"},
      {"y_number_minus_zero_float", "[-0.0]", "[-0.0]"},
      {"y_number_real_capital_e_neg_exp", "[1E-2]", "[0.01]"},
      {"y_number_real_exponent", "[123e45]", "[1.23e+47]"},
      {"y_number_real_fraction_exponent", "[123.456e78]", "[1.23456e+80]"},
      {"y_number_simple_real", "[123.456789]", "[123.456789]"},
      {"y_number_after_space", "[ 4]", "[4]"},
      {"y_number_double_close_to_zero",
       "[-0.000000000000000000000000000000000000000000000000000000000000000001]", "[-1e-66]"},
      {"y_number_very_big_negative_int", "[-237462374673276894279832749832423479823246327846]",
       "[-237462374673276894279832749832423479823246327846]"},
      {"y_number_big_integer", "12345678901234567890123", "12345678901234567890123"},
      {"y_number_just_beyond_uint64", "18446744073709551616", "18446744073709551616"},
      {"y_number_just_below_int64", "-9223372036854775809", "-9223372036854775809"},
      {"y_number_subnormal", "5e-324", "5e-324"},
      {"y_number_real_underflow", "[123e-10000000]", "[0.0]"},
      {"y_number_neg_real_underflow", "[-123e-10000000]", "[-0.0]"},
      {"y_string_1_2_3_bytes_UTF-8_sequences", R"(["\u0060\u012a\u12AB"])",
       "[\"`\xC4\xAA\xE1\x8A\xAB\"]"},
      {"y_string_accepted_surrogate_pair", R"(["\uD801\udc37"])", "[\"\xF0\x90\x90\xB7\"]"},
      {"y_string_allowed_escapes", R"(["\"\\\/\b\f\n\r\t"])", R"(["\"\\/\b\f\n\r\t"])"},
      {"y_string_utf8", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]"},
      {"y_string_nonCharacterInUTF-8_U+FFFF", "[\"\xEF\xBF\xBF\"]", "[\"\xEF\xBF\xBF\"]"},
      {"y_string_unescaped_char_delete", "[\"\x7F\"]", "[\"\x7F\"]"},
      {"y_string_escaped_control_character", R"(["\u0012"])", R"(["\u0012"])"},
      // Unpaired surrogates have no character; they read as U+FFFD.
      {"lone high surrogate", R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
      {"lone low surrogate", R"(["\uDd1e\uD834"])", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"high surrogate then letter", R"(["\uD800\u0041"])",
       "[\"\xEF\xBF\xBD"
       "A\"]"},
      {"high surrogate then pair", R"(["\uD800\uD800\uDC00"])",
       "[\"\xEF\xBF\xBD\xF0\x90\x80\x80\"]"},
      {"high surrogate then other escape", R"(["\uD800\n"])", "[\"\xEF\xBF\xBD\\n\"]"},
  };
  // A failing case is recorded by name rather than ending the test, so every case runs.
  for (const auto& c : cases) {
    try {
      // The log form must match byte for byte: -0 read as an integer logs as 0, while -0.0 keeps
      // its sign.
      EXPECT_EQ(json_log(parse_json(c.text)), c.log_form) << c.name;
    } catch (const Error& e) {
      // A refused valid text becomes a named failure carrying the error's described form, instead
      // of an exception leaving the test.
      ADD_FAILURE() << c.name << ": " << e.described();
    }
  }
}

// Each out-of-range real must come back as a float holding the infinity of its sign. The last two
// texts sit just inside the range and must read as ordinary doubles.
TEST(JsonTest, OverflowingRealsReadAsInfinity) {
  struct Case {
    std::string text;
    double value;
  } cases[] = {
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      // Too many digits before the point, and no exponent to read.
      {std::string(400, '2') + ".5", INFINITY},
      {"-" + std::string(400, '9') + ".0", -INFINITY},
      {"1.5E+99999999999999999999999", INFINITY},
      {"0.0000001e316", INFINITY},
      {"0.0000001e315", 1e308},
      {"100000e-310", 1e-305},
  };
  for (const auto& c : cases) {
    // A buffer that ends with the text, so that a read past it is caught.
    std::vector<char> exact(c.text.begin(), c.text.end());
    Json v = parse_json(std::string_view(exact.data(), exact.size()));
    // ASSERT ends the test before get<double> is called on a value that is not a float.
    ASSERT_TRUE(v.is_number_float()) << c.text;
    // For 400 twos then ".5", floating finds k = 400 and no exponent, so it returns infinity.
    // 0.0000001e315 is 1e308, inside the range, and comes straight from from_chars.
    EXPECT_EQ(v.get<double>(), c.value) << c.text;
  }
}

// Texts every JSON reader must refuse; message is the start of the error's.
TEST(JsonTest, RefusesInvalidTexts) {
  // text is a std::string, so cases built with the s suffix keep their NUL bytes; a plain const
  // char* would end at the first one.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"n_structure_no_data", "", "Expecting value: line 1 column 1 (char 0)"},
      {"n_structure_whitespace_only", " \n", "Expecting value: line 2 column 1 (char 2)"},
      {"n_array_extra_comma", "[\"\",]", "Expecting value: line 1 column 5 (char 4)"},
      {"n_array_comma_only", "[,]", "Expecting value"},
      {"n_array_missing_value", "[   , \"\"]", "Expecting value"},
      {"n_array_unclosed", "[\"\"", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"n_array_colon_instead_of_comma", "[\"\": 1]", "Expecting ',' delimiter"},
      {"n_array_extra_close", "[\"x\"]]", "Extra data: line 1 column 6 (char 5)"},
      {"n_object_trailing_comma", R"({"id":0,})",
       "Expecting property name enclosed in double quotes"},
      {"n_object_unquoted_key", "{a: \"b\"}", "Expecting property name enclosed in double quotes"},
      {"n_object_single_quote", "{'a':0}", "Expecting property name enclosed in double quotes"},
      {"n_object_missing_colon", R"({"a" b})", "Expecting ':' delimiter"},
      {"n_object_non_string_key", "{1:1}", "Expecting property name enclosed in double quotes"},
      {"n_object_unterminated-value", R"({"a":"a)",
       "Unterminated string starting at: line 1 column 6 (char 5)"},
      {"n_object_with_trailing_garbage", R"({"a":"b"}#)", "Extra data"},
      {"n_number_leading_zero", "[012]", "Expecting ',' delimiter"},
      {"n_number_minus_leading_zero", "-012", "Extra data"},
      {"n_number_plus_1", "[+1]", "Expecting value"},
      {"n_number_real_without_fractional_part", "[1.]", "Expecting ',' delimiter"},
      {"n_number_starting_with_dot", "[.123]", "Expecting value"},
      {"n_number_0_capital_E", "[0E]", "Expecting ',' delimiter"},
      {"n_number_1.0e+", "[1.0e+]", "Expecting ',' delimiter"},
      {"n_number_minus_infinity", "[-Infinity]", "Expecting value"},
      {"n_number_NaN", "[NaN]", "Expecting value"},
      {"n_number_minus_sign_alone", "-", "Expecting value: line 1 column 1 (char 0)"},
      {"n_number_hex", "[0x1]", "Expecting ',' delimiter"},
      {"n_number_with_alpha", "[1.2a-3]", "Expecting ',' delimiter"},
      {"n_string_single_quote", "['single quote']", "Expecting value"},
      {"n_string_unescaped_tab", "[\"\t\"]",
       "Invalid control character at: line 1 column 3 (char 2)"},
      {"n_string_unescaped_newline", "[\"new\nline\"]", "Invalid control character at"},
      {"n_string_escape_x", R"(["\x00"])", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"n_string_1_surrogate_then_escape_u1", R"(["\uD800\u1"])", "Invalid \\uXXXX escape"},
      {"n_string_incomplete_escaped_character", R"(["\u00A"])", "Invalid \\uXXXX escape"},
      {"n_string_no_quotes_with_bad_escape", R"([\n])", "Expecting value"},
      {"n_string_unterminated", "\"abc",
       "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"n_string_invalid_utf8", "[\"\xFF\"]", "Invalid UTF-8 in string"},
      {"n_string_overlong_utf8", "[\"\xC0\xAF\"]", "Invalid UTF-8 in string"},
      {"n_incomplete_true", "[tru]", "Expecting value"},
      {"n_structure_capitalized_True", "[True]", "Expecting value"},
      {"n_structure_null-byte-outside-string", "[\0]"s, "Expecting value"},
      {"value then NUL", "123\0"s, "Extra data: line 1 column 4 (char 3)"},
      {"object then NUL", "{}\0"s, "Extra data"},
      {"n_structure_double_array", "[][]", "Extra data"},
      {"n_structure_object_followed_by_closing_object", "{}}", "Extra data"},
      {"n_structure_UTF8_BOM_no_data", "\xEF\xBB\xBF", "Expecting value"},
      {"n_structure_unclosed_object", R"({"asd":"asd")", "Expecting ',' delimiter"},
      {"n_structure_open_array_comma", "[,", "Expecting value"},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "nesting deeper than 512 levels"},
  };
  // A text that parses counts as a failure and shows what it read as. Only JSONDecodeError counts
  // as a refusal, so any other exception escapes and fails the test.
  for (const auto& c : cases) {
    try {
      Json v = parse_json(c.text);
      ADD_FAILURE() << c.name << ": read as " << describe(v);
    } catch (const JSONDecodeError& e) {
      EXPECT_TRUE(e.message().starts_with(c.message)) << c.name << ": " << e.message();
    }
  }
  // Exactly MAX_JSON_DEPTH levels must still read, pinning the limit from the accepting side while
  // "too deep" pins it from the refusing side.
  EXPECT_NO_THROW(parse_json(std::string(512, '[') + std::string(512, ']')));
}

}  // namespace
}  // namespace tessary
