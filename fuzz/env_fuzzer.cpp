// The key-file, configuration and os-release readers on any text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/errors.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace tessary;

namespace {

// True only for a non-empty name made solely of ASCII letters, digits, underscore, dot and hyphen;
// the empty check comes first because the loop alone would accept "".
bool is_cfg_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Static, so the scratch path is made and registered for removal once per process rather than
  // once per input.
  static const std::string path = fuzz::scratch_file("input");

  std::vector<std::size_t> bad;
  // Every entry must have a valid name, and no name may appear twice; the positions gathered in
  // bad must start at 1 and strictly increase.
  std::vector<CfgEntry> entries = _parse_cfg_text(text, &bad);
  std::set<std::string> names;
  for (const CfgEntry& e : entries) {
    FUZZ_CHECK(is_cfg_name(e.name));
    // insert().second is false for a name already in the set, so this fails on a repeated name.
    FUZZ_CHECK(names.insert(e.name).second);
  }
  for (std::size_t i = 0; i < bad.size(); ++i) {
    FUZZ_CHECK(bad[i] >= 1);
    if (i > 0) FUZZ_CHECK(bad[i - 1] < bad[i]);
  }

  (void)_unquote_os_release_value(text);

  // The remaining readers take a path, so the same text is first written to the scratch file.
  fuzz::write_file(path, text);
  if (std::optional<std::string> key = _read_key(path)) {
    FUZZ_CHECK(is_valid_utf8(*key));
    FUZZ_CHECK(key->find_first_of("\r\n") == std::string::npos);
  }
  // An Error from the os-release parser is an accepted refusal; only a crash or another exception
  // is a finding.
  try {
    (void)parse_os_release_file(path);
  } catch (const Error&) {
  }
  // Whatever the file holds, the platform text must still begin with "OS: ".
  std::string platform = get_platform({path});
  FUZZ_CHECK(platform.starts_with("OS: "));
  return 0;
}
