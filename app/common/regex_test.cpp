/*
 * Checks Regex against PCRE2 itself. A table of find cases covers offsets, Unicode classes, stray
 * bytes and the caseless literal byte search; a brute-force scan verifies the folding assumption
 * that search depends on; further tests cover compile messages, per-match limits, the shared time
 * budget, JIT fallback and moves.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

// The width is defined before the include so the generic PCRE2 names map to the 8-bit library, the
// same width regex.cpp uses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

struct FindCase {
  const char* name;
  const char* pattern;
  RegexOptions options;
  std::string subject;
  std::size_t offset;
  // Expected [begin, end) in bytes of the UTF-8 subject; absent means no match.
  std::optional<std::pair<std::size_t, std::size_t>> span;
};

// In the caseless literal cases the key is the literal's rarest letter: for "error" the first r,
// so "ERROR" at 14 is found from its R at 15 inside the first 16-byte block. For "segfault" the
// key is g, at index 2: the g of "gfault" at offset 0 lies too early to start a literal there, and
// only the later match counts. "Müller ok" holds non-ASCII text but neither the long s nor the
// Kelvin sign, so it is refused without the engine.
TEST(RegexTest, FindGivesTheLeftmostSpanAtOrAfterTheOffset) {
  const RegexOptions plain{};
  const RegexOptions caseless{.caseless = true};
  const RegexOptions multiline{.multiline = true};
  const auto none = std::nullopt;
  // Spans count bytes: in "xÉCOLE" É takes two, giving 1 to 7; in "¡café!" ¡ and é take two each,
  // giving 2 to 7; in the Kelvin case the K is the three-byte sign, so "Kernel" spans 17 to 25.
  const FindCase cases[] = {
      {"literal inside the text", "abc", plain, "xxabc", 0, {{2, 5}}},
      {"offset skips an earlier match", "a", plain, "aba", 1, {{2, 3}}},
      {"empty pattern matches at the end offset", "", plain, "abc", 3, {{3, 3}}},
      {"offset past the end finds nothing", "", plain, "abc", 4, none},
      {"empty subject", "^$", plain, "", 0, {{0, 0}}},
      {"case matters by default", "école", plain, "ÉCOLE", 0, none},
      {"caseless folds non-ASCII letters", "école", caseless, "xÉCOLE", 0, {{1, 7}}},
      {"^ is the subject start without multiline", "^b", plain, "a\nb", 0, none},
      {"^ after a line break with multiline", "^b", multiline, "a\nb", 0, {{2, 3}}},
      {"$ before a line break with multiline", "a$", multiline, "a\nb", 0, {{0, 1}}},
      {"\\w takes Unicode letters", "\\w+", plain, "¡café!", 0, {{2, 7}}},
      {"\\d takes other scripts' digits", "\\d", plain, "x٣", 0, {{1, 3}}},
      {"\\s takes the no-break space", "a\\sb", plain, "a\u00a0b", 0, {{0, 4}}},
      {"\\b sees accented letters as word characters", "\\bé", plain, "aé é", 0, {{4, 6}}},
      {"a stray byte does not stop the search",
       "b",
       plain,
       "a\xFF"
       "b",
       0,
       {{2, 3}}},
      {"a stray byte is no character", "a.b", plain,
       "a\xFF"
       "b",
       0, none},
      {"an embedded NUL is an ordinary character",
       "a\\x00b",
       plain,
       std::string("a\0b", 3),
       0,
       {{0, 3}}},
      // Plain literals, which a byte search may rule out before the engine.
      {"caseless literal, other case", "ERROR", caseless, "xx error yy", 0, {{3, 8}}},
      {"caseless literal across a 16-byte block",
       "error",
       caseless,
       "0123456789abcdERROR tail",
       0,
       {{14, 19}}},
      {"caseless literal in the last bytes",
       "fault",
       caseless,
       "0123456789abcdefghiFAULT",
       0,
       {{19, 24}}},
      {"caseless literal absent from ASCII text",
       "segfault",
       caseless,
       "0123456789abcdef segfaul segfaulT",
       0,
       {{25, 33}}},
      {"caseless literal whose rarest character comes early in the text",
       "segfault",
       caseless,
       "gfault xsEGfault",
       0,
       {{8, 16}}},
      {"caseless literal nowhere", "segfault", caseless, "0123456789abcdef segfaul", 0, none},
      {"caseless s matches the long s", "segfault", caseless, "xſegfault", 0, {{1, 10}}},
      {"caseless k matches the Kelvin sign",
       "kernel",
       caseless,
       "0123456789abcdef Kernel",
       0,
       {{17, 25}}},
      {"caseless literal absent beside non-ASCII text", "error", caseless, "Müller ok", 0, none},
      {"caseless literal beside non-ASCII text",
       "error",
       caseless,
       "Müller 0123456789 ERROR",
       0,
       {{19, 24}}},
      {"the long s among other non-ASCII text",
       "segfault",
       caseless,
       "Müller \u017Fegfault",
       0,
       {{8, 17}}},
      {"literal keeps its case", "Error", plain, "error ERROR Error", 0, {{12, 17}}},
      {"literal absent", "Error", plain, "error ERROR", 0, none},
      {"literal only before the offset", "abc", plain, "abcxx", 1, none},
      {"literal longer than the subject", "abcdef", caseless, "abc", 0, none},
      {"literal with blanks and punctuation",
       "status=200 b",
       plain,
       "x status=200 bytes",
       0,
       {{2, 14}}},
      {"operators keep their meaning", "a.c", plain, "xabc", 0, {{1, 4}}},
  };
  // Each case compiles its own Regex so its options apply; the ASSERT stops a case before the span
  // is read when presence differs.
  for (const auto& c : cases) {
    Regex re(c.pattern, c.options);
    auto m = re.find(c.subject, c.offset);
    ASSERT_EQ(m.has_value(), c.span.has_value()) << c.name;
    if (m) {
      EXPECT_EQ(m->begin, c.span->first) << c.name;
      EXPECT_EQ(m->end, c.span->second) << c.name;
    }
  }
}

// The byte search for caseless literals relies on this: of all characters
// outside ASCII, PCRE2's case folding pairs only U+017F with "s" and U+212A
// with "k" (no ASCII letter has a case partner beyond the BMP).
TEST(RegexTest, OnlyTheLongSAndTheKelvinSignFoldToAsciiLetters) {
  std::vector<std::string> found;
  // Each lowercase letter is compiled as a one-character caseless pattern, pointing at the loop
  // variable with length 1.
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(&letter), 1,
                      PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &err_offset, nullptr);
    ASSERT_NE(code, nullptr);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    // Every non-ASCII code point of the BMP is tried; surrogates are skipped because they have no
    // valid UTF-8 form.
    for (std::uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      unsigned char buf[3];
      std::size_t len = 2;
      // Two-byte form below U+0800, three bytes above: U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80
      // | 0x29).
      if (cp < 0x800) {
        buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      } else {
        len = 3;
        buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
      if (pcre2_match(code, buf, len, 0, 0, md, nullptr) >= 0) {
        char name[16];
        std::snprintf(name, sizeof name, "%c U+%04X", letter, static_cast<unsigned>(cp));
        found.emplace_back(name);
      }
    }
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
  // Letters run in order, so k's entry comes before s's.
  EXPECT_EQ(found, (std::vector<std::string>{"k U+212A", "s U+017F"}));
}

TEST(RegexTest, CompileErrorsCarryTheEnginesMessage) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // The constructor appends " at offset N" to PCRE2's own text, N being the error offset PCRE2
  // reports.
  const Case cases[] = {
      {"(", "missing closing parenthesis at offset 1"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
      {"[a", "missing terminating ] for character class at offset 2"},
      {"\\", "\\ at end of pattern at offset 1"},
  };
  for (const auto& c : cases) {
    try {
      Regex re(c.pattern);
      ADD_FAILURE() << c.pattern << " compiled";
    } catch (const RegexError& e) {
      EXPECT_EQ(e.kind(), "RegexError");
      EXPECT_EQ(e.message(), c.message) << c.pattern;
    }
  }
}

// Returns the RegexError message of the first match, or "no failure" when it ends without one.
std::string failure_of(const char* pattern, const std::string& subject, RegexLimits limits = {}) {
  Regex re(pattern, {}, limits);
  try {
    re.find(subject);
  } catch (const RegexError& e) {
    return e.message();
  }
  return "no failure";
}

// Forty a's and a final "!" make the nested quantifier try exponentially many splits before $
// fails, well past the default ten million steps. The depth and heap cases use (*NO_JIT) because
// those limits bind only the interpreter: a capture inside a repeated group over 5000 a's nests
// past depth 100, and 100000 a's need more than 64 KiB.
TEST(RegexTest, RunawayMatchesFailWithinTheirLimits) {
  const std::string as = std::string(40, 'a') + "!";
  EXPECT_EQ(failure_of("(a+)+$", as),
            "regular expression too costly to match: match limit exceeded");
  EXPECT_EQ(failure_of("^(\\w+\\s?)*$", as),
            "regular expression too costly to match: match limit exceeded");
  EXPECT_EQ(failure_of("a.*a.*\\d", std::string(200, 'a'), {.match_limit = 50}),
            "regular expression too costly to match: match limit exceeded");
  // (*NO_JIT) forces the interpreter, where depth and heap are bounded.
  EXPECT_EQ(failure_of("(*NO_JIT)^(?:(a)|b)*$", std::string(5000, 'a'), {.depth_limit = 100}),
            "regular expression too costly to match: matching depth limit exceeded");
  EXPECT_EQ(failure_of("(*NO_JIT)^(?:(a)|b)*$", std::string(100000, 'a'), {.heap_limit_kib = 64}),
            "regular expression too costly to match: heap limit exceeded");
}

// Sixteen letters keep each match far inside the per-match limits, so only the shared 50 ms budget
// can stop the loop, and more than one match must pass first, showing time accumulates across both
// patterns. The message prints 50 as "50ms" because it is no whole number of seconds.
TEST(RegexTest, SharedBudgetEndsAJobOfManyCostlyMatches) {
  using std::chrono::milliseconds;
  RegexBudget budget(milliseconds(50));
  Regex a("(a+)+$");
  Regex b("(b+)+$");
  a.set_budget(&budget);
  b.set_budget(&budget);
  // Each match stays far below the per-match limits.
  const std::string as = std::string(16, 'a') + "!";
  const std::string bs = std::string(16, 'b') + "!";
  std::string failure = "no failure";
  int matches = 0;
  try {
    for (; matches < 1'000'000; ++matches) (matches % 2 ? b : a).search(matches % 2 ? bs : as);
  } catch (const RegexError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure,
            "regular expression too costly to match: matching time budget of 50ms exhausted");
  EXPECT_GT(matches, 1);
  EXPECT_GT(budget.spent(), milliseconds(50));
  // Spent is spent: even a cheap match is refused now, by either pattern.
  EXPECT_THROW(a.search("a"), RegexError);
  EXPECT_THROW(b.search("b"), RegexError);
  // A pattern outside the budget is not affected.
  Regex free_pattern("(a+)+$");
  EXPECT_FALSE(free_pattern.search(as));
  // Seconds convert implicitly to milliseconds, giving 5000.
  EXPECT_EQ(RegexBudget(std::chrono::seconds(5)).limit(), milliseconds(5000));
}

// If the JIT runs out of its fixed stack on 5000 nested repetitions, find retries in the
// interpreter, whose frames fit within the default depth and heap limits.
TEST(RegexTest, DeepMatchBeyondTheJitStackStillSucceeds) {
  Regex re("^(?:(a)|b)*$");
  auto m = re.find(std::string(5000, 'a'));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->end, 5000u);
}

TEST(RegexTest, JitRunsWhereAvailable) {
  std::uint32_t jit_available = 0;
  // Reports whether the linked library was built with JIT support; jit() must agree for an
  // ordinary pattern.
  pcre2_config(PCRE2_CONFIG_JIT, &jit_available);
  Regex plain("b+");
  EXPECT_EQ(plain.jit(), jit_available != 0);
  // A pattern may opt out of the JIT; it must still match.
  Regex no_jit("(*NO_JIT)b+");
  EXPECT_FALSE(no_jit.jit());
  // "bb" in "abbc" ends at byte 3.
  EXPECT_EQ(no_jit.find("abbc")->end, 3u);
}

TEST(RegexTest, MovedRegexKeepsMatching) {
  Regex a("b+");
  Regex b(std::move(a));
  EXPECT_TRUE(b.search("abbc"));
  EXPECT_EQ(b.pattern(), "b+");
  Regex c("x");
  c = std::move(b);
  EXPECT_EQ(c.find("abbc")->end, 3u);
  // The moved-from Regex has no compiled code, so find throws instead of matching.
  EXPECT_THROW(a.search("b"), RegexError);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tessary
