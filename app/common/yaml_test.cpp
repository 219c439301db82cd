/*
 * Tests the YAML reader from text to values, descriptions, JSON and the size measure, and then the
 * file loader. Most tests are tables walked in a loop, with each row named through SCOPED_TRACE so
 * that a failing row is identified in the output. Three helpers feed them: scalar parses one value
 * by wrapping it as the value of key v, error_of turns a raised Error into a kind and message pair
 * that the tables compare, and laughs builds documents of chained aliases whose expanded size
 * grows tenfold per level. Wall-clock bounds in the alias and large-mapping tests catch work that
 * expands shared nodes or grows quadratically with the key count.
 */
#include "common/yaml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"

namespace tessary {
namespace {

using Kind = YamlNode::Kind;

// Maps each kind to its name so that a mismatch prints readable words; the tests compare these
// strings rather than the enum values themselves.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "Null";
    case Kind::Bool:
      return "Bool";
    case Kind::Int:
      return "Int";
    case Kind::Float:
      return "Float";
    case Kind::Str:
      return "Str";
    case Kind::Timestamp:
      return "Timestamp";
    case Kind::Binary:
      return "Binary";
    case Kind::Seq:
      return "Seq";
    case Kind::Map:
      return "Map";
    case Kind::Set:
      return "Set";
  }
  // Reached only for a value outside the listed enumerators; it also gives the function a return
  // on every path.
  return "?";
}

// The value under key "v" of a one-entry document, so that an empty scalar
// can be written as a row too.
YamlValue scalar(const std::string& text) {
  // The newline ends the mapping line. For an empty text the row becomes "v: " and the value is an
  // empty scalar, which is how the null row for "" can sit in the same table.
  YamlValue doc = parse_yaml("v: " + text + "\n");
  YamlValue v = doc->get("v");
  // get returns nullptr when the key is missing, so this throw turns a lost value into a test
  // error instead of a null dereference in the caller.
  if (!v) throw std::runtime_error("no value parsed");
  return v;
}

// Runs fn and reports the kind and message of the Error it raised, or "".
template <typename Fn>
std::pair<std::string, std::string> error_of(Fn fn) {
  // Only Error is caught; any other exception escapes and fails the test on its own.
  try {
    fn();
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  }
  // An empty kind when nothing was raised makes a row that expected a failure mismatch on its kind
  // comparison rather than crash.
  return {"", ""};
}

// A document of `levels` lists, each holding ten aliases of the one before;
// the first holds ten copies of "lol".
std::string laughs(int levels) {
  // Level 0 holds ten plain scalars, and every later level is one flow sequence of ten aliases to
  // the previous anchor. Level k therefore expands to ten to the power k+1 copies of lol, while
  // the text grows only linearly.
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The ternary puts ", " before every alias but the first.
    for (int j = 0; j < 10; ++j) doc += (j ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc;
}

// Each row gives the scalar text, the expected kind and its described form. Worked examples:
// "0_7_7" drops its underscores to octal 77, which is 63, and "1_2_3:45" is 123 times 60 plus 45,
// which is 7425.
TEST(YamlScalars, PlainScalarsResolveByYaml11Rules) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string described;
  };
  // A hexadecimal number of 100 digits, far beyond 64 bits, checks that the conversion stays exact
  // past int64.
  const std::string big_hex = "0x" + std::string(100, 'f');
  const std::vector<Case> cases = {
      {"a tilde is null", "~", Kind::Null, "None"},
      {"null in lower case is null", "null", Kind::Null, "None"},
      {"Null capitalised is null", "Null", Kind::Null, "None"},
      {"NULL in upper case is null", "NULL", Kind::Null, "None"},
      {"an empty scalar is null", "", Kind::Null, "None"},
      {"nULL in mixed case is a string", "nULL", Kind::Str, "'nULL'"},
      {"y is a string", "y", Kind::Str, "'y'"},
      {"n is a string", "n", Kind::Str, "'n'"},
      {"Y is a string", "Y", Kind::Str, "'Y'"},
      {"N is a string", "N", Kind::Str, "'N'"},
      {"tRUE in mixed case is a string", "tRUE", Kind::Str, "'tRUE'"},
      {"zero is an int", "0", Kind::Int, "0"},
      {"minus zero is zero", "-0", Kind::Int, "0"},
      {"a plus sign is dropped", "+12", Kind::Int, "12"},
      {"a leading zero means octal", "010", Kind::Int, "8"},
      {"a double zero is octal zero", "00", Kind::Int, "0"},
      {"0o is not an octal prefix", "0o17", Kind::Str, "'0o17'"},
      {"08 is no octal number", "08", Kind::Str, "'08'"},
      {"09 is no octal number", "09", Kind::Str, "'09'"},
      {"0x is hexadecimal", "0x1F", Kind::Int, "31"},
      {"negative hexadecimal", "-0x10", Kind::Int, "-16"},
      {"0b is binary", "0b101", Kind::Int, "5"},
      {"a bare 0b is a string", "0b", Kind::Str, "'0b'"},
      {"underscores are dropped", "1_000", Kind::Int, "1000"},
      {"underscores in octal are dropped", "0_7_7", Kind::Int, "63"},
      {"colons mean base 60", "1:30", Kind::Int, "90"},
      {"three base-60 groups", "1:00:00", Kind::Int, "3600"},
      {"underscores before the first colon", "1_2_3:45", Kind::Int, "7425"},
      {"a base-60 group of 60 is a string", "1:60", Kind::Str, "'1:60'"},
      {"a 30-digit integer stays exact", "123456789012345678901234567890", Kind::Int,
       "123456789012345678901234567890"},
      {"100 hex digits convert exactly", big_hex, Kind::Int,
       "258224987808690858965591917200301187432970579282922351283065935654064762201684119462964"
       "5353280137831435903171972747493375"},
      {"a long binary number converts exactly", "0b1" + std::string(100, '0'), Kind::Int,
       "1267650600228229401496703205376"},
      {"a long octal number converts exactly", "0" + std::string(40, '7'), Kind::Int,
       "1329227995784915872903807060280344575"},
      {"a negative long hex number keeps its sign", "-0x1" + std::string(20, '0'), Kind::Int,
       "-1208925819614629174706176"},
      {"a long base-60 number converts exactly", "123456789012345678901:30", Kind::Int,
       "7407407340740740734090"},
      {"a float with a signed exponent", "1.0e+3", Kind::Float, "1000.0"},
      {"an exponent without a dot is a string", "1e3", Kind::Str, "'1e3'"},
      {"an exponent without a sign is a string", "1.0e3", Kind::Str, "'1.0e3'"},
      {"a trailing dot is a float", "1.", Kind::Float, "1.0"},
      {"a leading dot is a float", ".5", Kind::Float, "0.5"},
      {"a signed leading dot is a string", "-.5", Kind::Str, "'-.5'"},
      {"underscores in floats are dropped", "1_000.5", Kind::Float, "1000.5"},
      {"a negative float", "-2.5", Kind::Float, "-2.5"},
      {"positive infinity", ".inf", Kind::Float, "inf"},
      {"negative infinity in title case", "-.Inf", Kind::Float, "-inf"},
      {"not a number", ".NaN", Kind::Float, "nan"},
      {"a signed nan is a string", "-.nan", Kind::Str, "'-.nan'"},
      {"a base-60 float", "1:30.5", Kind::Float, "90.5"},
      {"an exponent beyond double range is infinity", "1.0e+999", Kind::Float, "inf"},
      {"a date is a timestamp", "2024-01-15", Kind::Timestamp, "'2024-01-15'"},
      {"a leap day is a timestamp", "2024-02-29", Kind::Timestamp, "'2024-02-29'"},
      {"a date and time with offset", "2001-12-14t21:59:43.10-05:00", Kind::Timestamp,
       "'2001-12-14t21:59:43.10-05:00'"},
      {"spaces before the zone", "2001-12-14 21:59:43.10 -5", Kind::Timestamp,
       "'2001-12-14 21:59:43.10 -5'"},
      {"a UTC time", "2001-12-15T02:59:43.1Z", Kind::Timestamp, "'2001-12-15T02:59:43.1Z'"},
      {"a date with one-digit month is a string", "2024-1-15", Kind::Str, "'2024-1-15'"},
      {"an equals sign is a string", "=", Kind::Str, "'='"},
      {"a merge marker outside a key is a string", "<<", Kind::Str, "'<<'"},
      {"a quoted boolean is a string", "'true'", Kind::Str, "'true'"},
      {"a quoted number is a string", "\"12\"", Kind::Str, "'12'"},
      {"a quoted null is a string", "'~'", Kind::Str, "'~'"},
      {"a literal block is a string", "|\n  42\n", Kind::Str, "'42\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamlValue v = scalar(c.text);
    // Kinds are compared by name so that a failure shows "Str" against "Int" rather than raw
    // values; describe then checks the resolved value, for example "010" must show as 8.
    EXPECT_EQ(kind_name(v->kind), std::string(kind_name(c.kind))) << c.text;
    EXPECT_EQ(describe(v), c.described) << c.text;
  }
}

TEST(YamlScalars, OnlyTheEighteenBooleanWordsAreBooleans) {
  const std::vector<std::string> truthy = {"true", "True", "TRUE", "yes", "Yes",
                                           "YES",  "on",   "On",   "ON"};
  const std::vector<std::string> falsy = {"false", "False", "FALSE", "no", "No",
                                          "NO",    "off",   "Off",   "OFF"};
  // Walks the nine true words expecting true, then the nine false words expecting false. Together
  // with the negative rows in the scalar table, this pins the exact set of boolean words.
  for (const auto& [words, expected] : {std::pair{truthy, true}, std::pair{falsy, false}}) {
    for (const auto& word : words) {
      YamlValue v = scalar(word);
      // ASSERT stops this test at the first non-boolean, because reading the boolean field of
      // another kind would mean nothing.
      ASSERT_TRUE(v->is(Kind::Bool)) << word << " is a boolean";
      EXPECT_EQ(v->boolean, expected) << word;
    }
  }
}

TEST(YamlScalars, IntegersKnowWhetherTheyFitSixtyFourBits) {
  struct Case {
    const char* name;
    const char* text;
    bool fits;
    std::int64_t value;
  };
  // For the rows that do not fit, value is a placeholder that is never read.
  const Case cases[] = {
      {"the largest int64 fits", "9223372036854775807", true,
       std::numeric_limits<std::int64_t>::max()},
      {"one beyond the largest does not", "9223372036854775808", false, 0},
      {"the smallest int64 fits", "-9223372036854775808", true,
       std::numeric_limits<std::int64_t>::min()},
      {"one below the smallest does not", "-9223372036854775809", false, 0},
      {"a large hex number that fits", "0x7fffffffffffffff", true,
       std::numeric_limits<std::int64_t>::max()},
      {"a small negative number", "-42", true, -42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamlValue v = scalar(c.text);
    ASSERT_TRUE(v->is(Kind::Int));
    EXPECT_EQ(v->fits_int64, c.fits);
    // integer is checked only when the value fits; for the other rows only the kind and the flag
    // are pinned.
    if (c.fits) {
      EXPECT_EQ(v->integer, c.value);
    }
  }
}

TEST(YamlDocuments, EmptyStreamsAreNull) {
  // The four texts are nothing at all, a comment, a bare document start, and an explicit null
  // document closed by an end marker.
  for (const char* text : {"", "# only a comment\n", "---\n", "--- ~\n...\n"}) {
    EXPECT_TRUE(parse_yaml(text)->is_null()) << describe_text(text);
  }
}

TEST(YamlDocuments, ALeadingByteOrderMarkIsNotContent) {
  // The leading bytes are the UTF-8 byte order mark; the mapping must start with the key id, not
  // with those bytes glued onto it.
  YamlValue v = parse_yaml("\xEF\xBB\xBFid: disk\ntools:\n  - FileQuery\n");
  ASSERT_TRUE(v->is(YamlNode::Kind::Map));
  EXPECT_EQ(describe(v), "{'id': 'disk', 'tools': ['FileQuery']}");
}

TEST(YamlDocuments, FailuresRaiseTheirKindWithAReadableMessage) {
  struct Case {
    const char* name;
    std::string text;
    const char* kind;
    const char* fragment;
  };
  // Two thousand nested flow sequences, far past the nesting limit, check that deep input is
  // refused with YAMLError.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // Two anchors of 600 levels each, chained by an alias: deep only through
  // the alias.
  std::string chained = "a: &a " + std::string(600, '[') + std::string(600, ']') + "\n" +
                        "b: " + std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
  // Each row pairs an input with the error kind and a fragment that its message must contain, not
  // the whole message.
  const std::vector<Case> cases = {
      {"a second document", "a: 1\n---\nb: 2\n", "YAMLError",
       "expected a single document in the stream"},
      {"a syntax error names line and column", "a: 1\nb: c: d\n", "YAMLError",
       "mapping values are not allowed in this context (line 2, column 5)"},
      {"an unclosed flow sequence", "[1, 2", "YAMLError",
       "did not find expected ',' or ']' (line 2, column 1)"},
      {"a local tag", "!foo bar", "YAMLError", "'!foo'"},
      {"an unknown standard tag", "!!xyz 1", "YAMLError", "'tag:yaml.org,2002:xyz'"},
      {"a python tag", "!!python/object:os.system x", "YAMLError", "python/object"},
      {"a local tag on a mapping", "!thing {a: 1}", "YAMLError", "'!thing'"},
      {"!!int on a word", "!!int abc", "YAMLError", "'abc'"},
      {"!!float needs a dot", "!!float 1", "YAMLError", "'1'"},
      {"!!bool on y", "!!bool y", "YAMLError", "'y'"},
      {"!!null on a word", "!!null x", "YAMLError", "'x'"},
      {"!!timestamp on a word", "!!timestamp today", "YAMLError", "'today'"},
      {"!!binary with invalid base64", "!!binary 'a!b='", "YAMLError", "base64"},
      {"!!binary with broken padding", "!!binary 'aGVsbG8'", "YAMLError", "base64"},
      {"!!map on a sequence", "!!map [1]", "YAMLError", "expected a mapping node"},
      {"!!seq on a mapping", "!!seq {a: 1}", "YAMLError", "expected a sequence node"},
      {"!!int on a sequence", "!!int [1]", "YAMLError", "expected a scalar node"},
      {"!!map on a scalar", "!!map x", "YAMLError", "expected a mapping node"},
      {"!!set with a value", "!!set {a: 1}", "YAMLError", "null values"},
      {"!!omap with a scalar inside", "!!omap [a]", "YAMLError", "mapping of length 1"},
      {"!!pairs with a two-entry mapping", "!!pairs [{a: 1, b: 2}]", "YAMLError",
       "mapping of length 1"},
      {"a month of 13", "d: 2024-13-01", "YAMLError", "month"},
      {"February 29 outside a leap year", "d: 2023-02-29", "YAMLError", "day"},
      {"hour 24", "d: 2024-01-15 24:00:00", "YAMLError", "hour"},
      {"binary digits that are all underscores", "0b_", "YAMLError", "'0b_'"},
      {"hex digits that are all underscores", "0x__", "YAMLError", "'0x__'"},
      {"an alias to an unknown anchor", "a: *nowhere", "YAMLError", "undefined alias"},
      {"an alias inside its own anchor", "a: &x [1, *x]", "YAMLError", "recursive alias"},
      {"an alias inside its own mapping", "&m {a: *m}", "YAMLError", "recursive alias"},
      {"a sequence as a key", "? [1, 2]\n: v\n", "YAMLError", "found unhashable key"},
      {"a mapping as a key", "{{a: 1}: v}", "YAMLError", "found unhashable key"},
      {"an aliased sequence as a key", "s: &s [1]\n? *s\n: v\n", "YAMLError",
       "found unhashable key"},
      {"merging a scalar", "<<: 1\n", "YAMLError", "for merging"},
      {"merging a list holding a scalar", "a: &a {x: 1}\nb:\n  <<: [*a, 2]\n", "YAMLError",
       "for merging"},
      {"nesting beyond the limit", deep, "YAMLError", "nested too deeply"},
      {"nesting beyond the limit through an alias", chained, "YAMLError", "nested too deeply"},
      {"bytes that are not UTF-8", "a: \xff\xfe\n", "UnicodeDecodeError", ""},
      {"a control character", "a: \x01\n", "YAMLError", "control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures the row by reference, so the text parsed is the current row's text.
    auto [kind, message] = error_of([&] { parse_yaml(c.text); });
    EXPECT_EQ(kind, c.kind);
    // For the UTF-8 row the fragment is empty, and find of "" returns 0, so only the kind is
    // checked there.
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
  }
}

TEST(YamlTags, ExplicitTagsDecideTheKind) {
  struct Case {
    const char* name;
    const char* text;
    Kind kind;
    const char* described;
  };
  // Explicit tags override plain resolution: quoted texts still convert under !!int, !!float,
  // !!bool, !!null and !!timestamp, and !!str keeps an unquoted number as text. !!set folds the
  // repeated b while keeping first-occurrence order, and !!omap and !!pairs become sequences of
  // two-item lists.
  const Case cases[] = {
      {"!!int reads a quoted number", "!!int \"12\"", Kind::Int, "12"},
      {"!!int reads hexadecimal", "!!int '0x10'", Kind::Int, "16"},
      {"!!str keeps a number as text", "!!str 12", Kind::Str, "'12'"},
      {"!!str keeps an empty scalar", "!!str", Kind::Str, "''"},
      {"!!float reads a quoted float", "!!float '1.5'", Kind::Float, "1.5"},
      {"!!bool reads a quoted word", "!!bool 'yes'", Kind::Bool, "True"},
      {"!!null reads an empty quoted scalar", "!!null ''", Kind::Null, "None"},
      {"!!timestamp reads a quoted date", "!!timestamp '2024-01-15'", Kind::Timestamp,
       "'2024-01-15'"},
      {"!!binary decodes base64", "!!binary aGVsbG8=", Kind::Binary, "b'hello'"},
      {"!!binary ignores line breaks", "!!binary |\n  aGVs\n  bG8=\n", Kind::Binary, "b'hello'"},
      {"!!binary shows other bytes escaped", "!!binary AAEnXAoNCX9B/w==", Kind::Binary,
       "b'\\x00\\x01\\'\\\\\\n\\r\\t\\x7fA\\xff'"},
      {"the non-specific tag makes a string", "! 12", Kind::Str, "'12'"},
      {"the non-specific tag on a sequence", "! [1]", Kind::Seq, "[1]"},
      {"the non-specific tag on a mapping", "! {a: 1}", Kind::Map, "{'a': 1}"},
      {"a verbatim standard tag", "!<tag:yaml.org,2002:str> 5", Kind::Str, "'5'"},
      {"a TAG directive naming the standard prefix", "%TAG !e! tag:yaml.org,2002:\n---\n!e!int 5",
       Kind::Int, "5"},
      {"!!seq on a sequence", "!!seq [1, a]", Kind::Seq, "[1, 'a']"},
      {"!!map on a mapping", "!!map {a: 1}", Kind::Map, "{'a': 1}"},
      {"!!set keeps its keys", "!!set {b, a, b}", Kind::Set, "{'b', 'a'}"},
      {"an empty !!set", "!!set {}", Kind::Set, "set()"},
      {"!!omap gives ordered pairs", "!!omap [{b: 1}, {a: 2}]", Kind::Seq, "[['b', 1], ['a', 2]]"},
      {"!!pairs keeps repeated keys", "!!pairs [{a: 1}, {a: 2}]", Kind::Seq,
       "[['a', 1], ['a', 2]]"},
      {"!!pairs allows a sequence as a key", "!!pairs [{[1]: x}]", Kind::Seq, "[[[1], 'x']]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamlValue v = parse_yaml(c.text);
    EXPECT_EQ(kind_name(v->kind), std::string(kind_name(c.kind)));
    EXPECT_EQ(describe(v), c.described);
  }
}

TEST(YamlMappings, DuplicateAndMergedKeysFollowTheClassicLoaders) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;  // the entry to describe; "" for the whole document
    const char* described;
  };
  // Anchor a has keys k and p, and anchor b has k and q. The shared key k shows which merged
  // mapping wins, and p and q show where each mapping's own entries land.
  auto with_anchors = [](const char* rest) {
    return std::string("a: &a {k: a, p: 1}\nb: &b {k: b, q: 2}\n") + rest;
  };
  // Tracing the merged-list row: with <<: [*a, *b], b's entries k and q are placed first, then a
  // adds p and replaces b's k in place, giving k: a, q: 2, p: 1.
  const std::vector<Case> cases = {
      {"a repeated key keeps the later value in the first place", "a: 1\nb: 2\na: 3\n", "",
       "{'a': 3, 'b': 2}"},
      {"keys of different kinds stay apart", "1: a\n'1': b\ntrue: c\n~: d\n1.0: e\n", "",
       "{1: 'a', '1': 'b', True: 'c', None: 'd', 1.0: 'e'}"},
      {"integers are equal by value whatever their form", "0x10: a\n16: b\n020: c\n", "",
       "{16: 'c'}"},
      {"floats are equal by value", "0.0: a\n-0.0: b\n1.5: c\n1.50: d\n", "",
       "{0.0: 'b', 1.5: 'd'}"},
      {"mapping entries keep file order", "z: 1\na: 2\nm: 3\n", "", "{'z': 1, 'a': 2, 'm': 3}"},
      {"a merged mapping comes first and own keys override",
       with_anchors("m:\n  z: 0\n  k: own\n  <<: *a\n"), "m", "{'k': 'own', 'p': 1, 'z': 0}"},
      {"in a merged list the first mapping wins and the last is placed first",
       with_anchors("m:\n  <<: [*a, *b]\n"), "m", "{'k': 'a', 'q': 2, 'p': 1}"},
      {"several merge keys apply in order", with_anchors("m:\n  <<: *a\n  <<: *b\n"), "m",
       "{'k': 'b', 'p': 1, 'q': 2}"},
      {"a merged mapping is already flattened",
       "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n", "c", "{'x': 1, 'y': 2, 'z': 3}"},
      {"an inline mapping can be merged", "m: {<<: {x: 1}, y: 2}\n", "m", "{'x': 1, 'y': 2}"},
      {"a quoted merge marker is an ordinary key", "m: {'<<': {x: 1}}\n", "m", "{'<<': {'x': 1}}"},
      {"a redefined anchor refers to its latest node", "a: &x 1\nb: &x 2\nc: *x\n", "",
       "{'a': 1, 'b': 2, 'c': 2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YamlValue doc = parse_yaml(c.text);
    // An empty key, tested by its first character, selects the whole document; otherwise only that
    // entry is described.
    YamlValue v = *c.key ? doc->get(c.key) : doc;
    // ASSERT is used because describing a null pointer would crash.
    ASSERT_TRUE(v);
    EXPECT_EQ(describe(v), c.described);
  }
}

TEST(YamlMappings, LookupFindsOnlyTextKeys) {
  // The null value under b and the integer key 1 separate has from get: has finds b even though
  // its value is null, and neither finds the integer key by the text "1".
  YamlValue doc = parse_yaml("a: 1\nb: ~\n1: x\n");
  ASSERT_TRUE(doc->get("a"));
  EXPECT_EQ(describe(doc->get("a")), "1");
  EXPECT_TRUE(doc->has("b"));
  EXPECT_TRUE(doc->get("b")->is_null());
  EXPECT_FALSE(doc->has("c"));
  EXPECT_FALSE(doc->has("1")) << "an integer key is not the text '1'";
  YamlValue seq = parse_yaml("[a, b]");
  // On a sequence, get returns nullptr and has returns false rather than raising.
  EXPECT_EQ(seq->get("a"), nullptr);
  EXPECT_FALSE(seq->has("a"));
}

TEST(YamlMappings, ALargeMappingLoadsAndConvertsInLinearTime) {
  const int n = 100000;
  std::string text;
  // The loop writes 100000 keys, k0 to k99999, each with its index as value; the extra k5 line
  // then repeats a key.
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "k5: again\n";
  auto start = std::chrono::steady_clock::now();
  YamlValue doc = parse_yaml(text);
  Json json = yaml_to_json(doc);
  std::size_t measure = yaml_size_measure(doc);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The repeated k5 leaves the count at n and keeps k5 at index 5 with the later value "again",
  // because a duplicate key keeps its first place.
  ASSERT_EQ(doc->entries.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(doc->entries[5].first->text, "k5");
  EXPECT_EQ(text_form(doc->get("k5")), "again");
  EXPECT_EQ(json.size(), static_cast<std::size_t>(n));
  // The measure computed on the YAML tree must equal size_measure of the converted JSON. Twenty
  // seconds covers linear work on 100000 keys, but not work that is quadratic in the key count.
  EXPECT_EQ(measure, size_measure(json));
  EXPECT_LT(seconds, 20.0) << "quadratic work on keys";
}

TEST(YamlAliases, AnAliasSharesItsAnchoredNode) {
  YamlValue doc = parse_yaml("a: &x {k: [1, 2]}\nb: *x\nc: [*x, *x]\nd: &s text\ne: *s\n");
  YamlValue a = doc->get("a");
  ASSERT_TRUE(a);
  // Pointer identity, not equal content, shows that an alias refers to the anchored node itself
  // instead of a copy; the scalar anchor d is shared the same way.
  EXPECT_EQ(doc->get("b").get(), a.get());
  ASSERT_EQ(doc->get("c")->items.size(), 2u);
  EXPECT_EQ(doc->get("c")->items[0].get(), a.get());
  EXPECT_EQ(doc->get("c")->items[1].get(), a.get());
  EXPECT_EQ(doc->get("e").get(), doc->get("d").get());
  // describe still shows each alias in full.
  EXPECT_EQ(describe(doc->get("c")), "[{'k': [1, 2]}, {'k': [1, 2]}]");
}

TEST(YamlAliases, BillionLaughsParsesAndMeasuresWithoutExpanding) {
  auto start = std::chrono::steady_clock::now();
  // Nine levels expand to ten to the ninth copies of lol at the deepest level, yet the tree holds
  // only one node per level plus ten leaves.
  YamlValue doc = parse_yaml(laughs(9));
  std::size_t measure = yaml_size_measure(doc);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Every level holds ten pointers to the single node of the level below.
  for (int level = 1; level < 9; ++level) {
    YamlValue list = doc->get("l" + std::to_string(level));
    YamlValue below = doc->get("l" + std::to_string(level - 1));
    ASSERT_TRUE(list && below);
    ASSERT_EQ(list->items.size(), 10u);
    for (const auto& item : list->items) EXPECT_EQ(item.get(), below.get());
  }
  // The log form: "lol" is 5 bytes; a list of ten is 2 brackets, ten items
  // and nine ", "; each top-level entry is "lN": value.
  std::size_t level_size = 5, total = 2;
  for (int level = 0; level < 9; ++level) {
    // Worked numbers: level 0 is 2 + 50 + 18 = 70 bytes, level 1 is 2 + 700 + 18 = 720, and level
    // 2 is 7220.
    level_size = 2 + 10 * level_size + 9 * 2;
    // The 4 is the quoted two-character key, the first 2 is the ": " separator, and the extra 2 is
    // the ", " before every entry after the first. Single-digit levels keep each key at 4 bytes.
    total += 4 + 2 + level_size + (level ? 2 : 0);
  }
  EXPECT_EQ(measure, total);
  // A value above 2^32 proves that the measure counts the expanded form, which the 5-second bound
  // rules out actually building.
  EXPECT_GT(measure, std::size_t{1} << 32);
  EXPECT_LT(seconds, 5.0);
}

TEST(YamlAliases, SizeMeasureSaturates) {
  // At 24 levels the expanded size is beyond ten to the 24th bytes, more than a 64-bit size_t can
  // count, so the measure must stop at the maximum instead of wrapping.
  YamlValue doc = parse_yaml(laughs(24));
  EXPECT_EQ(yaml_size_measure(doc), std::numeric_limits<std::size_t>::max());
}

TEST(YamlDescribe, NestedValuesShowQuotesAndControlCharacters) {
  YamlValue doc = parse_yaml(
      "a: [\"it's\", \"tab\\there\", 'say \"hi\"', \"both ' and \\\"\"]\n"
      "b: !!binary aGk=\n"
      "c: !!set {x, 1}\n"
      "d: 2024-01-15\n"
      "e: [1.5, -0.0, 12, ~, true, false]\n"
      "f: {}\n"
      "g: []\n"
      "? 2.0\n"
      ": \"line\\nbreak\\x01\"\n");
  // A text holding a single quote is shown in double quotes, while one holding both kinds keeps
  // single quotes and escapes the inner one. The set keeps file order {x, 1}, the date shows as
  // quoted text, and the float key 2.0 appears unquoted.
  EXPECT_EQ(describe(doc),
            "{'a': [\"it's\", 'tab\\there', 'say \"hi\"', 'both \\' and \"'], 'b': b'hi', "
            "'c': {'x', 1}, 'd': '2024-01-15', 'e': [1.5, -0.0, 12, None, True, False], "
            "'f': {}, 'g': [], 2.0: 'line\\nbreak\\x01'}");
}

TEST(YamlDescribe, TextFormIsTheTextItselfForStringsOnly) {
  YamlValue doc = parse_yaml("s: it's\nn: 12\nt: '12'\nl: [a]\n");
  // The quoted '12' and the integer 12 give the same text form, so text_form alone cannot tell a
  // string from a number.
  EXPECT_EQ(text_form(doc->get("s")), "it's");
  EXPECT_EQ(text_form(doc->get("t")), "12");
  EXPECT_EQ(text_form(doc->get("n")), "12");
  // A list is not a string, so it falls back to its described form.
  EXPECT_EQ(text_form(doc->get("l")), "['a']");
}

TEST(YamlJson, ConvertibleValuesBecomeJson) {
  struct Case {
    const char* name;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"scalars of every convertible kind", "a: 1\nb: 1.5\nc: true\nd: ~\ne: text\nf: [1, x]\n",
       R"({"a": 1, "b": 1.5, "c": true, "d": null, "e": "text", "f": [1, "x"]})"},
      {"scalar keys take their JSON names", "1: a\n1.5: b\ntrue: c\n~: d\nx: e\n",
       R"({"1": "a", "1.5": "b", "true": "c", "null": "d", "x": "e"})"},
      {"keys that coincide keep the later value at the first place", "1: a\nz: 0\n'1': b\n",
       R"({"1": "b", "z": 0})"},
      {"a large key integer is named by its digits", "123456789012345678901234567890: big\n",
       R"({"123456789012345678901234567890": "big"})"},
      {"the smallest int64", "-9223372036854775808", "-9223372036854775808"},
      {"merged entries and aliases expand", "a: &a {x: 1}\nb: {<<: *a, y: [*a]}\n",
       R"({"a": {"x": 1}, "b": {"x": 1, "y": [{"x": 1}]}})"},
      {"a document without content is null", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the coinciding-keys row, the integer 1 and the text '1' are both named "1", so b replaces
    // a at the first place.
    Json got = yaml_to_json(parse_yaml(c.text));
    // The converted value is compared with the parsed expected literal, and dump prints the actual
    // value on failure.
    EXPECT_EQ(got, Json::parse(c.json)) << got.dump();
  }
}

TEST(YamlJson, ValuesWithoutAJsonFormRaiseValueError) {
  struct Case {
    const char* name;
    const char* text;
    const char* fragment;
  };
  // 9223372036854775808 is one past the int64 maximum, so it has no JSON integer form, and the
  // message must carry its digits.
  const Case cases[] = {
      {"a date", "d: 2024-01-15", "date"},
      {"a date and time", "d: 2024-01-15 10:00:00", "datetime"},
      {"binary data", "d: !!binary aGk=", "bytes"},
      {"a set", "d: !!set {a}", "set"},
      {"an integer beyond 64 bits", "d: 9223372036854775808", "9223372036854775808"},
      {"not a number", "d: .nan", "not JSON compliant"},
      {"infinity deep inside", "d: [{x: -.inf}]", "not JSON compliant"},
      {"a timestamp key", "2024-01-15: d", "keys must be"},
      {"a binary key", "? !!binary aGk=\n: d\n", "keys must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing happens outside error_of, so only the conversion is under test; a parse failure
    // would escape as its own error.
    YamlValue v = parse_yaml(c.text);
    auto [kind, message] = error_of([&] { yaml_to_json(v); });
    EXPECT_EQ(kind, "ValueError");
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
  }
}

TEST(YamlJson, SizeMeasureMatchesTheConvertedValue) {
  // The inputs stress the measure with an empty document, non-ASCII and escaped characters, keys
  // that coincide after naming, aliases with a merge, deep nesting and the int64 extremes.
  const char* docs[] = {
      "",
      "'text'",
      "[]",
      "{a: [], b: {}}",
      "z: 1\na: [1.5, 1.0e+20, 0.0001, -0.0, -12, true, false, ~]\n",
      "ключ: значение\nemoji: \"\\U0001F600\"\nzh: [中文, 日本語]\n",
      "q: \"quote \\\" backslash \\\\ newline \\n tab \\t bell \\a del \\x7f\"\n",
      "1: a\n'1': bb\n1.5: c\ntrue: d\n'true': eeee\n~: f\n",
      "a: &x [1, {y: [2, 3]}]\nb: [*x, *x]\nc: {<<: {m: 1}, n: *x}\n",
      "outer:\n  inner:\n    deeper:\n      - [1, 2, {k: v}]\n      - x\n",
      "big: 9223372036854775807\nsmall: -9223372036854775808\n",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    YamlValue v = parse_yaml(text);
    // Every document here converts successfully, which the header names as the condition under
    // which the measure is meaningful.
    EXPECT_EQ(yaml_size_measure(v), size_measure(yaml_to_json(v)));
  }
  // Through aliases, small enough to expand.
  YamlValue laughs3 = parse_yaml(laughs(3));
  EXPECT_EQ(yaml_size_measure(laughs3), size_measure(yaml_to_json(laughs3)));
}

class YamlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the pattern must be a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/yaml_test_XXXXXX";
    // ASSERT in SetUp stops the test before any file is touched if no directory was made.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Only files this fixture makes are removed, and rmdir fails on a directory that still holds
    // anything, which is why the test removes the FIFO itself.
    std::remove((dir_ + "/doc.yaml").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(YamlFiles, LoadsAFileAndRaisesOSErrorsForTheRest) {
  std::string path = dir_ + "/doc.yaml";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // load_yaml_file reads it.
  std::ofstream(path) << "name: demo\nitems: [1, 2]\n";
  EXPECT_EQ(describe(load_yaml_file(path)), "{'name': 'demo', 'items': [1, 2]}");

  struct Case {
    const char* name;
    std::string path;
    const char* kind;
  };
  const Case cases[] = {
      {"a missing file", dir_ + "/missing.yaml", "FileNotFoundError"},
      {"a directory", dir_, "IsADirectoryError"},
      // Neither may block or feed the reader without end.
      {"a FIFO without a writer", dir_ + "/fifo.yaml", "OSError"},
      {"an endless device", "/dev/zero", "OSError"},
  };
  // The FIFO has no writer, and a blocking open for reading would wait forever, so its row checks
  // that the loader refuses it without waiting.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.yaml").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kind, message] = error_of([&] { load_yaml_file(c.path); });
    EXPECT_EQ(kind, c.kind);
    // Each error message must contain the path that failed.
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
  }
  std::remove((dir_ + "/fifo.yaml").c_str());
}

}  // namespace
}  // namespace tessary
