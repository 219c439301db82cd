// External tool descriptions: one small YAML file per implementation name,
// read defensively (they end up in front of the backend's model) and turned
// into the description and sanitised argument schema sent with the request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/forms.h"
#include "common/yaml.h"
#include "ops/paths.h"
#include "ops/tool_registry.h"

namespace tessary::ops {

inline constexpr std::size_t MAX_SPEC_FILE_BYTES = 8192;
// Of the whole external_tools mapping, by the size measure.
inline constexpr std::size_t MAX_USER_TOOLS_JSON_BYTES = 32768;
inline constexpr std::size_t MAX_EXTERNAL_TOOLS_COUNT = 64;
// Longer texts are cut to this many code points plus "...".
inline constexpr std::size_t MAX_TOOL_DESC_CHARS = 2000;
inline constexpr std::size_t MAX_PARAM_DESC_CHARS = 300;
// Longer values are refused.
inline constexpr std::size_t MAX_PARAM_PATTERN_CHARS = 256;
inline constexpr std::size_t MAX_ENUM_VALUES = 64;
inline constexpr std::size_t MAX_ENUM_VALUE_CHARS = 64;
inline constexpr std::size_t MAX_PROPERTIES = 64;
// Counted before duplicates are dropped.
inline constexpr std::size_t MAX_REQUIRED_FIELDS = 64;
inline constexpr std::int64_t MAX_STRING_LENGTH_BOUND = 4096;  // minLength, maxLength
// Served in process; never described by a file.
inline constexpr std::array<std::string_view, 1> RESERVED_BUILTIN_SECURITY_TOOLNAMES = {
    "FileQuery"};

struct ToolFunctionSpec {
  std::string description;
  Json parameters;  // the sanitised schema: type, properties, required

  // {"description": ..., "parameters": ...} in this order.
  Json to_payload() const;
};

// "<impl>.yaml" under the development override-style directory (only while
// development assets are enabled), the admin directory, the development
// vendor-style directory (likewise), then the vendor directory.
std::vector<std::string> _spec_paths_for_impl(
    const std::string& impl, const std::optional<std::string>& prefix = std::nullopt,
    std::string_view admin_spec_dir = ADMIN_TOOLS_SPEC_DIR);

// The description of an implementation, from the first existing candidate.
// An impl holding a NUL names no file and is not found. Raises
// OpsToolSpecError; failures to read the file or parse its YAML keep their
// own kind.
ToolFunctionSpec load_user_tool_spec_by_impl(
    const std::string& impl, const std::optional<std::string>& prefix = std::nullopt,
    std::string_view admin_spec_dir = ADMIN_TOOLS_SPEC_DIR);

// The external_tools mapping for a use case's tool list (a JSON list; entries
// that are not texts or are blank are skipped): tool name -> to_payload() of
// its implementation's description, in list order, for the registry's
// external tools only. Raises OpsToolSpecError.
Json build_ops_external_tools_payload(const OpsToolRegistry& registry, const Json& known_tools,
                                      const std::optional<std::string>& prefix = std::nullopt,
                                      std::string_view admin_spec_dir = ADMIN_TOOLS_SPEC_DIR);
Json build_ops_external_tools_payload(const OpsToolRegistry& registry,
                                      const std::vector<std::string>& known_tools,
                                      const std::optional<std::string>& prefix = std::nullopt,
                                      std::string_view admin_spec_dir = ADMIN_TOOLS_SPEC_DIR);

// The file decoded as UTF-8 (invalid sequences become U+FFFD); more than
// MAX_SPEC_FILE_BYTES raises OpsToolSpecError with the file's size, deciding
// after reading at most one byte beyond the limit.
std::string _read_small_file(const std::string& path);

// An integer or fractional number; booleans are not numbers.
bool _is_number(const YamlValue& value);

// The sanitised schema of a `parameters` mapping (additionalProperties
// ignored); `src` is the file's path for messages.
Json _sanitize_parameters(const std::string& src, const YamlValue& params);

}  // namespace tessary::ops
