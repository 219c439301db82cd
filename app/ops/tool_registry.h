// The tool registry "tools.yaml": which tools this installation serves, the
// implementation program behind each and its time limit. Builtin tools are
// described to the backend by the backend itself; external tools get their
// description sent with the request.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/yaml.h"
#include "ops/paths.h"

namespace tessary::ops {

inline constexpr int DEFAULT_TOOL_TIMEOUT_SECONDS = 20;
inline constexpr int MAX_TOOL_TIMEOUT_SECONDS = 600;

struct OpsToolSpec {
  std::string name;  // trimmed
  std::string impl;  // trimmed; the program name looked up in the tools-bin directories
  int timeout_seconds = DEFAULT_TOOL_TIMEOUT_SECONDS;  // 1..600
};

// Tool name -> OpsToolSpec in file order; each key is its spec's name.
class OpsToolMap {
 public:
  using const_iterator = std::vector<OpsToolSpec>::const_iterator;

  // The tool entry stored under exactly `name`, or nullptr.
  const OpsToolSpec* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return specs_.size(); }
  bool empty() const { return specs_.empty(); }
  const_iterator begin() const { return specs_.begin(); }
  const_iterator end() const { return specs_.end(); }
  std::vector<std::string> names() const;

  // Stores spec under spec.name; a name already present keeps its place and
  // takes the new spec.
  void put(OpsToolSpec spec);

 private:
  std::vector<OpsToolSpec> specs_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// A loaded registry. Built only by load_ops_tool_registry; hold it const.
struct OpsToolRegistry {
  OpsToolMap builtin_tools;
  OpsToolMap external_tools;
  // The builtin entries in their order, then the external ones; the two name
  // sets are disjoint.
  OpsToolMap tools;
  std::string source_path;

  // Exactly a key of external_tools: case-sensitive, no trimming.
  bool is_external_tool(std::string_view name) const { return external_tools.contains(name); }
};

// The candidate registry files in search order: the development root's etc
// and usr trees (only while development assets are enabled), the admin file,
// then the vendor file under the installation prefix.
std::vector<std::string> _default_paths(
    const std::optional<std::string>& prefix = std::nullopt,
    std::string_view admin_registry_path = ADMIN_OPS_TOOLS_REGISTRY_PATH);

// Loads the registry from `path` when it is given and not empty, else from
// the first existing file of `candidates` (by default _default_paths()).
// Raises OpsToolRegistryError; failures to read or parse the file keep their
// own kind. An invalid first file never falls back to the next candidate.
OpsToolRegistry load_ops_tool_registry(const std::optional<std::string>& path = std::nullopt);
OpsToolRegistry load_ops_tool_registry(const std::optional<std::string>& path,
                                       const std::vector<std::string>& candidates);

// One section of the file; `raw_map` is nullptr when the key is missing. `src`
// is the file's path for messages, `label` the section's key.
OpsToolMap _parse_tool_map(const std::string& src, const YamlValue& raw_map,
                           std::string_view label);

}  // namespace tessary::ops
