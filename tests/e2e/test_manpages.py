"""The manual pages: clean for groff and man, and in step with the program.

Needs groff (groff-base) and man (man-db); skipped without them.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = os.environ.get("TESSARY_SOURCE_DIR", "")
PAGES = ("doc/tessary-ops.1", "doc/tessary-ops.5")


def render(page: str) -> subprocess.CompletedProcess:
    env = {**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": ""}
    return subprocess.run(["man", "--warnings", "-l", os.path.join(SOURCE, page)],
                          capture_output=True, text=True, env=env)


class ManPageTest(unittest.TestCase):
    def test_pages_format_without_warnings(self):
        for page in PAGES:
            with self.subTest(page=page, checker="groff -ww -z"):
                r = subprocess.run(["groff", "-ww", "-z", "-man", os.path.join(SOURCE, page)],
                                   capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
            with self.subTest(page=page, checker="man --warnings"):
                r = render(page)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_options_are_those_of_the_program(self):
        binary = os.environ["TESSARY_BINARY"]
        help_text = subprocess.run([binary, "--help"], capture_output=True, text=True,
                                   env={**os.environ, "COLUMNS": "200"}).stdout
        # An option's tag: its names, its value's name, then its text.
        tag = r"(-[\w-]+(?:, -[\w-]+)?)(?: [A-Z_]+)?(?:  |$)"
        in_help = re.findall("^  " + tag, help_text, re.M)
        page = render("doc/tessary-ops.1").stdout
        options = page.split("\nOPTIONS\n", 1)[1].split("\nSSH FORCED COMMAND\n", 1)[0]
        in_page = re.findall("^       " + tag, options, re.M)
        self.assertEqual(in_page, in_help)

    def test_version_is_the_programs(self):
        binary = os.environ["TESSARY_BINARY"]
        version = subprocess.run([binary, "--version"], capture_output=True,
                                 text=True).stdout.strip()
        self.assertRegex(version, r"^Tessary Client Package V\S+$")
        for page in PAGES:
            with self.subTest(page=page):
                with open(os.path.join(SOURCE, page)) as f:
                    header = f.readline()
                self.assertEqual(header.split('"')[3], "tessary-ops " + version.split()[-1])
        self.assertIn(version, render("doc/tessary-ops.1").stdout)


if __name__ == "__main__":
    if not os.environ.get("TESSARY_BINARY") or not SOURCE:
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    missing = [tool for tool in ("groff", "man") if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {' and '.join(missing)} not installed (groff-base, man-db)", file=sys.stderr)
        sys.exit(77)
    unittest.main()
