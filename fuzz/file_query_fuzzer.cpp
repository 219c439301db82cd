// The file query language: any query text over any lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "ops/file_query.h"

using namespace tessary;

namespace {

class Lines : public ops::LineSource {
 public:
  explicit Lines(const std::vector<std::string>& lines) : lines_(lines) {}
  bool next(ops::NumberedLine& line) override {
    if (i_ >= lines_.size()) return false;
    line.number = static_cast<std::int64_t>(i_ + 1);
    line.text = lines_[i_++];
    ++pulled;
    return true;
  }
  std::size_t pulled = 0;

 private:
  const std::vector<std::string>& lines_;
  std::size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  bool with_numbers = in.ConsumeBool();
  // The query arrives inside JSON and the lines are decoded by the handler:
  // both are valid UTF-8 by then.
  std::string q = decode_utf8_replace(in.ConsumeRandomLengthString(256));
  std::vector<std::string> lines;
  std::string rest = in.ConsumeRemainingBytesAsString();
  for (std::string_view line : split_lines(rest)) lines.push_back(decode_utf8_replace(line));

  Lines source(lines);
  try {
    Json result = ops::run_file_query(source, q, with_numbers);
    FUZZ_CHECK(result.is_object());
    FUZZ_CHECK(source.pulled <= ops::MAX_LINES);
    (void)json_default(result);
  } catch (const RegexError&) {
  }
  return 0;
}
