/*
 * Table-driven tests of the UTF-8 text helpers: trimming by Unicode white space, replacement and
 * strict decoding, code-point counting and encoding, and the two line splitters. Each table row
 * carries a name that is streamed into the failure message, so a failing row can be found among
 * the others. The replacement table also checks is_valid_utf8, because valid input is exactly the
 * input that decoding leaves unchanged. Strict decoding is checked against the full
 * UnicodeDecodeError message text, so any change to its wording fails here.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace tessary {
namespace {

// The table pairs characters that count as white space with look-alikes that do not, so a change
// to is_unicode_space fails on either side. The last row shows that trimming drops the space after
// an invalid byte but keeps the byte itself.
TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii blanks", " \t\n\v\f\r x y \r\n", "x y"},
      {"information separators", "\x1c\x1d\x1e\x1fx\x1f", "x"},
      {"NEL and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"ogham space mark", "\xE1\x9A\x80x", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"BOM is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"only blanks", " \t ", ""},
      {"inner blanks kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"invalid byte stays", "\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.name;
}

// The long ASCII runs and the eight-byte-word rows put the stray byte at different offsets from
// the start, so a decoder that scans in fixed-size blocks must still find it wherever it falls.
TEST(TextTest, ReplacementDecodingFollowsMaximalSubparts) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence is one replacement", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"overlong lead bytes each replaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate encoding is three replacements", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},
      {"FF byte", "\xFF", "\xEF\xBF\xBD"},
      {"stray byte after a long ASCII run", "0123456789abcdef0123456789abcdef0123\xFFz",
       "0123456789abcdef0123456789abcdef0123\xEF\xBF\xBDz"},
      {"stray byte inside an eight-byte word", "0123456789\x80z", "0123456789\xEF\xBF\xBDz"},
      {"valid sequence inside an eight-byte word",
       "012345678\xC3\xA9"
       "abcdefgh",
       "012345678\xC3\xA9"
       "abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.in), c.out) << c.name;
    // One line ties is_valid_utf8 to decode_utf8_replace for every row: a row counts as valid
    // exactly when its expected output equals its input.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

// Positions are byte offsets from 0, so the 0xff in "ab\xFF" is at 2. A truncated sequence is
// reported at its lead byte, position 1 in the last row, not at the end of the text.
TEST(TextTest, StrictDecodingNamesTheByteAndPosition) {
  EXPECT_EQ(decode_utf8_strict("caf\xC3\xA9"), "caf\xC3\xA9");
  struct Case {
    std::string in;
    const char* message;
  } cases[] = {
      {"ab\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"0123456789abcdef\xFF",
       "'utf-8' codec can't decode byte 0xff in position 16: invalid start byte"},
      {"\xC3(", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"x\xE2\x82", "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data"},
  };
  for (const auto& c : cases) {
    try {
      decode_utf8_strict(c.in);
      // Reached only when no exception was thrown; an exception of any other type escapes the
      // catch and fails the test.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const UnicodeDecodeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// code_point_prefix_bytes returns bytes, not code points: the first 2 code points of the second
// text span 3 bytes, and asking for 5 of "ab" stops at its 2 bytes.
TEST(TextTest, CodePointsAreCountedNotBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(code_point_prefix_bytes("a\xC3\xA9\xE2\x82\xAC", 2), 3u);
  EXPECT_EQ(code_point_prefix_bytes("ab", 5), 2u);
  std::string out;
  // append_utf8 adds to out rather than replacing it, so two calls leave both encodings in call
  // order.
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xE9);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(TextTest, LineSplitters) {
  using V = std::vector<std::string_view>;
  // CR LF is one boundary, not two, and a lone CR also ends a line.
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  // A trailing LF adds no empty final line, but two LFs in a row give an empty line between them.
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\nb", true), (V{"a\r\n", "b"}));
  EXPECT_EQ(split_lines(""), V{});
  // VT and NEL are ordinary characters for the narrow splitter.
  EXPECT_EQ(split_lines("a\vb\xC2\x85"
                        "c"),
            (V{"a\vb\xC2\x85"
               "c"}));
  EXPECT_EQ(split_lines_wide("a\vb\fc\x1c"
                             "d\x1d"
                             "e\x1e"
                             "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  // U+001F is not in the wide boundary set, although trim treats it as white space. With keep_ends
  // the trailing separator stays on its line and adds no empty line after it.
  EXPECT_EQ(split_lines_wide("a\x1f"
                             "b\xE2\x80\xA8",
                             true),
            (V{"a\x1f"
               "b\xE2\x80\xA8"}));
  // The CR after the final LF is not paired with it, so it becomes a second LF.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
}

}  // namespace
}  // namespace tessary
