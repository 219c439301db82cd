// Redaction and truncation: on any text and on any JSON value, redacting
// twice gives what redacting once gave, and truncation never leaves a text
// longer than its limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "ops/trace_redact.h"

using namespace tessary;

namespace {

// Checks every text of `cut` against the same place in `orig`: unchanged when
// it was within the limit, else at most max_len characters.
void check_truncated(const Json& orig, const Json& cut, std::int64_t max_len) {
  FUZZ_CHECK(orig.type() == cut.type());
  if (orig.is_string()) {
    const std::string& o = orig.get_ref<const std::string&>();
    const std::string& c = cut.get_ref<const std::string&>();
    auto limit = static_cast<std::size_t>(max_len);
    if (count_code_points(o) <= limit)
      FUZZ_CHECK(c == o);
    else
      FUZZ_CHECK(count_code_points(c) <= limit && c != o);
    FUZZ_CHECK(is_valid_utf8(c));
  } else if (orig.is_object()) {
    FUZZ_CHECK(orig.size() == cut.size());
    auto o = orig.begin();
    for (auto c = cut.begin(); c != cut.end(); ++c, ++o) {
      FUZZ_CHECK(o.key() == c.key());
      check_truncated(o.value(), c.value(), max_len);
    }
  } else if (orig.is_array()) {
    FUZZ_CHECK(orig.size() == cut.size());
    for (std::size_t i = 0; i < orig.size(); ++i) check_truncated(orig[i], cut[i], max_len);
  } else {
    FUZZ_CHECK(orig == cut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto max_len = in.ConsumeIntegralInRange<std::int64_t>(-2, 300);
  // Texts reach redaction decoded: tool output with U+FFFD for bad bytes.
  std::string text = decode_utf8_replace(in.ConsumeRemainingBytesAsString());

  std::string once = ops::_redact_text_lines(text);
  FUZZ_CHECK(ops::_redact_text_lines(once) == once);
  FUZZ_CHECK(is_valid_utf8(once));

  Json value = text;
  try {
    value = parse_json(text);
  } catch (const JSONDecodeError&) {
  }
  Json redacted = ops::_redact_obj(value);
  FUZZ_CHECK(ops::_redact_obj(redacted) == redacted);

  Json cut = ops::_truncate_strings(redacted, max_len);
  if (max_len <= 0)
    FUZZ_CHECK(cut == redacted);
  else
    check_truncated(redacted, cut, max_len);
  return 0;
}
