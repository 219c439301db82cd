"""The Debian package: built by CPack from the build tree of TESSARY_BINARY,
its file list, conffile and dependencies, and a real dpkg install, upgrade,
removal and purge inside a private view where /etc, /usr and /var are
throwaway overlays (tests/e2e/sandbox.py); the host's dpkg database and
files are never changed.

Runs only in a release build: a sanitizer build's package would depend on
the sanitizer runtimes and says nothing more (exit 77, skipped). The install
part needs root and unshare; without them it is skipped.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import sandbox
import test_install

PACKAGE = "tessary-ops"
CONFFILE = "/etc/tessary/tessary.cfg"
# Path in the package -> mode; every entry owned by root. The package holds
# what `cmake --install --prefix /usr` installs, plus the conffile.
EXPECTED_FILES = {
    "./etc/tessary/tessary.cfg": 0o644,
    **{f"./usr/{path}": mode for path, mode in test_install.EXPECTED.items()},
}
# Named by us (dlopen'd libcurl, the certificate store) and found by
# dpkg-shlibdeps for the libraries the program links.
EXPECTED_DEPENDS = ["libcurl4", "ca-certificates", "libc6", "libgcc-s1", "libpcre2-8-0",
                    "libstdc++6", "libuuid1", "libyaml-0-2"]


def build_dir() -> str:
    return os.path.dirname(os.path.abspath(os.environ["TESSARY_BINARY"]))


def sanitizer_build() -> bool:
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^TESSARY_SANITIZE:BOOL=(ON|1|TRUE|YES)$", f.read(), re.M) is not None


def run(*argv: str, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tessary-package-")
        r = run("cpack", "-G", "DEB", "-B", cls.out, cwd=build_dir())
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = [n for n in os.listdir(cls.out) if n.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        cls.deb = os.path.join(cls.out, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name: str) -> str:
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files, dirs = {}, set()
        for line in listing:
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            mode = sum(1 << (8 - i) for i, c in enumerate(perms[1:10]) if c != "-")
            if perms[0] == "d":
                dirs.add(path)
                self.assertEqual(mode, 0o755, path)
            else:
                self.assertEqual(perms[0], "-", path)
                files[path] = mode
        self.assertEqual(files, EXPECTED_FILES)
        # No directory but those that lead to its files.
        ancestors = set()
        for path in files:
            path = os.path.dirname(path)
            while path != ".":
                ancestors.add(path + "/")
                path = os.path.dirname(path)
        self.assertEqual(dirs, ancestors)

    def test_control(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        version = run(os.environ["TESSARY_BINARY"], "--version").stdout.split()[-1]
        self.assertEqual(self.field("Version"), version.lstrip("V"))
        depends = [d.split(" (")[0] for d in self.field("Depends").split(", ")]
        self.assertEqual(depends, EXPECTED_DEPENDS)
        self.assertEqual(self.field("Recommends"), "sudo")
        self.assertEqual(self.field("Section"), "admin")

    def test_conffiles(self):
        r = run("dpkg-deb", "-I", self.deb, "conffiles")
        self.assertEqual((r.returncode, r.stdout), (0, CONFFILE + "\n"))

    def test_install_upgrade_remove_purge(self):
        r = run(sys.executable, os.path.abspath(__file__), "--inside", self.deb)
        if r.returncode == sandbox.SKIP_STATUS:
            self.skipTest(r.stderr.strip())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        version = run(os.environ["TESSARY_BINARY"], "--version").stdout
        self.assertEqual(json.loads(r.stdout), {
            "install": 0,
            "version": version,
            "conffiles": CONFFILE,
            "man page": "/usr/share/man/man1/tessary-ops.1.gz\n",
            "reinstall": 0,
            "edited conffile kept": True,
            "remove": 0,
            "program after remove": False,
            "conffile after remove": True,
            "purge": 0,
            "conffile after purge": False,
        })


def inside(deb: str) -> None:
    """In the private view: one life cycle of the package, reported as JSON."""
    sandbox.enter(("/etc", "/usr", "/var"))
    # A host installation must not mix with this one.
    for path in ("/etc/tessary", "/usr/libexec/tessary", "/usr/bin/tessary-ops"):
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
    steps = {}
    # man-db's trigger would rebuild the whole manual index: not needed here.
    dpkg = ("dpkg", "--no-triggers")
    r = run(*dpkg, "-i", deb)
    steps["install"] = r.returncode
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
    steps["version"] = run("/usr/bin/tessary-ops", "--version").stdout
    conffiles = run("dpkg-query", "-W", "-f", "${Conffiles}", PACKAGE).stdout.split()
    steps["conffiles"] = conffiles[0] if conffiles else ""
    steps["man page"] = run("man", "-w", "tessary-ops").stdout
    with open(CONFFILE, "a") as f:
        f.write("TESSARY_DIALOGUE_API=https://assistant.example.com/\n")
    steps["reinstall"] = run(*dpkg, "-i", deb).returncode
    with open(CONFFILE) as f:
        steps["edited conffile kept"] = f.read().endswith(
            "TESSARY_DIALOGUE_API=https://assistant.example.com/\n")
    steps["remove"] = run(*dpkg, "-r", PACKAGE).returncode
    steps["program after remove"] = os.path.exists("/usr/bin/tessary-ops")
    steps["conffile after remove"] = os.path.exists(CONFFILE)
    steps["purge"] = run(*dpkg, "-P", PACKAGE).returncode
    steps["conffile after purge"] = os.path.exists(CONFFILE)
    print(json.dumps(steps))
    sys.exit(0)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    if not os.environ.get("TESSARY_BINARY") or not os.environ.get("TESSARY_SOURCE_DIR"):
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    if sanitizer_build():
        print("SKIP: the package is tested in the release build only", file=sys.stderr)
        sys.exit(77)
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (cmake, dpkg-dev)", file=sys.stderr)
        sys.exit(77)
    unittest.main()
