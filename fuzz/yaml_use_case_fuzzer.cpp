// The YAML reader on any text, then the use-case loader on the same text as
// a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/yaml.h"
#include "fuzz_support.h"
#include "ops/use_case.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string path = fuzz::scratch_file("use-case.yaml");

  try {
    YamlValue doc = parse_yaml(text);
    FUZZ_CHECK(doc != nullptr);
    // The program measures before it converts: nested aliases can stand for
    // far more than memory holds.
    std::size_t measure = yaml_size_measure(doc);
    if (measure <= (1u << 20)) {
      try {
        // Measured without expanding shared nodes, it must still agree with
        // the expanded value.
        FUZZ_CHECK(measure == size_measure(yaml_to_json(doc)));
      } catch (const ValueError&) {
        // No JSON form (a timestamp, a set, a huge integer...): refused.
      }
    }
  } catch (const Error&) {
  }

  fuzz::write_file(path, text);
  try {
    ops::UseCase uc = ops::load_use_case(path);
    FUZZ_CHECK(!uc.id.empty());
    FUZZ_CHECK(uc.output_mode == "text" || uc.output_mode == "json");
    if (uc.tool_config) FUZZ_CHECK(size_measure(*uc.tool_config) <= ops::MAX_TOOL_CONFIG_BYTES);
  } catch (const Error&) {
  }
  return 0;
}
