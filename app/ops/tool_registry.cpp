/*
 * Finds the ops tool registry file, checks it and turns it into an OpsToolRegistry.
 * load_ops_tool_registry takes the explicit path, or else the first existing candidate, and loads
 * it as YAML. It hands the builtin_tools and external_tools sections to _parse_tool_map, which
 * judges each entry through read_entry and files the result in an OpsToolMap. The loader then
 * rejects names found in both sections and an external FileQuery. Last, it merges both maps into
 * tools with the builtin entries first. OpsToolMap keeps its specs in a vector in insertion order
 * with a name-to-index map, so iteration follows the file while lookup is by exact name.
 */
#include "ops/tool_registry.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "common/forms.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

using Kind = YamlNode::Kind;

// Validation failures raise OpsToolRegistryError here; errors from reading or parsing the file do
// not pass through this helper and keep their own kind.
[[noreturn]] void fail(const std::string& message) {
  throw OpsToolRegistryError(message);
}

// What one tool entry says, independent of the name it is filed under, so an
// entry node shared by many names through aliases is read once.
struct EntryOutcome {
  // Status holds only the first problem found, because the tool name needed for the message is
  // known only to the caller.
  enum class Status { Ok, NotMapping, BadImpl, BadTimeout } status = Status::Ok;
  std::string impl;
  int timeout_seconds = DEFAULT_TOOL_TIMEOUT_SECONDS;
};

// YAML 1.1 integers (the reader has already resolved every written form) and
// booleans, which count as 1 and 0; fractions and texts are not integers.
std::optional<int> timeout_of(const YamlNode& v) {
  // Bool is tested before Int, so true gives 1 and false gives 0, which the range check then
  // rejects; an integer that does not fit int64 is refused rather than truncated.
  std::int64_t n = 0;
  if (v.is(Kind::Bool))
    n = v.boolean ? 1 : 0;
  else if (v.is(Kind::Int) && v.fits_int64)
    n = v.integer;
  else
    return std::nullopt;
  // The range is checked on the 64-bit value before narrowing, so 601 or a huge value cannot wrap
  // into range: 600 passes, 0 and -1 fail.
  if (n < 1 || n > MAX_TOOL_TIMEOUT_SECONDS) return std::nullopt;
  return static_cast<int>(n);
}

// Checks run in the order mapping, impl, timeout and stop at the first failure, so an entry with a
// blank impl and a bad timeout reports BadImpl; keys other than impl and timeout_seconds are
// ignored.
EntryOutcome read_entry(const YamlNode& entry) {
  EntryOutcome out;
  if (!entry.is(Kind::Map)) {
    out.status = EntryOutcome::Status::NotMapping;
    return out;
  }
  YamlValue impl = entry.get("impl");
  // A NUL cannot be part of a file name: a lookup would stop at it and find
  // another program than the one named.
  if (!impl || !impl->is_str() || impl->text.find('\0') != std::string::npos ||
      trim(impl->text).empty()) {
    out.status = EntryOutcome::Status::BadImpl;
    return out;
  }
  // The stored impl is trimmed, so '  disk_usage  ' becomes disk_usage.
  out.impl = trim(impl->text);
  // Only a missing key keeps DEFAULT_TOOL_TIMEOUT_SECONDS; an explicit null value reaches
  // timeout_of and is rejected.
  if (YamlValue timeout = entry.get("timeout_seconds")) {
    std::optional<int> seconds = timeout_of(*timeout);
    if (!seconds) {
      out.status = EntryOutcome::Status::BadTimeout;
      return out;
    }
    out.timeout_seconds = *seconds;
  }
  return out;
}

}  // namespace

const OpsToolSpec* OpsToolMap::find(std::string_view name) const {
  // The std::less<> comparator lets a string_view be looked up without building a string; the
  // mapped value is the spec's position in specs_.
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &specs_[it->second];
}

std::vector<std::string> OpsToolMap::names() const {
  std::vector<std::string> out;
  out.reserve(specs_.size());
  for (const OpsToolSpec& spec : specs_) out.push_back(spec.name);
  return out;
}

void OpsToolMap::put(OpsToolSpec spec) {
  // try_emplace stores the next vector index only for a new name; for a name already present the
  // old index stays, so the new spec replaces the old one at its first position.
  auto [it, inserted] = index_.try_emplace(spec.name, specs_.size());
  if (inserted)
    specs_.push_back(std::move(spec));
  else
    specs_[it->second] = std::move(spec);
}

std::vector<std::string> _default_paths(const std::optional<std::string>& prefix,
                                        std::string_view admin_registry_path) {
  std::vector<std::string> paths;
  // The two development paths are added only when get_dev_assets_root yields a root, and they come
  // before the admin and vendor files.
  if (std::optional<std::string> dev_root = get_dev_assets_root()) {
    paths.push_back(get_dev_ops_tools_registry_path(*dev_root));
    paths.push_back(get_dev_vendor_ops_tools_registry_path(*dev_root));
  }
  paths.emplace_back(admin_registry_path);
  paths.push_back(get_vendor_ops_tools_registry_path(prefix));
  return paths;
}

OpsToolMap _parse_tool_map(const std::string& src, const YamlValue& raw_map,
                           std::string_view label) {
  OpsToolMap tools;
  // A missing or null section gives an empty map; the loader rejects that only when both sections
  // are empty.
  if (!raw_map || raw_map->is_null()) return tools;
  const std::string where = ": " + src;
  if (!raw_map->is(Kind::Map)) fail(std::string(label) + " must be a mapping" + where);
  // Outcomes are keyed by node address, so one entry node reached through YAML aliases is judged
  // once, while each name still gets its own message and spec.
  std::unordered_map<const YamlNode*, EntryOutcome> outcomes;
  for (const auto& [key, value] : raw_map->entries) {
    // The key is tested trimmed, but messages use the name as written, so ' A ' appears with its
    // spaces.
    if (!key->is_str() || trim(key->text).empty())
      fail("invalid tool name in " + std::string(label) + where);
    const std::string& name = key->text;
    auto [it, inserted] = outcomes.try_emplace(value.get());
    if (inserted) it->second = read_entry(*value);
    const EntryOutcome& entry = it->second;
    switch (entry.status) {
      case EntryOutcome::Status::NotMapping:
        fail("tool " + name + " spec in " + std::string(label) + " must be a mapping" + where);
      case EntryOutcome::Status::BadImpl:
        fail("tool " + name + " impl must be a non-empty string" + where);
      case EntryOutcome::Status::BadTimeout:
        fail("tool " + name + " timeout_seconds must be 1..600" + where);
      case EntryOutcome::Status::Ok:
        break;
    }
    // Names are trimmed only when stored, so ' A ' and 'A' meet in put, and the later entry
    // replaces the earlier one at its first place.
    tools.put(OpsToolSpec{trim(name), entry.impl, entry.timeout_seconds});
  }
  return tools;
}

OpsToolRegistry load_ops_tool_registry(const std::optional<std::string>& path) {
  return load_ops_tool_registry(path, _default_paths());
}

OpsToolRegistry load_ops_tool_registry(const std::optional<std::string>& path,
                                       const std::vector<std::string>& candidates) {
  std::vector<std::string> given;
  // A non-empty explicit path replaces the candidate list entirely, so a missing explicit file
  // fails as not found without trying any candidate.
  if (path && !path->empty()) given.push_back(*path);
  const std::vector<std::string>& search = given.empty() ? candidates : given;

  std::optional<std::string> found;
  for (const std::string& candidate : search) {
    // A path with a NUL names no file; probing it would test a shorter path.
    if (candidate.find('\0') != std::string::npos) continue;
    // Any existing entry counts as found, a directory included; loading it then fails with its own
    // error kind instead of moving on to the next candidate.
    if (probe_file_type(candidate) != FileType::Absent) {
      found = candidate;
      break;
    }
  }
  if (!found) fail("ops tools registry not found");

  YamlValue doc = load_yaml_file(*found);
  if (!doc->is(Kind::Map)) fail("ops tools registry must be a mapping: " + *found);

  OpsToolRegistry registry;
  registry.builtin_tools = _parse_tool_map(*found, doc->get("builtin_tools"), "builtin_tools");
  registry.external_tools = _parse_tool_map(*found, doc->get("external_tools"), "external_tools");
  if (registry.builtin_tools.empty() && registry.external_tools.empty())
    fail("builtin_tools and external_tools are both empty: " + *found);

  // Stored names are already trimmed, so ' zeta' in one section and zeta in the other count as the
  // same name.
  std::vector<std::string> both;
  for (const OpsToolSpec& spec : registry.external_tools)
    if (registry.builtin_tools.contains(spec.name)) both.push_back(spec.name);
  if (!both.empty()) {
    // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
    std::sort(both.begin(), both.end());
    fail("duplicate tool names across builtin_tools and external_tools: " + describe(Json(both)));
  }
  // FileQuery may appear only among the builtin tools.
  if (registry.external_tools.contains("FileQuery"))
    fail("FileQuery must not appear in external_tools");

  // The name sets were just shown disjoint, so put never replaces anything in this merge, and
  // tools holds every builtin entry followed by every external one.
  for (const OpsToolSpec& spec : registry.builtin_tools) registry.tools.put(spec);
  for (const OpsToolSpec& spec : registry.external_tools) registry.tools.put(spec);
  registry.source_path = *found;
  return registry;
}

}  // namespace tessary::ops
