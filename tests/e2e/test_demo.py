"""scripts/demo end to end: the installed program, both tools, the quoting answer.

Runs the inside of the demo (scripts/demo.py) on the build tree of
TESSARY_BINARY, so that the one-command demonstration cannot rot unseen.
Skipped (77) where no private view can be made.
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sandbox  # noqa: E402

SOURCE = os.environ.get("TESSARY_SOURCE_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

import demo  # noqa: E402


def expected_log_lines():
    """What FileQuery's "tail 3" with line numbers gives for the log the demo reads."""
    text = ""
    if os.path.isfile(demo.LOG_FILE) and os.path.getsize(demo.LOG_FILE) > 0:
        with open(demo.LOG_FILE, encoding="utf-8", errors="replace") as f:
            text = f.read()
    lines = (text or demo.SAMPLE_LOG).splitlines()
    return [f"    [{n:05d}] {line}" for n, line in enumerate(lines, 1)][-3:]


class DemoTest(unittest.TestCase):
    def test_the_demo_runs_the_whole_conversation(self):
        build_dir = os.path.dirname(os.path.abspath(os.environ["TESSARY_BINARY"]))
        r = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "demo.py"), build_dir],
                           capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The transcript is coloured; the words are what counts here.
        out = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
        lines = out.splitlines()
        # The answer quotes the file's own last lines, numbered, in order.
        start = lines.index("FileQuery returned these lines of /var/log/dpkg.log:")
        self.assertEqual(lines[start + 2:start + 5], expected_log_lines())
        self.assertRegex(out, r"DiskUsage says / \(\S+\) is \d+% full: \d+ KiB used, "
                              r"\d+ KiB available\.")
        self.assertIn("[tool-argv] /usr/libexec/tessary/ops/tools-bin/disk_usage --path /", out)
        self.assertIn("== what the backend received: 2 request(s)", out)
        self.assertIn("== tessary-ops exited with status 0", out)


if __name__ == "__main__":
    if not os.environ.get("TESSARY_BINARY") or not SOURCE:
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    why = sandbox.problem()
    if why:
        print(f"SKIP: {why}", file=sys.stderr)
        sys.exit(sandbox.SKIP_STATUS)
    unittest.main()
