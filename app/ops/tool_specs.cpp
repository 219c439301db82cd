/*
 * Loads and checks the YAML spec file that describes an external tool's function, and builds the
 * JSON payload of external tool descriptions. build_ops_external_tools_payload walks the requested
 * names and keeps those that are external in the registry and not reserved. For each one,
 * load_user_tool_spec_by_impl finds <impl>.yaml in the spec directories, reads it under a size
 * limit with _read_small_file, parses it and checks it through _sanitize_parameters and
 * sanitize_property. Those copy only allowed keys into fresh JSON, trimming and cutting texts, and
 * limits on count and total size are checked on the result.
 */
#include "ops/tool_specs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

using Kind = YamlNode::Kind;

[[noreturn]] void fail(const std::string& message) {
  // Every check in this file fails with OpsToolSpecError; read errors from the file itself keep
  // their OSError kind.
  throw OpsToolSpecError(message);
}

// First n code points without the white space they end in, plus "...", for
// texts longer than n code points.
std::string cut(const std::string& text, std::size_t n) {
  // With n = 3, "ab  cd" has 6 code points, so it is cut to "ab  ", trimmed to "ab" and returned
  // as "ab...".
  if (count_code_points(text) <= n) return text;
  return trim_right(std::string_view(text).substr(0, code_point_prefix_bytes(text, n))) + "...";
}

bool is_blank_text(const YamlNode& v) {
  // Non-strings also count as blank, so a number used as a property name or a required item is
  // rejected.
  return !v.is_str() || trim(v.text).empty();
}

// A YAML value given with null counts as not given.
YamlValue given(const YamlNode& map, std::string_view key) {
  YamlValue v = map.get(key);
  return v && !v->is_null() ? v : nullptr;
}

// The keys of `map` outside `allowed` in the described form of a list: texts
// sorted by code point, then keys of other kinds (never allowed) ordered by
// their described form, so the message does not depend on the file's order.
std::optional<std::string> unknown_keys(const YamlNode& map,
                                        std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> texts;
  std::vector<std::string> others;
  for (const auto& [key, value] : map.entries) {
    if (!key->is_str())
      others.push_back(describe(key));
    else if (std::find(allowed.begin(), allowed.end(), key->text) == allowed.end())
      texts.push_back(key->text);
  }
  if (texts.empty() && others.empty()) return std::nullopt;
  std::sort(texts.begin(), texts.end());
  std::stable_sort(others.begin(), others.end());
  std::string out = "[";
  for (const std::string& t : texts) {
    // A size above 1 means something already follows the opening bracket, so a separator is
    // needed.
    if (out.size() > 1) out += ", ";
    out += describe_text(t);
  }
  for (const std::string& o : others) {
    if (out.size() > 1) out += ", ";
    out += o;
  }
  return out + "]";
}

// A YAML number as the JSON value passed on unchanged. Integers beyond the
// 64-bit range have no exact JSON value here and cannot be sent.
Json number_value(const YamlNode& v) {
  // Floats go out as doubles and int64 values as signed integers. Anything larger is parsed from
  // int_text as an unsigned 64-bit value and is accepted only if the whole text is consumed, so a
  // value past the unsigned range, or a negative one past int64, fails.
  if (v.is(Kind::Float)) return v.real;
  if (v.fits_int64) return v.integer;
  std::uint64_t u = 0;
  const std::string& t = v.int_text;
  auto res = std::from_chars(t.data(), t.data() + t.size(), u);
  if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return u;
  fail("external tool specs must be JSON-serializable");
}

bool is_string_length_bound(const YamlNode& v) {
  // Only an int64 within 0..MAX_STRING_LENGTH_BOUND passes; bools and floats such as 5.0 are
  // refused.
  return v.is(Kind::Int) && v.fits_int64 && v.integer >= 0 && v.integer <= MAX_STRING_LENGTH_BOUND;
}

// Builds a new object holding only the allowed keys, each added after its check; `shown` is the
// property name as described for messages and `where` the ": path" suffix.
Json sanitize_property(const std::string& where, const std::string& shown, const YamlNode& prop) {
  const std::string at = "tool spec property " + shown;
  if (!prop.is(Kind::Map)) fail(at + " must be a mapping" + where);
  if (auto keys = unknown_keys(prop, {"type", "description", "enum", "minimum", "maximum",
                                      "minLength", "maxLength", "pattern"}))
    fail(at + " has unknown keys " + *keys + where);

  Json out = Json::object();
  YamlValue type = given(prop, "type");
  // type is required and checked before the other keys, so a property without a valid type fails
  // on type even when other values are also wrong.
  if (!type || !type->is_str() ||
      (type->text != "string" && type->text != "integer" && type->text != "number" &&
       type->text != "boolean"))
    fail(at + ".type must be one of 'string','integer','number','boolean'" + where);
  out["type"] = type->text;

  if (YamlValue desc = given(prop, "description")) {
    if (!desc->is_str()) fail(at + ".description must be a string" + where);
    // Trimming before cut means trailing white space is neither counted nor sent.
    out["description"] = cut(trim(desc->text), MAX_PARAM_DESC_CHARS);
  }

  if (YamlValue values = given(prop, "enum")) {
    if (!values->is(Kind::Seq)) fail(at + ".enum must be a list" + where);
    if (values->items.size() > MAX_ENUM_VALUES) fail(at + ".enum too large (>64)" + where);
    Json list = Json::array();
    for (const YamlValue& item : values->items) {
      // Null and bool are refused here with their own message instead of reaching the
      // string/number test below.
      if (item->is_null() || item->is(Kind::Bool))
        fail(at + ".enum must not contain null/bool" + where);
      if (_is_number(item)) {
        list.push_back(number_value(*item));
      } else if (item->is_str()) {
        // Enum strings are trimmed before the length check, so padding does not count toward the
        // limit.
        std::string text = trim(item->text);
        if (count_code_points(text) > MAX_ENUM_VALUE_CHARS)
          fail(at + ".enum value too long" + where);
        list.push_back(std::move(text));
      } else {
        fail(at + ".enum values must be string/number" + where);
      }
    }
    out["enum"] = std::move(list);
  }

  for (const char* key : {"minimum", "maximum"}) {
    if (YamlValue v = given(prop, key)) {
      if (!_is_number(v)) fail(at + "." + key + " must be a number" + where);
      out[key] = number_value(*v);
    }
  }
  for (const char* key : {"minLength", "maxLength"}) {
    if (YamlValue v = given(prop, key)) {
      if (!is_string_length_bound(*v)) fail(at + "." + key + " must be int 0..4096" + where);
      // integer is read only after is_string_length_bound has shown that it fits int64.
      out[key] = v->integer;
    }
  }

  if (YamlValue pattern = given(prop, "pattern")) {
    if (!pattern->is_str()) fail(at + ".pattern must be a string" + where);
    std::string text = trim(pattern->text);
    if (count_code_points(text) > MAX_PARAM_PATTERN_CHARS) fail(at + ".pattern too long" + where);
    out["pattern"] = std::move(text);
  }
  return out;
}

}  // namespace

// Only description and parameters are sent; the tool's name becomes this object's key in the
// payload.
Json ToolFunctionSpec::to_payload() const {
  Json out = Json::object();
  out["description"] = description;
  out["parameters"] = parameters;
  return out;
}

bool _is_number(const YamlValue& value) {
  // A null YamlValue is not a number, so callers may pass the result of a lookup directly.
  return value && (value->is(Kind::Int) || value->is(Kind::Float));
}

// The search order is the development ops spec directory, the admin directory, the development
// vendor directory, then the vendor directory; the first existing file wins in
// load_user_tool_spec_by_impl.
std::vector<std::string> _spec_paths_for_impl(const std::string& impl,
                                              const std::optional<std::string>& prefix,
                                              std::string_view admin_spec_dir) {
  const std::string file = impl + ".yaml";
  std::optional<std::string> dev_root = get_dev_assets_root();
  std::vector<std::string> paths;
  if (dev_root) paths.push_back(join_path(get_dev_ops_tools_spec_dir(*dev_root), file));
  paths.push_back(join_path(admin_spec_dir, file));
  if (dev_root) paths.push_back(join_path(get_dev_vendor_tools_spec_dir(*dev_root), file));
  paths.push_back(join_path(get_vendor_tools_spec_dir(prefix), file));
  return paths;
}

std::string _read_small_file(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot hold the load in open(2)
  // or in a read; like every other asset it must be a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) raise_os_error(path);
  struct stat st {};
  // fstat on the open descriptor checks the file that was actually opened, not whatever the path
  // names later.
  if (::fstat(fd.get(), &st) != 0) raise_os_error(path);
  // Directories fail with EISDIR and any other non-regular type with EINVAL, both as OSError.
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, path);

  // One byte beyond the limit is enough to know the file is too large.
  std::string bytes(MAX_SPEC_FILE_BYTES + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop runs until the buffer is full or end of
  // file, and retries on EINTR.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_os_error(path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got > MAX_SPEC_FILE_BYTES) {
    // The file's own size; what we read when it grew since the fstat.
    std::size_t size = got;
    if (static_cast<std::size_t>(st.st_size) > size) size = static_cast<std::size_t>(st.st_size);
    fail("tool spec too large: " + path + " (" + std::to_string(size) + " bytes)");
  }
  return decode_utf8_replace(bytes);
}

Json _sanitize_parameters(const std::string& src, const YamlValue& params) {
  const std::string where = ": " + src;
  // The caller has already checked that params is a mapping.
  if (auto keys = unknown_keys(*params, {"type", "properties", "required", "additionalProperties"}))
    fail("tool spec parameters has unknown keys " + *keys + where);
  // get, not given, is used here, so an explicit null fails just like a missing type.
  YamlValue type = params->get("type");
  if (!type || !type->is_str() || type->text != "object")
    fail("tool spec parameters.type must be 'object'" + where);

  Json properties = Json::object();
  YamlValue raw_props = given(*params, "properties");
  if (raw_props) {
    if (!raw_props->is(Kind::Map))
      fail("tool spec parameters.properties must be a mapping" + where);
    // The count is checked before any property is read, so an oversized mapping fails whatever its
    // entries hold.
    if (raw_props->entries.size() > MAX_PROPERTIES)
      fail("tool spec has too many properties (>64)" + where);
    for (const auto& [key, value] : raw_props->entries) {
      if (is_blank_text(*key)) fail("tool spec has invalid property name" + where);
      // Two names equal after trimming write the same JSON key, and the later property replaces
      // the earlier one.
      std::string name = trim(key->text);
      properties[name] = sanitize_property(where, describe_text(name), *value);
    }
  }

  Json required = Json::array();
  if (YamlValue raw_required = given(*params, "required")) {
    // A single non-string or blank item rejects the whole list.
    if (!raw_required->is(Kind::Seq) ||
        std::any_of(raw_required->items.begin(), raw_required->items.end(),
                    [](const YamlValue& item) { return is_blank_text(*item); }))
      fail("tool spec parameters.required must be a list of strings" + where);
    // The limit counts items before duplicates are removed.
    if (raw_required->items.size() > MAX_REQUIRED_FIELDS)
      fail("tool spec required too large (>64)" + where);
    std::vector<std::string> seen;
    for (const YamlValue& item : raw_required->items) {
      std::string name = trim(item->text);
      // Required names are matched against the trimmed property names stored above.
      if (!properties.contains(name))
        fail("tool spec required contains unknown property " + describe_text(name) + where);
      // Duplicates are dropped and the first occurrence keeps its place: b, a, b gives b, a.
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
    }
    required = Json(seen);
  }

  Json out = Json::object();
  // required is always present, as an empty list when it is not given.
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = std::move(required);
  return out;
}

ToolFunctionSpec load_user_tool_spec_by_impl(const std::string& raw_impl,
                                             const std::optional<std::string>& prefix,
                                             std::string_view admin_spec_dir) {
  std::string impl = trim(raw_impl);
  // A blank impl fails before any search.
  if (impl.empty()) fail("impl must be a non-empty string");
  std::optional<std::string> found;
  // A NUL names no file: a lookup would stop at it and read another file.
  if (impl.find('\0') == std::string::npos) {
    for (const std::string& candidate : _spec_paths_for_impl(impl, prefix, admin_spec_dir)) {
      if (probe_file_type(candidate) != FileType::Absent) {
        found = candidate;
        break;
      }
    }
  }
  if (!found) fail("external tool spec not found for impl " + describe_text(impl));
  const std::string& path = *found;
  const std::string where = ": " + path;

  // Read errors, including a file that is too large or not regular, occur before parsing.
  YamlValue doc = parse_yaml(_read_small_file(path));
  if (!doc->is(Kind::Map)) fail("tool spec must be a YAML mapping" + where);
  if (auto keys = unknown_keys(*doc, {"description", "parameters"}))
    fail("tool spec has unknown keys " + *keys + where);

  ToolFunctionSpec spec;
  if (YamlValue desc = given(*doc, "description")) {
    if (!desc->is_str()) fail("tool spec description must be a string" + where);
    spec.description = cut(trim(desc->text), MAX_TOOL_DESC_CHARS);
  }
  YamlValue params = doc->get("parameters");
  // parameters is required, while description may be missing and then keeps its default.
  if (!params || !params->is(Kind::Map)) fail("tool spec parameters must be a mapping" + where);
  spec.parameters = _sanitize_parameters(path, params);
  return spec;
}

Json build_ops_external_tools_payload(const OpsToolRegistry& registry, const Json& known_tools,
                                      const std::optional<std::string>& prefix,
                                      std::string_view admin_spec_dir) {
  if (!known_tools.is_array()) fail("known_tools must be a list");
  Json out = Json::object();
  for (const Json& entry : known_tools) {
    // Non-string and blank entries are skipped without error.
    if (!entry.is_string()) continue;
    std::string name = trim(entry.get_ref<const std::string&>());
    if (name.empty()) continue;
    // Reserved names are skipped even when the registry lists them as external tools.
    if (std::find(RESERVED_BUILTIN_SECURITY_TOOLNAMES.begin(),
                  RESERVED_BUILTIN_SECURITY_TOOLNAMES.end(),
                  name) != RESERVED_BUILTIN_SECURITY_TOOLNAMES.end())
      continue;
    const OpsToolSpec* tool = registry.external_tools.find(name);
    if (!tool) continue;  // builtin or unknown: nothing to describe
    // A name repeated in known_tools loads its spec again and overwrites the same key, so the
    // count does not grow.
    out[name] = load_user_tool_spec_by_impl(tool->impl, prefix, admin_spec_dir).to_payload();
    // The count is checked after each insert, so the loop stops as soon as the limit is passed,
    // before more specs are loaded.
    if (out.size() > MAX_EXTERNAL_TOOLS_COUNT) fail("ops.external_tools too many tools (>64)");
  }
  std::size_t size = 0;
  try {
    // size_measure's ValueError is reported as a serialization failure of the specs.
    size = size_measure(out);
  } catch (const ValueError&) {
    fail("external tool specs must be JSON-serializable");
  }
  if (size > MAX_USER_TOOLS_JSON_BYTES) fail("ops.external_tools too large (>32768 bytes)");
  return out;
}

Json build_ops_external_tools_payload(const OpsToolRegistry& registry,
                                      const std::vector<std::string>& known_tools,
                                      const std::optional<std::string>& prefix,
                                      std::string_view admin_spec_dir) {
  // The names become a JSON array, so both overloads share one path of checks.
  return build_ops_external_tools_payload(registry, Json(known_tools), prefix, admin_spec_dir);
}

}  // namespace tessary::ops
