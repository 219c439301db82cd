// The external tool description loader on any text as the description file
// of one implementation, and the request mapping built from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "fuzz_support.h"
#include "ops/tool_specs.h"

using namespace tessary;

namespace {

// Built once per process from fixed text: FileQuery is builtin and probe is external with impl
// "fuzzed", the same impl name loaded directly below.
const ops::OpsToolRegistry& registry() {
  static const ops::OpsToolRegistry reg = [] {
    std::string path = fuzz::scratch_file("tools.yaml");
    fuzz::write_file(path,
                     "builtin_tools:\n  FileQuery: {impl: FileQuery}\n"
                     "external_tools:\n  probe: {impl: fuzzed, timeout_seconds: 5}\n");
    return ops::load_ops_tool_registry(path);
  }();
  return reg;
}

}  // namespace

// Runs once before any input, so the environment cannot point the loader elsewhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only the scratch directory may supply descriptions.
  ::unsetenv("TESSARY_DEV_ASSETS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz::scratch_file("fuzzed.yaml");
  static const std::string no_prefix = fuzz::scratch_dir() + "/no-prefix";
  // Each input replaces the description file of the "fuzzed" implementation.
  fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  // An Error from loading the description or building the payload is an accepted refusal.
  try {
    ops::ToolFunctionSpec spec =
        ops::load_user_tool_spec_by_impl("fuzzed", no_prefix, fuzz::scratch_dir());
    FUZZ_CHECK(spec.parameters.is_object());
    // The request mixes a builtin name, the external probe, a number and a blank string; the check
    // below requires only probe in the result, equal to the directly loaded spec's payload.
    Json payload = ops::build_ops_external_tools_payload(
        registry(), Json::array({"FileQuery", "probe", 7, " "}), no_prefix, fuzz::scratch_dir());
    FUZZ_CHECK(payload.size() == 1 && payload.at("probe") == spec.to_payload());
    // The payload must stay within MAX_USER_TOOLS_JSON_BYTES, measured as the length of its log
    // form.
    FUZZ_CHECK(size_measure(payload) <= ops::MAX_USER_TOOLS_JSON_BYTES);
    (void)json_default(payload);
  } catch (const Error&) {
  }
  return 0;
}
