/*
 * Tests the registry loader against files written into temporary directories. RegistryFile writes
 * one text and loads exactly that path, turning an OpsToolRegistryError into its message. Tree
 * lays out the four candidate locations, so search order can be tested through candidates()
 * instead of system paths. describe_specs flattens a map into name|impl|timeout groups in
 * iteration order, so one string comparison checks names, trimming, defaults and order together.
 * Tests that depend on TESSARY_DEV_ASSETS set it per case through ScopedEnv.
 */
#include "ops/tool_registry.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/temp_env_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Writes `text` as the registry file and loads exactly that file.
struct RegistryFile {
  TempDir tmp;
  // The file lives inside tmp, so each RegistryFile has a fresh path and no file from an earlier
  // case can be found.
  std::string path = tmp / "tools.yaml";

  OpsToolRegistry load(const std::string& text) {
    write_file(path, text);
    // The path is explicit, so the default candidates are never searched.
    return load_ops_tool_registry(path);
  }
  // The message of the OpsToolRegistryError that loading raises, or "" when
  // it loads.
  std::string error_of(const std::string& text) {
    // Only OpsToolRegistryError is caught; any other kind of failure escapes and fails the test.
    try {
      load(text);
    } catch (const OpsToolRegistryError& e) {
      return e.what();
    }
    // An empty result can stand for success because every expected message in these tests is
    // non-empty.
    return "";
  }
};

std::string describe_specs(const OpsToolMap& map) {
  std::string out;
  // Iteration follows map order, so the string checks order too: [A|x|20][B|y|5] means A came
  // first.
  for (const OpsToolSpec& spec : map)
    out += "[" + spec.name + "|" + spec.impl + "|" + std::to_string(spec.timeout_seconds) + "]";
  return out;
}

// A non-blank TESSARY_DEV_ASSETS puts the development etc and usr files first; empty or
// whitespace-only values count as off.
TEST(ToolRegistryTest, DefaultCandidatesTakeDevelopmentRootsOnlyWhenEnabled) {
  {
    ScopedEnv env("TESSARY_DEV_ASSETS", "/srv/dev");
    // The prefix changes only the vendor path; the admin path keeps its default.
    EXPECT_EQ(
        _default_paths(std::string("/usr/local")),
        (std::vector<std::string>{
            "/srv/dev/etc/tessary/ops/tools.yaml", "/srv/dev/usr/libexec/tessary/ops/tools.yaml",
            "/etc/tessary/ops/tools.yaml", "/usr/local/libexec/tessary/ops/tools.yaml"}));
  }
  for (const char* off : {"", "  \t"}) {
    ScopedEnv env("TESSARY_DEV_ASSETS", off);
    EXPECT_EQ(_default_paths(std::string("/usr")),
              (std::vector<std::string>{"/etc/tessary/ops/tools.yaml",
                                        "/usr/libexec/tessary/ops/tools.yaml"}))
        << "TESSARY_DEV_ASSETS='" << off << "'";
  }
}

// A private tree with the four candidate locations.
struct Tree {
  TempDir tmp;
  std::string dev_etc = tmp / "dev/etc/tessary/ops/tools.yaml";
  std::string dev_usr = tmp / "dev/usr/libexec/tessary/ops/tools.yaml";
  std::string admin = tmp / "etc/tessary/ops/tools.yaml";
  std::string vendor = tmp / "usr/libexec/tessary/ops/tools.yaml";

  void put(const std::string& path, const std::string& text) {
    // Candidate directories do not exist in a fresh TempDir, so they are created before writing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, text);
  }
  std::vector<std::string> candidates() const {
    // Roots both the prefix and the admin path in tmp, so the real search order runs without
    // touching system files; the development paths come from TESSARY_DEV_ASSETS, which the cases
    // point at tmp/dev.
    return _default_paths(tmp / "usr", tmp / "etc/tessary/ops/tools.yaml");
  }
};

TEST(ToolRegistryTest, FirstExistingCandidateWinsAndIsNeverMerged) {
  Tree tree;
  // Each candidate holds a valid file with its own tool name, so the loaded tools show both which
  // file won and that no other file was merged in.
  tree.put(tree.dev_etc, "builtin_tools: {DevEtc: {impl: a}}\n");
  tree.put(tree.dev_usr, "builtin_tools: {DevUsr: {impl: b}}\n");
  tree.put(tree.admin, "builtin_tools: {Admin: {impl: c}}\n");
  tree.put(tree.vendor, "builtin_tools: {Vendor: {impl: d}}\n");

  struct Case {
    const char* name;
    std::optional<std::string> dev_assets;
    std::string expected_path;
    const char* expected_tools;
  } cases[] = {
      {"development etc tree first", tree.tmp / "dev", tree.dev_etc, "[DevEtc|a|20]"},
      {"without development assets the admin file wins", std::nullopt, tree.admin, "[Admin|c|20]"},
  };
  for (const Case& c : cases) {
    // With no value for TESSARY_DEV_ASSETS the development candidates drop out, and the admin file
    // becomes the first.
    ScopedEnv env("TESSARY_DEV_ASSETS", c.dev_assets);
    OpsToolRegistry reg = load_ops_tool_registry(std::nullopt, tree.candidates());
    EXPECT_EQ(reg.source_path, c.expected_path) << c.name;
    EXPECT_EQ(describe_specs(reg.tools), c.expected_tools) << c.name;
  }

  ScopedEnv env("TESSARY_DEV_ASSETS", std::nullopt);
  // Once the admin file is removed, the vendor file is the first existing candidate.
  std::filesystem::remove(tree.admin);
  EXPECT_EQ(load_ops_tool_registry(std::nullopt, tree.candidates()).source_path, tree.vendor);
  // An empty explicit path means "not given".
  EXPECT_EQ(load_ops_tool_registry(std::string(), tree.candidates()).source_path, tree.vendor);
}

TEST(ToolRegistryTest, InvalidFirstFileDoesNotFallBackToTheNext) {
  Tree tree;
  // The admin file exists but holds a list, so the error naming it proves the valid vendor file
  // behind it was never tried.
  tree.put(tree.admin, "builtin_tools: []\n");
  tree.put(tree.vendor, "builtin_tools: {Vendor: {impl: d}}\n");
  ScopedEnv env("TESSARY_DEV_ASSETS", std::nullopt);
  try {
    load_ops_tool_registry(std::nullopt, tree.candidates());
    FAIL() << "loaded";
  } catch (const OpsToolRegistryError& e) {
    EXPECT_EQ(std::string(e.what()), "builtin_tools must be a mapping: " + tree.admin);
  }
}

TEST(ToolRegistryTest, MissingRegistryIsNotFound) {
  Tree tree;
  tree.put(tree.vendor, "builtin_tools: {Vendor: {impl: d}}\n");
  // Cut at its NUL, this path would name the existing vendor file; the loader must skip it rather
  // than open the shorter path.
  std::string nul_path = tree.vendor + std::string(1, '\0') + "ignored";
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::vector<std::string> candidates;
  } cases[] = {
      {"no candidate exists", std::nullopt, {tree.dev_etc, tree.admin}},
      {"explicit path missing; the candidates are not tried", tree.admin, {tree.vendor}},
      {"explicit path cut short at a NUL would name an existing file", nul_path, {}},
  };
  // All three cases must end in the same not-found message, not in a load.
  for (const Case& c : cases) {
    try {
      load_ops_tool_registry(c.path, c.candidates);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const OpsToolRegistryError& e) {
      EXPECT_EQ(std::string(e.what()), "ops tools registry not found") << c.name;
    }
  }
}

TEST(ToolRegistryTest, LoadsSectionsInFileOrder) {
  RegistryFile file;
  // The version key and the extra key are ignored, impl is trimmed, and builtin entries precede
  // external ones in tools.
  OpsToolRegistry reg = file.load(
      "version: 3\n"
      "builtin_tools:\n"
      "  FileQuery: {impl: file_query, timeout_seconds: 15}\n"
      "  Uptime: {impl: uptime, extra: ignored}\n"
      "external_tools:\n"
      "  DiskUsage: {impl: '  disk_usage  ', timeout_seconds: 45}\n"
      "  Ping: {impl: ping}\n");
  EXPECT_EQ(describe_specs(reg.builtin_tools), "[FileQuery|file_query|15][Uptime|uptime|20]");
  EXPECT_EQ(describe_specs(reg.external_tools), "[DiskUsage|disk_usage|45][Ping|ping|20]");
  EXPECT_EQ(describe_specs(reg.tools),
            "[FileQuery|file_query|15][Uptime|uptime|20][DiskUsage|disk_usage|45][Ping|ping|20]");
  EXPECT_EQ(reg.source_path, file.path);
  ASSERT_NE(reg.tools.find("Ping"), nullptr);
  EXPECT_EQ(reg.tools.find("Ping")->impl, "ping");
  // Lookup is exact and case-sensitive.
  EXPECT_EQ(reg.tools.find("ping"), nullptr);

  struct Case {
    const char* name;
    bool external;
  } cases[] = {{"DiskUsage", true},  {"Ping", true},   {"Uptime", false},  {"FileQuery", false},
               {"diskusage", false}, {" Ping", false}, {"Unknown", false}, {"", false}};
  // The cases show no trimming or case folding: ' Ping' and diskusage are not external, and
  // builtin or unknown names are false.
  for (const Case& c : cases) EXPECT_EQ(reg.is_external_tool(c.name), c.external) << c.name;
}

// ' A ' and "A\t" both trim to A. Each later entry replaces the earlier one at A's first place, so
// B stays second. The third entry has no timeout, so the 7 from the second is gone and the default
// 20 stands.
TEST(ToolRegistryTest, NamesEqualAfterTrimmingKeepTheLaterEntryAtTheFirstPlace) {
  RegistryFile file;
  OpsToolRegistry reg = file.load(
      "builtin_tools:\n"
      "  A: {impl: first}\n"
      "  B: {impl: b}\n"
      "  ' A ': {impl: '  second ', timeout_seconds: 7}\n"
      "  \"A\\t\": {impl: third}\n");
  EXPECT_EQ(describe_specs(reg.builtin_tools), "[A|third|20][B|b|20]");
}

// The YAML reader resolves forms such as hex, octal, binary, underscores, sexagesimal and a plus
// sign, while quoted text, fractions, null, false, lists and values beyond int64 must all be
// rejected.
TEST(ToolRegistryTest, TimeoutAcceptsYamlIntegersFromOneTo600) {
  struct Case {
    const char* value;  // nullptr: key missing
    int expected;       // 0: rejected
  } cases[] = {
      {nullptr, 20}, {"600", 600}, {"1", 1},
      {"true", 1},   {"0x1E", 30}, {"017", 15},
      {"0b101", 5},  {"1_0", 10},  {"1:30", 90},
      {"+45", 45},   {"0", 0},     {"601", 0},
      {"-1", 0},     {"20.5", 0},  {"20.0", 0},
      {"'20'", 0},   {"", 0},      {"null", 0},
      {"false", 0},  {"[20]", 0},  {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    std::string entry = c.value ? std::string("{impl: x, timeout_seconds: ") + c.value + "}"
                                : std::string("{impl: x}");
    std::string text = "builtin_tools:\n  T: " + entry + "\n";
    // A fresh RegistryFile per case gives each case its own file.
    RegistryFile file;
    if (c.expected == 0) {
      EXPECT_EQ(file.error_of(text), "tool T timeout_seconds must be 1..600: " + file.path)
          << c.value;
    } else {
      EXPECT_EQ(file.load(text).tools.find("T")->timeout_seconds, c.expected)
          << (c.value ? c.value : "missing");
    }
  }
}

// Each case checks one validation rule through its exact message; the order of the cases mirrors
// the order in which the loader checks.
TEST(ToolRegistryTest, InvalidFilesFailWithTheirMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // "<path>" stands for the file's path
  } cases[] = {
      {"top level is a list", "- a\n", "ops tools registry must be a mapping: <path>"},
      {"empty file", "", "ops tools registry must be a mapping: <path>"},
      {"no sections", "other: 1\n", "builtin_tools and external_tools are both empty: <path>"},
      {"both sections empty", "builtin_tools:\nexternal_tools: {}\n",
       "builtin_tools and external_tools are both empty: <path>"},
      {"builtin section a list", "builtin_tools: [{impl: x}]\n",
       "builtin_tools must be a mapping: <path>"},
      {"external section a text", "builtin_tools: {A: {impl: a}}\nexternal_tools: tools\n",
       "external_tools must be a mapping: <path>"},
      {"blank name", "builtin_tools: {'  ': {impl: a}}\n",
       "invalid tool name in builtin_tools: <path>"},
      {"number as name", "external_tools: {12: {impl: a}}\n",
       "invalid tool name in external_tools: <path>"},
      {"entry a text", "builtin_tools: {A: a}\n",
       "tool A spec in builtin_tools must be a mapping: <path>"},
      {"entry null", "external_tools: {B: }\n",
       "tool B spec in external_tools must be a mapping: <path>"},
      {"impl missing", "builtin_tools: {A: {timeout_seconds: 5}}\n",
       "tool A impl must be a non-empty string: <path>"},
      {"impl blank, name shown as written", "builtin_tools: {' A ': {impl: '   '}}\n",
       "tool  A  impl must be a non-empty string: <path>"},
      {"impl a number", "builtin_tools: {A: {impl: 5}}\n",
       "tool A impl must be a non-empty string: <path>"},
      {"impl holding a NUL", "builtin_tools: {A: {impl: \"tool\\0x\"}}\n",
       "tool A impl must be a non-empty string: <path>"},
      {"builtin section checked before external",
       "external_tools: {E: {impl: ''}}\nbuiltin_tools: {B: {impl: ''}}\n",
       "tool B impl must be a non-empty string: <path>"},
      {"names in both sections, sorted by code point",
       "builtin_tools: {zeta: {impl: a}, Beta: {impl: a}, Only: {impl: a}, Ärger: {impl: a}}\n"
       "external_tools: {Ärger: {impl: b}, ' zeta': {impl: b}, Beta: {impl: b}}\n",
       "duplicate tool names across builtin_tools and external_tools: ['Beta', 'zeta', "
       "'\xC3\x84rger']"},
      {"FileQuery external",
       "builtin_tools: {A: {impl: a}}\nexternal_tools: {FileQuery: {impl: q}}\n",
       "FileQuery must not appear in external_tools"},
  };
  for (const Case& c : cases) {
    RegistryFile file;
    std::string message = c.message;
    // Only the first <path> is replaced, which is enough because each message holds at most one.
    if (auto at = message.find("<path>"); at != std::string::npos)
      message.replace(at, 6, file.path);
    EXPECT_EQ(file.error_of(c.text), message) << c.name;
  }
}

// A directory, malformed YAML and a file that fails UTF-8 decoding each raise their own Error kind
// rather than OpsToolRegistryError.
TEST(ToolRegistryTest, PlatformFailuresKeepTheirKind) {
  TempDir tmp;
  write_file(tmp / "bad.yaml", "builtin_tools: {A: [\n");
  write_file(tmp / "latin1.yaml", "builtin_tools: {A: {impl: \xE9}}\n");
  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {tmp.path(), "IsADirectoryError"},
      {tmp / "bad.yaml", "YAMLError"},
      {tmp / "latin1.yaml", "UnicodeDecodeError"},
  };
  for (const Case& c : cases) {
    try {
      load_ops_tool_registry(c.path);
      ADD_FAILURE() << c.path << ": loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.path;
    }
  }
}

}  // namespace
}  // namespace tessary::ops
