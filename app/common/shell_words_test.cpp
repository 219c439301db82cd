/*
 * Checks split_shell_words against a table of inputs and against the two messages for unfinished
 * input. It then checks the exact text that shell_join produces, and that splitting the joined
 * text returns the original awkward words.
 */
#include "common/shell_words.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace tessary {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWordsTest, SplitsLikeAPosixShellWithoutComments) {
  struct Case {
    const char* name;
    std::string text;
    Words words;
  } cases[] = {
      {"blanks of every kind separate", " a\tb\r\nc  ", {"a", "b", "c"}},
      {"single quotes are literal", R"('a b\' c)", {"a b\\", "c"}},
      {"double quotes escape quote and backslash", R"("a\"b\\c")", {"a\"b\\c"}},
      {"backslash before other char stays in double quotes", R"("a\nb\$")", {"a\\nb\\$"}},
      {"backslash outside quotes makes next literal", R"(a\ b \"c\\)", {"a b", "\"c\\"}},
      {"quotes join with neighbours", R"(x"y z"'w')", {"xy zw"}},
      {"empty quotes are an empty word", R"('' "")", {"", ""}},
      {"hash is ordinary", "a #b c#", {"a", "#b", "c#"}},
      {"nothing is expanded", "$HOME ~ *", {"$HOME", "~", "*"}},
      {"empty text", "  ", {}},
      {"program line",
       "tessary-ops --use-case 'disk check.yaml' --event -",
       {"tessary-ops", "--use-case", "disk check.yaml", "--event", "-"}},
  };
  // Each case names the rule it covers, so a failure shows which rule broke.
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.name;
}

TEST(ShellWordsTest, ReportsUnclosedQuotesAndTrailingBackslash) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a 'b", "No closing quotation"},
      {"a \"b", "No closing quotation"},
      {"a \\", "No escaped character"},
      {"\"a\\", "No escaped character"},
  };
  for (const auto& c : cases) {
    try {
      // Every case ends inside quotes or right after a backslash, so the loop finishes in a quote
      // state or the escape has no next character.
      split_shell_words(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(ShellWordsTest, QuotingRoundTripsThroughTheSplitter) {
  EXPECT_EQ(shell_join({"ls", "-l", "/var/log", "a=b,c:d@e%f+g"}), "ls -l /var/log a=b,c:d@e%f+g");
  // The empty word becomes '', and words with a blank, a quote or $ are single-quoted.
  EXPECT_EQ(shell_join({"", "a b", "it's", "$x"}), "'' 'a b' 'it'\"'\"'s' '$x'");
  // Non-ASCII bytes are outside the bare set, so they are quoted.
  EXPECT_EQ(shell_quote("\xC3\xA9"), "'\xC3\xA9'");
  Words awkward = {"", "a b", "it's", "\"q\"", "back\\slash", "tab\there", "#x"};
  // The tab, the hash, the double quotes and the backslash survive the join and split unchanged.
  EXPECT_EQ(split_shell_words(shell_join(awkward)), awkward);
}

}  // namespace
}  // namespace tessary
