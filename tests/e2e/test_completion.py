"""Bash completion of tessary-ops: options, use-case names, event files.

Sources doc/completion/tessary-ops in a plain bash, sets COMP_WORDS and
COMP_CWORD as bash would, calls the completion function and reads COMPREPLY.
A scratch directory stands in for the two use-case directories.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.environ.get("TESSARY_SOURCE_DIR", ""), "doc/completion/tessary-ops")

# Runs the completion for the words after the first three arguments; the
# current word is the last one. Replies come back NUL-separated.
DRIVER = r'''
source "$1" || exit 3
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_tessary_ops || exit 4
for reply in "${COMPREPLY[@]}"; do printf '%s\0' "$reply"; done
'''


def complete(words, cwd, env):
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "bash", SCRIPT, *words],
                       capture_output=True, cwd=cwd, env=env)
    if r.returncode != 0:
        raise AssertionError(f"completion failed ({r.returncode}): {r.stderr.decode()}")
    return [w.decode() for w in r.stdout.split(b"\0")[:-1]]


class CompletionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tessary-completion-")
        admin, vendor = os.path.join(cls.tmp, "etc-uc"), os.path.join(cls.tmp, "vendor-uc")
        files = {
            admin: ["disk-space.yaml", "mine.yml", "sub/nested.yaml", "notes.txt"],
            vendor: ["disk-space.yaml", "service-health.yaml", "log-review.yaml"],
        }
        for root, names in files.items():
            for name in names:
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "w").close()
        cls.cwd = os.path.join(cls.tmp, "cwd")
        os.makedirs(os.path.join(cls.cwd, "logs"))
        open(os.path.join(cls.cwd, "alert.txt"), "w").close()
        cls.admin = admin
        missing = os.path.join(cls.tmp, "missing")
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
                   "TESSARY_COMPLETION_USE_CASE_DIRS": f"{admin}:{missing}:{vendor}"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_replies(self):
        all_use_cases = ["disk-space.yaml", "log-review.yaml", "mine.yml",
                         "service-health.yaml", "sub/nested.yaml"]
        cases = [
            ("a dash offers every option in the help's order", ["-"],
             ["-h", "--help", "--ssh-restricted", "-V", "--version", "--use-case", "--event",
              "--debug-console"]),
            ("a long prefix narrows the options", ["--d"], ["--debug-console"]),
            ("--use-case offers the names of both directories, each once",
             ["--use-case", ""], all_use_cases),
            ("a name reaches into subdirectories", ["--use-case", "su"], ["sub/nested.yaml"]),
            ("an abbreviated --use-case completes names", ["--use", "m"], ["mine.yml"]),
            ("--use-case= split at the word break", ["--use-case", "=", "s"],
             ["service-health.yaml", "sub/nested.yaml"]),
            ("--use-case= right after the equals sign", ["--use-case", "="], all_use_cases),
            ("--use-case=x in one word keeps the option", ["--use-case=l"],
             ["--use-case=log-review.yaml"]),
            ("an absolute use-case path completes files",
             ["--use-case", os.path.join(self.admin, "mi")],
             [os.path.join(self.admin, "mine.yml")]),
            # Files come in directory order, which bash sorts for display.
            ("--event offers files and standard input", ["--event", ""],
             {"alert.txt", "logs", "-"}),
            ("--event narrows by prefix", ["--ev", "al"], ["alert.txt"]),
            ("--event - stays", ["--event", "-"], ["-"]),
            ("an option after a value-taking option is still an option", ["--event", "--deb"],
             ["--debug-console"]),
            ("after a flag, options again", ["--debug-console", "--v"], ["--version"]),
            ("the instruction is free text", ["check"], []),
            ("after -- nothing is an option", ["--", "-"], []),
        ]
        for name, words, expected in cases:
            with self.subTest(name):
                got = complete(["tessary-ops", *words], self.cwd, self.env)
                if isinstance(expected, set):
                    self.assertEqual(len(got), len(expected), got)
                    got = set(got)
                self.assertEqual(got, expected)

    def test_options_are_those_of_the_program(self):
        binary = os.environ["TESSARY_BINARY"]
        help_text = subprocess.run([binary, "--help"], capture_output=True, text=True,
                                   env={**os.environ, "COLUMNS": "200"}).stdout
        options = []
        for line in help_text.split("options:\n", 1)[1].splitlines():
            if not line.startswith("  -"):
                continue  # a wrapped help text
            invocation = line.strip().split("  ")[0]
            for part in invocation.split(", "):
                options.append(part.split(" ")[0])
        self.assertEqual(complete(["tessary-ops", "-"], self.cwd, self.env), options)

    def test_default_directories_follow_the_program(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(os.environ["TESSARY_BINARY"], os.path.join(bin_dir, "tessary-ops"))
        env = {"PATH": bin_dir + ":/usr/bin:/bin", "LC_ALL": "C"}
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                            'source "$1" && _tessary_ops_use_case_dirs', "bash", SCRIPT],
                           capture_output=True, text=True, env=env)
        self.assertEqual(r.stdout, "/etc/tessary/ops/use-cases\n/usr/libexec/tessary/ops/use-cases\n")


if __name__ == "__main__":
    if not os.environ.get("TESSARY_BINARY") or not os.environ.get("TESSARY_SOURCE_DIR"):
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
