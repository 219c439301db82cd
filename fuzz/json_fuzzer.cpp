// The JSON reader on any text; what it accepts must come back unchanged
// through both writers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace tessary;

namespace {

// Whether some number in v has no JSON text (a real beyond the double range
// reads as infinity).
bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const Json& item : v)
      if (has_non_finite(item)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = parse_json(text);
  } catch (const JSONDecodeError&) {
    return 0;
  }
  (void)describe(value);
  (void)text_form(value);

  if (has_non_finite(value)) {
    try {
      (void)json_default(value);
      FUZZ_CHECK(!"an infinite number was written");
    } catch (const ValueError&) {
    }
    return 0;
  }

  std::string ascii = json_default(value);
  std::string log = json_log(value);
  for (char c : ascii) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  FUZZ_CHECK(is_valid_utf8(log));
  // The size measure is the length of the log form; sorting the keys does
  // not change that length.
  FUZZ_CHECK(size_measure(value) == log.size());

  for (const std::string& form : {ascii, log}) {
    Json again = parse_json(form);
    FUZZ_CHECK(again == value);
    FUZZ_CHECK(json_default(again) == ascii);
    FUZZ_CHECK(json_log(again) == log);
  }
  return 0;
}
