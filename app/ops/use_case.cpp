#include "ops/use_case.h"

#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

using Kind = YamlNode::Kind;
// A normalised list, shared by every rule that names the same list node.
using TextList = std::shared_ptr<const std::vector<std::string>>;

constexpr std::string_view kFileQuery = "FileQuery";
constexpr std::string_view kExact = ALLOWED_MATCH_MODES[0];
constexpr std::string_view kPathPrefixReal = ALLOWED_MATCH_MODES[1];
const std::string kTooLarge =
    "use-case.tool_config too large (>" + std::to_string(MAX_TOOL_CONFIG_BYTES) + " bytes)";
const std::string kNotSerializable = "use-case.tool_config must be JSON-serializable";
// An invalid match value is quoted whole up to this length of its described
// form; a larger one (only nested aliases make one cheaply) shows just its
// opening bracket, so that a message never expands the document.
constexpr std::size_t kMaxShownValue = 65536;

[[noreturn]] void invalid(const std::string& message) {
  throw ValueError(message);
}

// The trimmed text of a string with something besides white space.
std::optional<std::string> non_blank(const YamlValue& v) {
  if (!v || !v->is_str()) return std::nullopt;
  std::string text = trim(v->text);
  if (text.empty()) return std::nullopt;
  return text;
}

std::size_t sat_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

std::size_t json_text_size(std::string_view s) {
  std::string literal;
  append_json_string(literal, s, false);
  return literal.size();
}

// Size measure of an object from its keys and the measures of its values
// (sorting the keys does not change the length).
std::size_t object_size(const std::vector<std::pair<std::string_view, std::size_t>>& entries) {
  std::size_t size = 2;
  for (std::size_t i = 0; i < entries.size(); ++i)
    size = sat_add(size,
                   sat_add((i ? 2 : 0) + json_text_size(entries[i].first) + 2, entries[i].second));
  return size;
}

std::size_t list_size(const std::vector<std::string>& texts) {
  std::size_t size = 2;
  for (std::size_t i = 0; i < texts.size(); ++i)
    size = sat_add(size, (i ? 2 : 0) + json_text_size(texts[i]));
  return size;
}

// Entries in the order of their first key; a later key replaces the value.
template <typename T>
class OrderedEntries {
 public:
  void put(const std::string& key, T value) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh)
      items_.emplace_back(key, std::move(value));
    else
      items_[it->second].second = std::move(value);
  }
  const T* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  T* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const std::vector<std::pair<std::string, T>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, T>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Whether a match value takes the default mode: the values that count as
// empty (null, false, zero, blank text, empty collections).
bool counts_as_empty(const YamlNode& n) {
  switch (n.kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !n.boolean;
    case Kind::Int:
      return n.int_text == "0";
    case Kind::Float:
      return n.real == 0.0;
    case Kind::Str:
      return trim(n.text).empty();
    case Kind::Binary:
      return n.text.empty();
    case Kind::Timestamp:
      return false;
    case Kind::Seq:
      return n.items.empty();
    case Kind::Map:
    case Kind::Set:
      return n.entries.empty();
  }
  return false;
}

// An upper bound of the length of describe(n), each shared node walked once.
std::size_t described_bound(const YamlNode& n,
                            std::unordered_map<const YamlNode*, std::size_t>& memo) {
  if (auto it = memo.find(&n); it != memo.end()) return it->second;
  std::size_t size = 0;
  switch (n.kind) {
    case Kind::Null:
    case Kind::Bool:
      size = 5;
      break;
    case Kind::Int:
      size = n.int_text.size();
      break;
    case Kind::Float:
      size = 32;
      break;
    case Kind::Str:
    case Kind::Timestamp:
    case Kind::Binary:
      size = sat_add(4 * n.text.size(), 3);  // every byte may become \xNN
      break;
    case Kind::Seq:
      size = 2;
      for (const auto& item : n.items)
        size = sat_add(size, sat_add(described_bound(*item, memo), 2));
      break;
    case Kind::Map:
    case Kind::Set:
      size = 5;
      for (const auto& [k, v] : n.entries)
        size = sat_add(size,
                       sat_add(sat_add(described_bound(*k, memo), described_bound(*v, memo)), 4));
      break;
  }
  memo.emplace(&n, size);
  return size;
}

// The text form of a match value for its message.
std::string shown_text(const YamlValue& v) {
  if (v->is(Kind::Seq) || v->is(Kind::Map) || v->is(Kind::Set)) {
    std::unordered_map<const YamlNode*, std::size_t> memo;
    if (described_bound(*v, memo) > kMaxShownValue)
      return (v->is(Kind::Seq) ? "[" : "{") + std::string(TRUNCATION_MARKER);
  }
  return text_form(v);
}

// The text a mapping key becomes in JSON. Non-text keys are put to the
// converter itself so that the normal form always agrees with it.
std::string json_key_text(const YamlValue& key) {
  if (key->is_str()) return key->text;
  auto probe = std::make_shared<YamlNode>();
  probe->kind = Kind::Map;
  probe->entries.emplace_back(key, std::make_shared<const YamlNode>());
  return yaml_to_json(probe).begin().key();
}

std::vector<std::string> dir_entries(const std::vector<std::string>& texts,
                                     const std::string& field) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    if (!starts_with(text, "/"))
      invalid("use-case.tool_config." + field +
              " entries must be absolute paths: " + describe_text(text));
    std::string dir = text;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (seen.insert(dir).second) out.push_back(std::move(dir));
  }
  return out;
}

struct Rule {
  std::string match;
  TextList allow, deny;
};

// A tool's normalised restrict.
struct Restrict {
  std::vector<std::pair<std::string, Rule>> rules;
  std::size_t size = 0;  // its size measure
};

struct Tool {
  YamlValue mapping;
  std::shared_ptr<const Restrict> restrict;  // null when the file has none or null
  bool file_query = false;
};

// One entry of a tool's normal form: a value as loaded, or the normalised
// restrict in place of the file's.
struct ToolEntry {
  YamlValue value;
  std::shared_ptr<const Restrict> restrict;
};

// Validates a tool_config section and builds its normal form. Work is kept
// per shared node, so aliases cost neither time nor memory before the size
// check has bounded the result.
class ToolConfigReader {
 public:
  Json read(const YamlNode& section) {
    if (!section.is(Kind::Map)) invalid("use-case.tool_config must be a mapping");
    OrderedEntries<Tool> tools;
    for (const auto& [key, value] : section.entries) {
      auto name = non_blank(key);
      if (!name) invalid("use-case.tool_config keys must be non-empty strings");
      if (!value->is(Kind::Map))
        invalid("use-case.tool_config[" + key->text + "] must be a mapping");
      tools.put(*name, read_tool(*name, value));
    }

    std::vector<std::shared_ptr<const OrderedEntries<ToolEntry>>> entries;
    try {
      for (const auto& [name, tool] : tools.items()) entries.push_back(entries_of(tool));
    } catch (const ValueError&) {
      invalid(kNotSerializable);
    }

    check_size(tools, entries);

    Json out = Json::object();
    try {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        Json tool = Json::object();
        for (const auto& [key, entry] : entries[i]->items())
          tool[key] = entry.restrict ? restrict_json(*entry.restrict) : yaml_to_json(entry.value);
        out[tools.items()[i].first] = std::move(tool);
      }
    } catch (const ValueError&) {
      invalid(kNotSerializable);
    }
    // The tally only kept the build bounded; the written form has the last word.
    if (size_measure(out) > MAX_TOOL_CONFIG_BYTES) invalid(kTooLarge);
    return out;
  }

 private:
  Tool read_tool(const std::string& name, const YamlValue& mapping) {
    Tool tool{mapping, nullptr, name == kFileQuery};
    YamlValue restrict = lookup(mapping, "restrict");
    if (restrict && !restrict->is_null())
      tool.restrict = restrict_of(name, restrict, tool.file_query);
    else if (tool.file_query)
      invalid("use-case.tool_config.FileQuery.restrict.path must be a mapping");
    return tool;
  }

  std::shared_ptr<const Restrict> restrict_of(const std::string& tool, const YamlValue& node,
                                              bool file_query) {
    auto memo_key = std::make_pair(node.get(), file_query);
    if (auto it = restricts_.find(memo_key); it != restricts_.end()) return it->second;
    if (!node->is(Kind::Map))
      invalid("use-case.tool_config[" + tool + "].restrict must be a mapping");

    struct Pending {
      YamlValue raw;
      TextList allow, deny;
    };
    OrderedEntries<Pending> pending;
    for (const auto& [key, rule] : node->entries) {
      auto param = non_blank(key);
      if (!param)
        invalid("use-case.tool_config[" + tool + "].restrict keys must be non-empty strings");
      if (!rule->is(Kind::Map))
        invalid("use-case.tool_config[" + tool + "].restrict[" + key->text + "] must be a mapping");
      std::string field = tool + ".restrict." + key->text;
      TextList allow = text_list(lookup(rule, "allow"), field + ".allow");
      TextList deny = text_list(lookup(rule, "deny"), field + ".deny");
      pending.put(*param, Pending{rule, std::move(allow), std::move(deny)});
    }

    // Modes are checked only once every parameter's lists have passed.
    OrderedEntries<Rule> rules;
    for (const auto& [param, p] : pending.items()) {
      bool path_rule = file_query && param == "path";
      std::string mode =
          match_mode(tool, param, lookup(p.raw, "match"), path_rule ? kPathPrefixReal : kExact);
      rules.put(param, Rule{std::move(mode), p.allow, p.deny});
    }

    if (file_query) {
      Rule* path = rules.find("path");
      if (!path) invalid("use-case.tool_config.FileQuery.restrict.path must be a mapping");
      const YamlValue& raw = pending.find("path")->raw;
      if (!raw->has("allow") || !raw->has("deny"))
        invalid("use-case.tool_config.FileQuery.restrict.path must include both allow and deny");
      if (path->match != kPathPrefixReal)
        invalid("use-case.tool_config.FileQuery.restrict.path.match is fixed to path_prefix_real");
      path->allow = std::make_shared<const std::vector<std::string>>(
          dir_entries(*path->allow, "FileQuery.restrict.path.allow"));
      path->deny = std::make_shared<const std::vector<std::string>>(
          dir_entries(*path->deny, "FileQuery.restrict.path.deny"));
    }

    auto out = std::make_shared<Restrict>();
    out->rules = rules.items();
    std::vector<std::pair<std::string_view, std::size_t>> sizes;
    for (const auto& [param, rule] : out->rules)
      sizes.emplace_back(param, object_size({{"match", json_text_size(rule.match)},
                                             {"allow", list_size(*rule.allow)},
                                             {"deny", list_size(*rule.deny)}}));
    out->size = object_size(sizes);
    restricts_.emplace(memo_key, out);
    return out;
  }

  // mapping->get(key) scanned once per node and key: aliases may name one
  // large mapping as many tools or rules.
  YamlValue lookup(const YamlValue& mapping, std::string_view key) {
    auto [it, fresh] = lookups_.try_emplace({mapping.get(), key});
    if (fresh) it->second = mapping->get(key);
    return it->second;
  }

  TextList text_list(const YamlValue& value, const std::string& field) {
    if (!value || value->is_null()) return empty_list_;
    if (auto it = lists_.find(value.get()); it != lists_.end()) return it->second;
    auto list = std::make_shared<const std::vector<std::string>>(_norm_str_list(value, field));
    lists_.emplace(value.get(), list);
    return list;
  }

  static std::string match_mode(const std::string& tool, const std::string& param,
                                const YamlValue& value, std::string_view fallback) {
    if (!value || counts_as_empty(*value)) return std::string(fallback);
    std::string mode = trim(shown_text(value));
    if (mode != kExact && mode != kPathPrefixReal)
      invalid("use-case.tool_config[" + tool + "].restrict[" + param +
              "].match invalid: " + describe_text(mode));
    return mode;
  }

  // The entries of a tool's normal form, with keys as JSON names them. Raises
  // ValueError for any part without a JSON form.
  std::shared_ptr<const OrderedEntries<ToolEntry>> entries_of(const Tool& tool) {
    auto memo_key = std::make_pair(tool.mapping.get(), tool.file_query);
    if (auto it = entries_.find(memo_key); it != entries_.end()) return it->second;
    auto out = std::make_shared<OrderedEntries<ToolEntry>>();
    for (const auto& [key, value] : tool.mapping->entries) {
      bool text_key = key->is_str();
      // FileQuery takes its directories only from restrict.path.
      if (tool.file_query && text_key && (key->text == "allow_dirs" || key->text == "deny_dirs"))
        continue;
      if (tool.restrict && text_key && key->text == "restrict") {
        out->put(key->text, ToolEntry{nullptr, tool.restrict});
        continue;
      }
      std::string name = json_key_text(key);
      require_json(value);
      out->put(name, ToolEntry{value, nullptr});
    }
    entries_.emplace(memo_key, out);
    return out;
  }

  // Raises ValueError unless the converter takes every part of v; shared
  // nodes are looked at once.
  void require_json(const YamlValue& v) {
    if (!checked_.insert(v.get()).second) return;
    switch (v->kind) {
      case Kind::Str:
        return;
      case Kind::Seq:
        for (const auto& item : v->items) require_json(item);
        return;
      case Kind::Map:
        for (const auto& [key, value] : v->entries) {
          json_key_text(key);
          require_json(value);
        }
        return;
      default:
        yaml_to_json(v);
    }
  }

  // Adds up the measure without building anything and stops at the limit, so
  // that a tool mapping shared under many names is measured only as far as
  // needed.
  static void check_size(
      const OrderedEntries<Tool>& tools,
      const std::vector<std::shared_ptr<const OrderedEntries<ToolEntry>>>& entries) {
    std::size_t total = 0;
    auto add = [&total](std::size_t n) {
      total = sat_add(total, n);
      if (total > MAX_TOOL_CONFIG_BYTES) invalid(kTooLarge);
    };
    add(2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      add((i ? 2 : 0) + json_text_size(tools.items()[i].first) + 2 + 2);
      const auto& items = entries[i]->items();
      for (std::size_t j = 0; j < items.size(); ++j) {
        const ToolEntry& entry = items[j].second;
        add((j ? 2 : 0) + json_text_size(items[j].first) + 2);
        add(entry.restrict ? entry.restrict->size : yaml_size_measure(entry.value));
      }
    }
  }

  static Json restrict_json(const Restrict& restrict) {
    Json out = Json::object();
    for (const auto& [param, rule] : restrict.rules)
      out[param] = Json{{"match", rule.match}, {"allow", *rule.allow}, {"deny", *rule.deny}};
    return out;
  }

  const TextList empty_list_ = std::make_shared<const std::vector<std::string>>();
  std::unordered_map<const YamlNode*, TextList> lists_;
  std::map<std::pair<const YamlNode*, bool>, std::shared_ptr<const Restrict>> restricts_;
  std::map<std::pair<const YamlNode*, bool>, std::shared_ptr<const OrderedEntries<ToolEntry>>>
      entries_;
  std::unordered_set<const YamlNode*> checked_;
  // Keys are literals of this file.
  std::map<std::pair<const YamlNode*, std::string_view>, YamlValue> lookups_;
};

std::string optional_text(const YamlNode& doc, std::string_view key) {
  YamlValue v = doc.get(key);
  if (!v) return "";
  if (!v->is_str()) invalid("use-case." + std::string(key) + " must be a string");
  return trim(v->text);
}

bool optional_switch(const YamlNode& doc, std::string_view key) {
  YamlValue v = doc.get(key);
  if (!v) return false;
  if (!v->is(Kind::Bool)) invalid("use-case." + std::string(key) + " must be a boolean");
  return v->boolean;
}

}  // namespace

std::vector<std::string> _norm_str_list(const YamlValue& value, const std::string& field) {
  if (!value || value->is_null()) return {};
  if (!value->is(Kind::Seq)) invalid("use-case.tool_config." + field + " must be a list");
  std::vector<std::string> out;
  std::unordered_set<const YamlNode*> taken;
  std::unordered_set<std::string> seen;
  for (const auto& item : value->items) {
    if (!taken.insert(item.get()).second) continue;  // an alias of an entry already taken
    auto text = non_blank(item);
    if (!text) invalid("use-case.tool_config." + field + " entries must be non-empty strings");
    if (seen.insert(*text).second) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> _norm_dir_list(const YamlValue& value, const std::string& field) {
  return dir_entries(_norm_str_list(value, field), field);
}

std::optional<Json> _parse_tool_config(const YamlValue& raw) {
  if (!raw || raw->is_null()) return std::nullopt;
  return ToolConfigReader().read(*raw);
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> _parse_tools(
    const YamlValue& value) {
  if (!value || !value->is(Kind::Seq) || value->items.empty())
    invalid("use-case.tools must be a non-empty list");
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::map<std::string, std::string> run_as;
  // Name and run mode of each mapping entry read, so that an entry named
  // again through aliases is not scanned again.
  std::unordered_map<const YamlNode*, std::pair<std::string, std::string>> read;
  for (const auto& entry : value->items) {
    std::string name;
    if (entry->is_str()) {
      name = trim(entry->text);
      if (name.empty()) invalid("use-case.tools contains empty string");
    } else if (entry->is(Kind::Map)) {
      auto [it, fresh] = read.try_emplace(entry.get());
      if (fresh) {
        auto given = non_blank(entry->get("name"));
        if (!given) invalid("use-case.tools entry.name must be a non-empty string");
        std::string mode = "user";
        if (YamlValue r = entry->get("run_as")) {
          if (!r->is_str()) invalid("use-case.tools[" + *given + "].run_as must be a string");
          mode = ascii_lower(trim(r->text));
          if (mode != "user" && mode != "sudo")
            invalid("use-case.tools[" + *given + "].run_as must be 'user' or 'sudo'");
        }
        it->second = {std::move(*given), std::move(mode)};
      }
      name = it->second.first;
      run_as[name] = it->second.second;
    } else {
      invalid("use-case.tools entries must be string or mapping");
    }
    if (seen.insert(name).second) names.push_back(name);
  }
  return {std::move(names), std::move(run_as)};
}

UseCase load_use_case(const std::string& path) {
  YamlValue doc = load_yaml_file(path);
  if (!doc->is(Kind::Map)) invalid("use-case must be a YAML mapping");

  auto id = non_blank(doc->get("id"));
  if (!id) invalid("use-case.id must be a non-empty string");
  std::string description = optional_text(*doc, "description");
  std::string instruction = optional_text(*doc, "instruction");
  std::string background = optional_text(*doc, "background");
  auto [tools, run_as] = _parse_tools(doc->get("tools"));
  std::optional<Json> tool_config = _parse_tool_config(doc->get("tool_config"));
  bool internal_knowledge = optional_switch(*doc, "use_internal_knowledge");
  bool platform_release = optional_switch(*doc, "use_platform_release_information");
  std::string output_mode = "text";
  if (YamlValue mode = doc->get("output_mode")) {
    if (!mode->is_str() || (mode->text != "text" && mode->text != "json"))
      invalid("use-case.output_mode must be 'text' or 'json'");
    output_mode = mode->text;
  }

  return UseCase{
      .id = std::move(*id),
      .description = std::move(description),
      .instruction = std::move(instruction),
      .tools = std::move(tools),
      .background = std::move(background),
      .output_mode = std::move(output_mode),
      .use_internal_knowledge = internal_knowledge,
      .use_platform_release_information = platform_release,
      .tool_run_as = std::move(run_as),
      .tool_config = std::move(tool_config),
  };
}

}  // namespace tessary::ops
