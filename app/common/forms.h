// The textual forms of values: the described form used inside messages, the
// two JSON forms, the size measure, shortened text and number text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary {

// JSON-like values everywhere in the program: mappings keep insertion order.
using Json = nlohmann::ordered_json;

// 'text' in single quotes, or in double quotes when the text holds a single
// quote and no double quote; backslash, the enclosing quote and control
// characters escaped (\n, \r, \t, else \xNN).
std::string describe_text(std::string_view s);
// The described form of any value: texts as above, numbers in decimal,
// True/False/None, [a, b] and {k: v}.
std::string describe(const Json& v);
// The text itself for a text, the described form for anything else.
std::string text_form(const Json& v);
// Kind('message').
std::string described_error(std::string_view kind, std::string_view message);

// Shortest text that reads back as the same double: positional for decimal
// exponents -4..15 ("2.0", "0.0001"), else scientific ("1e+16", "1e-05");
// "inf", "-inf" and "nan" for the values that have no number form.
std::string number_text(double d);
std::string number_text(std::int64_t i);
std::string number_text(std::uint64_t u);

// An integer beyond 64 bits, read from JSON, is kept exactly as its digits
// (optional "-" and decimal digits) in a value of its own kind: every writer,
// the described and text forms and the size measure show those digits, so
// such a number goes back out as it came in. It is stored as a binary value
// with a private subtype; nothing else in the program makes binary values.
inline constexpr std::uint64_t RAW_NUMBER_SUBTYPE = 0x6E;
Json raw_number(std::string_view digits);
bool is_raw_number(const Json& v);
// A number of any kind, the raw kind included.
bool is_any_number(const Json& v);
// The number text of any number (the digits of a raw number); the described
// form for anything else.
std::string number_text(const Json& v);

// Default form: ", " and ": " separators, insertion order, every non-ASCII
// character as a lower-case \uXXXX escape. Raises ValueError for a NaN or
// infinite number, which JSON cannot carry.
std::string json_default(const Json& v);
// Log form: as the default form but with UTF-8 kept.
std::string json_log(const Json& v);
// Byte length of the log form with every mapping's keys sorted.
std::size_t size_measure(const Json& v);
// Appends the JSON string literal of s (quotes included) in either form.
void append_json_string(std::string& out, std::string_view s, bool ascii_only);

inline constexpr std::string_view TRUNCATION_MARKER = "...<truncated>";
// A text longer than n characters keeps its first n - 20 characters followed
// by "...<truncated>". Below 20 there is no room for the marker: the text is
// cut to its first n characters.
std::string shorten(std::string_view text, std::size_t n);

}  // namespace tessary
