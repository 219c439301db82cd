#include "common/json.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace tessary {
namespace {

TEST(JsonTest, ParsesInInsertionOrderAndKeepsLaterDuplicate) {
  Json v = parse_json(R"({"z": 1, "a": {"y": [1, 2.5, "\u00e9"]}, "z": 3})");
  EXPECT_EQ(json_log(v), "{\"z\": 3, \"a\": {\"y\": [1, 2.5, \"\xC3\xA9\"]}}");
  EXPECT_EQ(parse_json("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(parse_json("1e2").is_number_float());
}

TEST(JsonTest, RefusesWhatItCannotKeepExactly) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  } cases[] = {
      {"integer beyond 64 bits", "[123456789012345678901234567890]",
       "integer out of range: 123456789012345678901234567890"},
      {"negative integer beyond 64 bits", "-99999999999999999999", "integer out of range"},
      {"float overflow", "1e400", "number overflow"},
      {"truncated", "{\"a\": ", "syntax error"},
      {"trailing garbage", "{} x", "syntax error"},
      {"lone surrogate", "\"\\ud800\"", "surrogate"},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "nesting deeper than 512"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const JSONDecodeError& e) {
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << c.name << ": " << e.message();
    }
  }
  EXPECT_NO_THROW(parse_json(std::string(512, '[') + std::string(512, ']')));
}

}  // namespace
}  // namespace tessary
