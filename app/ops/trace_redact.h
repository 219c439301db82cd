// Redaction and truncation of trace records: secrets are masked before a
// record reaches a log file, and every text in it is held to the log's
// length limit. Pure functions: the input is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/forms.h"

namespace tessary::ops {

// Lower-case fragments that make a mapping key sensitive, and whose presence
// in a text makes free-text redaction look at it at all.
inline constexpr std::string_view _SENSITIVE_KEY_FRAGMENTS[] = {
    "password", "passwd", "secret", "token", "apikey", "api_key", "authorization", "bearer"};

inline constexpr std::string_view REDACTED = "<redacted>";

// Lower-cases text for the fragment tests: ASCII letters, and the Kelvin
// sign, the one non-ASCII character whose lower case is an ASCII letter that
// a fragment contains (so the quick test agrees with the caseless patterns).
std::string _lower_for_match(std::string_view s);

// True when lowered text contains one of the sensitive fragments.
bool _has_sensitive_fragment(std::string_view lowered);

// Object redaction: values under sensitive keys become "<redacted>" whole,
// every other text goes through _redact_text_lines, recursively.
Json _redact_obj(const Json& value);

// Free-text redaction, line by line: after "password:"-style keywords and
// after "Bearer " the rest of the line becomes "<redacted>".
std::string _redact_text_lines(std::string_view text);

// Every text value shortened to max_len characters ("...<truncated>" within
// the last 20); keys are kept whole; max_len <= 0 changes nothing. Below 20
// the text is cut to max_len characters without a marker.
Json _truncate_strings(const Json& value, std::int64_t max_len);

}  // namespace tessary::ops
