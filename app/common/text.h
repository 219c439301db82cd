// Text helpers over UTF-8 std::strings: Unicode white space, decoding of
// outside bytes, code-point counting and the line splitters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Unicode white space: TAB, LF, VT, FF, CR, U+001C..U+001F, space, NEL and
// the space separators (U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);

// Removes Unicode white space at both ends. Invalid UTF-8 is left in place.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

// Each maximal invalid subpart of a UTF-8 sequence becomes one U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);
// Returns the bytes unchanged when they are valid UTF-8, else raises
// UnicodeDecodeError naming the first offending byte and its position.
std::string decode_utf8_strict(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at pos and moves pos past it. An invalid byte reads
// as U+FFFD and advances one byte, so any input can be walked.
char32_t next_code_point(std::string_view s, std::size_t& pos);
std::size_t count_code_points(std::string_view s);
// Byte length of the first n code points (all of s when it has fewer).
std::size_t code_point_prefix_bytes(std::string_view s, std::size_t n);

// Lines split at LF, CR and CR LF. With keep_ends each line keeps its ending.
// A final line without an ending is a line; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends = false);
// The wider boundary set: LF, CR, CR LF, VT, FF, U+001C..U+001E, NEL, U+2028
// and U+2029.
std::vector<std::string_view> split_lines_wide(std::string_view s, bool keep_ends = false);
// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s);

std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace tessary
