// Use-case files: one YAML document naming a task, its default instruction,
// the tools the assistant may use and how they run, and per-tool
// configuration whose normal form goes to the backend as is.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/forms.h"
#include "common/yaml.h"

namespace tessary::ops {

// The largest tool_config normal form, in bytes of the size measure.
inline constexpr std::size_t MAX_TOOL_CONFIG_BYTES = 32768;
// How a restrict rule compares an argument with its allow and deny lists.
inline constexpr std::array<std::string_view, 2> ALLOWED_MATCH_MODES = {"exact",
                                                                        "path_prefix_real"};

// A loaded use case. Built only by load_use_case; hold it const.
struct UseCase {
  std::string id;
  std::string description;
  std::string instruction;
  // Tool names in order of first appearance, each once.
  std::vector<std::string> tools;
  std::string background;
  std::string output_mode = "text";  // "text" or "json"
  bool use_internal_knowledge = false;
  bool use_platform_release_information = false;
  // "user" or "sudo" for each tool named in a mapping entry of the file's
  // tools; a tool without an entry runs as "user".
  std::optional<std::map<std::string, std::string>> tool_run_as;
  // The normal form of the file's tool_config; absent when it has none.
  std::optional<Json> tool_config;
};

// Reads and validates a use-case file. Invalid content raises ValueError;
// failures to read or parse the file keep their own kind.
UseCase load_use_case(const std::string& path);

// The tool names and the run-mode mapping of a `tools` value (nullptr when
// the key is missing).
std::pair<std::vector<std::string>, std::map<std::string, std::string>> _parse_tools(
    const YamlValue& value);

// The normal form of a tool_config section; absent for a missing (nullptr)
// or null section.
std::optional<Json> _parse_tool_config(const YamlValue& raw);

// Trimmed non-blank texts of a list, each once; null gives an empty list.
// `field` is the key path inside tool_config that messages name.
std::vector<std::string> _norm_str_list(const YamlValue& value, const std::string& field);
// As _norm_str_list, for absolute directories without trailing slashes.
std::vector<std::string> _norm_dir_list(const YamlValue& value, const std::string& field);

}  // namespace tessary::ops
