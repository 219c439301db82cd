/*
 * Tests the client environment loader: the key file line rules and the precedence between the
 * environment, the key files and the configuration file; configuration line syntax, repeated names
 * and the merge with its warnings; boolean words; and os-release unquoting, file parsing and the
 * platform text. Variables are changed through ScopedEnv scopes and files are written into TempDir
 * directories, so each case works on its own variables and files.
 */
#include "common/env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/temp_env_fixture.h"

namespace tessary {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Unset (nullopt) and empty ("") stay distinct in the checks.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvTest, KeyFileLineRules) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> key;
  } cases[] = {
      {"a bare line is the key", "sk-123\n", "sk-123"},
      {"blank lines and comments are skipped", "\n  \n# note\n  # indented\nsk-1\n", "sk-1"},
      {"only the first meaningful line counts", "first\nsecond\n", "first"},
      {"text after = trimmed", "TESSARY_KEY =  abc  \n", "abc"},
      {"the name before = is ignored", "anything at all=abc", "abc"},
      {"only the first = splits", "K=a=b", "a=b"},
      {"double quotes stripped", "K=\"abc\"", "abc"},
      {"single quotes stripped", "K='abc'", "abc"},
      {"double quotes go before single ones", "K=\"'abc'\"", "abc"},
      {"single inside double outside is not undone in reverse", "K='\"abc\"'", "\"abc\""},
      {"every quote at either end goes", "K=\"\"abc\"", "abc"},
      {"no trimming after the quotes", "K=\" abc \"", " abc "},
      {"a bare line keeps its quotes", "\"abc\"", "\"abc\""},
      {"a later # belongs to the key", "abc#def # x", "abc#def # x"},
      {"empty key still decides: the file yields empty", "K=\nreal\n", ""},
      {"only comments and blanks yield nothing", "# a\n\n   \n#b", std::nullopt},
      {"empty file yields nothing", "", std::nullopt},
      {"CR line ends", "# c\rkey-cr\rother", "key-cr"},
      {"CRLF line ends", "# c\r\nkey-crlf\r\n", "key-crlf"},
      {"invalid UTF-8 becomes U+FFFD", "k\xFFy", "k\xEF\xBF\xBDy"},
  };
  // A fresh directory per case keeps one case's file out of the next.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "api-key", c.content);
    EXPECT_EQ(_read_key(dir / "api-key"), c.key) << c.name;
  }
}

TEST(EnvTest, KeyFileThatCannotBeReadYieldsNothing) {
  TempDir dir;
  EXPECT_EQ(_read_key(dir / "missing"), std::nullopt);
  std::filesystem::create_directory(dir / "a-dir");
  // A directory exists but is no regular file, so it yields no key.
  EXPECT_EQ(_read_key(dir / "a-dir"), std::nullopt);
  // A FIFO with no writer would block a plain open; the key reader must return nothing instead.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(_read_key(dir / "fifo"), std::nullopt);  // and does not hang
}

TEST(EnvTest, KeyPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> env_at_start;
    std::optional<std::string> user_file, sys_file;
    std::optional<std::string> result;
  } cases[] = {
      {"environment wins", "from-env", "user", "sys", "from-env"},
      {"user file before system file", std::nullopt, "user", "sys", "user"},
      {"empty environment value is replaced", "", "user", "sys", "user"},
      {"user file with an empty key falls through", std::nullopt, "K=\nlater-line\n", "sys", "sys"},
      {"comments-only user file falls through", std::nullopt, "# none\n", "sys", "sys"},
      {"missing user file falls through", std::nullopt, std::nullopt, "sys", "sys"},
      {"nothing anywhere leaves it unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"nothing anywhere leaves an empty value", "", "# none", "K=''", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A case without file content writes no file, so that path points at nothing.
    if (c.user_file) write_file(dir / "user-key", *c.user_file);
    if (c.sys_file) write_file(dir / "sys-key", *c.sys_file);
    ScopedEnv scope("TEST_TESSARY_KEY", c.env_at_start);
    // A test-only variable name leaves the real TESSARY_KEY untouched.
    load_api_key("TEST_TESSARY_KEY", dir / "user-key", dir / "sys-key");
    // In the last case the empty starting value survives: load_api_key sets the variable only when
    // a file gives a non-empty key, and an empty key in "K=''" does not.
    EXPECT_EQ(env("TEST_TESSARY_KEY"), c.result) << c.name;
  }
}

TEST(EnvTest, ConfigurationKeyLineIsTheLastResort) {
  struct Case {
    const char* name;
    std::optional<std::string> env_at_start;
    bool user_file;
    std::string result;
  } cases[] = {
      {"configuration line used when nothing else gives a key", std::nullopt, false, "from-cfg"},
      {"an empty value at start is not replaced by the configuration", "", false, ""},
      {"a key file wins over the configuration line", std::nullopt, true, "from-user"},
      {"the environment wins over the configuration line", "from-env", true, "from-env"},
  };
  // Every case has a TESSARY_KEY line in the configuration file, and the system key path is never
  // created, so only the user file and the environment compete with that line.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "tessary.cfg", "TESSARY_KEY=from-cfg\n");
    if (c.user_file) write_file(dir / "user-key", "from-user\n");
    ScopedEnv scope("TESSARY_KEY", c.env_at_start);
    // An empty starting value stays empty because load_cfg_env does not replace a name that is
    // already set, even to "".
    load_client_env(dir / "tessary.cfg", dir / "no-sys-key", dir / "user-key");
    EXPECT_EQ(env("TESSARY_KEY"), c.result) << c.name;
  }
}

TEST(EnvTest, DefaultUserKeyFileFollowsHome) {
  // A home without a trailing slash gets one, "/" is not doubled, and an empty home gives an empty
  // path.
  EXPECT_EQ(default_user_key_file("/home/ann"), "/home/ann/.tessary/api-key");
  EXPECT_EQ(default_user_key_file("/"), "/.tessary/api-key");
  EXPECT_EQ(default_user_key_file(""), "");
}

TEST(EnvTest, HomeDirComesFromHomeOrThePasswordDatabase) {
  {
    ScopedEnv scope("HOME", "/tmp/somewhere");
    // A non-empty HOME is used as it stands, without checking that the directory exists.
    EXPECT_EQ(home_dir(), "/tmp/somewhere");
  }
  // The expected directory is read from the password database itself, so the test holds for
  // whatever user runs it.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Both an unset and an empty HOME fall back to the password database.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv scope("HOME", home);
    EXPECT_EQ(home_dir(), pw->pw_dir);
  }
}

TEST(EnvTest, ConfigurationSyntax) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> name_out, value;  // nullopt name: the line is not an entry
  } cases[] = {
      {"plain entry", "A=b", "A", "b"},
      {"blanks around name and value", "  A  =  b c  ", "A", "b c"},
      {"dotted name", "ops.debug.enabled=true", "ops.debug.enabled", "true"},
      {"dash in name", "my-name=1", "my-name", "1"},
      {"export prefix", "export A=1", "A", "1"},
      {"export prefix with tab", "export\tA=1", "A", "1"},
      {"a name starting with export", "exported=1", "exported", "1"},
      {"the name export itself", "export=1", "export", "1"},
      {"empty value", "A=", "A", ""},
      {"blank value", "A=   ", "A", ""},
      {"comment after blank", "A=b # note", "A", "b"},
      {"hash without blank belongs to the value", "A=pa#ss", "A", "pa#ss"},
      {"value starting with hash", "A=#x", "A", "#x"},
      {"comment right after the equals sign and blank", "A= #x", "A", ""},
      {"double quotes removed", "A=\"b c\"", "A", "b c"},
      {"single quotes removed", "A='b c'", "A", "b c"},
      {"blanks inside quotes kept", "A=\"  b  \"", "A", "  b  "},
      {"hash inside quotes kept", "A=\"b # c\"", "A", "b # c"},
      {"comment after closing quote", "A=\"b\"  # note", "A", "b"},
      {"double-quote escapes", R"(A="q\"b\\s\n\t\r")", "A", "q\"b\\s\n\t\r"},
      {"unknown escape kept as written", R"(A="a\qb\$c")", "A", R"(a\qb\$c)"},
      {"single quotes are literal", R"(A='a\nb')", "A", R"(a\nb)"},
      {"no escapes outside quotes", R"(A=a\nb)", "A", R"(a\nb)"},
      {"dollar is not expanded", "A=${HOME}/x $USER", "A", "${HOME}/x $USER"},
      {"quote inside an unquoted value", "A=it's", "A", "it's"},
      {"only the first = splits", "A=b=c", "A", "b=c"},
      {"empty quotes", "A=\"\"", "A", ""},
      {"unicode value", "A=\xC3\xA9t\xC3\xA9", "A", "\xC3\xA9t\xC3\xA9"},
      {"no equals sign", "JUST_A_NAME", std::nullopt, std::nullopt},
      {"export without entry", "export A", std::nullopt, std::nullopt},
      {"empty name", "=value", std::nullopt, std::nullopt},
      {"blank inside name", "A B=1", std::nullopt, std::nullopt},
      {"unclosed double quote", "A=\"abc", std::nullopt, std::nullopt},
      {"unclosed single quote", "A='abc", std::nullopt, std::nullopt},
      {"text after closing quote", "A=\"a\"b", std::nullopt, std::nullopt},
      {"NUL in value", std::string("A=a\0b", 5), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> bad;
    auto entries = _parse_cfg_text(c.line, &bad);
    if (c.name_out) {
      ASSERT_EQ(entries.size(), 1u) << c.name;
      EXPECT_EQ(entries[0].name, *c.name_out) << c.name;
      EXPECT_EQ(entries[0].value, *c.value) << c.name;
      EXPECT_TRUE(bad.empty()) << c.name;
    } else {
      EXPECT_TRUE(entries.empty()) << c.name;
      EXPECT_EQ(bad, std::vector<std::size_t>{1}) << c.name;
    }
  }
}

TEST(EnvTest, ConfigurationFileLinesAndRepeats) {
  std::vector<std::size_t> bad;
  auto entries = _parse_cfg_text(
      "# comment\r\nA=1\rB=2\n\n   # indented comment\nbroken line\nA=3\nC='x'", &bad);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[0].value, "3");  // the later line wins, in the first line's place
  EXPECT_EQ(entries[1].name, "B");
  EXPECT_EQ(entries[2].name, "C");
  EXPECT_EQ(entries[2].value, "x");
  EXPECT_EQ(bad, std::vector<std::size_t>{6});
}

TEST(EnvTest, MergeNeverOverridesTheEnvironment) {
  TempDir dir;
  write_file(dir / "tessary.cfg",
             "\xEF\xBB\xBFTESSARY_TEST_NEW=from-cfg\n"  // a byte-order mark is dropped
             "TESSARY_TEST_SET=from-cfg\n"
             "TESSARY_TEST_EMPTY=from-cfg\n"
             "ops.test.enabled = yes\n"
             "this line is bad\n");
  // TESSARY_TEST_SET and TESSARY_TEST_EMPTY are set beforehand and must keep their values; the
  // other two names are unset so that the file fills them.
  ScopedEnv scope;
  scope.set("TESSARY_TEST_SET", "from-env");
  scope.set("TESSARY_TEST_EMPTY", "");
  scope.set("TESSARY_TEST_NEW", std::nullopt);
  scope.set("ops.test.enabled", std::nullopt);
  ::testing::internal::CaptureStderr();
  // The file's fifth line has no "=" and is the only one expected in the warning.
  load_cfg_env(dir / "tessary.cfg");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("TESSARY_TEST_SET"), "from-env");
  EXPECT_EQ(env("TESSARY_TEST_EMPTY"), "");
  EXPECT_EQ(env("TESSARY_TEST_NEW"), "from-cfg");
  // The dotted name reaches the environment with the blanks around "=" trimmed: " = yes" gives
  // "yes".
  EXPECT_EQ(env("ops.test.enabled"), "yes");
  EXPECT_EQ(err, "tessary-ops: warning: configuration file '" + (dir / "tessary.cfg") +
                     "', line 5: cannot parse, ignored\n");
}

TEST(EnvTest, MissingConfigurationIsSilentUnreadableGivesOneWarning) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // A missing file and a path through a missing directory both stay silent.
  load_cfg_env(dir / "missing.cfg");
  load_cfg_env(dir / "not-a-dir/tessary.cfg");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A directory stands in for a file this user may not read: it exists, and
  // reading it fails for root too.
  std::filesystem::create_directory(dir / "tessary.cfg");
  ::testing::internal::CaptureStderr();
  load_cfg_env(dir / "tessary.cfg");
  // Exactly one warning line is expected, carrying the error text and the quoted path.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessary-ops: warning: cannot read configuration file: [Errno 21] Is a directory: '" +
                (dir / "tessary.cfg") + "'\n");
}

TEST(EnvTest, BooleanWords) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool when_default_false, when_default_true;
  } cases[] = {
      {"Yes with blanks", "  Yes \t", true, true},
      {"ON", "ON", true, true},
      {"1", "1", true, true},
      {"true", "TRUE", true, true},
      {"y", "y", true, true},
      {"unset gives the default", std::nullopt, false, true},
      {"empty gives the default", "", false, true},
      {"blanks give the default", "   ", false, true},
      {"no is false", "no", false, false},
      {"false is false", "false", false, false},
      {"2 is false", "2", false, false},
      {"enabled is false", "enabled", false, false},
      {"inner blank is false", "o n", false, false},
  };
  // Each value is checked under both defaults, so a word that is not in BOOLEAN_TRUE_WORDS must
  // give false even when the default is true, while unset or blank values follow the default.
  for (const auto& c : cases) {
    ScopedEnv scope("TESSARY_TEST_BOOL", c.value);
    EXPECT_EQ(get_env_bool("TESSARY_TEST_BOOL", false), c.when_default_false) << c.name;
    EXPECT_EQ(get_env_bool("TESSARY_TEST_BOOL", true), c.when_default_true) << c.name;
  }
}

TEST(EnvTest, OsReleaseValues) {
  struct Case {
    const char* name;
    std::string raw, value;
  } cases[] = {
      {"bare value", "debian", "debian"},
      {"double quotes removed", "\"Debian GNU/Linux\"", "Debian GNU/Linux"},
      {"single quotes removed", "'12'", "12"},
      {"a lone quote stays", "\"", "\""},
      {"quote at one end only stays", "\"debian", "\"debian"},
      {"mixed quotes stay", "\"debian'", "\"debian'"},
      {"empty quotes", "\"\"", ""},
      {"single quotes are literal", R"('a\nb')", R"(a\nb)"},
      {"quote and backslash escapes", R"("a\"b\\c\'d")", "a\"b\\c'd"},
      {"control escapes", R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {"octal escapes", R"("\101\0610\7")", "A10\x07"},
      {"hex escape", R"("\x41\x7a")", "Az"},
      {"four-digit escape", R"("\u00e9")", "\xC3\xA9"},
      {"eight-digit escape", R"("\U0001F600")", "\xF0\x9F\x98\x80"},
      {"short hex stays as written", R"("\x4")", R"(\x4)"},
      {"short four-digit stays as written", R"("\u12g4")", R"(\u12g4)"},
      {"beyond Unicode stays as written", R"("\U00110000")", R"(\U00110000)"},
      {"surrogate stays as written", R"("\ud800")", R"(\ud800)"},
      {"character names are not resolved", R"("\N{BULLET}")", R"(\N{BULLET})"},
      {"unknown escape stays", R"("\q\$")", R"(\q\$)"},
      {"trailing backslash stays", R"("a\")", R"(a\)"},
      {"non-ASCII inside quotes kept", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  // A sequence that cannot be resolved, whether too short, beyond Unicode, a surrogate or a
  // character name, is kept with its backslash; single quotes are never unescaped.
  for (const auto& c : cases) EXPECT_EQ(_unquote_os_release_value(c.raw), c.value) << c.name;
}

TEST(EnvTest, OsReleaseFile) {
  TempDir dir;
  write_file(dir / "os-release",
             "# comment\r\n"
             "  ID = \"first\"  \r"
             "NAME=\"Debian GNU/Linux\"\n"
             "no equals sign here\n"
             "=nameless\n"
             "ID=debian\n"
             "VERSION_ID=\"12\"\n");
  // The first ID line is replaced by the later "ID=debian", the blanks around the name and the
  // value of "  ID = ..." are trimmed, the CR-only line end still splits the lines, and
  // "=nameless" is kept under the empty key.
  auto entries = parse_os_release_file(dir / "os-release");
  EXPECT_EQ(entries["ID"], "debian");
  EXPECT_EQ(entries["VERSION_ID"], "12");
  EXPECT_EQ(entries["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(entries[""], "nameless");
  // operator[] would insert a missing key, but all four lookups above hit existing keys, so the
  // size still shows that the lines without "=" added nothing.
  EXPECT_EQ(entries.size(), 4u);
}

TEST(EnvTest, PlatformText) {
  TempDir dir;
  write_file(dir / "second", "ID=fallback\nVERSION_ID=9\n");
  write_file(dir / "first", "ID=debian\nVERSION_ID=\"12\"\n");
  write_file(dir / "only-id", "ID=arch\n");
  // A directory exists for stat but cannot be read as a file, so it stops the search with empty
  // values.
  std::filesystem::create_directory(dir / "unreadable");
  // The link points at nothing; stat follows it and fails, so the next file is tried.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string text;
  } cases[] = {
      {"first file wins", {dir / "first", dir / "second"}, "OS: debian Version: 12"},
      {"missing first file falls back",
       {dir / "missing", dir / "second"},
       "OS: fallback Version: 9"},
      {"dangling link does not count",
       {dir / "dangling", dir / "second"},
       "OS: fallback Version: 9"},
      {"unreadable first file does not fall back",
       {dir / "unreadable", dir / "second"},
       "OS:  Version: "},
      {"missing entry is empty", {dir / "only-id"}, "OS: arch Version: "},
      {"no file at all", {dir / "missing", dir / "dangling"}, "OS:  Version: "},
  };
  // Each case lists its own files, so the host's real os-release files are never read.
  for (const auto& c : cases) EXPECT_EQ(get_platform(c.files), c.text) << c.name;
}

}  // namespace
}  // namespace tessary
