// Reading JSON text into insertion-ordered values.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/forms.h"

namespace tessary {

inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one JSON text. A repeated key keeps the later value at the place of
// the first. Raises JSONDecodeError for malformed text and for an integer
// beyond the 64-bit range, which would otherwise silently turn into an
// inexact float, or for nesting deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

}  // namespace tessary
