/*
 * Tests the path helpers. It checks how the install prefix follows the components of the resolved
 * program path, that links are judged by their targets, and that each location family hangs off
 * its own root. It also checks that TESSARY_DEV_ASSETS is read anew at each call, that tool
 * programs resolve through four tools-bin directories in a fixed order, and that probe_file_type
 * treats only true absence as Absent and raises on other failures.
 */
#include "ops/paths.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Only the exact spellings usr, local, bin and sbin count, and only at the start of the path. A
// usr/local/bin further down, as under /home/dev, gives the default /usr.
TEST(PathsTest, InstallPrefixFollowsTheComponentsOfTheResolvedProgramPath) {
  struct Case {
    const char* program;
    const char* prefix;
  } cases[] = {
      {"/usr/bin/tessary-ops", "/usr"},
      {"/usr/sbin/tessary-ops", "/usr"},
      {"/usr/local/bin/tessary-ops", "/usr/local"},
      {"/usr/local/sbin/tessary-ops", "/usr/local"},
      {"/usr/bin/sub/tessary-ops", "/usr"},
      {"/usr/local/bin/sub/deeper/tessary-ops", "/usr/local"},
      {"/opt/tool/bin/tessary-ops", "/usr"},
      {"/usr/local/tessary-ops", "/usr"},
      {"/usr/local/bin", "/usr"},
      {"/usr/Local/bin/tessary-ops", "/usr"},
      {"/usr/local/lib/../bin/tessary-ops", "/usr/local"},
      {"//usr//local/./bin/tessary-ops", "/usr/local"},
      {"/home/dev/usr/local/bin/tessary-ops", "/usr"},
  };
  // Each program path is passed in explicitly, so the result does not depend on where the test
  // binary lies.
  for (const Case& c : cases)
    EXPECT_EQ(get_install_prefix(std::string(c.program)), c.prefix) << c.program;
}

// Each prefix comes from where the link points, not from the temporary directory that holds the
// link.
TEST(PathsTest, InstallPrefixOfALinkIsThatOfItsTarget) {
  TempDir tmp;
  ASSERT_EQ(::symlink("/usr/local/bin/tessary-ops", (tmp / "to-local").c_str()), 0);
  ASSERT_EQ(::symlink("/opt/tool/tessary-ops", (tmp / "to-opt").c_str()), 0);
  EXPECT_EQ(get_install_prefix(tmp / "to-local"), "/usr/local");
  EXPECT_EQ(get_install_prefix(tmp / "to-opt"), "/usr");
}

TEST(PathsTest, ProgramPathIsTheResolvedRunningExecutable) {
  std::string self = get_program_path();
  // The path is already fully resolved, so resolving it again changes nothing.
  EXPECT_EQ(resolve_real(self, true), self);
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "paths_test");
}

// The relative root "rel/a" stays relative, and the trailing slash of "/srv/a/" does not double.
TEST(PathsTest, EveryLocationHangsOffItsFamilyRoot) {
  struct Case {
    const char* name;
    std::string got;
    const char* expected;
  } cases[] = {
      {"vendor ops dir", get_vendor_ops_dir("/usr/local"), "/usr/local/libexec/tessary/ops"},
      {"vendor registry", get_vendor_ops_tools_registry_path("/usr"),
       "/usr/libexec/tessary/ops/tools.yaml"},
      {"vendor tool programs", get_vendor_tools_dir("/usr/local"),
       "/usr/local/libexec/tessary/ops/tools-bin"},
      {"vendor tool descriptions", get_vendor_tools_spec_dir("/usr"),
       "/usr/libexec/tessary/ops/tools-spec"},
      {"vendor use cases", get_vendor_use_cases_dir("/usr/local"),
       "/usr/local/libexec/tessary/ops/use-cases"},
      {"dev vendor-style dir", get_dev_vendor_ops_dir("/srv/a"), "/srv/a/usr/libexec/tessary/ops"},
      {"dev vendor-style registry", get_dev_vendor_ops_tools_registry_path("/srv/a"),
       "/srv/a/usr/libexec/tessary/ops/tools.yaml"},
      {"dev vendor-style programs", get_dev_vendor_tools_dir("rel/a"),
       "rel/a/usr/libexec/tessary/ops/tools-bin"},
      {"dev vendor-style descriptions", get_dev_vendor_tools_spec_dir("/srv/a"),
       "/srv/a/usr/libexec/tessary/ops/tools-spec"},
      {"dev override-style dir", get_dev_ops_etc_dir("/srv/a"), "/srv/a/etc/tessary/ops"},
      {"dev override-style registry", get_dev_ops_tools_registry_path("/srv/a"),
       "/srv/a/etc/tessary/ops/tools.yaml"},
      {"dev override-style programs", get_dev_tools_bin_dir("/srv/a/"),
       "/srv/a/etc/tessary/ops/tools-bin"},
      {"dev override-style descriptions", get_dev_ops_tools_spec_dir("/srv/a"),
       "/srv/a/etc/tessary/ops/tools-spec"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  EXPECT_EQ(ADMIN_TOOLS_BIN_DIR, "/etc/tessary/ops/tools-bin");
  EXPECT_EQ(ADMIN_USE_CASES_DIR, "/etc/tessary/ops/use-cases");
}

TEST(PathsTest, VendorLocationsDefaultToTheRunningProgramsPrefix) {
  // The test binary lies in a build tree, which is neither /usr nor /usr/local.
  EXPECT_EQ(get_vendor_ops_dir(), "/usr/libexec/tessary/ops");
}

TEST(PathsTest, DevAssetsRootIsReadAtEveryCall) {
  const std::string program = "/home/dev/dist/tessary-ops";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> root;
  } cases[] = {
      {"unset switches it off", std::nullopt, std::nullopt},
      {"empty switches it off", "", std::nullopt},
      {"blanks switch it off", " \t ", std::nullopt},
      {"an absolute path is kept as is", "/srv/assets", "/srv/assets"},
      {"blanks around it are trimmed", "  /srv/assets ", "/srv/assets"},
      {"a relative path joins the program's directory", "ops-assets", "/home/dev/dist/ops-assets"},
      {"a relative path is not normalised", "../assets", "/home/dev/dist/../assets"},
      {"a tilde is not expanded", "~/assets", "/home/dev/dist/~/assets"},
  };
  for (const Case& c : cases) {
    // Each case sets or unsets the variable only for its iteration, and the next call reads the
    // new value.
    ScopedEnv env("TESSARY_DEV_ASSETS", c.value);
    EXPECT_EQ(get_dev_assets_root(program), c.root) << c.name;
  }
}

// A tools-bin in each of the four places, filled per case.
class ToolImplPathTest : public ::testing::Test {
 protected:
  // All four directories exist in every case, and the development root is switched on, so all
  // three probed candidates take part.
  void SetUp() override {
    for (const std::string& dir : {dev_etc(), dev_usr(), admin(), vendor()})
      std::filesystem::create_directories(dir);
    env_.set("TESSARY_DEV_ASSETS", dev_root());
  }
  std::string dev_root() const { return tmp_ / "dev"; }
  std::string dev_etc() const { return get_dev_tools_bin_dir(dev_root()); }
  std::string dev_usr() const { return get_dev_vendor_tools_dir(dev_root()); }
  // The admin tools-bin is passed in explicitly, so the real /etc/tessary/ops is never probed.
  std::string admin() const { return tmp_ / "etc-tools-bin"; }
  std::string prefix() const { return tmp_ / "usr"; }
  std::string vendor() const { return get_vendor_tools_dir(prefix()); }
  std::string resolve(const std::string& impl) const {
    return resolve_tool_impl_path(impl, prefix(), admin());
  }

  TempDir tmp_;
  ScopedEnv env_;
};

// The search order is development override-style, development vendor-style, admin, then the
// untested vendor path. The file names say which directories hold them.
TEST_F(ToolImplPathTest, TakesTheFirstCandidateThatExists) {
  for (const std::string& dir : {dev_etc(), dev_usr(), admin(), vendor()})
    write_file(dir + "/everywhere", "");
  write_file(dev_usr() + "/dev-vendor-and-admin", "");
  write_file(admin() + "/dev-vendor-and-admin", "");
  write_file(admin() + "/admin-and-vendor", "");
  write_file(vendor() + "/admin-and-vendor", "");
  std::filesystem::create_directories(admin() + "/sub");
  write_file(admin() + "/sub/tool", "");
  // A dangling link and a link to it are both Absent, so each falls through to the next candidate.
  ASSERT_EQ(::symlink("missing-target", (admin() + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("dangling", (admin() + "/loop").c_str()), 0);
  // The vendor copy is returned only because the vendor path is the final fallback.
  write_file(vendor() + "/dangling", "");
  write_file(tmp_ / "absolute-tool", "");

  EXPECT_EQ(resolve("everywhere"), dev_etc() + "/everywhere");
  EXPECT_EQ(resolve("dev-vendor-and-admin"), dev_usr() + "/dev-vendor-and-admin");
  EXPECT_EQ(resolve("admin-and-vendor"), admin() + "/admin-and-vendor");
  // An impl with a slash is joined as a relative path below each directory.
  EXPECT_EQ(resolve("sub/tool"), admin() + "/sub/tool");
  EXPECT_EQ(resolve("dangling"), vendor() + "/dangling") << "a dangling link does not exist";
  EXPECT_EQ(resolve("nowhere"), vendor() + "/nowhere") << "the vendor path is not tested";
  // admin-and-vendor is a regular file in the admin directory, so a path through it fails with
  // ENOTDIR, counts as Absent and falls through to vendor.
  EXPECT_EQ(resolve("admin-and-vendor/x"), vendor() + "/admin-and-vendor/x")
      << "a path through a file does not exist";
  // An absolute impl replaces every directory in join_path, so it is returned whether it exists or
  // not.
  EXPECT_EQ(resolve(tmp_ / "absolute-tool"), tmp_ / "absolute-tool");
  EXPECT_EQ(resolve(tmp_ / "absent-tool"), tmp_ / "absent-tool");

  // A blank value switches the development trees off, so the admin copy is found first.
  ScopedEnv off("TESSARY_DEV_ASSETS", "  ");
  EXPECT_EQ(resolve("everywhere"), admin() + "/everywhere");
}

TEST_F(ToolImplPathTest, ADirectoryWithoutSearchPermissionOnTheWayIsAnError) {
  // The temporary root must be searchable by the unprivileged user, or the denial would come from
  // a different directory.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  std::filesystem::create_directories(dev_etc() + "/locked");
  // Mode 0600 removes search permission, so stat below it fails with EACCES, which is not an
  // absence error. A privileged process would pass the check, hence the unprivileged run.
  ASSERT_EQ(::chmod((dev_etc() + "/locked").c_str(), 0600), 0);
  std::string expected = "[Errno 13] Permission denied: '" + dev_etc() + "/locked/tool'";
  int result = run_unprivileged([&] {
    try {
      resolve("locked/tool");
    } catch (const OSError& e) {
      if (e.kind() == "PermissionError" && e.message() == expected) return 0;
      std::fprintf(stderr, "got %s\n", e.described().c_str());
      return 1;
    }
    std::fprintf(stderr, "no error\n");
    return 1;
  });
  EXPECT_EQ(result, 0);
}

// Links are followed, so a link to a file is Regular. A FIFO is neither file nor directory and
// reads as Other.
TEST(PathsTest, ProbeFileTypeCountsOnlyTrueAbsenceAsAbsent) {
  TempDir tmp;
  write_file(tmp / "file", "");
  ASSERT_EQ(::symlink("file", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (tmp / "loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    FileType type;
  } cases[] = {
      {tmp / "file", FileType::Regular},   {tmp / "link", FileType::Regular},
      {tmp.path(), FileType::Directory},   {tmp / "fifo", FileType::Other},
      {tmp / "missing", FileType::Absent}, {tmp / "file/below", FileType::Absent},
      {tmp / "loop", FileType::Absent},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_file_type(c.path), c.type) << c.path;
  // A 300-character single name exceeds the usual 255-byte limit for one name. The resulting
  // ENAMETOOLONG is not an absence error, so it is raised.
  EXPECT_THROW(probe_file_type(tmp / std::string(300, 'n')), OSError) << "name too long";
}

}  // namespace
}  // namespace tessary::ops
