// A safe YAML 1.1 reader that builds plain data. Anchored nodes are shared
// through aliases, never copied, so a document of nested aliases costs memory
// in proportion to its text, not to its expanded size.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/forms.h"

namespace tessary {

struct YamlNode;
using YamlValue = std::shared_ptr<const YamlNode>;

struct YamlNode {
  enum class Kind { Null, Bool, Int, Float, Str, Timestamp, Binary, Seq, Map, Set };
  Kind kind = Kind::Null;

  bool boolean = false;
  // Int: the exact decimal digits with an optional leading "-", whatever its
  // size; fits_int64 tells whether `integer` holds the same value.
  std::string int_text;
  bool fits_int64 = false;
  std::int64_t integer = 0;
  double real = 0.0;  // Float
  // Str: the text; Timestamp: the scalar as written; Binary: the decoded bytes.
  std::string text;
  std::vector<YamlValue> items;                          // Seq
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // Map, file order; Set keys (values null)

  bool is(Kind k) const { return kind == k; }
  bool is_null() const { return kind == Kind::Null; }
  bool is_str() const { return kind == Kind::Str; }
  // The value of the entry whose key is the text `key`, or nullptr.
  YamlValue get(std::string_view key) const;
  // Whether a mapping entry with the text key exists (its value may be null).
  bool has(std::string_view key) const;
};

// Parses exactly one document. An empty text (or one holding only comments)
// is null. Raises YAMLError for malformed YAML, a second document, a tag
// outside the standard set, a recursive alias or an unhashable key, and
// UnicodeDecodeError for text that is not UTF-8.
YamlValue parse_yaml(std::string_view text);
// Reads the file and parses it; the file's failures raise OSError, and so
// does anything but a regular file (EINVAL), without blocking on a FIFO.
YamlValue load_yaml_file(const std::string& path);

// The described form: as for JSON values, with a timestamp shown as its text
// in the described form of a text, binary as b'...', a set as {a, b}.
std::string describe(const YamlValue& v);
// The text itself for a string, the described form for anything else.
std::string text_form(const YamlValue& v);

// Converts to a JSON value. Scalar mapping keys become texts as a JSON
// writer names them: a number in its number text, "true", "false", "null";
// keys that then coincide keep the later value at the first place. Raises
// ValueError when some part has no JSON form: a timestamp, binary, a set, a
// timestamp key, an integer beyond 64 bits, or a NaN or infinite float.
Json yaml_to_json(const YamlValue& v);
// The size measure of yaml_to_json(v) computed without expanding shared
// nodes (memoised per node); saturates at SIZE_MAX. Only meaningful when the
// conversion succeeds.
std::size_t yaml_size_measure(const YamlValue& v);

}  // namespace tessary
