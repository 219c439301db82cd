// The tool registry loader on any text as its file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "fuzz_support.h"
#include "ops/tool_registry.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one scratch file is registered; it is rewritten with each input.
  static const std::string path = fuzz::scratch_file("tools.yaml");
  fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    ops::OpsToolRegistry reg = ops::load_ops_tool_registry(path);
    // Each tool is counted in exactly one of the two lists, so the totals must add up.
    FUZZ_CHECK(reg.tools.size() == reg.builtin_tools.size() + reg.external_tools.size());
    for (const ops::OpsToolSpec& spec : reg.tools) {
      FUZZ_CHECK(!spec.name.empty());
      // Every loaded timeout must lie between 1 and MAX_TOOL_TIMEOUT_SECONDS.
      FUZZ_CHECK(spec.timeout_seconds >= 1 &&
                 spec.timeout_seconds <= ops::MAX_TOOL_TIMEOUT_SECONDS);
      // Being builtin and being external must exclude each other for every tool.
      FUZZ_CHECK(reg.builtin_tools.contains(spec.name) != reg.is_external_tool(spec.name));
    }
  } catch (const Error&) {
  }
  return 0;
}
