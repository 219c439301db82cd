// Reading JSON text into insertion-ordered values.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/forms.h"

namespace tessary {

inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one JSON text. A repeated key keeps the later value at the place of
// the first. Every number JSON allows is read: an integer beyond 64 bits is
// kept exactly as a raw number (forms.h), a real beyond the double range is
// infinity; an unpaired surrogate escape reads as U+FFFD. Raises
// JSONDecodeError for malformed text, text after the value (a NUL included),
// invalid UTF-8 in a string, and nesting deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

}  // namespace tessary
