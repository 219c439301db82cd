/*
 * Checks the tessary-ops command line through build_arg_parser: table-driven cases compare the
 * parsed OpsArgs fields, and exit_of catches the ParserExit that help, version and syntax errors
 * throw so its status, stream and text can be compared. Widths are pinned either with set_width
 * through parser_at or with ScopedEnv on COLUMNS, because help_width otherwise reads the
 * environment and the terminal and the expected text would depend on where the tests run. USAGE_80
 * is the two-line usage block that the error and help expectations at width 80 share.
 */
#include "ops/cli.h"

#include <gtest/gtest.h>

#include "common/temp_env_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::ScopedEnv;
using Words = std::vector<std::string>;

// Limit 78: the first line reaches 69 characters and adding ' [--event EVENT]' would make 85, so
// the rest wraps under an indent of 19, one past 'usage: tessary-ops'.
const char* const USAGE_80 =
    "usage: tessary-ops [-h] [--ssh-restricted] [-V] [--use-case USE_CASE]\n"
    "                   [--event EVENT] [--debug-console] [instruction]\n";

// Runs a parse that must end the program and returns the exit request.
ParserExit exit_of(const ArgParser& parser, const Words& words) {
  try {
    parser.parse_args(words);
  } catch (const ParserExit& e) {
    return e;
  }
  // A parse that returns normally records a failure and yields status -1, so the caller's status
  // expectations fail too rather than passing by accident.
  ADD_FAILURE() << "the parse did not end the program";
  return ParserExit(-1, "", false);
}

ArgParser parser_at(int width) {
  ArgParser parser = build_arg_parser();
  // A fixed width keeps usage and help independent of COLUMNS and the terminal.
  parser.set_width(width);
  return parser;
}

TEST(CliTest, ParsesWordsIntoTheArgumentSet) {
  // Expected values follow OpsArgs field order: ssh_restricted, use_case, event, debug_console,
  // instruction.
  struct Case {
    const char* name;
    Words words;
    OpsArgs expected;
  } cases[] = {
      {"nothing given leaves every field at its default", {}, {}},
      {"options and the positional word come in any order",
       {"check disk", "--use-case", "a.yaml", "--event=-", "--debug-console"},
       {false, "a.yaml", "-", true, "check disk"}},
      {"the last of a repeated option wins",
       {"--event", "a", "--event=b", "--use-case", "x", "--use-case", "y"},
       {false, "y", "b", false, std::nullopt}},
      {"unique prefixes name long options",
       {"--use", "u.yaml", "--ev=e", "--debug", "--ssh-r"},
       {true, "u.yaml", "e", true, std::nullopt}},
      {"a dash alone is a value",
       {"--event", "-"},
       {false, std::nullopt, "-", false, std::nullopt}},
      {"a dash alone is also a positional word",
       {"-"},
       {false, std::nullopt, std::nullopt, false, "-"}},
      {"a double dash makes later words positional",
       {"--event", "x", "--", "--debug-console"},
       {false, std::nullopt, "x", false, "--debug-console"}},
      {"a value may be empty after the equals sign",
       {"--use-case="},
       {false, "", std::nullopt, false, std::nullopt}},
      {"only the first equals sign separates the value",
       {"--event=a=b"},
       {false, std::nullopt, "a=b", false, std::nullopt}},
      {"a value word may hold blanks and start with a tilde",
       {"--use-case", "~/my case.yaml"},
       {false, "~/my case.yaml", std::nullopt, false, std::nullopt}},
  };
  // In the prefix case '--use', '--ev', '--debug' and '--ssh-r' each prefix exactly one option of
  // this parser, so each resolves without ambiguity.
  for (const Case& c : cases) {
    OpsArgs got = build_arg_parser().parse_args(c.words);
    EXPECT_EQ(got.ssh_restricted, c.expected.ssh_restricted) << c.name;
    EXPECT_EQ(got.use_case, c.expected.use_case) << c.name;
    EXPECT_EQ(got.event, c.expected.event) << c.name;
    EXPECT_EQ(got.debug_console, c.expected.debug_console) << c.name;
    EXPECT_EQ(got.instruction, c.expected.instruction) << c.name;
  }
}

TEST(CliTest, SyntaxErrorsPrintUsageAndOneErrorLineOnStderrAndExit2) {
  // '--bogus=1' reports only the name before '=', '-xh' reports the whole cluster, and '--use'
  // names '--use-case' because the prefix resolves before the missing value is noticed.
  struct Case {
    const char* name;
    Words words;
    const char* problem;
  } cases[] = {
      {"an unknown long option", {"--bogus"}, "unrecognized option '--bogus'"},
      {"an unknown long option with a value", {"--bogus=1"}, "unrecognized option '--bogus'"},
      {"an unknown short option", {"-x"}, "unrecognized option '-x'"},
      {"an unknown letter before a known one", {"-xh"}, "unrecognized option '-xh'"},
      {"a second positional word", {"one", "two"}, "unexpected extra argument 'two'"},
      {"a second positional word after the double dash",
       {"--", "a", "b"},
       "unexpected extra argument 'b'"},
      {"an option without its value at the end", {"--event"}, "option --event expects a value"},
      {"an abbreviated option without its value", {"--use"}, "option --use-case expects a value"},
      {"an option followed by another option",
       {"--use-case", "--debug-console"},
       "option --use-case expects a value"},
      {"an option followed by the double dash",
       {"--event", "--"},
       "option --event expects a value"},
      {"an option followed by a dashed word", {"--event", "-x"}, "option --event expects a value"},
      {"a value attached to a flag",
       {"--debug-console=1"},
       "option --debug-console takes no value"},
      {"a value attached to an abbreviated flag",
       {"--ssh=yes"},
       "option --ssh-restricted takes no value"},
      {"a value attached to help", {"--help=x"}, "option --help takes no value"},
      {"an error before a help request wins",
       {"--bogus", "--help"},
       "unrecognized option '--bogus'"},
      {"an option name made only of dashes", {"--=x"}, "unrecognized option '--'"},
  };
  for (const Case& c : cases) {
    // Every error text starts with the usage block, which at width 80 equals USAGE_80.
    ParserExit e = exit_of(parser_at(80), c.words);
    EXPECT_EQ(e.status(), 2) << c.name;
    EXPECT_TRUE(e.to_stderr()) << c.name;
    EXPECT_EQ(e.text(), std::string(USAGE_80) + "tessary-ops: error: " + c.problem + "\n")
        << c.name;
  }
}

TEST(CliTest, AmbiguousPrefixIsAnErrorButAnExactNameIsNot) {
  // '--e' prefixes three options here, and '--use' is both a full name and a prefix of
  // '--use-case'.
  ArgParser parser("prog", "", "v1");
  parser.add_option({"", "--event", OptionKind::Value, "event", ""});
  parser.add_option({"", "--extra", OptionKind::Flag, "extra", ""});
  parser.add_option({"", "--exit", OptionKind::Flag, "exit", ""});
  parser.add_option({"", "--use", OptionKind::Flag, "use", ""});
  parser.add_option({"", "--use-case", OptionKind::Value, "use_case", ""});
  parser.set_width(80);

  ParserExit e = [&] {
    try {
      parser.parse_words({"--e", "x"});
    } catch (const ParserExit& ex) {
      return ex;
    }
    return ParserExit(-1, "", false);
  }();
  EXPECT_EQ(e.status(), 2);
  // This usage is 76 characters, within the limit of 78, so it stays on one line; the candidates
  // appear in registration order.
  EXPECT_EQ(e.text(),
            "usage: prog [--event EVENT] [--extra] [--exit] [--use] [--use-case USE_CASE]\n"
            "prog: error: ambiguous option '--e': could be --event, --extra or --exit\n");

  // '--ev' is a unique prefix of --event, '--use' matches exactly and so is not ambiguous, and
  // '--use-' prefixes only --use-case.
  ParsedWords parsed = parser.parse_words({"--ev", "x", "--use", "--use-", "y"});
  EXPECT_EQ(parsed.values, (std::map<std::string, std::string>{{"event", "x"}, {"use_case", "y"}}));
  EXPECT_EQ(parsed.flags, (std::set<std::string>{"use"}));
}

TEST(CliTest, VersionPrintsTheClientVersionOnStdout) {
  // '-Vh' shows a cluster ending at the version letter, and the last list shows version ending the
  // parse before '--bogus' is examined.
  for (const Words& words : {Words{"-V"}, Words{"--version"}, Words{"--vers"}, Words{"-Vh"},
                             Words{"--event", "x", "-V", "--bogus"}}) {
    ParserExit e = exit_of(build_arg_parser(), words);
    EXPECT_EQ(e.status(), 0) << words[0];
    EXPECT_FALSE(e.to_stderr()) << words[0];
    EXPECT_EQ(e.text(), "Tessary Client Package V6.2-13\n") << words[0];
  }
}

TEST(CliTest, HelpListsEveryOptionWithReflowedTextsWrappedToTheWidth) {
  const std::string expected_80 = std::string(USAGE_80) +
                                  "\n"
                                  "Tessary Ops (automation) entrypoint\n"
                                  "\n"
                                  "positional arguments:\n"
                                  "  instruction          Optional free-form instruction\n"
                                  "\n"
                                  "options:\n"
                                  "  -h, --help           show this help message and exit\n"
                                  "  --ssh-restricted     SSH forced-commad mode: Real args "
                                  "parsed from\n"
                                  "                       SSH_ORIGINAL_COMMAND\n"
                                  "  -V, --version        show the version number and exit\n"
                                  "  --use-case USE_CASE  Path to use-case config file Either "
                                  "absolute (starting\n"
                                  "                       with '/') or relative. Relative will "
                                  "be searched under\n"
                                  "                       override dir "
                                  "/etc/tessary/ops/use-cases/ and vendor\n"
                                  "                       default dir "
                                  "/usr/libexec/tessary/ops/use-cases/ or\n"
                                  "                       /usr/local/libexec/.../, depending on "
                                  "installation\n"
                                  "                       location of tessary-ops\n"
                                  "  --event EVENT        Event payload file path or '-' for "
                                  "stdin\n"
                                  "  --debug-console      Print debug transcript to stdout "
                                  "(interactive)\n";
  // The first of help and version met ends the parse.
  for (const Words& words :
       {Words{"-h"}, Words{"--help"}, Words{"--he"}, Words{"-hV"}, Words{"--help", "--bogus"}}) {
    // These parsers read COLUMNS, so it is set for each pass; at 80 the help column is 23 and help
    // texts wrap at 55.
    ScopedEnv env("COLUMNS", "80");
    ParserExit e = exit_of(build_arg_parser(), words);
    EXPECT_EQ(e.status(), 0) << words[0];
    EXPECT_FALSE(e.to_stderr()) << words[0];
    EXPECT_EQ(e.text(), expected_80) << words[0];
  }

  // Wide: the usage fits on one line and every help text on its own line.
  ScopedEnv env("COLUMNS", "400");
  std::string wide = exit_of(build_arg_parser(), {"--help"}).text();
  EXPECT_EQ(wide.substr(0, wide.find('\n')),
            "usage: tessary-ops [-h] [--ssh-restricted] [-V] [--use-case USE_CASE] "
            "[--event EVENT] [--debug-console] [instruction]");
  EXPECT_NE(wide.find("  --use-case USE_CASE  Path to use-case config file Either absolute "
                      "(starting with '/') or relative. Relative will be searched under override "
                      "dir /etc/tessary/ops/use-cases/ and vendor default dir "
                      "/usr/libexec/tessary/ops/use-cases/ or /usr/local/libexec/.../, depending "
                      "on installation location of tessary-ops\n"),
            std::string::npos);
}

TEST(CliTest, NarrowHelpKeepsLinesWithinTheWidthExceptForLongWords) {
  // Width 40 gives limit 38, a help column of 19 (half the limit, below 23) and help texts wrapped
  // at 19.
  std::string help = exit_of(parser_at(40), {"-h"}).text();
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    std::string line = help.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // A single word or usage item cannot be broken and may stick out.
    std::string content = line.substr(line.find_first_not_of(' '));
    // A line with no blank after its indent, or holding a single usage item, is one unbreakable
    // unit and may exceed the limit.
    bool one_unit = content.find(' ') == std::string::npos ||
                    (content.front() == '[' && content.find('[', 1) == std::string::npos);
    if (!one_unit) {
      EXPECT_LE(line.size(), 38u) << line;
    }
  }
  // '  --use-case USE_CASE' is 21 wide, more than the column minus two, so its help starts on the
  // next line at column 19.
  EXPECT_NE(help.find("\n  --use-case USE_CASE\n                   Path to use-case\n"),
            std::string::npos)
      << help;
}

TEST(CliTest, HelpWidthComesFromColumnsWhenItIsAPositiveNumber) {
  // Measured with COLUMNS unset, so it is whatever the terminal query or the default of 80 gives
  // where the test runs.
  int fallback = [] {
    ScopedEnv env("COLUMNS", std::nullopt);
    return help_width();
  }();
  struct Case {
    const char* columns;
    int expected;
  } cases[] = {{"120", 120},      {" 61 ", 61},   {"0", fallback},  {"-5", fallback},
               {"abc", fallback}, {"", fallback}, {"12x", fallback}};
  for (const Case& c : cases) {
    ScopedEnv env("COLUMNS", c.columns);
    EXPECT_EQ(help_width(), c.expected) << "COLUMNS='" << c.columns << "'";
  }
}

}  // namespace
}  // namespace tessary::ops
