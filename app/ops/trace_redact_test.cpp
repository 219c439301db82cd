/*
 * Checks the free-text, object and truncation helpers of trace redaction with tables of input and
 * expected output. Free-text cases cover keyword and bearer matches, Unicode white space, word
 * boundaries and each kind of line boundary, and a second pass must leave redacted text unchanged.
 * Object cases check that keys pick whole values for masking and that the input record is left as
 * it was. Truncation cases count characters rather than bytes and never touch mapping keys.
 */
#include "ops/trace_redact.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace tessary::ops {
namespace {

// The keyword pattern is tried on the whole line before the bearer pattern. So in "Bearer abc
// token=xyz" the later keyword decides, and in "Authorization: Bearer abc" the keyword cuts the
// line before "Bearer" is looked at. "pass=abc user=root" holds no fragment at all and comes back
// through the quick path without being split.
TEST(RedactTextLinesTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"an empty text stays empty", "", ""},
      {"a text without any fragment is returned as it was", "pass=abc user=root",
       "pass=abc user=root"},
      {"token= loses its value", "token=abc", "token= <redacted>"},
      {"white space before the colon belongs to the match", "Password : hunter2",
       "Password : <redacted>"},
      {"several blanks before the equals sign are kept", "TOKEN  = x", "TOKEN  = <redacted>"},
      {"a no-break space counts as white space", "token\u00a0: x", "token\u00a0: <redacted>"},
      {"U+001F counts as white space", "token\x1f=x", "token\x1f= <redacted>"},
      {"an authorization header goes by the keyword", "Authorization: Bearer abc.def",
       "Authorization: <redacted>"},
      {"a keyword later in the line wins over an earlier bearer", "Bearer abc token=xyz",
       "Bearer abc token= <redacted>"},
      {"bearer keeps its tab", "Bearer\tabc", "Bearer\t<redacted>"},
      {"bearer keeps its whole white-space run", "x bearer \t abc", "x bearer \t <redacted>"},
      {"bearer at the end of the line redacts nothing", "auth bearer", "auth bearer"},
      {"an underscore joins the keyword to a longer word", "DB_PASSWORD=s3cr", "DB_PASSWORD=s3cr"},
      {"a digit joins the keyword to a longer word", "password1=abc", "password1=abc"},
      {"a non-ASCII letter joins the keyword to a longer word", "\u00e4token=1", "\u00e4token=1"},
      {"a non-ASCII digit joins the keyword to a longer word", "token\u0663=1", "token\u0663=1"},
      {"a quoted JSON key is not a keyword followed by a colon", R"({"token": "abc"})",
       R"({"token": "abc"})"},
      {"a keyword without a colon or equals sign stays", "token refreshed", "token refreshed"},
      {"the leftmost keyword decides", "apikey:v api_key=w", "apikey: <redacted>"},
      {"a keyword at the very end gets the replacement", "secret=", "secret= <redacted>"},
      {"only the matching middle line changes", "one\ntoken=abc\nthree",
       "one\ntoken= <redacted>\nthree"},
      {"a matching CR LF line ends in LF alone", "token=abc\r\nnext\r\n",
       "token= <redacted>\nnext\r\n"},
      {"a matching line ending in a lone CR keeps it", "token=abc\rnext",
       "token= <redacted>\rnext"},
      {"a matching line ending in VT keeps it", "secret: x\x0bnext", "secret: <redacted>\x0bnext"},
      {"a matching line ending in U+2028 keeps it", "passwd=x\u2028next",
       "passwd= <redacted>\u2028next"},
      {"bearer right before a lone CR redacts nothing", "Bearer\rnext", "Bearer\rnext"},
      {"bearer before CR LF keeps its blanks, not the CR", "x Bearer \r\nnext",
       "x Bearer <redacted>\nnext"},
      {"bearer right before CR LF redacts nothing", "Bearer\r\n", "Bearer\r\n"},
      {"a line that does not match keeps its CR", "abc\rtoken=1\n", "abc\rtoken= <redacted>\n"},
      {"the Kelvin sign is an upper-case k", "to\u212aen=abc", "to\u212aen= <redacted>"},
      {"invalid UTF-8 elsewhere does not stop redaction", "\xff token=abc\n\xfe",
       "\xff token= <redacted>\n\xfe"},
  };
  // The case name is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) {
    EXPECT_EQ(_redact_text_lines(c.in), c.out) << c.name;
  }
}

// Log records redact tool output that the console already redacted, so a second pass must be a
// no-op. Because a match keeps the text up to the keyword or bearer run, "token= <redacted>"
// matches again and is rebuilt to the same text.
TEST(RedactTextLinesTest, RedactingTwiceGivesTheSameText) {
  const std::string texts[] = {
      "token=abc",
      "Password : hunter2\nok\n",
      "Authorization: Bearer abc\r\nnext\r\n",
      "x Bearer\tabc\ny",
      "a\nsecret = 1\nb\nBearer q token=2\n",
      "token=abc\rnext",
      "secret: x\x0bnext\x0cpasswd=y\u2029z",
      "a Bearer \t\r\nb\r\n",
  };
  for (const auto& text : texts) {
    std::string once = _redact_text_lines(text);
    // Every text must change on the first pass, otherwise the idempotence check below would prove
    // nothing.
    EXPECT_NE(once, text) << text;
    EXPECT_EQ(_redact_text_lines(once), once) << text;
  }
}

// Keys are matched by fragment substring after lower-casing, so "tokens_used", "SECRETARY" and
// "Bearer_Info" lose their values too. Numbers, objects and arrays under such keys become the
// marker whole. "x-api-key" contains neither "apikey" nor "api_key", so its value is only
// text-redacted.
TEST(RedactObjTest, SensitiveKeysLoseTheirWholeValue) {
  const Json record = Json::parse(R"({
    "Authorization": "Basic abc",
    "X-Auth-Token": 12,
    "client_secret": {"nested": "kept?"},
    "tokens_used": 7,
    "SECRETARY": "Alice",
    "Bearer_Info": ["a", "b"],
    "x-api-key": "token=abc",
    "count": 3,
    "ratio": 0.5,
    "ok": true,
    "none": null,
    "items": [{"password": "p"}, "token: t", 1],
    "note": "nothing to hide"
  })");
  // Kept as a copy so that the test can show that _redact_obj builds a new value and leaves its
  // argument alone.
  const Json before = record;
  Json out = _redact_obj(record);
  EXPECT_EQ(json_log(out),
            R"({"Authorization": "<redacted>", "X-Auth-Token": "<redacted>", )"
            R"("client_secret": "<redacted>", "tokens_used": "<redacted>", )"
            R"("SECRETARY": "<redacted>", "Bearer_Info": "<redacted>", )"
            R"("x-api-key": "token= <redacted>", "count": 3, "ratio": 0.5, "ok": true, )"
            R"("none": null, "items": [{"password": "<redacted>"}, "token: <redacted>", 1], )"
            R"("note": "nothing to hide"})");
  EXPECT_EQ(record, before);
  // Object redaction is idempotent as well: "<redacted>" values and already cut lines come out the
  // same.
  EXPECT_EQ(_redact_obj(out), out);
}

// Scalars other than strings are returned as they are, and a top-level string or a string inside
// an array goes through line redaction.
TEST(RedactObjTest, ScalarsAndTopLevelTexts) {
  EXPECT_EQ(_redact_obj(Json(5)), Json(5));
  EXPECT_EQ(_redact_obj(Json(nullptr)), Json(nullptr));
  EXPECT_EQ(_redact_obj(Json("secret: x")), Json("secret: <redacted>"));
  EXPECT_EQ(_redact_obj(Json::array({"bearer x", false})),
            Json::array({"bearer <redacted>", false}));
}

// Worked numbers for the marker rule: 70000 characters at limit 65536 keep 65536 - 20 = 65516,
// then "...<truncated>". Five "é" plus 30 "y" is 35 characters, so a limit of 25 keeps 25 - 20 =
// 5. Seven "€" plus 20 "z" is 27 characters, so a limit of 24 keeps 4 whole characters, 12 bytes.
TEST(TruncateStringsTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::int64_t max_len;
    std::string out;
  } cases[] = {
      {"a text of exactly the limit is unchanged", std::string(65536, 'a'), 65536,
       std::string(65536, 'a')},
      {"a longer text keeps limit - 20 characters and the marker", std::string(70000, 'a'), 65536,
       std::string(65516, 'a') + "...<truncated>"},
      {"a limit of 0 shortens nothing", std::string(100, 'a'), 0, std::string(100, 'a')},
      {"a negative limit shortens nothing", std::string(100, 'a'), -5, std::string(100, 'a')},
      {"characters are counted, not bytes", "\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(30, 'y'),
       25, "\u00e9\u00e9\u00e9\u00e9\u00e9...<truncated>"},
      {"a cut never splits a character",
       "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac" + std::string(20, 'z'), 24,
       "\u20ac\u20ac\u20ac\u20ac...<truncated>"},
      {"a limit below 20 cuts without a marker", "abcdef", 3, "abc"},
      {"a limit below 20 leaves a short text alone", "abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    // Each text is wrapped in a Json string so that the string branch of _truncate_strings is the
    // one exercised.
    Json out = _truncate_strings(Json(c.in), c.max_len);
    EXPECT_EQ(out.get<std::string>(), c.out) << c.name;
  }
}

// With a limit of 20 the marker rule keeps 20 - 20 = 0 characters, so the 30 "v" and 25 "w" texts
// become the bare marker. The 40-character key stays whole, numbers and null are passed through,
// and "short" fits.
TEST(TruncateStringsTest, WalksMappingsAndListsButNeverKeys) {
  const std::string long_key(40, 'k');
  Json in = Json::object();
  in[long_key] = std::string(30, 'v');
  in["list"] =
      Json::array({std::string(25, 'w'), 123456789, nullptr, Json::object({{"t", "short"}})});
  Json out = _truncate_strings(in, 20);
  EXPECT_EQ(json_log(out),
            "{\"" + long_key +
                R"(": "...<truncated>", "list": ["...<truncated>", 123456789, null, )"
                R"({"t": "short"}]})");
  // The input object must not change: _truncate_strings returns a copy.
  EXPECT_EQ(in[long_key], std::string(30, 'v'));
}

}  // namespace
}  // namespace tessary::ops
