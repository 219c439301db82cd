/*
 * Checks load_use_case by writing YAML into one temporary file through the fixture, then comparing
 * either the loaded UseCase or the failure rendered as "Kind: message". The table-driven tests
 * cover defaults and trimming, how run modes are recorded, the exact text of each validation
 * failure, which fault wins when several are present, the tool_config normal form in the JSON
 * default form, the exact byte limit, and YAML aliases that must be neither expanded nor read once
 * per name. The two list normalisers are also called directly on parsed YAML.
 */
#include "ops/use_case.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/temp_env_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Every test gets a fresh TempDir. All loads in a test share file_, and each load overwrites it,
// so the loops over case tables can reuse one path.
class UseCaseTest : public ::testing::Test {
 protected:
  // Errors are not caught here. They reach the caller, so tests that expect success fail loudly on
  // any rejection.
  UseCase load(const std::string& yaml) {
    write_file(file_, yaml);
    return load_use_case(file_);
  }

  // "loaded", or the failure as "Kind: message".
  std::string outcome(const std::string& yaml) {
    // Only Error is caught. The kind prefix lets callers tell ValueError from read and parse
    // failures, which keep their own kind.
    try {
      load(yaml);
      return "loaded";
    } catch (const Error& e) {
      // A file that loads gives "loaded", which contains no colon. Tables that compare against
      // "ValueError: ..." therefore never match a success by accident.
      return e.kind() + ": " + e.message();
    }
  }

  // The tool_config normal form of a file with a valid head and the given
  // section, in the JSON default form; "absent" when there is none.
  std::string normal_form(const std::string& section) {
    // The fixed head is valid, so only the appended section can fail. An empty section leaves no
    // tool_config key at all, which gives "absent".
    UseCase uc = load("id: x\ntools: [T]\n" + section);
    return uc.tool_config ? json_default(*uc.tool_config) : "absent";
  }

  // dir_ must be declared before file_. Members are initialised in declaration order, and file_ is
  // built from dir_.
  TempDir dir_;
  std::string file_ = dir_ / "case.yaml";
};

// Only id and a non-empty tools list are required. Every other field keeps its default from
// UseCase.
TEST_F(UseCaseTest, MinimalFileTakesTheDefaults) {
  UseCase uc = load("id: disk\ntools: [DiskUsage]\n");
  EXPECT_EQ(uc.id, "disk");
  EXPECT_EQ(uc.description, "");
  EXPECT_EQ(uc.instruction, "");
  EXPECT_EQ(uc.tools, std::vector<std::string>{"DiskUsage"});
  EXPECT_EQ(uc.background, "");
  EXPECT_EQ(uc.output_mode, "text");
  EXPECT_FALSE(uc.use_internal_knowledge);
  EXPECT_FALSE(uc.use_platform_release_information);
  // With no mapping entries, tool_run_as is still present, just empty. Absence is not how "no run
  // modes" is reported.
  ASSERT_TRUE(uc.tool_run_as.has_value());
  EXPECT_TRUE(uc.tool_run_as->empty());
  // tool_config stays absent when the key is missing, unlike tool_run_as.
  EXPECT_FALSE(uc.tool_config.has_value());
}

// The loader strips the no-break space and the tab from description, and the final newline of the
// block scalar from instruction. It ignores an unknown top-level key (owner) and an unknown key
// inside a tool mapping (note). The reader takes yes and On as booleans.
TEST_F(UseCaseTest, FullFileLoadsEveryFieldTrimmed) {
  UseCase uc = load(R"(
id: "  disk-report  "
description: "\u00a0Checks disks\t"
instruction: |
  Report the fullest mount.
background: ' On-call host '
owner: ignored
tools:
  - "  DiskUsage "
  - name: FileQuery
    run_as: "  SUDO "
    note: other keys are ignored
  - name: Net
  - DiskUsage
tool_config: {}
use_internal_knowledge: yes
use_platform_release_information: On
output_mode: json
)");
  EXPECT_EQ(uc.id, "disk-report");
  EXPECT_EQ(uc.description, "Checks disks");
  EXPECT_EQ(uc.instruction, "Report the fullest mount.");
  EXPECT_EQ(uc.background, "On-call host");
  // The second DiskUsage is dropped, so tools keep their first position. Net and FileQuery come
  // from mapping entries, so they appear in order with the plain names.
  EXPECT_EQ(uc.tools, (std::vector<std::string>{"DiskUsage", "FileQuery", "Net"}));
  // run_as is trimmed and lowercased, so "  SUDO " becomes "sudo". Net's mapping has no run_as and
  // so records "user". DiskUsage, named only as plain text, gets no entry.
  EXPECT_EQ(*uc.tool_run_as,
            (std::map<std::string, std::string>{{"FileQuery", "sudo"}, {"Net", "user"}}));
  ASSERT_TRUE(uc.tool_config.has_value());
  EXPECT_EQ(json_default(*uc.tool_config), "{}");
  EXPECT_TRUE(uc.use_internal_knowledge);
  EXPECT_TRUE(uc.use_platform_release_information);
  EXPECT_EQ(uc.output_mode, "json");
}

// Plain names never change or remove a run mode. A mapping entry always sets one, to "user" when
// it has no run_as. Tool names keep their case, while the run_as value "User" is accepted as
// "user".
TEST_F(UseCaseTest, RunModesComeFromTheLastMappingEntry) {
  struct Case {
    const char* name;
    const char* tools;
    std::vector<std::string> names;
    std::map<std::string, std::string> run_as;
  } cases[] = {
      {"a plain name after a sudo entry keeps sudo",
       "[Disk, {name: Disk, run_as: sudo}, Disk]",
       {"Disk"},
       {{"Disk", "sudo"}}},
      {"a later entry without run_as resets to user",
       "[{name: Disk, run_as: sudo}, {name: ' Disk'}]",
       {"Disk"},
       {{"Disk", "user"}}},
      {"plain names record no run mode", "[B, A, B]", {"B", "A"}, {}},
      {"names are case-sensitive",
       "[disk, Disk, {name: DISK, run_as: User}]",
       {"disk", "Disk", "DISK"},
       {{"DISK", "user"}}},
  };
  for (const auto& c : cases) {
    // Each case is a flow sequence placed after a valid id, so only the tools handling is
    // exercised.
    UseCase uc = load(std::string("id: x\ntools: ") + c.tools + "\n");
    EXPECT_EQ(uc.tools, c.names) << c.name;
    EXPECT_EQ(*uc.tool_run_as, c.run_as) << c.name;
  }
}

// head is a valid id and tools pair, so cases that append to it fail only on the appended key. The
// table shows that a number, float or date id is rejected rather than turned into text. A present
// but empty key reads as null and fails the type check, while a missing description or instruction
// falls back to "". Tool-config messages name a tool or parameter as written in the bracketed
// mapping checks, as trimmed in later bracketed checks, and as written in the dotted list
// messages. Invalid modes are shown in a quoted described form, so true appears as 'True'.
TEST_F(UseCaseTest, InvalidFilesFailWithTheirMessage) {
  const std::string head = "id: x\ntools: [T]\n";
  struct Case {
    const char* name;
    std::string yaml, message;
  } cases[] = {
      {"a top-level sequence", "- id: x\n", "use-case must be a YAML mapping"},
      {"an empty file", "", "use-case must be a YAML mapping"},
      {"a top-level scalar", "just text\n", "use-case must be a YAML mapping"},
      {"a missing id", "tools: [T]\n", "use-case.id must be a non-empty string"},
      {"an id of spaces", "id: '   '\ntools: [T]\n", "use-case.id must be a non-empty string"},
      {"an id that is a number", "id: 42\ntools: [T]\n", "use-case.id must be a non-empty string"},
      {"an id that is a float", "id: 1.0\ntools: [T]\n", "use-case.id must be a non-empty string"},
      {"an id that is a date", "id: 2024-05-01\ntools: [T]\n",
       "use-case.id must be a non-empty string"},
      {"an id present but empty", "id:\ntools: [T]\n", "use-case.id must be a non-empty string"},
      {"a description present but empty", "id: x\ndescription:\ntools: [T]\n",
       "use-case.description must be a string"},
      {"an instruction that is a number", "id: x\ninstruction: 5\ntools: [T]\n",
       "use-case.instruction must be a string"},
      {"a background that is a boolean", "id: x\nbackground: no\ntools: [T]\n",
       "use-case.background must be a string"},
      {"missing tools", "id: x\n", "use-case.tools must be a non-empty list"},
      {"tools null", "id: x\ntools: ~\n", "use-case.tools must be a non-empty list"},
      {"tools an empty sequence", "id: x\ntools: []\n", "use-case.tools must be a non-empty list"},
      {"tools a plain string", "id: x\ntools: DiskUsage\n",
       "use-case.tools must be a non-empty list"},
      {"tools a mapping", "id: x\ntools: {name: DiskUsage}\n",
       "use-case.tools must be a non-empty list"},
      {"a tool entry of spaces", "id: x\ntools: [A, '  ']\n",
       "use-case.tools contains empty string"},
      {"a tool entry 42", "id: x\ntools: [42]\n",
       "use-case.tools entries must be string or mapping"},
      {"a tool named on", "id: x\ntools: [on]\n",
       "use-case.tools entries must be string or mapping"},
      {"a null tool entry", "id: x\ntools: [A, ~]\n",
       "use-case.tools entries must be string or mapping"},
      {"a sequence as tool entry", "id: x\ntools: [[A]]\n",
       "use-case.tools entries must be string or mapping"},
      {"a mapping entry without name", "id: x\ntools: [{run_as: sudo}]\n",
       "use-case.tools entry.name must be a non-empty string"},
      {"a mapping entry with a blank name", "id: x\ntools: [{name: ' '}]\n",
       "use-case.tools entry.name must be a non-empty string"},
      {"a mapping entry named yes", "id: x\ntools: [{name: yes}]\n",
       "use-case.tools entry.name must be a non-empty string"},
      {"run_as root", "id: x\ntools: [{name: ' Disk ', run_as: root}]\n",
       "use-case.tools[Disk].run_as must be 'user' or 'sudo'"},
      {"run_as present but empty", "id: x\ntools:\n  - name: Disk\n    run_as:\n",
       "use-case.tools[Disk].run_as must be a string"},
      {"run_as a number", "id: x\ntools: [{name: Disk, run_as: 1}]\n",
       "use-case.tools[Disk].run_as must be a string"},
      {"a switch written 1", head + "use_internal_knowledge: 1\n",
       "use-case.use_internal_knowledge must be a boolean"},
      {"a switch written as quoted true", head + "use_internal_knowledge: \"true\"\n",
       "use-case.use_internal_knowledge must be a boolean"},
      {"a switch written y", head + "use_internal_knowledge: y\n",
       "use-case.use_internal_knowledge must be a boolean"},
      {"a switch present but empty", head + "use_platform_release_information:\n",
       "use-case.use_platform_release_information must be a boolean"},
      {"a switch written 0", head + "use_platform_release_information: 0\n",
       "use-case.use_platform_release_information must be a boolean"},
      {"output mode JSON in capitals", head + "output_mode: JSON\n",
       "use-case.output_mode must be 'text' or 'json'"},
      {"output mode with a trailing space", head + "output_mode: 'json '\n",
       "use-case.output_mode must be 'text' or 'json'"},
      {"output mode present but empty", head + "output_mode:\n",
       "use-case.output_mode must be 'text' or 'json'"},
      {"tool_config a sequence", head + "tool_config: [T]\n",
       "use-case.tool_config must be a mapping"},
      {"tool_config a string", head + "tool_config: T\n", "use-case.tool_config must be a mapping"},
      {"a blank tool key", head + "tool_config: {' ': {}}\n",
       "use-case.tool_config keys must be non-empty strings"},
      {"a numeric tool key", head + "tool_config: {5: {}}\n",
       "use-case.tool_config keys must be non-empty strings"},
      {"a tool value that is a list, named as written", head + "tool_config: {' T ': [a]}\n",
       "use-case.tool_config[ T ] must be a mapping"},
      {"a tool value that is null", head + "tool_config: {T: ~}\n",
       "use-case.tool_config[T] must be a mapping"},
      {"restrict a list, tool trimmed", head + "tool_config: {' T ': {restrict: [a]}}\n",
       "use-case.tool_config[T].restrict must be a mapping"},
      {"a blank parameter key", head + "tool_config: {T: {restrict: {'': {}}}}\n",
       "use-case.tool_config[T].restrict keys must be non-empty strings"},
      {"a boolean parameter key", head + "tool_config: {T: {restrict: {true: {}}}}\n",
       "use-case.tool_config[T].restrict keys must be non-empty strings"},
      {"a rule that is a string, param as written",
       head + "tool_config: {T: {restrict: {' p ': exact}}}\n",
       "use-case.tool_config[T].restrict[ p ] must be a mapping"},
      {"allow a single string", head + "tool_config: {T: {restrict: {p: {allow: a}}}}\n",
       "use-case.tool_config.T.restrict.p.allow must be a list"},
      {"an allow entry 22", head + "tool_config: {T: {restrict: {p: {allow: [a, 22]}}}}\n",
       "use-case.tool_config.T.restrict.p.allow entries must be non-empty strings"},
      {"a blank deny entry, param as written",
       head + "tool_config: {T: {restrict: {' p': {deny: ['  ']}}}}\n",
       "use-case.tool_config.T.restrict. p.deny entries must be non-empty strings"},
      {"a deny mapping", head + "tool_config: {T: {restrict: {p: {deny: {a: 1}}}}}\n",
       "use-case.tool_config.T.restrict.p.deny must be a list"},
      {"match Exact, param trimmed",
       head + "tool_config: {T: {restrict: {' p ': {match: Exact}}}}\n",
       "use-case.tool_config[T].restrict[p].match invalid: 'Exact'"},
      {"match 1", head + "tool_config: {T: {restrict: {p: {match: 1}}}}\n",
       "use-case.tool_config[T].restrict[p].match invalid: '1'"},
      {"match true", head + "tool_config: {T: {restrict: {p: {match: true}}}}\n",
       "use-case.tool_config[T].restrict[p].match invalid: 'True'"},
      {"match a list shows its described form",
       head + "tool_config: {T: {restrict: {p: {match: [exact]}}}}\n",
       "use-case.tool_config[T].restrict[p].match invalid: \"['exact']\""},
      {"FileQuery without restrict", head + "tool_config: {FileQuery: {allow_dirs: [/var]}}\n",
       "use-case.tool_config.FileQuery.restrict.path must be a mapping"},
      {"FileQuery with a null restrict", head + "tool_config: {FileQuery: {restrict: ~}}\n",
       "use-case.tool_config.FileQuery.restrict.path must be a mapping"},
      {"FileQuery with rules but no path",
       head + "tool_config: {FileQuery: {restrict: {q: {allow: [a]}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path must be a mapping"},
      {"FileQuery path a plain string",
       head + "tool_config: {FileQuery: {restrict: {path: /var}}}\n",
       "use-case.tool_config[FileQuery].restrict[path] must be a mapping"},
      {"FileQuery path with allow only",
       head + "tool_config: {FileQuery: {restrict: {path: {allow: [/var]}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path must include both allow and deny"},
      {"FileQuery path with deny only",
       head + "tool_config: {FileQuery: {restrict: {path: {deny: ~}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path must include both allow and deny"},
      {"FileQuery path mode exact",
       head + "tool_config: {FileQuery: {restrict: {path: {match: exact, allow: [], deny: []}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path.match is fixed to path_prefix_real"},
      {"FileQuery path mode prefix",
       head +
           "tool_config: {FileQuery: {restrict: {path: {match: prefix, allow: [], deny: []}}}}\n",
       "use-case.tool_config[FileQuery].restrict[path].match invalid: 'prefix'"},
      {"FileQuery relative allow entry",
       head +
           "tool_config: {FileQuery: {restrict: {path: {allow: [/var, ' var/log '], deny: []}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path.allow entries must be absolute paths: "
       "'var/log'"},
      {"FileQuery relative deny entry",
       head + "tool_config: {FileQuery: {restrict: {path: {allow: [/], deny: [./x]}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path.deny entries must be absolute paths: './x'"},
      {"a date in a tool's mapping", head + "tool_config: {T: {since: 2024-05-01}}\n",
       "use-case.tool_config must be JSON-serializable"},
      {"a timestamp deep in a list",
       head + "tool_config: {T: {at: [1, {w: 2024-05-01 10:00:00}]}}\n",
       "use-case.tool_config must be JSON-serializable"},
      {"binary data", head + "tool_config: {T: {blob: !!binary aGVsbG8=}}\n",
       "use-case.tool_config must be JSON-serializable"},
      {"a set", head + "tool_config: {T: {hosts: !!set {a, b}}}\n",
       "use-case.tool_config must be JSON-serializable"},
      {"a date as a key", head + "tool_config: {T: {2024-05-01: x}}\n",
       "use-case.tool_config must be JSON-serializable"},
      {"a NaN, which JSON cannot carry", head + "tool_config: {T: {ratio: .nan}}\n",
       "use-case.tool_config must be JSON-serializable"},
      {"an integer beyond 64 bits", head + "tool_config: {T: {n: 18446744073709551616}}\n",
       "use-case.tool_config must be JSON-serializable"},
  };
  // Each failure must be a ValueError with exactly the expected message. The case name is printed
  // on mismatch so one failing row is identifiable.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.yaml), "ValueError: " + c.message) << c.name;
}

// These failures come from decoding, parsing or opening the file, not from validation. Only their
// kind is compared, because the message text belongs to the reader.
TEST_F(UseCaseTest, PlatformFailuresKeepTheirKind) {
  struct Case {
    const char* name;
    std::string content;
    const char* kind;
  } cases[] = {
      {"bytes that are not UTF-8", "id: \xff\xfe\ntools: [T]\n", "UnicodeDecodeError"},
      {"malformed YAML", "id: [x\ntools: [T]\n", "YAMLError"},
      {"a second document", "id: x\ntools: [T]\n---\nid: y\n", "YAMLError"},
      {"a tag naming another type", "id: !!python/object:os.system x\ntools: [T]\n", "YAMLError"},
  };
  for (const auto& c : cases) {
    std::string result = outcome(c.content);
    // find returns npos for "loaded", and substr then keeps the whole string. A file that loads is
    // therefore reported as a mismatch, not as kind "loaded".
    EXPECT_EQ(result.substr(0, result.find(':')), c.kind) << c.name << ": " << result;
  }
  // load_use_case is called directly, since going through load would first write the file and so
  // create it.
  try {
    load_use_case(dir_ / "missing.yaml");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }
}

// The checks run in this order: id, then the text fields, then tools entry by entry, then
// tool_config, then the two switches in their order, then output_mode. Inside tool_config each
// tool is finished before the next one. Within a tool, every rule's lists are checked before any
// rule's mode, and allow is checked before deny. For FileQuery's path rule, the presence of both
// keys comes before the mode, and the mode before the directory entries. Serializability is
// checked only after all tools pass, and size after that.
TEST_F(UseCaseTest, TheFirstFaultInCheckOrderIsReported) {
  struct Case {
    const char* name;
    std::string yaml, message;
  } cases[] = {
      {"id before description", "id: 1\ndescription: 2\ntools: []\n",
       "use-case.id must be a non-empty string"},
      {"background before tools", "id: x\nbackground: 1\ntools: []\n",
       "use-case.background must be a string"},
      {"a tool entry before output_mode", "id: x\ntools: [1]\noutput_mode: JSON\n",
       "use-case.tools entries must be string or mapping"},
      {"the first invalid tool entry", "id: x\ntools: [{name: A, run_as: root}, 7]\n",
       "use-case.tools[A].run_as must be 'user' or 'sudo'"},
      {"tools before tool_config", "id: x\ntools: []\ntool_config: []\n",
       "use-case.tools must be a non-empty list"},
      {"tool_config before a switch",
       "id: x\ntools: [T]\nuse_internal_knowledge: 1\ntool_config: {T: 1}\n",
       "use-case.tool_config[T] must be a mapping"},
      {"the first switch before the second",
       "id: x\ntools: [T]\nuse_platform_release_information: 1\nuse_internal_knowledge: 1\n",
       "use-case.use_internal_knowledge must be a boolean"},
      {"switches before output_mode",
       "id: x\ntools: [T]\noutput_mode: X\nuse_internal_knowledge: 1\n",
       "use-case.use_internal_knowledge must be a boolean"},
      {"every list before any mode",
       "id: x\ntools: [T]\ntool_config: {T: {restrict: {a: {match: Exact}, b: {allow: x}}}}\n",
       "use-case.tool_config.T.restrict.b.allow must be a list"},
      {"the first tool before the next",
       "id: x\ntools: [T]\ntool_config: {A: {restrict: {a: {match: X}}}, B: []}\n",
       "use-case.tool_config[A].restrict[a].match invalid: 'X'"},
      {"allow before deny",
       "id: x\ntools: [T]\ntool_config: {T: {restrict: {a: {deny: [1], allow: [2]}}}}\n",
       "use-case.tool_config.T.restrict.a.allow entries must be non-empty strings"},
      {"both keys before the mode",
       "id: x\ntools: [T]\ntool_config: {FileQuery: {restrict: {path: {match: exact, allow: "
       "[]}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path must include both allow and deny"},
      {"the mode before the directories",
       "id: x\ntools: [T]\n"
       "tool_config: {FileQuery: {restrict: {path: {match: exact, allow: [r], deny: []}}}}\n",
       "use-case.tool_config.FileQuery.restrict.path.match is fixed to path_prefix_real"},
      {"a later tool's fault before a serializability fault",
       "id: x\ntools: [T]\ntool_config: {A: {d: 2024-05-01}, B: {restrict: 1}}\n",
       "use-case.tool_config[B].restrict must be a mapping"},
      {"serializability before size",
       "id: x\ntools: [T]\ntool_config: {A: {d: 2024-05-01}, B: {big: '" + std::string(40000, 'x') +
           "'}}\n",
       "use-case.tool_config must be JSON-serializable"},
  };
  // Every case has at least two faults, so matching the message shows which check ran first.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.yaml), "ValueError: " + c.message) << c.name;
}

// The worked example shows the normal form. A restrict rule keeps exactly match, allow and deny in
// that order, with match defaulting to "exact" and missing lists becoming []. FileQuery's path
// rule always reads "path_prefix_real", and its directories lose trailing slashes, so "/var/log/"
// and "/var/log" collapse to one. An empty or null restrict is kept as it is. A false, zero,
// blank, null or empty mode takes the default. Keys other than the three rule keys are dropped
// before the serializability check, so the unserializable "why" value causes no error.
TEST_F(UseCaseTest, ToolConfigNormalForm) {
  struct Case {
    const char* name;
    std::string section, json;
  } cases[] = {
      {"the worked example", R"(
tool_config:
  DiskUsage:
    hint: Prefer df output
    restrict:
      mount:
        allow: ["  /var  "]
  FileQuery:
    restrict:
      path:
        allow: [/var/log/, /var/log]
        deny: [/var/log/secure]
)",
       R"({"DiskUsage": {"hint": "Prefer df output", "restrict": {"mount": {"match": "exact", )"
       R"("allow": ["/var"], "deny": []}}}, "FileQuery": {"restrict": {"path": {"match": )"
       R"("path_prefix_real", "allow": ["/var/log"], "deny": ["/var/log/secure"]}}}})"},
      {"no tool_config", "", "absent"},
      {"a null tool_config", "tool_config: ~\n", "absent"},
      {"an empty mapping stays empty", "tool_config: {}\n", "{}"},
      {"an empty restrict stays empty", "tool_config: {T: {restrict: {}}}\n",
       R"({"T": {"restrict": {}}})"},
      {"a null restrict stays null", "tool_config: {T: {restrict: ~, x: 1}}\n",
       R"({"T": {"restrict": null, "x": 1}})"},
      {"a rule without lists refuses everything", "tool_config: {T: {restrict: {p: {}}}}\n",
       R"({"T": {"restrict": {"p": {"match": "exact", "allow": [], "deny": []}}}})"},
      {"list entries trimmed and each kept once",
       "tool_config: {T: {restrict: {p: {allow: [a, ' a ', b, a], deny: ~}}}}\n",
       R"({"T": {"restrict": {"p": {"match": "exact", "allow": ["a", "b"], "deny": []}}}})"},
      {"a mode with spaces around it",
       "tool_config: {T: {restrict: {p: {match: ' path_prefix_real '}}}}\n",
       R"({"T": {"restrict": {"p": {"match": "path_prefix_real", "allow": [], "deny": []}}}})"},
      {"empty modes take the default",
       "tool_config: {T: {restrict: {a: {match: false}, b: {match: 0}, c: {match: '  '}, d: "
       "{match: ~}, e: {match: []}}}}\n",
       R"({"T": {"restrict": {"a": {"match": "exact", "allow": [], "deny": []}, "b": {"match": )"
       R"("exact", "allow": [], "deny": []}, "c": {"match": "exact", "allow": [], "deny": []}, )"
       R"("d": {"match": "exact", "allow": [], "deny": []}, "e": {"match": "exact", "allow": [], )"
       R"("deny": []}}}})"},
      {"relative entries on an ordinary tool's path rule",
       "tool_config: {T: {restrict: {dir: {match: path_prefix_real, allow: [logs/]}}}}\n",
       R"({"T": {"restrict": {"dir": {"match": "path_prefix_real", "allow": ["logs/"], )"
       R"("deny": []}}}})"},
      {"rule keys other than the three are dropped",
       "tool_config: {T: {restrict: {p: {why: 2024-05-01, deny: [z], allow: [y]}}}}\n",
       R"({"T": {"restrict": {"p": {"match": "exact", "allow": ["y"], "deny": ["z"]}}}})"},
      {"FileQuery with null lists",
       "tool_config: {FileQuery: {restrict: {path: {allow: ~, deny: ~}}}}\n",
       R"({"FileQuery": {"restrict": {"path": {"match": "path_prefix_real", "allow": [], )"
       R"("deny": []}}}})"},
      {"directory entries of slashes and inner slashes",
       "tool_config: {FileQuery: {restrict: {path: {allow: [/, //, /var//log/, /etc, /etc/, "
       "/a/../b/.], deny: []}}}}\n",
       R"({"FileQuery": {"restrict": {"path": {"match": "path_prefix_real", "allow": ["/", )"
       R"("/var//log", "/etc", "/a/../b/."], "deny": []}}}})"},
      {"FileQuery's other rules are normalised like any tool's",
       "tool_config: {FileQuery: {restrict: {q: {allow: [x/]}, path: {allow: [/v/], deny: []}}}}\n",
       R"({"FileQuery": {"restrict": {"q": {"match": "exact", "allow": ["x/"], "deny": []}, )"
       R"("path": {"match": "path_prefix_real", "allow": ["/v"], "deny": []}}}})"},
      {"allow_dirs and deny_dirs go only from FileQuery",
       "tool_config:\n  ' FileQuery ': {allow_dirs: [/], deny_dirs: [/x], note: kept, restrict: "
       "{path: {allow: [], deny: []}}}\n  Other: {allow_dirs: [/]}\n",
       R"({"FileQuery": {"note": "kept", "restrict": {"path": {"match": "path_prefix_real", )"
       R"("allow": [], "deny": []}}}, "Other": {"allow_dirs": ["/"]}})"},
      {"FileQuery is matched case-sensitively", "tool_config: {filequery: {allow_dirs: [/]}}\n",
       R"({"filequery": {"allow_dirs": ["/"]}})"},
      {"a later tool name replaces the content in the first place",
       "tool_config: {A: {v: 1}, B: {v: 2}, ' A': {w: 3}}\n", R"({"A": {"w": 3}, "B": {"v": 2}})"},
      {"a later parameter name replaces the rule in the first place",
       "tool_config: {T: {restrict: {p: {match: Bad}, q: {}, ' p ': {allow: [n]}}}}\n",
       R"({"T": {"restrict": {"p": {"match": "exact", "allow": ["n"], "deny": []}, "q": )"
       R"({"match": "exact", "allow": [], "deny": []}}}})"},
      {"other values pass through as loaded",
       "tool_config: {T: {n: 0x1F, f: 1.5, b: off, z: ~, s: ' pad ', l: [1, [two]], m: {k: v}}}\n",
       R"({"T": {"n": 31, "f": 1.5, "b": false, "z": null, "s": " pad ", "l": [1, ["two"]], )"
       R"("m": {"k": "v"}}})"},
      {"non-text keys inside a tool become their JSON text",
       "tool_config: {T: {1: a, true: b, ~: c, 2.5: d, nest: {22: ssh}}}\n",
       R"({"T": {"1": "a", "true": "b", "null": "c", "2.5": "d", "nest": {"22": "ssh"}}})"},
      {"keys that coincide as JSON keep the later value", "tool_config: {T: {1: a, '1': b}}\n",
       R"({"T": {"1": "b"}})"},
      {"non-ASCII text escaped in the default form", "tool_config: {T: {hint: caf\u00e9}}\n",
       R"({"T": {"hint": "caf\u00e9"}})"},
      {"aliases are copied into every place",
       "tool_config:\n  A: &a {restrict: {p: {allow: &l [x, x, y]}}}\n  B: *a\n  C: {list: *l}\n",
       R"({"A": {"restrict": {"p": {"match": "exact", "allow": ["x", "y"], "deny": []}}}, )"
       R"("B": {"restrict": {"p": {"match": "exact", "allow": ["x", "y"], "deny": []}}}, )"
       R"("C": {"list": ["x", "x", "y"]}})"},
  };
  // A rejection is recorded through described(), so a failing case shows its error text in the
  // mismatch instead of stopping the loop.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = normal_form(c.section);
    } catch (const Error& e) {
      got = e.described();
    }
    EXPECT_EQ(got, c.json) << c.name;
  }
}

// The limit is inclusive. 19 plus 32749 x's is exactly 32768 and loads, and one more byte fails.
// The measure counts é as its two UTF-8 bytes but counts JSON escapes as written, so it is not the
// length of the default form.
TEST_F(UseCaseTest, SizeLimitIsExactOnTheNormalForm) {
  // {"T": {"hint": ""}} measures 19 bytes.
  auto with_hint = [](const std::string& hint) {
    return "id: x\ntools: [T]\ntool_config: {T: {hint: '" + hint + "'}}\n";
  };
  const std::string too_large = "ValueError: use-case.tool_config too large (>32768 bytes)";
  EXPECT_EQ(outcome(with_hint(std::string(32768 - 19, 'x'))), "loaded");
  EXPECT_EQ(outcome(with_hint(std::string(32768 - 19 + 1, 'x'))), too_large);
  // é is two bytes of UTF-8, though six in the default form.
  EXPECT_EQ(outcome(with_hint(std::string(32768 - 19 - 2, 'x') + "\u00e9")), "loaded");
  EXPECT_EQ(outcome(with_hint(std::string(32768 - 19 - 1, 'x') + "\u00e9")), too_large);
  // Escapes count as written: a quote inside the text is two bytes.
  EXPECT_EQ(outcome(with_hint(std::string(32768 - 19 - 2, 'x') + "\"")), "loaded");
  EXPECT_EQ(outcome(with_hint(std::string(32768 - 19 - 1, 'x') + "\"")), too_large);

  // What the normal form drops does not count: a FileQuery allow_dirs and
  // repeated list entries.
  std::string repeated = "[";
  for (int i = 0; i < 5000; ++i) repeated += "/var/log/, ";
  repeated += "/var/log]";
  EXPECT_EQ(outcome("id: x\ntools: [T]\ntool_config:\n  FileQuery:\n    allow_dirs: " + repeated +
                    "\n    restrict: {path: {allow: " + repeated + ", deny: []}}\n"),
            "loaded");
  // Restrict rules and separators count exactly: this normal form is
  // {"T": {"restrict": {"p": {"match": "exact", "allow": ["<n x>"], "deny": []}}}}.
  const std::size_t rule_overhead = 73;
  auto with_allow = [](std::size_t n) {
    return "id: x\ntools: [T]\ntool_config: {T: {restrict: {p: {allow: ['" + std::string(n, 'y') +
           "']}}}}\n";
  };
  EXPECT_EQ(outcome(with_allow(32768 - rule_overhead)), "loaded");
  EXPECT_EQ(outcome(with_allow(32768 - rule_overhead + 1)), too_large);
}

// Nested aliases: the last list stands for 10^9 copies of a text.
std::string alias_bomb() {
  std::string out = "    l0: &l0 [xxxxxxxxxx, xxxxxxxxxx, xxxxxxxxxx, xxxxxxxxxx, xxxxxxxxxx]\n";
  for (int i = 1; i <= 12; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    out += "    l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev +
           ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  return out;
}

// The date case still reports serializability rather than size, matching the check order. Using
// the list as a mode shows that its described form in the message is cut short with a truncation
// marker.
TEST_F(UseCaseTest, AliasedDocumentsAreNeverExpanded) {
  const std::string head = "id: x\ntools: [T]\ntool_config:\n  T:\n";
  EXPECT_EQ(outcome(head + alias_bomb()),
            "ValueError: use-case.tool_config too large (>32768 bytes)");
  EXPECT_EQ(outcome(head + alias_bomb() + "    when: 2024-05-01\n"),
            "ValueError: use-case.tool_config must be JSON-serializable");
  // The bomb as a rule's mode: its text form would be the whole expansion.
  EXPECT_EQ(outcome(head + alias_bomb() + "    restrict: {p: {match: *l12}}\n"),
            "ValueError: use-case.tool_config[T].restrict[p].match invalid: '[...<truncated>'");
  // One tool mapping under many names, and one rule under many parameters.
  std::string many = "id: x\ntools: [T]\ntool_config:\n  T0: &t {restrict: {p0: &r {allow: [";
  for (int i = 0; i < 200; ++i) many += "entry" + std::to_string(i) + ", ";
  many += "z]}";
  for (int i = 1; i < 2000; ++i) many += ", p" + std::to_string(i) + ": *r";
  many += "}}\n";
  for (int i = 1; i < 2000; ++i) many += "  T" + std::to_string(i) + ": *t\n";
  EXPECT_EQ(outcome(many), "ValueError: use-case.tool_config too large (>32768 bytes)");
}

// One large mapping named again and again through aliases must be read once:
// reading it at every name is quadratic and, at this size, never ends.
TEST_F(UseCaseTest, AliasesOfALargeMappingAreReadOnce) {
  // With n = 80000, reading the shared mapping again at each alias would mean about 80000 × 80001,
  // roughly 6.4 × 10^9, key reads.
  const int n = 80000;
  std::string keys;
  for (int i = 0; i < n; ++i) keys += "k" + std::to_string(i) + ": 0, ";
  // Every alias entry is the same mapping named A without run_as. The list therefore reduces to
  // one tool A with run mode "user".
  std::string names = "id: x\ntools: [&m {" + keys + "name: A}";
  for (int i = 0; i < n; ++i) names += ", *m";
  names += "]\n";
  UseCase uc = load(names);
  EXPECT_EQ(uc.tools, std::vector<std::string>{"A"});
  EXPECT_EQ(*uc.tool_run_as, (std::map<std::string, std::string>{{"A", "user"}}));

  const std::string too_large = "ValueError: use-case.tool_config too large (>32768 bytes)";
  // The 80000 keys are not rule keys, so each rule normalises to a bare exact rule. 80000 such
  // rules exceed the limit by far.
  std::string rules = "id: x\ntools: [T]\ntool_config:\n  T: {restrict: {p0: &r {" + keys + "}";
  for (int i = 1; i < n; ++i) rules += ", p" + std::to_string(i) + ": *r";
  rules += "}}\n";
  EXPECT_EQ(outcome(rules), too_large);

  // Ordinary tool content passes through unchanged, so T0 alone, with at least nine bytes per key,
  // is already over the limit. Its aliases must not be re-read to find that out.
  std::string tools = "id: x\ntools: [T]\ntool_config:\n  T0: &t {" + keys + "}\n";
  for (int i = 1; i < n; ++i) tools += "  T" + std::to_string(i) + ": *t\n";
  EXPECT_EQ(outcome(tools), too_large);
}

// The normalisers are called without load_use_case. Null gives an empty list, entries are trimmed
// and kept once in first-seen order, and directory entries lose trailing slashes. In the directory
// case "///" becomes "/", which is already present and so is dropped, while inner slashes are
// kept. Messages gain the "use-case.tool_config." prefix before the given field.
TEST(ListNormalisersTest, DirectoryAndStringLists) {
  EXPECT_EQ(_norm_str_list(parse_yaml("~"), "T.restrict.p.allow"), std::vector<std::string>{});
  EXPECT_EQ(_norm_str_list(parse_yaml("[' b', a, b, a ]"), "f"),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(_norm_dir_list(parse_yaml("[/etc/, /, /etc, '///', /var//log/, ' /srv ']"), "f"),
            (std::vector<std::string>{"/etc", "/", "/var//log", "/srv"}));
  EXPECT_EQ(_norm_dir_list(parse_yaml("~"), "f"), std::vector<std::string>{});
  struct Case {
    const char* name;
    const char* yaml;
    bool dirs;
    const char* message;
  } cases[] = {
      {"a mapping is no list", "{a: 1}", false, "use-case.tool_config.F.x must be a list"},
      {"a number entry", "[a, 1]", false,
       "use-case.tool_config.F.x entries must be non-empty strings"},
      {"an empty directory entry", "['']", true,
       "use-case.tool_config.F.x entries must be non-empty strings"},
      {"a relative directory, quoted as a described text", "[/a, \"it's\"]", true,
       "use-case.tool_config.F.x entries must be absolute paths: \"it's\""},
  };
  for (const auto& c : cases) {
    try {
      // Only ValueError is caught. Any other kind escapes and fails the test, and an accepted list
      // is reported through ADD_FAILURE.
      YamlValue v = parse_yaml(c.yaml);
      if (c.dirs)
        _norm_dir_list(v, "F.x");
      else
        _norm_str_list(v, "F.x");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessary::ops
