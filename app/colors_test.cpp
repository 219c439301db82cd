/*
 * Tests the colour table: the defaults in COLOR_SPECS order, each variable overriding only its own
 * key, the fallbacks for unknown keys, and that the process-wide table keeps the values of its
 * first computation.
 */
#include "colors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/temp_env_fixture.h"

namespace tessary {
namespace {

using testing_support::ScopedEnv;

// Clears every colour variable for the test's scope.
void clear_colors(ScopedEnv& scope) {
  // Passing nullopt unsets the variable, so each test starts from the defaults whatever the
  // caller's environment holds.
  for (const ColorSpec& spec : COLOR_SPECS) scope.set(std::string(spec.env_name), std::nullopt);
}

TEST(ColorsTest, DefaultsInTableOrder) {
  ScopedEnv scope;
  clear_colors(scope);
  ColorTable table = ColorTable::from_env();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"standard", "\x1b[0m"},           {"request", "\x1b[1;32m"},
      {"plugin_output", "\x1b[2;3;37m"}, {"reasoning", "\x1b[2;3;37m"},
      {"conclusion", "\x1b[1;33m"},
  };
  EXPECT_EQ(table.entries(), expected);
}

TEST(ColorsTest, VariablesOverrideDefaults) {
  struct Case {
    const char* name;
    const char* variable;
    std::optional<std::string> value;
    const char* key;
    std::string sequence;
  } cases[] = {
      {"conclusion set", "COLOR_CONCLUSION", "[1;36m", "conclusion", "\x1b[1;36m"},
      {"empty counts as unset", "COLOR_CONCLUSION", "", "conclusion", "\x1b[1;33m"},
      {"value used as it stands, blanks included", "COLOR_REQUEST", " [1m ", "request",
       "\x1b [1m "},
      {"reasoning reads COLOR_REASONING_OUTPUT", "COLOR_REASONING_OUTPUT", "[35m", "reasoning",
       "\x1b[35m"},
      {"plugin output", "COLOR_PLUGIN_OUTPUT", "[2m", "plugin_output", "\x1b[2m"},
      {"standard", "COLOR_STANDARD", "[39m", "standard", "\x1b[39m"},
  };
  // Each case opens its own scope, so one case's variable does not carry over into the next.
  for (const auto& c : cases) {
    ScopedEnv scope;
    clear_colors(scope);
    scope.set(c.variable, c.value);
    ColorTable table = ColorTable::from_env();
    // The fallback "missing" equals no expected sequence, so a lookup that misses the key fails
    // the check.
    EXPECT_EQ(table.get(c.key, "missing"), c.sequence) << c.name;
  }
}

TEST(ColorsTest, LookupFallsBackForUnknownKeys) {
  ColorTable table = ColorTable::from_env();
  EXPECT_EQ(table.get("no-such-colour", "fallback"), "fallback");
  // The process-wide lookup falls back to an empty text for every key except "standard".
  EXPECT_EQ(color("no-such-colour"), "");
}

TEST(ColorsTest, ProcessTableIsFixedAtFirstUse) {
  // In a freshly started copy of this program, so that no earlier test has
  // fixed the table yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second init_colors changes nothing, so the child exits 0 only if "conclusion" still has
  // the value set before the first call.
  EXPECT_EXIT(
      {
        ScopedEnv scope;
        clear_colors(scope);
        scope.set("COLOR_CONCLUSION", "[1;36m");
        init_colors();
        scope.set("COLOR_CONCLUSION", "[1;31m");
        init_colors();
        bool fixed = color("conclusion") == "\x1b[1;36m" && color("standard") == "\x1b[0m";
        std::exit(fixed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessary
