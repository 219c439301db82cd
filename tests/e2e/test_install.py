"""cmake --install: what lands where, with which modes, for /usr and /usr/local.

Installs the build tree of TESSARY_BINARY into a scratch DESTDIR; touches
nothing else, so it needs neither root nor a private view.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

OPS = "libexec/tessary/ops"
# Path below the prefix -> mode.
EXPECTED = {
    "bin/tessary-ops": 0o755,
    "bin/tessary-ops-check": 0o755,
    f"{OPS}/tools.yaml": 0o644,
    f"{OPS}/tools-bin/disk_usage": 0o755,
    f"{OPS}/tools-bin/dir_sizes": 0o755,
    f"{OPS}/tools-bin/failed_logins": 0o755,
    f"{OPS}/tools-bin/journal_errors": 0o755,
    f"{OPS}/tools-bin/service_status": 0o755,
    f"{OPS}/tools-bin/system_load": 0o755,
    f"{OPS}/tools-bin/top_processes": 0o755,
    f"{OPS}/tools-bin/lib/common.sh": 0o644,
    f"{OPS}/tools-spec/disk_usage.yaml": 0o644,
    f"{OPS}/tools-spec/dir_sizes.yaml": 0o644,
    f"{OPS}/tools-spec/failed_logins.yaml": 0o644,
    f"{OPS}/tools-spec/journal_errors.yaml": 0o644,
    f"{OPS}/tools-spec/service_status.yaml": 0o644,
    f"{OPS}/tools-spec/system_load.yaml": 0o644,
    f"{OPS}/tools-spec/top_processes.yaml": 0o644,
    f"{OPS}/use-cases/disk-space.yaml": 0o644,
    f"{OPS}/use-cases/log-review.yaml": 0o644,
    f"{OPS}/use-cases/memory-pressure.yaml": 0o644,
    f"{OPS}/use-cases/service-health.yaml": 0o644,
    "share/doc/tessary-ops/README.md": 0o644,
    "share/doc/tessary-ops/tessary.cfg.example": 0o644,
    "share/man/man1/tessary-ops.1.gz": 0o644,
    "share/man/man5/tessary-ops.5.gz": 0o644,
    "share/bash-completion/completions/tessary-ops": 0o644,
}


class InstallTest(unittest.TestCase):
    def install(self, prefix: str) -> str:
        destdir = tempfile.mkdtemp(prefix="tessary-install-")
        self.addCleanup(shutil.rmtree, destdir, True)
        build_dir = os.path.dirname(os.path.abspath(os.environ["TESSARY_BINARY"]))
        # The umask of whoever runs the tests must not decide the modes.
        old = os.umask(0o077)
        try:
            r = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                               env={**os.environ, "DESTDIR": destdir},
                               capture_output=True, text=True)
        finally:
            os.umask(old)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return destdir

    def test_the_program_and_the_vendor_assets_land_under_the_prefix(self):
        for prefix in ("/usr", "/usr/local"):
            with self.subTest(prefix=prefix):
                destdir = self.install(prefix)
                found = {}
                for root, dirs, files in os.walk(destdir + prefix):
                    for name in dirs:
                        # bin, libexec, share and share/doc exist on a real
                        # system; the ones of our own must be open to all.
                        path = os.path.join(root, name)
                        rel = os.path.relpath(path, destdir + prefix)
                        if rel.startswith(("libexec/tessary", "share/doc/tessary-ops")):
                            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o755, rel)
                    for name in files:
                        path = os.path.join(root, name)
                        rel = os.path.relpath(path, destdir + prefix)
                        found[rel] = stat.S_IMODE(os.lstat(path).st_mode)
                self.assertEqual(found, EXPECTED)

    def test_nothing_goes_to_etc(self):
        destdir = self.install("/usr")
        self.assertEqual(sorted(os.listdir(destdir)), ["usr"])

    def test_installed_files_are_the_shipped_ones(self):
        source = os.environ["TESSARY_SOURCE_DIR"]
        destdir = self.install("/usr")
        for rel in EXPECTED:
            if rel.startswith(OPS):
                with self.subTest(rel):
                    with open(os.path.join(source, "assets/usr", rel), "rb") as a, \
                            open(os.path.join(destdir, "usr", rel), "rb") as b:
                        self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    if not os.environ.get("TESSARY_BINARY") or not os.environ.get("TESSARY_SOURCE_DIR"):
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
