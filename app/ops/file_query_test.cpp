/*
 * Tests run_file_query, which reads numbered lines from a LineSource, runs a pipeline of head,
 * tail, range, grep and limit stages split on bars, and returns a Json result. FakeSource feeds
 * the lines and counts how many were pulled, so tests can check that reading stops at MAX_LINES,
 * that refused queries pull nothing, and that source errors pass through unchanged. Table cases go
 * through expect_query, which compares the dumped Json with a result built by success, refused or
 * invalid. Later tests call the list forms and _split_pipeline directly, and check stack use on
 * long pipelines, segment boundaries and the shared regex time budget.
 */
#include "ops/file_query.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/regex.h"

namespace tessary::ops {
namespace {

// Lines numbered from 1, counting how many were pulled; can fail after a
// given number of lines to stand in for a read error or a time-out.
class FakeSource : public LineSource {
 public:
  // fail_after defaults to SIZE_MAX, which pulled_ cannot reach because it stops at lines_.size(),
  // so a default source never throws. fail_after 0 throws on the very first call.
  explicit FakeSource(std::vector<std::string> lines, std::size_t fail_after = SIZE_MAX)
      : lines_(std::move(lines)), fail_after_(fail_after) {}

  bool next(NumberedLine& line) override {
    if (pulled_ == fail_after_) throw OSError(ETIMEDOUT);
    if (pulled_ == lines_.size()) return false;
    // A fresh buffer each time: the evaluator must copy what it keeps.
    scratch_ = lines_[pulled_];
    ++pulled_;
    // pulled_ is incremented first, so the first line gets number 1 and numbers match the file's
    // own 1-based positions.
    line = NumberedLine{static_cast<std::int64_t>(pulled_), scratch_};
    return true;
  }
  // Lets tests assert how far the evaluator read, for example exactly MAX_LINES out of 60000
  // lines.
  std::size_t pulled() const { return pulled_; }

 private:
  std::vector<std::string> lines_;
  std::size_t fail_after_;
  std::size_t pulled_ = 0;
  std::string scratch_;
};

// "L1" .. "Ln".
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> v;
  // n = 3 gives L1, L2, L3; n = 0 gives an empty vector, which serves as an empty file.
  for (std::size_t i = 1; i <= n; ++i) v.push_back("L" + std::to_string(i));
  return v;
}

// Keys are inserted in the order the evaluator emits them, because expect_query compares dump()
// text. max_bytes is the cap in force, so it is DEFAULT_MAX_BYTES unless a limit stage lowered it.
Json success(const std::string& out, bool truncated = false,
             std::int64_t max_bytes = DEFAULT_MAX_BYTES) {
  Json r = Json::object();
  r["tool"] = "FileQuery";
  r["exit_code"] = 0;
  r["max_bytes"] = max_bytes;
  r["truncated"] = truncated;
  r["stdout"] = out;
  r["another_round_trip"] = true;
  return r;
}

// Refusals carry exit code 2 with an error kind and a detail, and have no stdout, truncated or
// max_bytes keys.
Json refused(const std::string& error, const std::string& detail) {
  Json r = Json::object();
  r["tool"] = "FileQuery";
  r["exit_code"] = 2;
  r["error"] = error;
  r["detail"] = detail;
  r["another_round_trip"] = true;
  return r;
}

// Most refusals use the invalid_q kind; only the empty query uses invalid_args, and it is built
// with refused directly.
Json invalid(const std::string& detail) {
  return refused("invalid_q", detail);
}

struct QueryCase {
  const char* name;
  std::vector<std::string> lines;
  const char* query;
  Json expected;
  // When true, each output line starts with a zero-padded "[NNNNN] " file line number, and that
  // prefix counts toward the byte cap.
  bool with_line_numbers = false;
};

// dump() keeps key order, so this compares keys, order and values at once.
void expect_query(const QueryCase& c) {
  FakeSource src(c.lines);
  Json got = run_file_query(src, c.query, c.with_line_numbers);
  EXPECT_EQ(got.dump(), c.expected.dump()) << c.name << ": query " << c.query;
}

const std::vector<std::string> kSeven = {"a", "b", "x3", "d", "x5", "f", "g"};
// Two lower-case and upper-case "error" lines, plus empty lines at positions 4 and 6 for the ^$
// case.
const std::vector<std::string> kLog = {"ok start", "ERROR disk", "warn", "", "error net", ""};

TEST(FileQueryTest, StagesSelectLines) {
  // head and tail count entries in the current list, so head 3 | tail 1 gives L3. range instead
  // selects by file line number: after grep /x/ on x,y,x the kept lines are 1 and 3, so range 3 3
  // keeps one, but on x,x,y it keeps none. An escaped bar does not split, so head sees the extra
  // words and is refused.
  const QueryCase cases[] = {
      {"head then tail gives the third line", numbered(5), "head 3 | tail 1", success("L3")},
      {"tail longer than the file keeps it", {"only"}, "tail 2", success("only")},
      {"head longer than the file keeps it", numbered(2), "head 10", success("L1\nL2")},
      {"range past the end stops at the last line", numbered(15), "range 10 20",
       success("L10\nL11\nL12\nL13\nL14\nL15")},
      {"range of one line", numbered(5), "range 3 3", success("L3")},
      {"range after a grep keeps a line the grep kept",
       {"x", "y", "x"},
       "grep /x/ | range 3 3",
       success("x")},
      {"range after a grep drops a line the grep dropped",
       {"x", "x", "y"},
       "grep /x/ | range 3 3",
       success("")},
      {"head after tail counts in the current list", numbered(10), "tail 4 | head 2",
       success("L7\nL8")},
      {"signed count", numbered(3), "head +2", success("L1\nL2")},
      {"count beyond 64 bits keeps everything", numbered(3), "tail 99999999999999999999999",
       success("L1\nL2\nL3")},
      // 2^64 + 1: a reader that wraps would see head 1.
      {"count just past 2^64 keeps everything", numbered(3), "head 18446744073709551617",
       success("L1\nL2\nL3")},
      {"extra blanks between words", numbered(3), "  head   2  ", success("L1\nL2")},
      {"an empty file gives an empty success", {}, "tail 5", success("")},
      {"an escaped bar does not split", numbered(3), "head 5 \\| tail 1",
       invalid("head requires: head N")},
  };
  for (const auto& c : cases) expect_query(c);
}

TEST(FileQueryTest, Grep) {
  const QueryCase cases[] = {
      {"match is case-sensitive", kLog, "grep /error/", success("error net")},
      {"-i ignores case", kLog, "grep -i /error/", success("ERROR disk\nerror net")},
      {"quoted -i is the same option", kLog, "grep \"-i\" /error/",
       success("ERROR disk\nerror net")},
      {"grepx is a plain grep", kLog, "grepx /error/", success("error net")},
      {"grep-i is a plain grep", kLog, "grep-i /error/", success("error net")},
      {"empty pattern keeps every line", {"a", "", "b"}, "grep //", success("a\n\nb")},
      {"^$ keeps the empty lines", kLog, "grep /^$/", success("[00004] \n[00006] "), true},
      {"contexts 1 around lines 3 and 5 merge into 2..6", kSeven, "grep -C 1 /x/",
       success("b\nx3\nd\nx5\nf")},
      {"context at the first line", {"x", "b", "c", "d", "e"}, "grep -C 2 /x/", success("x\nb\nc")},
      {"context at the last line", {"a", "b", "c", "x"}, "grep -C 2 /x/", success("b\nc\nx")},
      {"wide context keeps each line once", kSeven, "grep -C 100 /x/",
       success("a\nb\nx3\nd\nx5\nf\ng")},
      {"a later -C replaces an earlier one", kSeven, "grep -C 5 -C 0 /x/", success("x3\nx5")},
      {"context just past 2^64 takes every line", kSeven, "grep -C 18446744073709551617 /x3/",
       success("a\nb\nx3\nd\nx5\nf\ng")},
      {"context is counted in the current list",
       {"keep a", "drop", "keep x", "keep b", "drop"},
       "grep /keep/ | grep -C 1 /x/",
       success("keep a\nkeep x\nkeep b")},
      {"escaped slash matches a slash", {"a/b", "ab"}, "grep /a\\/b/", success("a/b")},
      {"bar inside the regex is an alternative",
       {"b", "a", "c"},
       "grep /a|b/ | head 1",
       success("b")},
      {"four backslashes match one", {"a\\b", "ab"}, "grep /a\\\\\\\\b/", success("a\\b")},
      {"other escapes reach the pattern", {"a 12", "b"}, "grep /\\s\\d+$/", success("a 12")},
      {"word characters are Unicode", {"café", "ca fé"}, "grep /^\\w+$/", success("café")},
      {"word boundary is Unicode", {"éa", "a"}, "grep /\\ba/", success("a")},
      {"case folding is Unicode", {"ÉCOLE", "ecole"}, "grep -i /école/", success("ÉCOLE")},
  };
  for (const auto& c : cases) expect_query(c);
}

TEST(FileQueryTest, RefusedQueries) {
  // Each row pins the exact detail text. "head" with no count is reported as an unknown stage.
  // "tail  " is trimmed to "tail" before it is reported. In "grep /abc | head 5" the bar lies
  // inside the open regex, so the stage is unterminated rather than split. With several bad
  // stages, the first one in the query is reported.
  const QueryCase cases[] = {
      {"only bars and blanks", numbered(3), " | |  ", refused("invalid_args", "q is empty")},
      {"blank query", numbered(3), "", refused("invalid_args", "q is empty")},
      {"head 0", numbered(3), "head 0", invalid("head N requires N >= 1")},
      {"head with two counts", numbered(3), "head 5 6", invalid("head requires: head N")},
      {"head alone is no stage", numbered(3), "head", invalid("unknown stage: head")},
      {"upper-case stage word", numbered(3), "HEAD 5", invalid("unknown stage: HEAD 5")},
      {"negative tail", numbered(3), "tail -3", invalid("tail N requires N >= 1")},
      {"tail without count", numbered(3), "tail  ", invalid("unknown stage: tail")},
      {"tail with two counts", numbered(3), "tail 1 2", invalid("tail requires: tail N")},
      {"range with one bound", numbered(3), "range 1", invalid("range requires: range A B")},
      {"range with three bounds", numbered(3), "range 1 2 3", invalid("range requires: range A B")},
      {"range from 0", numbered(3), "range 0 5", invalid("range requires 1 <= A <= B")},
      {"range backwards", numbered(3), "range 5 4", invalid("range requires 1 <= A <= B")},
      {"limit 0", numbered(3), "limit 0", invalid("limit BYTES requires BYTES >= 1")},
      {"limit with two values", numbered(3), "limit 1 2", invalid("limit requires: limit BYTES")},
      {"count not a number", numbered(3), "head abc", invalid("invalid integer: 'abc'")},
      {"count with a fraction", numbered(3), "tail 1.5", invalid("invalid integer: '1.5'")},
      {"bound of a sign alone", numbered(3), "range - 4", invalid("invalid integer: '-'")},
      {"grep without a slash", numbered(3), "grep x", invalid("grep requires /regex/")},
      {"unterminated regex swallows the bar", numbered(3), "grep /abc | head 5",
       invalid("unterminated /regex/")},
      {"regex ending in a lone backslash", numbered(3), "grep /abc\\",
       invalid("unterminated /regex/")},
      {"text after the regex", numbered(3), "grep /x/ y",
       invalid("unexpected trailing text after /regex/")},
      {"-v is unknown", numbered(3), "grep -v /x/", invalid("unknown grep option: -v")},
      {"-C without count", numbered(3), "grep -C /x/", invalid("grep -C requires N")},
      {"negative context", numbered(3), "grep -C -1 /x/", invalid("grep -C N requires N >= 0")},
      {"context not a number", numbered(3), "grep -C many /x/", invalid("invalid integer: 'many'")},
      {"unbalanced quote in options", numbered(3), "grep \"-i /x/",
       invalid("No closing quotation")},
      {"first failing stage wins", numbered(3), "head 0 | tail 0",
       invalid("head N requires N >= 1")},
      {"parse failure after a limit", numbered(3), "limit 10 | bogus",
       invalid("unknown stage: bogus")},
      {"range failure after other stages", numbered(3), "tail 2 | range 3 1",
       invalid("range requires 1 <= A <= B")},
  };
  for (const auto& c : cases) expect_query(c);
}

TEST(FileQueryTest, OutputCapAndLineNumbers) {
  // limit 4 on abc,de keeps "abc\n" and then drops the final line feed, giving "abc". For "aé€", 4
  // bytes are a (1), é (2) and the first byte of € (3 bytes), so the partial character becomes one
  // U+FFFD. limit 8 on nine lines cuts "L1\nL2\nL3\n" (9 bytes) to 8 and reports truncation. With
  // line numbers, "[00001] " is 8 bytes, so limit 9 leaves one byte of text.
  std::vector<std::string> forty_two = numbered(42);
  // "abc\n" and "de\n" are 7 bytes; "abc\nde" is the text after the final
  // line feed is removed.
  const QueryCase cases[] = {
      {"line number zero-padded to five digits", forty_two, "tail 1", success("[00042] L42"), true},
      {"exact fit is not truncated", {"abc", "de"}, "limit 7", success("abc\nde", false, 7)},
      {"one more empty line is truncated",
       {"abc", "de", ""},
       "limit 7",
       success("abc\nde", true, 7)},
      {"cut inside a line", {"abcdef", "x"}, "limit 3", success("abc", true, 3)},
      {"cut at a line end keeps the text before it",
       {"abc", "de"},
       "limit 4",
       success("abc", true, 4)},
      {"cut inside a character gives one U+FFFD",
       {"aé€"},
       "limit 4",
       success("aé\xEF\xBF\xBD", true, 4)},
      {"cut after the first byte of a character",
       {"é"},
       "limit 1",
       success("\xEF\xBF\xBD", true, 1)},
      {"the smallest limit applies", numbered(3), "limit 100 | limit 5",
       success("L1\nL2", true, 5)},
      {"a limit cannot raise the cap", numbered(3), "limit 1000000", success("L1\nL2\nL3")},
      {"a limit just past 2^64 leaves the cap", numbered(3), "limit 18446744073709551617",
       success("L1\nL2\nL3")},
      {"a limit anywhere in the pipeline", numbered(9), "tail 3 | limit 5 | head 2",
       success("L7\nL8", true, 5)},
      {"a limit alone returns the first bytes", numbered(9), "limit 8",
       success("L1\nL2\nL3", true, 8)},
      {"line numbers count towards the cap",
       {"abc"},
       "limit 9",
       success("[00001] a", true, 9),
       true},
      {"cut inside the line number", {"abc"}, "limit 3", success("[00", true, 3), true},
      {"stray bytes in a line come out as U+FFFD", {"a\xFFz"}, "head 1", success("a\xEF\xBF\xBDz")},
  };
  for (const auto& c : cases) expect_query(c);
}

TEST(FileQueryTest, LineNumbersAreTheFilesOwn) {
  std::vector<std::string> lines(456, "x");
  lines.push_back("target");
  FakeSource src(lines);
  Json r = run_file_query(src, "grep /target/", true);
  EXPECT_EQ(r["stdout"], "[00457] target");

  std::vector<std::string> big(MAX_LINES, "y");
  big.back() = "last";
  FakeSource src_big(big);
  EXPECT_EQ(run_file_query(src_big, "tail 1", true)["stdout"], "[50000] last");
}

TEST(FileQueryTest, PullsAtMostMaxLines) {
  // Of 60000 lines only the first MAX_LINES are read, so tail 10 ends at L50000 rather than
  // L60000.
  FakeSource src(numbered(60000));
  Json r = run_file_query(src, "tail 10", false);
  EXPECT_EQ(r["stdout"],
            "L49991\nL49992\nL49993\nL49994\nL49995\nL49996\nL49997\nL49998\n"
            "L49999\nL50000");
  EXPECT_EQ(src.pulled(), MAX_LINES);

  // A source that would fail on line 50001 is never asked for it.
  FakeSource stops(numbered(50000), 50000);
  EXPECT_NO_THROW(run_file_query(stops, "head 1", false));
}

TEST(FileQueryTest, NothingIsPulledForARefusedQuery) {
  const char* refused_queries[] = {"", "head 0", "grep -v /x/", "tail 1 | bogus"};
  for (const char* q : refused_queries) {
    // fail_after 0 makes any pull throw, so a refused query that read even one line would raise
    // OSError instead of returning exit code 2.
    FakeSource src(numbered(5), 0);
    Json r = run_file_query(src, q, false);
    EXPECT_EQ(r["exit_code"], 2) << q;
    EXPECT_EQ(src.pulled(), 0u) << q;
  }
  // The range check is made after reading.
  FakeSource src(numbered(5));
  EXPECT_EQ(run_file_query(src, "range 0 5", false), invalid("range requires 1 <= A <= B"));
  // All five lines are pulled before the range bounds are rejected, unlike the parse-time refusals
  // above.
  EXPECT_EQ(src.pulled(), 5u);
}

TEST(FileQueryTest, FailuresPassThrough) {
  // The source throws on its fourth pull; the OSError with ETIMEDOUT reaches the caller as is
  // rather than becoming a refusal Json.
  FakeSource failing(numbered(10), 3);
  try {
    run_file_query(failing, "tail 1", false);
    FAIL() << "source failure was swallowed";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ETIMEDOUT);
  }

  FakeSource src(numbered(3));
  try {
    // A pattern that fails to compile is thrown as RegexError, not returned as an invalid_q
    // refusal.
    run_file_query(src, "grep /(/", false);
    FAIL() << "compile failure was swallowed";
  } catch (const RegexError& e) {
    EXPECT_EQ(e.described(), "RegexError('missing closing parenthesis at offset 1')");
  }

  // A range refusal earlier in the pipeline wins over a later bad pattern.
  FakeSource src2(numbered(3));
  EXPECT_EQ(run_file_query(src2, "range 2 1 | grep /(/", false),
            invalid("range requires 1 <= A <= B"));
}

TEST(FileQueryTest, CatastrophicPatternFailsInsteadOfHanging) {
  // 40 a's followed by ! can never match ^(a|aa)+$, and the alternation gives exponentially many
  // ways to split the a's. The matcher therefore reaches its match limit and throws, while "short"
  // on the first line fails cheaply.
  FakeSource src({"short", std::string(40, 'a') + "!"});
  try {
    run_file_query(src, "grep /^(a|aa)+$/", false);
    FAIL() << "pathological pattern did not fail";
  } catch (const RegexError& e) {
    EXPECT_EQ(e.described(),
              "RegexError('regular expression too costly to match: match limit exceeded')");
  }
}

TEST(FileQueryTest, AllGrepsOfAQueryShareOneMatchingBudget) {
  // Each line costs far less than the per-line limit, but together they
  // would take many minutes.
  FakeSource src(std::vector<std::string>(MAX_LINES, std::string(20, 'a') + "!"));
  try {
    // The fourth argument sets the matching time budget for the whole query; the second grep never
    // matters because the first already exhausts the 100 ms.
    run_file_query(src, "grep /(a+)+$/ | grep /x/", false, std::chrono::milliseconds(100));
    FAIL() << "the budget did not end the query";
  } catch (const RegexError& e) {
    EXPECT_EQ(e.described(),
              "RegexError('regular expression too costly to match: matching time budget of "
              "100ms exhausted')");
  }
  // Even after the budget runs out, all MAX_LINES are pulled, because stage failures surface only
  // once the input has been read.
  EXPECT_EQ(src.pulled(), MAX_LINES);
}

// Stage failures surface after the input has been read, and the earliest
// failing stage wins, whatever line it failed on.
TEST(FileQueryTest, FailureOrderFollowsTheStages) {
  const std::string runaway_a = std::string(40, 'a') + "!";
  const std::string runaway_b = std::string(40, 'b') + "!";
  const std::string match_limit = "regular expression too costly to match: match limit exceeded";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* query;
    const char* expected;  // refusal detail, or the RegexError message
  };
  const Case cases[] = {
      {"compile failure before a bad range",
       {"x"},
       "grep /(/ | range 2 1",
       "missing closing parenthesis at offset 1"},
      {"bad range before a compile failure",
       {"x"},
       "range 2 1 | grep /(/",
       "range requires 1 <= A <= B"},
      {"runaway match before a bad range",
       {"x", runaway_a},
       "grep /^(a|aa)+$/ | range 0 1",
       match_limit.c_str()},
      {"bad range before a runaway match",
       {runaway_a},
       "range 0 1 | grep /^(a|aa)+$/",
       "range requires 1 <= A <= B"},
      {"runaway match on lines a tail releases at the end",
       {runaway_a, "x"},
       "tail 2 | grep /^(a|aa)+$/ | range 0 1",
       match_limit.c_str()},
      // The second grep fails first in time (line 1), the first grep later
      // (line 2); the first grep's failure is the one reported.
      {"earlier stage wins over an earlier line",
       {runaway_a, runaway_b},
       "grep /^(b|bb)+$|a/ | grep /(*NO_JIT)(*LIMIT_DEPTH=10)^(?:(a)|b)*$/",
       match_limit.c_str()},
  };
  for (const auto& c : cases) {
    FakeSource src(c.lines);
    std::string got;
    try {
      Json r = run_file_query(src, c.query, false);
      // value with the default "success" maps a successful run to that word and a refusal to its
      // detail, so all three outcomes compare as one string.
      got = r.value("detail", "success");
    } catch (const RegexError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // Every case reads the whole input, even when the failing stage could have stopped early.
    EXPECT_EQ(src.pulled(), c.lines.size()) << c.name;
  }

  // The source's failure comes before any stage's.
  FakeSource failing(numbered(10), 3);
  // The source fails after three pulls; a query whose pattern cannot even compile still reports
  // the OSError, not RegexError.
  EXPECT_THROW(run_file_query(failing, "grep /(/", false), OSError);
}

TEST(FileQueryTest, ListFormsWorkOnTheGivenList) {
  // Numbers with gaps, as after an earlier stage: context counts list entries.
  const LineList lines = {{2, "a"}, {5, "x"}, {9, "b"}, {11, "c"}, {12, "x"}};
  // Case is ignored and context is 1: "x" matches entries 2 and 5 of the list, and context one
  // entry either side covers indices 1..3 and 4..5, so all five entries are kept even though their
  // numbers have gaps.
  EXPECT_EQ(_apply_grep(lines, "X", true, 1),
            LineList({{2, "a"}, {5, "x"}, {9, "b"}, {11, "c"}, {12, "x"}}));
  EXPECT_EQ(_apply_grep(lines, "x", false, 0), LineList({{5, "x"}, {12, "x"}}));
  EXPECT_EQ(_apply_tail(lines, 2), LineList({{11, "c"}, {12, "x"}}));
  EXPECT_EQ(_apply_head(lines, 1), LineList({{2, "a"}}));
  // range selects by the number field, not by position: 3..11 keeps numbers 5, 9 and 11.
  EXPECT_EQ(_apply_range(lines, 3, 11), LineList({{5, "x"}, {9, "b"}, {11, "c"}}));
  EXPECT_THROW(_apply_range(lines, 0, 11), ValueError);
  EXPECT_THROW(_apply_grep(lines, "(", false, 0), RegexError);

  // The list forms are not bound to the evaluator's input cap.
  LineList many;
  for (std::int64_t i = 1; i <= static_cast<std::int64_t>(MAX_LINES) + 2; ++i) {
    many.push_back({i, i == 1 ? "x" : "y"});
  }
  const auto beyond = static_cast<std::int64_t>(MAX_LINES) + 1;
  // Tail of MAX_LINES+1 from MAX_LINES+2 entries drops only the first, so the front is number 2.
  EXPECT_EQ(_apply_tail(many, beyond).front().number, 2);
  // The single match is at the front, and context MAX_LINES+1 reaches every later entry, so
  // nothing is dropped.
  LineList grepped = _apply_grep(many, "x", false, beyond);
  EXPECT_EQ(grepped.size(), many.size());
}

// Runs fn on a thread whose stack is only `bytes` long.
template <class F>
void run_on_small_stack(std::size_t bytes, F fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // needs; fn is passed by address and stays alive because pthread_join waits before the function
  // returns.
  auto start = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Stages hand lines on by nested calls; a hostile query of very many stages
// must not run the evaluator out of stack. A chain of 80000 heads needs
// several MiB when every stage takes a frame.
TEST(FileQueryTest, VeryLongPipeline) {
  std::string q;
  // Each "head 9" keeps L1..L9; grep /2/ then matches only L2 (L12 is already gone), and context 1
  // adds L1 and L3.
  for (int i = 0; i < 80000; ++i) q += "head 9|";
  q += "grep -C 1 /2/";
  Json got;
  // 1 << 20 is a 1 MiB stack, below the several MiB a frame per stage would need.
  run_on_small_stack(1 << 20, [&] {
    FakeSource src(numbered(12));
    got = run_file_query(src, q, false);
  });
  EXPECT_EQ(got, success("L1\nL2\nL3"));
}

// Long pipelines run in segments; padding a query with stages that keep
// every line must not change its result, wherever the real stages fall.
TEST(FileQueryTest, PaddedPipelineGivesTheSameResult) {
  // Inserts the real stages at the positions in at, among 800 "head 100" stages; with 30 input
  // lines every head 100 keeps everything. The trailing " | " leaves an empty last stage, which
  // the splitter drops.
  auto padded = [](const std::vector<std::string>& stages, const std::vector<std::size_t>& at) {
    std::string q;
    std::size_t next = 0;
    for (std::size_t i = 0; i < 800; ++i) {
      if (next < stages.size() && at[next] == i) q += stages[next++] + " | ";
      q += "head 100 | ";
    }
    return q;
  };
  auto outcome = [](const std::string& q) {
    FakeSource src(numbered(30));
    try {
      // Both outcomes become strings, a dump for returned results and described() for thrown
      // RegexError, so successes and failures compare alike.
      return run_file_query(src, q, false).dump();
    } catch (const RegexError& e) {
      return e.described();
    }
  };
  struct Case {
    const char* name;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"grep context then tail", {"grep -C 1 /^L1[05]$/", "tail 4", "limit 6"}},
      {"tail then grep", {"tail 12", "grep /5/", "head 1"}},
      {"bad range before a bad pattern", {"head 5", "range 2 1", "grep /(/"}},
      {"bad pattern before a bad range", {"head 5", "grep /(/", "range 2 1"}},
      {"runaway match before a bad range",
       {"grep /(*NO_JIT)(*LIMIT_MATCH=1)(L|LL)+\\d\\d/", "tail 1", "range 0 1"}},
  };
  // Positions at, before and after the segment boundaries.
  const std::vector<std::vector<std::size_t>> placements = {
      {0, 1, 2}, {254, 255, 256}, {255, 511, 512}, {10, 300, 799}};
  for (const auto& c : cases) {
    std::string plain;
    for (const auto& stage : c.stages) plain += stage + " | ";
    for (const auto& at : placements) {
      EXPECT_EQ(outcome(padded(c.stages, at)), outcome(plain)) << c.name << " at " << at[0];
    }
  }
}

TEST(FileQueryTest, SplitPipeline) {
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"stages are trimmed", " head 1 |tail 2 ", {"head 1", "tail 2"}},
      {"empty stages are dropped", "| head 1 || |", {"head 1"}},
      {"bar inside a regex stays", "grep /a|b/ | head 1", {"grep /a|b/", "head 1"}},
      {"escaped slash does not close the regex", "grep /a\\/|b/ | x", {"grep /a\\/|b/", "x"}},
      {"escaped bar outside a regex stays with its backslash", "a \\| b", {"a \\| b"}},
      {"slashes outside a grep still flip", "head /1 | 2/ | x", {"head /1 | 2/", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_split_pipeline(c.query), c.stages) << c.name;
}

}  // namespace
}  // namespace tessary::ops
