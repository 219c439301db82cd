#include "common/json.h"

#include <string>
#include <vector>

#include "common/errors.h"

namespace tessary {

namespace {

// Builds the value ourselves so the raw text of every number is seen: the
// stock parser turns an out-of-range integer into a float without notice.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string failure;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    if (raw.find_first_of(".eE") == string_t::npos) {
      failure = "integer out of range: " + raw;
      return false;
    }
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = ex.what();
    // Drop nlohmann's internal prefix "[json.exception.parse_error.101] ".
    if (auto p = failure.find("] "); failure.starts_with("[json.exception") && p != std::string::npos)
      failure.erase(0, p + 2);
    return false;
  }

 private:
  std::vector<Json> stack_;
  std::vector<std::string> keys_;

  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().push_back(std::move(v));
    } else {
      stack_.back()[keys_.back()] = std::move(v);
      keys_.pop_back();
    }
    return true;
  }
  bool open(Json container) {
    // Writers and the described form recurse; bound the depth they will see.
    if (stack_.size() >= MAX_JSON_DEPTH) {
      failure = "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }
  bool close() {
    Json done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }
};

}  // namespace

Json parse_json(std::string_view text) {
  Builder builder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            true, false);
  if (!ok) throw JSONDecodeError(builder.failure.empty() ? "invalid JSON" : builder.failure);
  return std::move(builder.root);
}

}  // namespace tessary
