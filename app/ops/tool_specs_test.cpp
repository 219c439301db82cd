/*
 * Tests of the loader for external tool descriptions and of the builder that turns a use case's
 * tool list into the external_tools mapping. Each test makes an Install, a private temporary
 * installation whose prefix and admin directory are passed to every load and build call, so no
 * real system directory is read. error_of and build_error turn an OpsToolSpecError into its
 * message and an empty text on success, so one table of cases can state each expected message. The
 * tests cover candidate order, impl checks, sanitised output and its key order, cutting at code
 * points, the size and count limits, field errors and platform error kinds.
 */
#include "ops/tool_specs.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "common/temp_env_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

std::string repeat(std::string_view piece, std::size_t n) {
  // With a multibyte piece such as "\xC3\xA9" the result has n code points but 2n bytes; the
  // cutting and size tests rely on that difference.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// n lines "<head><i><tail>" for i = 0..n-1.
std::string numbered(const std::string& head, const std::string& tail, int n) {
  std::string out;
  // For example numbered("    p", ": {type: string}\n", 65) gives property lines p0 to p64, one
  // more than MAX_PROPERTIES allows.
  for (int i = 0; i < n; ++i) out += head + std::to_string(i) + tail;
  return out;
}

// A private installation: description files go to its admin directory unless
// another directory is named; development assets are off unless a test
// turns them on.
struct Install {
  TempDir tmp;
  // std::nullopt clears TESSARY_DEV_ASSETS, so candidate lists hold only the admin and vendor
  // paths, as the first test shows for the unset case.
  ScopedEnv env{"TESSARY_DEV_ASSETS", std::nullopt};
  // The vendor candidate becomes <tmp>/usr/libexec/tessary/ops/tools-spec, the last level in
  // FirstExistingDescriptionWins.
  std::string prefix = tmp / "usr";
  std::string admin_dir = tmp / "etc/tessary/ops/tools-spec";

  // Returns the written path so tests can build expected messages that name the file, or remove it
  // later.
  std::string put(const std::string& impl, const std::string& text, std::string dir = "") {
    if (dir.empty()) dir = admin_dir;
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + impl + ".yaml";
    write_file(path, text);
    return path;
  }
  ToolFunctionSpec load(const std::string& impl) {
    return load_user_tool_spec_by_impl(impl, prefix, admin_dir);
  }
  // The OpsToolSpecError message of loading, or "" when it loads.
  std::string error_of(const std::string& impl) {
    // Only OpsToolSpecError is caught; other error kinds such as YAMLError propagate, which
    // PlatformFailuresKeepTheirKind depends on to see them.
    try {
      load(impl);
    } catch (const OpsToolSpecError& e) {
      return e.what();
    }
    return "";
  }
  Json build(const OpsToolRegistry& registry, const Json& known) {
    return build_ops_external_tools_payload(registry, known, prefix, admin_dir);
  }
  std::string build_error(const OpsToolRegistry& registry, const Json& known) {
    try {
      build(registry, known);
    } catch (const OpsToolSpecError& e) {
      return e.what();
    }
    return "";
  }
};

// The smallest accepted file; it loads with an empty description, empty properties and empty
// required, as the build test's expected output shows.
const char* const kMinimalParams = "parameters: {type: object}\n";

TEST(ToolSpecsTest, CandidatesPutTheAdminDirectoryBeforeTheDevelopmentVendorTree) {
  {
    // With development assets at /srv/dev the two development candidates are that root joined to
    // the fixed etc and usr/libexec paths, whatever prefix is passed, while the vendor candidate
    // uses the given prefix /usr/local.
    ScopedEnv env("TESSARY_DEV_ASSETS", "/srv/dev");
    EXPECT_EQ(_spec_paths_for_impl("disk", std::string("/usr/local")),
              (std::vector<std::string>{"/srv/dev/etc/tessary/ops/tools-spec/disk.yaml",
                                        "/etc/tessary/ops/tools-spec/disk.yaml",
                                        "/srv/dev/usr/libexec/tessary/ops/tools-spec/disk.yaml",
                                        "/usr/local/libexec/tessary/ops/tools-spec/disk.yaml"}));
  }
  // Unset, the list shrinks to the default admin directory and the prefix's vendor directory, in
  // that order.
  ScopedEnv env("TESSARY_DEV_ASSETS", std::nullopt);
  EXPECT_EQ(_spec_paths_for_impl("disk", std::string("/usr")),
            (std::vector<std::string>{"/etc/tessary/ops/tools-spec/disk.yaml",
                                      "/usr/libexec/tessary/ops/tools-spec/disk.yaml"}));
}

TEST(ToolSpecsTest, FirstExistingDescriptionWins) {
  Install in;
  // The development root lies inside the temporary tree, so all four levels can be written and
  // removed by the test.
  ScopedEnv dev("TESSARY_DEV_ASSETS", in.tmp / "dev");
  struct Level {
    std::string dir;
    const char* description;
  } levels[] = {
      {in.tmp / "dev/etc/tessary/ops/tools-spec", "dev etc"},
      {in.admin_dir, "admin"},
      {in.tmp / "dev/usr/libexec/tessary/ops/tools-spec", "dev vendor"},
      {in.tmp / "usr/libexec/tessary/ops/tools-spec", "vendor"},
  };
  std::vector<std::string> paths;
  // The same impl is written at every level, each with its own description, so the description
  // that loads tells which level won.
  for (const Level& l : levels)
    paths.push_back(in.put(
        "disk", std::string("description: ") + l.description + "\n" + kMinimalParams, l.dir));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The impl is trimmed before it names a file: "  disk " loads disk.yaml. Removing the winner
    // afterwards exposes the next level, so round i must load level i.
    EXPECT_EQ(in.load("  disk ").description, levels[i].description);
    std::filesystem::remove(paths[i]);
  }
  // With all four files removed, no candidate exists and the message quotes the impl.
  EXPECT_EQ(in.error_of("disk"), "external tool spec not found for impl 'disk'");
}

TEST(ToolSpecsTest, ImplThatNamesNoFileIsRefused) {
  Install in;
  // Cut short at the NUL, this impl would name "x" in the admin directory.
  std::filesystem::create_directories(in.admin_dir);
  // This file named "x" without the .yaml suffix is what a NUL-cut path would open, so a wrong
  // load here would succeed instead of failing.
  write_file(in.admin_dir + "/x", std::string(kMinimalParams));
  struct Case {
    std::string impl;
    std::string message;
  } cases[] = {
      {"", "impl must be a non-empty string"},
      {" \t\n", "impl must be a non-empty string"},
      {"missing", "external tool spec not found for impl 'missing'"},
      {std::string("x\0.yaml", 7), "external tool spec not found for impl 'x\\x00.yaml'"},
      {std::string("x\0", 2), "external tool spec not found for impl 'x\\x00'"},
  };
  for (const Case& c : cases) EXPECT_EQ(in.error_of(c.impl), c.message) << c.message;
}

TEST(ToolSpecsTest, ValidFileComesOutSanitisedInFixedKeyOrder) {
  Install in;
  // The description has surrounding blanks, two- and four-byte UTF-8 and an invalid byte \xFF; the
  // property ' host ' is later redefined as host, and the keys come in a non-canonical order.
  in.put("net",
         "description: \"  Shows caf\xC3\xA9 \xF0\x9F\x98\x80 state \xFF  \"\n"
         "parameters:\n"
         "  additionalProperties: false\n"
         "  required: [' host ', port, host]\n"
         "  properties:\n"
         "    ' host ': {type: string, pattern: x}\n"
         "    port: {type: integer, description: '', minimum: 1, maximum: 65535, pattern: null}\n"
         "    flag: {type: boolean, enum: []}\n"
         "    host: {type: number, description: later wins}\n"
         "  type: object\n");
  // Trace: the description is trimmed and \xFF becomes U+FFFD; the earlier ' host ' keeps its
  // first position but is replaced whole by the later definition, so its pattern is gone; pattern
  // null is dropped, an empty description and an empty enum are kept; required is trimmed and
  // deduplicated in order to ["host", "port"]; additionalProperties disappears; output keys are
  // always type, properties, required.
  EXPECT_EQ(json_default(in.load("net").to_payload()),
            "{\"description\": \"Shows caf\\u00e9 \\ud83d\\ude00 state \\ufffd\", "
            "\"parameters\": {\"type\": \"object\", \"properties\": {"
            "\"host\": {\"type\": \"number\", \"description\": \"later wins\"}, "
            "\"port\": {\"type\": \"integer\", \"description\": \"\", \"minimum\": 1, "
            "\"maximum\": 65535}, "
            "\"flag\": {\"type\": \"boolean\", \"enum\": []}}, "
            "\"required\": [\"host\", \"port\"]}}");

  in.put("full",
         "parameters:\n"
         "  type: object\n"
         "  properties:\n"
         "    a:\n"
         "      pattern: '  ^[a-z.]+$ '\n"
         "      maxLength: 0x100\n"
         "      minLength: 0\n"
         "      maximum: 18446744073709551615\n"
         "      minimum: -2.5\n"
         "      enum: [1, 2.5, '  x  ', -7]\n"
         "      description: '  The host  '\n"
         "      type: string\n");
  // Each property's keys come out as type, description, enum, minimum, maximum, minLength,
  // maxLength, pattern. The YAML 0x100 arrives as 256, the 64-bit maximum stays exact, enum texts
  // and the pattern are trimmed, and numbers are kept as numbers.
  EXPECT_EQ(json_default(in.load("full").to_payload()),
            "{\"description\": \"\", \"parameters\": {\"type\": \"object\", \"properties\": {"
            "\"a\": {\"type\": \"string\", \"description\": \"The host\", "
            "\"enum\": [1, 2.5, \"x\", -7], \"minimum\": -2.5, "
            "\"maximum\": 18446744073709551615, \"minLength\": 0, \"maxLength\": 256, "
            "\"pattern\": \"^[a-z.]+$\"}}, \"required\": []}}");

  in.put("bare",
         "description: null\nparameters: {type: object, properties: null, required: null}\n");
  // Null description, properties and required are read as absent: "", {} and [].
  EXPECT_EQ(json_default(in.load("bare").to_payload()),
            "{\"description\": \"\", \"parameters\": {\"type\": \"object\", \"properties\": {}, "
            "\"required\": []}}");
}

TEST(ToolSpecsTest, LongDescriptionsAreCutAtCodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } tool_cases[] = {
      {"exactly 2000", repeat("a", 2000), repeat("a", 2000)},
      {"2001", repeat("a", 2001), repeat("a", 2000) + "..."},
      {"cut ends in white space", repeat("a", 1998) + "  b", repeat("a", 1998) + "..."},
      {"two-byte characters count once", repeat("\xC3\xA9", 2001),
       repeat("\xC3\xA9", 2000) + "..."},
  };
  Install in;
  for (const Case& c : tool_cases) {
    in.put("t", "description: '" + c.text + "'\n" + kMinimalParams);
    EXPECT_EQ(in.load("t").description, c.expected) << c.name;
  }

  in.put("p",
         "parameters:\n  type: object\n  properties:\n"
         "    a: {type: string, description: '" +
             repeat("b", 300) +
             "'}\n"
             "    b: {type: string, description: '" +
             repeat("b", 299) + "\xE2\x80\x83x'}\n");
  Json props = in.load("p").parameters["properties"];
  EXPECT_EQ(props["a"]["description"], repeat("b", 300));
  EXPECT_EQ(props["b"]["description"], repeat("b", 299) + "...");
}

TEST(ToolSpecsTest, SizeLimitOfOneFile) {
  Install in;
  const std::string head = std::string("description: '");
  const std::string tail = std::string("'\n") + kMinimalParams;
  auto sized = [&](std::size_t total) {
    // Fills the description so the whole file is exactly `total` bytes: the head is 14 bytes and
    // the tail 29, so sized(8192) carries 8149 "d".
    return head + repeat("d", total - head.size() - tail.size()) + tail;
  };
  std::string path = in.put("exact", sized(8192));
  // A file of exactly MAX_SPEC_FILE_BYTES loads; its 8149-character description is then cut to
  // 2000 plus "...".
  EXPECT_EQ(in.load("exact").description, repeat("d", 2000) + "...");
  std::string text = _read_small_file(path);
  EXPECT_EQ(text.size(), 8192u);

  struct Case {
    std::size_t size;
  } cases[] = {{8193}, {20000}};
  for (const Case& c : cases) {
    std::string big = in.put("big", sized(c.size));
    // The message gives the file's real size, 20000 for the larger case, not the limit plus one.
    EXPECT_EQ(in.error_of("big"),
              "tool spec too large: " + big + " (" + std::to_string(c.size) + " bytes)");
  }
}

TEST(ToolSpecsTest, InvalidFilesFailWithTheirMessage) {
  const std::string props = "parameters:\n  type: object\n  properties:\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // "<path>" stands for the file's path
  } cases[] = {
      {"empty file", "", "tool spec must be a YAML mapping: <path>"},
      {"top level a list", "- a\n", "tool spec must be a YAML mapping: <path>"},
      {"unknown top-level key", "name: x\n" + std::string(kMinimalParams),
       "tool spec has unknown keys ['name']: <path>"},
      {"unknown keys of every kind, texts first",
       "zeta: 1\n~: 2\nname: 3\ntrue: 4\n10: 5\n' description': 6\n" + std::string(kMinimalParams),
       "tool spec has unknown keys [' description', 'name', 'zeta', 10, None, True]: <path>"},
      {"description a number", "description: 5\n" + std::string(kMinimalParams),
       "tool spec description must be a string: <path>"},
      {"parameters missing", "description: x\n", "tool spec parameters must be a mapping: <path>"},
      {"parameters null", "parameters:\n", "tool spec parameters must be a mapping: <path>"},
      {"parameters a list", "parameters: [type]\n",
       "tool spec parameters must be a mapping: <path>"},
      {"parameters unknown keys", "parameters: {type: object, title: x, $schema: y}\n",
       "tool spec parameters has unknown keys ['$schema', 'title']: <path>"},
      {"type missing", "parameters: {properties: {}}\n",
       "tool spec parameters.type must be 'object': <path>"},
      {"type Object", "parameters: {type: Object}\n",
       "tool spec parameters.type must be 'object': <path>"},
      {"properties a list", "parameters: {type: object, properties: [a]}\n",
       "tool spec parameters.properties must be a mapping: <path>"},
      {"65 properties", props + numbered("    p", ": {type: string}\n", 65),
       "tool spec has too many properties (>64): <path>"},
      {"blank property name", props + "    ' ': {type: string}\n",
       "tool spec has invalid property name: <path>"},
      {"number as property name", props + "    7: {type: string}\n",
       "tool spec has invalid property name: <path>"},
      {"property not a mapping", props + "    ' p ': string\n",
       "tool spec property 'p' must be a mapping: <path>"},
      {"property key default", props + "    p: {type: string, default: x}\n",
       "tool spec property 'p' has unknown keys ['default']: <path>"},
      {"property keys sorted", props + "    p: {type: string, items: 1, format: x}\n",
       "tool spec property 'p' has unknown keys ['format', 'items']: <path>"},
      {"type array", props + "    p: {type: array}\n",
       "tool spec property 'p'.type must be one of 'string','integer','number','boolean': <path>"},
      {"type missing on property", props + "    p: {description: x}\n",
       "tool spec property 'p'.type must be one of 'string','integer','number','boolean': <path>"},
      {"type not trimmed", props + "    p: {type: ' string'}\n",
       "tool spec property 'p'.type must be one of 'string','integer','number','boolean': <path>"},
      {"description a list", props + "    p: {type: string, description: [x]}\n",
       "tool spec property 'p'.description must be a string: <path>"},
      {"enum a text", props + "    p: {type: string, enum: x}\n",
       "tool spec property 'p'.enum must be a list: <path>"},
      {"enum of 65", props + "    p: {type: integer, enum: [" + repeat("1, ", 64) + "1]}\n",
       "tool spec property 'p'.enum too large (>64): <path>"},
      {"enum true", props + "    p: {type: string, enum: [a, true]}\n",
       "tool spec property 'p'.enum must not contain null/bool: <path>"},
      {"enum null", props + "    p: {type: string, enum: [a, null]}\n",
       "tool spec property 'p'.enum must not contain null/bool: <path>"},
      {"enum value of 65 characters",
       props + "    p: {type: string, enum: ['  " + repeat("v", 65) + "  ']}\n",
       "tool spec property 'p'.enum value too long: <path>"},
      {"enum value a list", props + "    p: {type: string, enum: [[a]]}\n",
       "tool spec property 'p'.enum values must be string/number: <path>"},
      {"enum value a date", props + "    p: {type: string, enum: [2024-01-01]}\n",
       "tool spec property 'p'.enum values must be string/number: <path>"},
      {"minimum true", props + "    p: {type: integer, minimum: true}\n",
       "tool spec property 'p'.minimum must be a number: <path>"},
      {"maximum a text", props + "    p: {type: integer, maximum: '5'}\n",
       "tool spec property 'p'.maximum must be a number: <path>"},
      {"minLength 4097", props + "    p: {type: string, minLength: 4097}\n",
       "tool spec property 'p'.minLength must be int 0..4096: <path>"},
      {"minLength 1.0", props + "    p: {type: string, minLength: 1.0}\n",
       "tool spec property 'p'.minLength must be int 0..4096: <path>"},
      {"minLength -1", props + "    p: {type: string, minLength: -1}\n",
       "tool spec property 'p'.minLength must be int 0..4096: <path>"},
      {"maxLength true", props + "    p: {type: string, maxLength: true}\n",
       "tool spec property 'p'.maxLength must be int 0..4096: <path>"},
      {"pattern a number", props + "    p: {type: string, pattern: 5}\n",
       "tool spec property 'p'.pattern must be a string: <path>"},
      {"pattern of 257 characters",
       props + "    p: {type: string, pattern: ' " + repeat("x", 257) + " '}\n",
       "tool spec property 'p'.pattern too long: <path>"},
      {"checks run in key order", props + "    p: {pattern: 5, minimum: x, type: string}\n",
       "tool spec property 'p'.minimum must be a number: <path>"},
      {"required a text", props + "    p: {type: string}\n  required: p\n",
       "tool spec parameters.required must be a list of strings: <path>"},
      {"required with a blank entry", props + "    p: {type: string}\n  required: [p, ' ']\n",
       "tool spec parameters.required must be a list of strings: <path>"},
      {"required of 65",
       props + "    p: {type: string}\n  required: [" + repeat("p, ", 64) + "p]\n",
       "tool spec required too large (>64): <path>"},
      {"required naming an unknown property",
       props + "    p: {type: string}\n  required: [p, ' q ']\n",
       "tool spec required contains unknown property 'q': <path>"},
      {"integer beyond 64 bits", props + "    p: {type: integer, maximum: 18446744073709551616}\n",
       "external tool specs must be JSON-serializable"},
  };
  Install in;
  for (const Case& c : cases) {
    // Every case rewrites the same t.yaml, so each load sees only that case's text.
    std::string path = in.put("t", c.text);
    std::string message = c.message;
    // Six is the length of "<path>".
    if (auto at = message.find("<path>"); at != std::string::npos) message.replace(at, 6, path);
    EXPECT_EQ(in.error_of("t"), message) << c.name;
  }
}

TEST(ToolSpecsTest, PlatformFailuresKeepTheirKind) {
  Install in;
  // Broken YAML, a directory named dir.yaml and a FIFO each count as an existing candidate, so
  // reading is attempted and fails.
  in.put("bad", "parameters: {type: [\n");
  std::filesystem::create_directories(in.admin_dir + "/dir.yaml");
  // A FIFO without a writer would block a plain open.
  ASSERT_EQ(::mkfifo((in.admin_dir + "/fifo.yaml").c_str(), 0600), 0);
  struct Case {
    const char* impl;
    const char* kind;
  } cases[] = {{"bad", "YAMLError"}, {"dir", "IsADirectoryError"}, {"fifo", "OSError"}};
  // Catching the base Error lets the test read kind() from errors that error_of would let through.
  for (const Case& c : cases) {
    try {
      in.load(c.impl);
      ADD_FAILURE() << c.impl << ": loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.impl;
    }
  }
}

// A registry holding the given builtin and external tools (name, impl).
OpsToolRegistry registry_of(std::vector<std::pair<std::string, std::string>> builtin,
                            std::vector<std::pair<std::string, std::string>> external) {
  OpsToolRegistry reg;
  for (auto& [name, impl] : builtin) reg.builtin_tools.put({name, impl, 20});
  for (auto& [name, impl] : external) reg.external_tools.put({name, impl, 20});
  for (const OpsToolSpec& s : reg.builtin_tools) reg.tools.put(s);
  for (const OpsToolSpec& s : reg.external_tools) reg.tools.put(s);
  return reg;
}

TEST(ToolSpecsTest, BuildDescribesOnlyListedExternalToolsInListOrder) {
  Install in;
  in.put("disk",
         "description: Disk use\nparameters: {type: object, properties: {p: {type: "
         "string}}, required: [p]}\n");
  in.put("ping", "description: Ping\n" + std::string(kMinimalParams));
  // Builtin tools have descriptions nowhere: reading one would fail.
  OpsToolRegistry reg = registry_of({{"FileQuery", "file_query"}, {"Uptime", "uptime"}},
                                    {{"Ping", "ping"}, {"DiskA", "disk"}, {"DiskB", "disk"}});

  // Builtin names, unknown names, blanks, non-texts and the wrong-case "diska" are all skipped, so
  // the builtin tools' missing files are never read and the result is empty.
  EXPECT_EQ(json_default(in.build(reg, Json::parse(R"(["FileQuery", "Uptime", "Nope", " ", 5,
      null, "diska"])"))),
            "{}");
  EXPECT_EQ(json_default(in.build(reg, Json::array())), "{}");
  // " DiskB " is trimmed, the builtin Uptime is skipped, and output follows list order; two tools
  // sharing the impl disk each get the same description.
  EXPECT_EQ(json_default(build_ops_external_tools_payload(
                reg, std::vector<std::string>{" DiskB ", "Uptime", "Ping", "DiskA"}, in.prefix,
                in.admin_dir)),
            "{\"DiskB\": {\"description\": \"Disk use\", \"parameters\": {\"type\": \"object\", "
            "\"properties\": {\"p\": {\"type\": \"string\"}}, \"required\": [\"p\"]}}, "
            "\"Ping\": {\"description\": \"Ping\", \"parameters\": {\"type\": \"object\", "
            "\"properties\": {}, \"required\": []}}, "
            "\"DiskA\": {\"description\": \"Disk use\", \"parameters\": {\"type\": \"object\", "
            "\"properties\": {\"p\": {\"type\": \"string\"}}, \"required\": [\"p\"]}}}");
}

TEST(ToolSpecsTest, BuildFailures) {
  Install in;
  in.put("ok", kMinimalParams);
  in.put("bad", "parameters: {type: Object}\n");
  in.put("nan", "parameters: {type: object, properties: {p: {type: number, minimum: .nan}}}\n");
  OpsToolRegistry reg =
      registry_of({}, {{"Ok", "ok"}, {"Lost", "lost_impl"}, {"Bad", "bad"}, {"NaN", "nan"}});
  struct Case {
    const char* name;
    Json known;
    std::string message;
  } cases[] = {
      {"not a list", Json::parse(R"({"Ok": 1})"), "known_tools must be a list"},
      {"text instead of a list", Json("Ok"), "known_tools must be a list"},
      {"missing description names the impl", Json::parse(R"(["Ok", "Lost"])"),
       "external tool spec not found for impl 'lost_impl'"},
      {"invalid description", Json::parse(R"(["Bad", "Ok"])"),
       "tool spec parameters.type must be 'object': " + in.admin_dir + "/bad.yaml"},
      {"not a number JSON can carry", Json::parse(R"(["NaN"])"),
       "external tool specs must be JSON-serializable"},
  };
  for (const Case& c : cases) EXPECT_EQ(in.build_error(reg, c.known), c.message) << c.name;
}

TEST(ToolSpecsTest, AtMost64ToolsAndTheSixtyFifthIsReadFirst) {
  Install in;
  std::vector<std::pair<std::string, std::string>> external;
  Json known = Json::array();
  for (int i = 0; i < 65; ++i) {
    std::string n = std::to_string(i);
    in.put("impl" + n, kMinimalParams);
    external.emplace_back("T" + n, "impl" + n);
    known.push_back("T" + n);
  }
  OpsToolRegistry reg = registry_of({}, external);

  Json first64 = known;
  // erase(64) drops the sixty-fifth element, leaving T0 to T63.
  first64.erase(64);
  EXPECT_EQ(in.build(reg, first64).size(), 64u);
  EXPECT_EQ(in.build_error(reg, known), "ops.external_tools too many tools (>64)");
  // With impl64 invalid, its file error is reported instead of the count error, so every listed
  // description is loaded before the tool count is checked.
  in.put("impl64", "parameters: {type: object, extra: 1}\n");
  EXPECT_EQ(in.build_error(reg, known),
            "tool spec parameters has unknown keys ['extra']: " + in.admin_dir + "/impl64.yaml");
}

TEST(ToolSpecsTest, WholeMappingMeasuresAtMost32768Bytes) {
  // The measure written out by hand: keys sorted, UTF-8 kept.
  auto entry = [](const std::string& name, const std::string& desc) {
    // One tool's entry in the measure's form: ", " and ": " separators and the sorted keys
    // description and parameters, then properties, required and type.
    return "\"" + name + "\": {\"description\": \"" + desc +
           "\", \"parameters\": {\"properties\": {}, \"required\": [], \"type\": \"object\"}}";
  };
  const std::string wide = repeat("\xE2\x82\xAC", 2000);  // 6000 bytes, 2000 characters
  std::string five;
  for (int i = 0; i < 5; ++i) five += entry("T" + std::to_string(i), wide) + ", ";
  const std::size_t without_fill = ("{" + five + entry("T5", "") + "}").size();
  // Five tools at 2000 € each fill 30000 bytes of description plus framing; T5 with an empty
  // description gives the base size.
  ASSERT_LT(without_fill, 32768u);
  // The filler stays under 4000 bytes, so it needs at most 2000 code points and is never cut,
  // which keeps its byte count exact.
  ASSERT_LT(32769 - without_fill, 4000u);
  // `bytes` bytes of UTF-8 in at most 2000 characters.
  auto fill = [](std::size_t bytes) {
    // Pairs of é supply even byte counts, and a final "f" supplies the odd byte: 3001 bytes become
    // 1500 é and "f", 1501 code points.
    return repeat("\xC3\xA9", bytes / 2) + (bytes % 2 ? "f" : "");
  };

  struct Case {
    std::size_t size;
    std::string message;
  } cases[] = {{32768, ""}, {32769, "ops.external_tools too large (>32768 bytes)"}};
  for (const Case& c : cases) {
    // A fresh installation per case keeps the previous case's files from being read.
    Install in;
    std::vector<std::pair<std::string, std::string>> external;
    Json known = Json::array();
    for (int i = 0; i < 6; ++i) {
      std::string n = std::to_string(i);
      std::string desc = i < 5 ? wide : fill(c.size - without_fill);
      in.put("impl" + n, "description: '" + desc + "'\n" + kMinimalParams);
      external.emplace_back("T" + n, "impl" + n);
      known.push_back("T" + n);
    }
    OpsToolRegistry reg = registry_of({}, external);
    EXPECT_EQ(in.build_error(reg, known), c.message) << c.size;
    if (c.message.empty()) {
      // Equality to 32768 shows that size_measure matches the handwritten measure byte for byte,
      // so the limit is inclusive.
      EXPECT_EQ(size_measure(in.build(reg, known)), c.size);
    }
  }
}

}  // namespace
}  // namespace tessary::ops
