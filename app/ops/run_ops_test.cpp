/*
 * Tests use-case resolution, the SSH forced-command re-parse, the event reader and the client id
 * against real files. A fixture builds admin, vendor and outside directories under a temporary
 * root, with symlinks that escape, loop and alias. Most tests walk tables of cases whose failures
 * are compared as the message text produced by outcome(). Event reading is fed through a pipe
 * whose read descriptor is passed as the input descriptor. The client-id tests check that a usable
 * machine id gives a stable id and an unusable one gives a fresh random id.
 */
#include "ops/run_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <utility>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/temp_env_fixture.h"
#include "ops/file_access.h"
#include "ops/unprivileged_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::run_unprivileged;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// What a resolution gives: the path it returns or the message it fails with.
std::string outcome(const std::function<std::string()>& resolve) {
  // Only Error is turned into text. Any other exception escapes and fails the test, so a case
  // cannot pass by throwing the wrong kind.
  try {
    return resolve();
  } catch (const Error& e) {
    return "error: " + e.message();
  }
}

// Admin and vendor use-case directories with a few use cases:
//   admin/disk.yaml, admin/sub/uc.yaml, admin/~/uc.yaml, admin/dir.yaml/,
//   admin/escape.yaml -> outside/x.yaml, admin/loop.yaml <-> itself,
//   vendor/disk.yaml, vendor/only-vendor.yaml, outside/x.yaml,
//   admin-link -> admin
class UseCaseDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is canonical so expected paths compare equal even when the temporary directory sits
    // under a symlink.
    root_ = *resolve_real(tmp_.path(), true);
    for (const char* dir : {"admin/sub", "admin/~", "admin/dir.yaml", "vendor", "outside"})
      std::filesystem::create_directories(root_ + "/" + dir);
    for (const char* file : {"admin/disk.yaml", "admin/sub/uc.yaml", "admin/~/uc.yaml",
                             "vendor/disk.yaml", "vendor/only-vendor.yaml", "outside/x.yaml"})
      write_file(root_ + "/" + file, "id: x\n");
    // Link targets are relative to the link's own directory: escape.yaml uses an absolute target,
    // loop.yaml names itself, and admin-link points at the sibling admin directory.
    link(root_ + "/outside/x.yaml", "admin/escape.yaml");
    link("loop.yaml", "admin/loop.yaml");
    link("admin", "admin-link");
  }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
  }
  // Admin comes before vendor, matching the search order used by the code under test.
  std::vector<std::string> dirs() const { return {root_ + "/admin", root_ + "/vendor"}; }

  TempDir tmp_;
  std::string root_;
};

TEST_F(UseCaseDirsTest, AllowedDirsKeepExistingDirectoriesAsBuilt) {
  // Each rejected candidate shows one way to fail: a missing path, a plain file, a dangling link
  // and a path running through a file.
  write_file(root_ + "/plain-file", "");
  link("nowhere", "dangling");
  std::vector<std::string> candidates = {root_ + "/admin-link/", root_ + "/missing",
                                         root_ + "/plain-file",  root_ + "/dangling",
                                         root_ + "/vendor",      root_ + "/plain-file/x"};
  // Kept entries come back exactly as given, with the trailing slash and the link name intact.
  EXPECT_EQ(_allowed_use_case_dirs(candidates),
            (std::vector<std::string>{root_ + "/admin-link/", root_ + "/vendor"}));
  // The vendor path is built from the given prefix, while the admin path does not depend on it.
  EXPECT_EQ(_use_case_dir_candidates("/usr/local"),
            (std::vector<std::string>{"/etc/tessary/ops/use-cases",
                                      "/usr/local/libexec/tessary/ops/use-cases"}));
}

TEST_F(UseCaseDirsTest, ResolvesTheUseCaseArgumentCheckByCheck) {
  const std::string r = root_;
  // Each case is an argument, a restriction flag, and either the expected canonical path or
  // "error: " plus the message. Notable cases show that relative lookups ignore the restriction
  // and that a missing file outside the dirs is forbidden rather than not found. They also show
  // that a loop fails with a different message depending on the restriction.
  struct Case {
    const char* name;
    std::optional<std::string> arg;
    bool restrict_dirs;
    std::string expected;
  } cases[] = {
      {"no argument", std::nullopt, false, "error: Missing --use-case"},
      {"a blank argument", " \t", true, "error: Missing --use-case"},
      {"a relative name is looked up in the admin dir first", "disk.yaml", true,
       r + "/admin/disk.yaml"},
      {"the restriction plays no part for relative names", " disk.yaml ", false,
       r + "/admin/disk.yaml"},
      {"then in the vendor dir", "only-vendor.yaml", true, r + "/vendor/only-vendor.yaml"},
      {"dot and empty components are dropped", ".//./disk.yaml", true, r + "/admin/disk.yaml"},
      {"a subdirectory is searched", "sub//uc.yaml", true, r + "/admin/sub/uc.yaml"},
      {"a tilde is an ordinary first component", "~/uc.yaml", true, r + "/admin/~/uc.yaml"},
      {"a relative link out of the dirs is accepted here", "escape.yaml", true,
       r + "/outside/x.yaml"},
      {"dot-dot anywhere is refused", "sub/../disk.yaml", false,
       "error: invalid use-case relative path"},
      {"a leading dot-dot is refused", "../outside/x.yaml", true,
       "error: invalid use-case relative path"},
      {"a relative name found nowhere", "nope.yaml", true,
       "error: use-case not found in allowed use-case dirs"},
      {"a relative name naming a directory", "dir.yaml", true,
       "error: use-case not found in allowed use-case dirs"},
      {"a relative name that is only dots", "./.", true,
       "error: use-case not found in allowed use-case dirs"},
      {"a relative name running into a loop", "loop.yaml", true,
       "error: use-case not found in allowed use-case dirs"},
      {"unrestricted: any existing absolute path", r + "/outside/../outside/x.yaml", false,
       r + "/outside/x.yaml"},
      {"unrestricted: a directory passes", r + "/outside", false, r + "/outside"},
      {"unrestricted: a missing path", r + "/outside/missing.yaml", false,
       "error: use-case file not found"},
      {"unrestricted: a loop", r + "/admin/loop.yaml", false, "error: use-case file not found"},
      {"restricted: a file in an allowed dir", r + "/admin/disk.yaml", true,
       r + "/admin/disk.yaml"},
      {"restricted: through a link to an allowed dir", r + "/admin-link/sub/uc.yaml", true,
       r + "/admin/sub/uc.yaml"},
      {"restricted: a file outside", r + "/outside/x.yaml", true, "error: use-case path forbidden"},
      {"restricted: a system file", "/etc/passwd", true, "error: use-case path forbidden"},
      {"restricted: a missing file outside", r + "/outside/missing.yaml", true,
       "error: use-case path forbidden"},
      {"restricted: climbing out with dot-dot", r + "/admin/../outside/x.yaml", true,
       "error: use-case path forbidden"},
      {"restricted: a link inside pointing out", r + "/admin/escape.yaml", true,
       "error: use-case path forbidden"},
      {"restricted: a missing file inside", r + "/admin/missing.yaml", true,
       "error: use-case file not found"},
      {"restricted: an allowed dir itself", r + "/vendor", true, "error: use-case file not found"},
      {"restricted: a loop", r + "/admin/loop.yaml", true, "error: invalid use-case path"},
  };
  // The case name is printed with each mismatch, so the failing row can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(outcome([&] { return _resolve_use_case_arg(c.arg, c.restrict_dirs, dirs()); }),
              c.expected)
        << c.name;
}

TEST_F(UseCaseDirsTest, AnAllowedDirThatIsALinkAdmitsWhatLiesUnderItsTarget) {
  // The allowed dir is named only through the link, yet an absolute path under its target and a
  // relative name are both admitted.
  std::vector<std::string> via_link = {root_ + "/admin-link"};
  EXPECT_EQ(_resolve_use_case_arg(root_ + "/admin/disk.yaml", true, via_link),
            root_ + "/admin/disk.yaml");
  EXPECT_EQ(_resolve_use_case_arg("sub/uc.yaml", true, via_link), root_ + "/admin/sub/uc.yaml");
}

TEST_F(UseCaseDirsTest, WithoutAllowedDirsEveryFormOfTheArgumentFails) {
  // Neither candidate is a directory: one is missing and the other is a regular file.
  std::vector<std::string> none = {root_ + "/missing", root_ + "/admin/disk.yaml"};
  for (const std::string& arg : {std::string("disk.yaml"), root_ + "/admin/disk.yaml"}) {
    for (bool restrict_dirs : {false, true})
      EXPECT_EQ(outcome([&] { return _resolve_use_case_arg(arg, restrict_dirs, none); }),
                "error: no allowed use-case dirs configured/found on this host")
          << arg << " restrict=" << restrict_dirs;
  }
  // The blank argument is reported even with no allowed directory, which shows the argument is
  // checked before the directories.
  EXPECT_EQ(outcome([&] { return _resolve_use_case_arg("", false, none); }),
            "error: Missing --use-case")
      << "the argument is checked first";
}

TEST_F(UseCaseDirsTest, ACandidateThatCannotBeExaminedEndsTheResolutionWithItsOwnMessage) {
  // The root must be searchable, or the unprivileged check could not reach the admin directory at
  // all.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  std::filesystem::create_directories(root_ + "/admin/locked");
  write_file(root_ + "/vendor/locked", "");
  // Without execute permission the locked directory cannot be searched, so probing anything below
  // it fails with a permission error.
  ASSERT_EQ(::chmod((root_ + "/admin/locked").c_str(), 0600), 0);
  std::vector<std::string> candidates = dirs();
  // This extra candidate lies under the locked directory and cannot be examined, so the
  // allowed-dir list must drop it without error.
  candidates.push_back(root_ + "/admin/locked/inner");
  const std::string expected =
      "error: [Errno 13] Permission denied: '" + root_ + "/admin/locked/uc.yaml'";
  // The body returns 0 only when both the propagated message and the dropped candidate match, and
  // it prints the details of a mismatch to standard error.
  int result = run_unprivileged([&] {
    // The relative lookup probes admin/locked/uc.yaml first, and that error ends the resolution
    // instead of moving on to vendor.
    std::string got =
        outcome([&] { return _resolve_use_case_arg("locked/uc.yaml", true, candidates); });
    // The unexaminable candidate directory itself is merely dropped.
    bool dropped = _allowed_use_case_dirs(candidates) == dirs();
    if (got == expected && dropped) return 0;
    std::fprintf(stderr, "got %s, dropped=%d\n", got.c_str(), dropped);
    return 1;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(UseCaseDirsTest, SshOriginalCommandIsReparsedUnderTheRestriction) {
  const std::string r = root_;
  // use_case holds the resolved path or the error text. instruction is the positional instruction
  // left by the parser, absent unless a case sets it.
  struct Case {
    const char* name;
    std::optional<std::string> command;
    std::string use_case;  // or the failure's message after "error: "
    std::optional<std::string> instruction = std::nullopt;
  } cases[] = {
      {"the program word is dropped", "tessary-ops --use-case disk.yaml --event -",
       r + "/admin/disk.yaml"},
      {"the program word may be missing", "--use-case disk.yaml --event -", r + "/admin/disk.yaml"},
      {"the program word may be a path", " /opt/x/tessary-ops --use-case disk.yaml --event -\n",
       r + "/admin/disk.yaml"},
      {"a different first word stays as the instruction",
       "tessary-ops2 --use-case disk.yaml --event -", r + "/admin/disk.yaml", "tessary-ops2"},
      {"quoted words are one word", "tessary-ops --use-case 'disk.yaml' --event - \"check it\"",
       r + "/admin/disk.yaml", "check it"},
      {"unset", std::nullopt,
       "error: SSH_ORIGINAL_COMMAND is empty (caller must provide tessary-ops args)"},
      {"blank", " \t\n",
       "error: SSH_ORIGINAL_COMMAND is empty (caller must provide tessary-ops args)"},
      {"the program word alone", "tessary-ops", "error: No arguments after program name"},
      {"a nested flag after the double dash", "--use-case disk.yaml --event - -- --ssh-restricted",
       "error: nested --ssh-restricted not allowed"},
      {"a nested flag as an option's value", "--use-case --ssh-restricted --event -",
       "error: nested --ssh-restricted not allowed"},
      {"a nested flag in quotes", "--use-case disk.yaml --event - '--ssh-restricted'",
       "error: nested --ssh-restricted not allowed"},
      {"no event", "tessary-ops --use-case disk.yaml",
       "error: ssh-restricted mode requires --event -"},
      {"an event file", "--use-case disk.yaml --event /tmp/alert",
       "error: ssh-restricted mode requires --event -"},
      {"the event is checked before the use case", "--event x",
       "error: ssh-restricted mode requires --event -"},
      {"no use case", "--event -", "error: Missing --use-case"},
      {"a system file", "--use-case /etc/passwd --event -", "error: use-case path forbidden"},
      {"an absolute path outside", "--use-case " + r + "/outside/x.yaml --event -",
       "error: use-case path forbidden"},
      {"dot-dot", "--use-case ../x.yaml --event -", "error: invalid use-case relative path"},
      {"an unclosed quote", "--use-case 'disk.yaml --event -", "error: No closing quotation"},
      {"a relative link out is left for the run to refuse", "--use-case escape.yaml --event -",
       r + "/outside/x.yaml"},
  };
  // The escape.yaml case resolves outside the dirs here; it is the later absolute, restricted
  // resolution in run_ops that refuses it.
  for (const Case& c : cases) {
    // A nullopt command unsets the variable for the case.
    ScopedEnv env("SSH_ORIGINAL_COMMAND", c.command);
    std::optional<std::string> instruction;
    std::string got = outcome([&] {
      OpsArgs args = _parse_args_from_ssh_original_command(dirs());
      EXPECT_EQ(args.event, "-") << c.name;
      instruction = args.instruction;
      // An absent use case would show as "<absent>", which matches no expected value.
      return args.use_case.value_or("<absent>");
    });
    EXPECT_EQ(got, c.use_case) << c.name;
    EXPECT_EQ(instruction, c.instruction) << c.name;
  }
}

TEST_F(UseCaseDirsTest, SshAbbreviatedFlagPassesAndOptionsComeOnlyFromTheCommand) {
  // The exact-word check does not match "--ssh-r"; the parser expands it and "--debug-c", so both
  // flags come from the command itself.
  ScopedEnv env("SSH_ORIGINAL_COMMAND", "--use-case disk.yaml --event - --ssh-r --debug-c");
  OpsArgs args = _parse_args_from_ssh_original_command(dirs());
  EXPECT_EQ(args.use_case, root_ + "/admin/disk.yaml");
  EXPECT_TRUE(args.ssh_restricted);
  EXPECT_TRUE(args.debug_console);
}

TEST_F(UseCaseDirsTest, SshHelpVersionAndSyntaxErrorsEndTheProgramWithoutThePrefix) {
  // Help and version end with status 0 on standard output, and an unknown option ends with status
  // 2 on standard error. Only the start of the text is compared.
  struct Case {
    const char* command;
    int status;
    bool to_stderr;
    std::string text_start;
  } cases[] = {
      {"tessary-ops --version", 0, false, "Tessary Client Package V6.2-13\n"},
      {"-h", 0, false, "usage: tessary-ops "},
      {"--use-case disk.yaml --event - --bogus", 2, true, "usage: tessary-ops "},
  };
  for (const Case& c : cases) {
    ScopedEnv env("SSH_ORIGINAL_COMMAND", c.command);
    try {
      // Returning at all fails the test: the exit must surface as ParserExit, not as a ValueError
      // carrying a prefix.
      _parse_args_from_ssh_original_command(dirs());
      ADD_FAILURE() << c.command;
    } catch (const ParserExit& e) {
      EXPECT_EQ(e.status(), c.status) << c.command;
      EXPECT_EQ(e.to_stderr(), c.to_stderr) << c.command;
      EXPECT_EQ(e.text().substr(0, c.text_start.size()), c.text_start) << c.command;
    }
  }
}

// A pipe whose read end carries the given bytes and then end of file.
class StdinPipe {
 public:
  // The bytes are written before anything reads, so they must fit in the pipe's buffer. Closing
  // the write end lets the reader see end of file.
  explicit StdinPipe(const std::string& bytes) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    if (::write(fds_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("write");
    ::close(fds_[1]);
  }
  ~StdinPipe() { ::close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadEventPayloadTest, NoArgumentReadsNothing) {
  // A descriptor of -1 shows that nothing is read.
  EXPECT_EQ(_read_event_payload(std::nullopt, -1), "");
  EXPECT_EQ(_read_event_payload("", -1), "");
}

TEST(ReadEventPayloadTest, StandardInputKeepsCarriageReturnsAndLosesTrailingLineFeeds) {
  // The CR LF case shows the trailing line feeds removed while the carriage return just before
  // them stays.
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"an alert with CR LF line ends", "disk full\r\non /var\r\n\n\n", "disk full\r\non /var\r"},
      {"blanks stay", "  x  \n", "  x  "},
      {"only line feeds", "\n\n", ""},
      {"nothing", "", ""},
      {"UTF-8 text", "caf\xC3\xA9\n", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    StdinPipe in(c.bytes);
    EXPECT_EQ(_read_event_payload("-", in.fd()), c.text) << c.name;
  }
}

TEST(ReadEventPayloadTest, InvalidUtf8OnStandardInputIsAReadFailure) {
  // The byte 0xFF cannot occur in UTF-8, so strict decoding fails.
  StdinPipe in("ok\xFFno\n");
  try {
    _read_event_payload("-", in.fd());
    ADD_FAILURE() << "no failure";
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.kind(), "UnicodeDecodeError");
  }
}

TEST(ReadEventPayloadTest, AFileIsReadWithReplacementAndNormalisedLineEnds) {
  TempDir tmp;
  // Line ends are normalised before trailing line feeds are removed, so a final "\r\n\r\n"
  // vanishes entirely. A dangling 0xC3 lead byte before the line feed becomes one replacement
  // character.
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"CR LF and lone CR become LF", "a\r\nb\rc\r\n\r\n", "a\nb\nc"},
      {"invalid bytes become U+FFFD", "x\xFFy\xC3\n", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"an empty file", "", ""},
      {"blanks stay", " \t x \n", " \t x "},
  };
  for (const Case& c : cases) {
    write_file(tmp / "event", c.bytes);
    EXPECT_EQ(_read_event_payload(tmp / "event", -1), c.text) << c.name;
  }

  // The working directory is restored before any expectation so later tests are unaffected. A
  // relative name is read from that directory, and a tilde is not expanded.
  std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::string relative = outcome([] { return _read_event_payload("event", -1); });
  std::string tilde = outcome([] { return _read_event_payload("~/event", -1); });
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(relative, " \t x ");
  EXPECT_EQ(tilde, "error: [Errno 2] No such file or directory: '~/event'");
}

TEST(ReadEventPayloadTest, ReadFailuresPropagateWithTheirKind) {
  // Each failure keeps its own kind: a missing file, a directory, and a path below a missing
  // directory.
  TempDir tmp;
  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {tmp / "missing", "FileNotFoundError"},
      {tmp.path(), "IsADirectoryError"},
      {tmp / "missing/x", "FileNotFoundError"},
  };
  for (const Case& c : cases) {
    try {
      _read_event_payload(c.path, -1);
      ADD_FAILURE() << c.path;
    } catch (const OSError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.path;
    }
  }
}

// The text form of a version-4 (random) UUID.
bool is_random_uuid_text(const std::string& id) {
  // The pattern requires version nibble 4 and a variant nibble from 8 to b, as in RFC 4122 random
  // UUIDs.
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

TEST(GenerateCidTest, TheMachineIdGivesTheSameNameBasedIdOnEveryCall) {
  // Expected ids: uuid5(NAMESPACE_URL, "ops-client.tessary.local" + id),
  // computed independently.
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  // An empty file still gives a name-based id, computed over the prefix alone.
  const Case cases[] = {
      {"a plain machine id", "8f14e45fceea167a5a36dedd4bea2543",
       "f666e88a-aea8-5531-8ff7-e8861422b0cd"},
      {"a machine id with its line feed and blanks trimmed",
       " \t8f14e45fceea167a5a36dedd4bea2543\n\n", "f666e88a-aea8-5531-8ff7-e8861422b0cd"},
      {"an empty file, which names the prefix alone", "", "05dae742-f228-540d-91d1-00871350d552"},
      {"non-ASCII UTF-8 hashed as its bytes", "\u00fcn\u00efcode-id\n",
       "2aa7d672-240b-50b1-b1e5-446d6ce09ba8"},
  };
  // Each case is computed twice to show the id is stable. The padded case matches the plain one
  // because the machine id is trimmed.
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp / "machine-id", c.content);
    EXPECT_EQ(_generate_cid(tmp / "machine-id"), c.expected) << c.name;
    EXPECT_EQ(_generate_cid(tmp / "machine-id"), c.expected) << c.name << ", called again";
  }
}

TEST(GenerateCidTest, AnUnusableMachineIdGivesADifferentRandomIdEachTime) {
  TempDir tmp;
  // These bytes are not valid UTF-8, so strict decoding fails and the random branch is taken; the
  // directory case fails at the read.
  write_file(tmp / "not-utf8", "8f14e45f\xff\xfe\n");
  std::filesystem::create_directory(tmp / "a-directory");
  const std::pair<const char*, std::string> cases[] = {
      {"a missing file", tmp / "missing"},
      {"content that is not UTF-8", tmp / "not-utf8"},
      {"a directory", tmp / "a-directory"},
  };
  for (const auto& [name, path] : cases) {
    std::string first = _generate_cid(path);
    std::string second = _generate_cid(path);
    EXPECT_TRUE(is_random_uuid_text(first)) << name << ": " << first;
    EXPECT_TRUE(is_random_uuid_text(second)) << name << ": " << second;
    // Two random ids being equal is practically impossible, so inequality shows the fallback is
    // random rather than fixed.
    EXPECT_NE(first, second) << name;
  }
}

}  // namespace
}  // namespace tessary::ops
