/*
 * Checks path canonicalisation, component-wise containment and the read policy built on them,
 * against a temporary tree of links and against fixed tables of plain strings. Expected paths are
 * built from a strictly resolved temp root, so they compare equal to resolve_real output even when
 * the temp directory itself is reached through a link. The policy tests pass requests that are
 * already canonical, as callers must, and the final check shows what happens when one is not.
 */
#include "ops/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/temp_env_fixture.h"
#include "ops/unprivileged_fixture.h"

namespace tessary::ops {
namespace {

using testing_support::run_unprivileged;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// A small tree with every kind of link that resolution has to handle:
//   a/b (file), x/y/ (dir), abs -> <root>/x/y, rel -> x/y, chain1 -> chain2 -> x,
//   loop1 <-> loop2, self -> self/z, dangling -> nowhere/z, up -> ../<root name>/a
class ResolveRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved strictly, so that every expected path below starts with the same canonical prefix
    // that resolve_real itself produces.
    root_ = *resolve_real(tmp_.path(), true);
    std::filesystem::create_directories(root_ + "/a");
    std::filesystem::create_directories(root_ + "/x/y");
    write_file(root_ + "/a/b", "");
    link(root_ + "/x/y", "abs");
    link("x/y", "rel");
    link("chain2", "chain1");
    link("x", "chain2");
    link("loop2", "loop1");
    link("loop1", "loop2");
    link("self/z", "self");
    link("nowhere/z", "dangling");
    // Climbs to the temp root's parent and re-enters it by its last component, so resolution must
    // apply ".." to the link's directory, not to the link's own path.
    link("../" + root_.substr(root_.rfind('/') + 1) + "/a", "up");
  }
  // ASSERT in a void helper only ends this helper, not SetUp, so a failed symlink still lets the
  // test run and fail later.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(ResolveRealTest, ResolvesComponentByComponentInBothModes) {
  const std::string r = root_;
  const std::optional<std::string> absent;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> strict;
    std::optional<std::string> lax;
  } cases[] = {
      {"an existing file", r + "/a/b", r + "/a/b", r + "/a/b"},
      {"repeated, trailing and dot components vanish", r + "//a/./b/", r + "/a/b", r + "/a/b"},
      {"an absolute link", r + "/abs", r + "/x/y", r + "/x/y"},
      {"a relative link is taken against its own directory", r + "/rel", r + "/x/y", r + "/x/y"},
      {"a link to a link", r + "/chain1/y", r + "/x/y", r + "/x/y"},
      {"dot-dot after a link leaves the link's target", r + "/abs/..", r + "/x", r + "/x"},
      {"a link whose target climbs out and back", r + "/up/b", r + "/a/b", r + "/a/b"},
      {"a missing component", r + "/a/missing/../b", absent, r + "/a/b"},
      {"a missing tail stays as written", r + "/a/m1/./m2", absent, r + "/a/m1/m2"},
      {"a component below a file", r + "/a/b/c", absent, r + "/a/b/c"},
      {"a dangling link gives its target's path", r + "/dangling", absent, r + "/nowhere/z"},
      {"a loop between two links", r + "/loop1", absent, absent},
      {"a loop further down the path", r + "/a/../loop2/q", absent, absent},
      {"a link into itself", r + "/self", absent, absent},
      {"the root", "/", "/", "/"},
      {"dot-dot at the root stays at the root", "/../..", "/", "/"},
      {"an embedded NUL", r + std::string("/a\0b", 4), absent, absent},
  };
  // Every case runs in both modes; the name is streamed so a failure identifies the row.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_real(c.path, true), c.strict) << "strict: " << c.name;
    EXPECT_EQ(resolve_real(c.path, false), c.lax) << "non-strict: " << c.name;
  }
}

// HOME points through the "abs" link, so "~" must be resolved like any other path: "~/../.." gives
// x/y, then x, then the root.
TEST_F(ResolveRealTest, ExpandsTildeAndTakesRelativePathsAgainstTheCurrentDirectory) {
  ScopedEnv env("HOME", root_ + "/abs");
  EXPECT_EQ(resolve_real("~", true), root_ + "/x/y");
  EXPECT_EQ(resolve_real("~/../..", true), root_);
  EXPECT_EQ(resolve_real("~/notes", true), std::nullopt);
  EXPECT_EQ(resolve_real("~/notes", false), root_ + "/x/y/notes");
  EXPECT_EQ(resolve_real("~root/x", false), "/root/x");
  EXPECT_EQ(resolve_real("~no-such-user-here/x", false), std::nullopt);
  EXPECT_EQ(resolve_real(root_ + "/a/~/b", false), root_ + "/a/~/b") << "only a leading tilde";

  // The results are captured and the directory restored before any check, because the current
  // directory is process-wide and later tests depend on it.
  std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir((root_ + "/a").c_str()), 0);
  std::optional<std::string> relative = resolve_real("b", true);
  std::optional<std::string> upward = resolve_real("../rel/..", true);
  std::optional<std::string> tilde_inside = resolve_real("./~", false);
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(relative, root_ + "/a/b");
  EXPECT_EQ(upward, root_ + "/x");
  EXPECT_EQ(tilde_inside, root_ + "/a/~");
}

// The root is opened to others while a/ loses its search bit, so a/b cannot be looked up. The
// lambda runs through run_unprivileged because permission bits do not stop a root process. It
// returns 0 only when strict mode gives nothing and non-strict mode keeps the path as written.
TEST_F(ResolveRealTest, StrictResolutionThroughAnUnsearchableDirectoryIsAbsent) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/a").c_str(), 0600), 0);
  std::string path = root_ + "/a/b";
  int result = run_unprivileged([&] {
    bool strict_absent = !resolve_real(path, true).has_value();
    bool lax_kept = resolve_real(path, false) == path;
    return strict_absent && lax_kept ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// Slashes that repeat or trail on either side are ignored. Case matters, so "/ETC" is a different
// component. A relative path is never under an absolute directory or the other way round, and two
// relative paths compare by components.
TEST(IsUnderTest, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool under;
  } cases[] = {
      {"/etc/passwd", "/etc", true},
      {"/etc", "/etc", true},
      {"/etc/", "/etc", true},
      {"/etc", "//etc/", true},
      {"/etcetera/x", "/etc", false},
      {"/etc/shadow-", "/etc/shadow", false},
      {"/etc", "/etc/passwd", false},
      {"/ETC/passwd", "/etc", false},
      {"/anything/at/all", "/", true},
      {"/", "/", true},
      {"etc/passwd", "/etc", false},
      {"/etc/passwd", "etc", false},
      {"a/b", "a", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_is_under(c.path, c.dir), c.under) << c.path << " under " << c.dir;
}

// Deny is checked by whole components, like allow, so "/etc/shadow-" escapes a deny of
// "/etc/shadow". The last row shows a missing entry counts by its lexical, normalised form.
TEST(PolicyAllowedTest, DenyWinsAndAnEmptyAllowListAllowsNothing) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* req;
    List allow;
    List deny;
    bool allowed;
  } cases[] = {
      {"a file under an allowed dir", "/etc/hosts", {"/etc"}, {}, true},
      {"the allowed dir itself", "/etc", {"/etc"}, {}, true},
      {"a sibling sharing a name prefix", "/etcx/y", {"/etc"}, {}, false},
      {"a denied file", "/etc/shadow", {"/etc"}, {"/etc/shadow"}, false},
      {"below a denied entry", "/etc/shadow/x", {"/etc"}, {"/etc/shadow"}, false},
      {"a different component next to a denied one",
       "/etc/shadow-",
       {"/etc"},
       {"/etc/shadow"},
       true},
      {"deny wins over the same allow", "/var/log/syslog", {"/var/log"}, {"/var/log"}, false},
      {"an empty allow list", "/etc/hosts", {}, {}, false},
      {"an empty allow list with denies", "/etc/hosts", {}, {"/nothing"}, false},
      {"the root allows every absolute path", "/srv/x", {"/"}, {"/etc"}, true},
      {"the root still yields to a deny", "/etc/hosts", {"/"}, {"/etc"}, false},
      {"a file entry matches that file", "/etc/hosts", {"/etc/hosts"}, {}, true},
      {"a file entry matches nothing else", "/etc/hostname", {"/etc/hosts"}, {}, false},
      {"a later allow entry matches", "/srv/x", {"/etc", "/srv"}, {}, true},
      {"a missing entry stands for its lexical path",
       "/no/such/dir/f",
       {"/no/such/./dir/"},
       {},
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(policy_allowed(c.req, c.allow, c.deny), c.allowed) << c.name;
}

// Uses real links to show that entries are resolved on each call: the allow entry varlog stands
// for data/log, so data/log/syslog is allowed. The same link used as a deny entry overrides a
// broader allow.
TEST(PolicyAllowedTest, EntriesAreResolvedBeforeTheComparison) {
  TempDir tmp;
  std::string root = *resolve_real(tmp.path(), true);
  std::filesystem::create_directories(root + "/data/log");
  ASSERT_EQ(::symlink((root + "/data/log").c_str(), (root + "/varlog").c_str()), 0);
  // A link to itself, so resolving it fails. Any entry that fails to resolve is dropped, not
  // treated as a match.
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  const std::string req = root + "/data/log/syslog";

  EXPECT_TRUE(policy_allowed(req, {root + "/varlog"}, {}));
  EXPECT_FALSE(policy_allowed(req, {root + "/data"}, {root + "/varlog"}));
  EXPECT_TRUE(policy_allowed(req, {root + "/data"}, {root + "/loop"}))
      << "a deny entry running into a loop is skipped";
  EXPECT_FALSE(policy_allowed(req, {root + "/loop"}, {})) << "so is an allow entry";
  // policy_allowed does not resolve the request. A path still containing the varlog link is
  // compared as written and is not under data/log, so callers must pass the canonical form.
  EXPECT_FALSE(policy_allowed(root + "/varlog/syslog", {root + "/data/log"}, {}))
      << "the request itself is not resolved";
}

}  // namespace
}  // namespace tessary::ops
