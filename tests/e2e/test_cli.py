"""The command line end to end: help, version and syntax errors."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

USAGE_80 = (
    "usage: tessary-ops [-h] [--ssh-restricted] [-V] [--use-case USE_CASE]\n"
    "                   [--event EVENT] [--debug-console] [instruction]\n"
)

HELP_80 = USAGE_80 + """
Tessary Ops (automation) entrypoint

positional arguments:
  instruction          Optional free-form instruction

options:
  -h, --help           show this help message and exit
  --ssh-restricted     SSH forced-commad mode: Real args parsed from
                       SSH_ORIGINAL_COMMAND
  -V, --version        show the version number and exit
  --use-case USE_CASE  Path to use-case config file Either absolute (starting
                       with '/') or relative. Relative will be searched under
                       override dir /etc/tessary/ops/use-cases/ and vendor
                       default dir /usr/libexec/tessary/ops/use-cases/ or
                       /usr/local/libexec/.../, depending on installation
                       location of tessary-ops
  --event EVENT        Event payload file path or '-' for stdin
  --debug-console      Print debug transcript to stdout (interactive)
"""

VERSION = "Tessary Client Package V6.2-13\n"


class CommandLineTest(harness.E2ETestCase):
    def test_help_goes_to_stdout_and_exits_0(self):
        for args in (["--help"], ["-h"], ["--he", "--bogus"]):
            with self.subTest(args=args):
                r = self.run_case(harness.Case(args, env={"COLUMNS": "80"}))
                self.assertEqual((r.status, r.err), (0, ""))
                self.assertEqual(r.out, HELP_80)

    def test_help_without_columns_or_terminal_is_80_wide(self):
        r = self.run_case(harness.Case(["--help"]))
        self.assertEqual((r.status, r.out), (0, HELP_80))

    def test_help_follows_columns(self):
        r = self.run_case(harness.Case(["-h"], env={"COLUMNS": "200"}))
        self.assertEqual(r.status, 0)
        self.assertEqual(
            r.out.splitlines()[0],
            "usage: tessary-ops [-h] [--ssh-restricted] [-V] [--use-case USE_CASE] "
            "[--event EVENT] [--debug-console] [instruction]")

    def test_version_goes_to_stdout_and_exits_0(self):
        for args in (["-V"], ["--version"], ["--use-case", "x.yaml", "--vers"]):
            with self.subTest(args=args):
                r = self.run_case(harness.Case(args))
                self.assertEqual((r.status, r.out, r.err), (0, VERSION, ""))

    def test_syntax_errors_print_usage_and_error_on_stderr_and_exit_2(self):
        cases = [
            ("an unknown option", ["--bogus"], "unrecognized option '--bogus'"),
            ("two positional words", ["one", "two"], "unexpected extra argument 'two'"),
            ("an option without its value", ["--event"], "option --event expects a value"),
            ("an option followed by an option", ["--use-case", "--event", "-"],
             "option --use-case expects a value"),
            ("a value attached to a flag", ["--debug-console=yes"],
             "option --debug-console takes no value"),
        ]
        for name, args, problem in cases:
            with self.subTest(name):
                r = self.run_case(harness.Case(args, env={"COLUMNS": "80"}))
                self.assertEqual(r.status, 2)
                self.assertEqual(r.out, "")
                self.assertEqual(r.err, USAGE_80 + "tessary-ops: error: " + problem + "\n")

    def test_program_name_does_not_depend_on_argv0_or_the_file_name(self):
        for install_path, argv0 in (("/usr/local/bin/tessary-ops", "ops"),
                                    ("/usr/bin/renamed-tool", "/some/where/else"),
                                    ("/usr/sbin/tessary-ops", "/")):
            with self.subTest(install_path=install_path, argv0=argv0):
                r = self.run_case(harness.Case(["--nope"], install_path=install_path,
                                               argv0=argv0, env={"COLUMNS": "80"}))
                self.assertEqual(r.status, 2)
                self.assertEqual(r.err, USAGE_80 + "tessary-ops: error: unrecognized option "
                                 "'--nope'\n")
                r = self.run_case(harness.Case(["-h"], install_path=install_path, argv0=argv0,
                                               env={"COLUMNS": "80"}))
                self.assertEqual((r.status, r.out), (0, HELP_80))

    def test_the_host_paths_stay_untouched(self):
        marker = "/etc/tessary/ops/use-cases/e2e-marker.yaml"
        r = self.run_case(harness.Case(["-V"], files={marker: "id: marker\n"}))
        self.assertEqual(r.status, 0)
        self.assertFalse(os.path.lexists(marker))


if __name__ == "__main__":
    harness.main()
