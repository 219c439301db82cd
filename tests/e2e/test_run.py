"""One ops run end to end: settings, the forced command, the use case, the
event, the request payload, the round trips, the failure messages and the
program's output and exit status."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

UC_DIR = "/etc/tessary/ops/use-cases"
CFG = "/etc/tessary/tessary.cfg"

# Backend settings that pass the run's checks; nothing listens there, so a
# run that gets as far as a request fails at the connection.
BACKEND_ENV = {
    "TESSARY_DIALOGUE_API": "https://127.0.0.1:9/",
    "TESSARY_DIALOGUE_API_VER": "ops/answer",
    "TESSARY_KEY": "test-key",
}

DISK_UC = """\
id: disk
instruction: Check the disk usage
tools:
  - FileQuery
"""

MISSING_INSTRUCTION = (
    "Missing instruction (provide positional instruction or set use-case instruction)\n")


def uc_files(**use_cases):
    """Use cases in the admin directory, by file stem."""
    return {f"{UC_DIR}/{name}.yaml": text for name, text in use_cases.items()}


class FailureMessagesTest(harness.E2ETestCase):
    def test_each_refusal_before_the_first_request_prints_its_message_and_exits_2(self):
        not_utf8 = harness.File(b"id: \xff\n")
        cases = [
            ("no use case at all", harness.Case([]), "Missing --use-case\n"),
            ("a use case outside the allowed directories",
             harness.Case(["--use-case", "nope.yaml"], files=uc_files(disk=DISK_UC)),
             "use-case not found in allowed use-case dirs\n"),
            ("a use case without an id",
             harness.Case(["--use-case", "bad.yaml"],
                          files=uc_files(bad="tools: [FileQuery]\n")),
             "Failed to load use-case: ValueError('use-case.id must be a non-empty string')\n"),
            ("a use case that is not UTF-8",
             harness.Case(["--use-case", "bad.yaml"], files={f"{UC_DIR}/bad.yaml": not_utf8}),
             "Failed to load use-case: UnicodeDecodeError("),
            ("a use case path that is a directory, restriction off",
             harness.Case(["--use-case", UC_DIR], env={**BACKEND_ENV},
                          files={**uc_files(disk=DISK_UC),
                                 CFG: "ops.restrict_use_case_dir=false\n"}),
             f"Failed to load use-case: IsADirectoryError(\"[Errno 21] Is a directory: "
             f"'{UC_DIR}'\")\n"),
            ("a use case without an instruction and none allowed from the command line",
             harness.Case(["--use-case", "x.yaml", "do it"],
                          files=uc_files(x="id: x\ntools: [FileQuery]\n")),
             MISSING_INSTRUCTION),
            ("an event file that does not exist",
             harness.Case(["--use-case", "disk.yaml", "--event", "/nonexistent"],
                          files=uc_files(disk=DISK_UC)),
             "Failed to read --event: FileNotFoundError(\"[Errno 2] No such file or "
             "directory: '/nonexistent'\")\n"),
            ("an event on standard input that is not UTF-8",
             harness.Case(["--use-case", "disk.yaml", "--event", "-"], stdin=b"disk \xff full",
                          files=uc_files(disk=DISK_UC)),
             "Failed to read --event: UnicodeDecodeError("),
            ("no backend settings",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC)),
             "Missing TESSARY_DIALOGUE_API or TESSARY_DIALOGUE_API_VER\n"),
            ("a blank API version",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={**BACKEND_ENV, "TESSARY_DIALOGUE_API_VER": " \t"}),
             "Missing TESSARY_DIALOGUE_API or TESSARY_DIALOGUE_API_VER\n"),
            ("no backend settings and no key: the settings come first",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={"TESSARY_DIALOGUE_API": "https://127.0.0.1:9/"}),
             "Missing TESSARY_DIALOGUE_API or TESSARY_DIALOGUE_API_VER\n"),
            ("no key",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={**BACKEND_ENV, "TESSARY_KEY": "  "}),
             "Missing TESSARY_KEY\n"),
            ("audit enabled without elements",
             harness.Case(["--use-case", "disk.yaml"], env={**BACKEND_ENV},
                          files={**uc_files(disk=DISK_UC), CFG: "ops.audit.enabled=true\n"}),
             "Failed to init ops logging/audit: ops.audit.enabled=true but "
             "ops.audit.elements is missing/empty\n"),
            ("an unknown audit element",
             harness.Case(["--use-case", "disk.yaml"], env={**BACKEND_ENV},
                          files={**uc_files(disk=DISK_UC),
                                 CFG: "ops.audit.elements=context, all\n"}),
             "Failed to init ops logging/audit: ops.audit.elements contains unknown "
             "elements: ['all']\n"),
            ("a request token limit that is not a decimal integer",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={**BACKEND_ENV, "MAX_REQUEST_TOKENS": "50k"}),
             "MAX_REQUEST_TOKENS must be a decimal integer: '50k'\n"),
            ("an empty request token limit",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={**BACKEND_ENV, "MAX_REQUEST_TOKENS": ""}),
             "MAX_REQUEST_TOKENS must be a decimal integer: ''\n"),
            ("a request token limit beyond 64 bits",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={**BACKEND_ENV, "MAX_REQUEST_TOKENS": "9223372036854775808"}),
             "MAX_REQUEST_TOKENS must be a decimal integer: '9223372036854775808'\n"),
            ("no tool registry anywhere",
             harness.Case(["--use-case", "disk.yaml"], files=uc_files(disk=DISK_UC),
                          env={**BACKEND_ENV}),
             "Request failed: OpsToolRegistryError('ops tools registry not found')\n"),
        ]
        for name, case, message in cases:
            with self.subTest(name):
                r = self.run_case(case)
                self.assertEqual(r.status, 2)
                if message.endswith("\n"):
                    self.assertEqual(r.out, message)
                else:
                    # Decoder wording is the platform's: the prefix and the
                    # single final line feed are ours.
                    self.assertTrue(r.out.startswith(message), r.out)
                    self.assertEqual(r.out.count("\n"), 1, r.out)
                    self.assertTrue(r.out.endswith(")\n"), r.out)
                self.assertEqual(r.err, "")

    def test_the_forced_command_prefixes_its_own_failures_only(self):
        link_out = {**uc_files(disk=DISK_UC), "/etc/outside/x.yaml": DISK_UC,
                    f"{UC_DIR}/escape.yaml": harness.Symlink("/etc/outside/x.yaml")}
        cases = [
            ("no SSH_ORIGINAL_COMMAND", {}, {},
             "ssh-restricted: SSH_ORIGINAL_COMMAND is empty (caller must provide tessary-ops "
             "args)\n"),
            ("the program word alone", {"SSH_ORIGINAL_COMMAND": "tessary-ops"}, {},
             "ssh-restricted: No arguments after program name\n"),
            ("an event from a file", {"SSH_ORIGINAL_COMMAND": "--use-case disk.yaml --event /x"},
             {}, "ssh-restricted: ssh-restricted mode requires --event -\n"),
            ("a nested forced command",
             {"SSH_ORIGINAL_COMMAND": "--use-case disk.yaml --event - -- --ssh-restricted"}, {},
             "ssh-restricted: nested --ssh-restricted not allowed\n"),
            ("an absolute path outside, restriction switched off in the configuration",
             {"SSH_ORIGINAL_COMMAND": "--use-case /etc/passwd --event -"},
             {CFG: "ops.restrict_use_case_dir=false\n"},
             "ssh-restricted: use-case path forbidden\n"),
            ("a relative name that links out of the allowed directories",
             {"SSH_ORIGINAL_COMMAND": "tessary-ops --use-case escape.yaml --event -"}, link_out,
             "use-case path forbidden\n"),
        ]
        for name, env, files, message in cases:
            with self.subTest(name):
                r = self.run_case(harness.Case(
                    ["--ssh-restricted"], env={**BACKEND_ENV, **env},
                    files={**uc_files(disk=DISK_UC), **files}, stdin=b"alert\n"))
                self.assertEqual((r.status, r.out, r.err), (2, message, ""))

    def test_help_version_and_syntax_errors_of_the_forced_command_end_without_prefix(self):
        cases = [
            ("version", "--version", 0, "Tessary Client Package V6.2-13\n", ""),
            ("an unknown option", "--use-case disk.yaml --event - --bogus", 2, "",
             "tessary-ops: error: unrecognized option '--bogus'\n"),
        ]
        for name, command, status, out, err_end in cases:
            with self.subTest(name):
                r = self.run_case(harness.Case(
                    ["--ssh-restricted"], env={"SSH_ORIGINAL_COMMAND": command},
                    files=uc_files(disk=DISK_UC)))
                self.assertEqual((r.status, r.out), (status, out))
                self.assertTrue(r.err.endswith(err_end), r.err)


class CheckOrderTest(harness.E2ETestCase):
    def test_standard_input_is_not_read_by_a_run_refused_before_the_event(self):
        # Standard input stays open: a program that read it would hang.
        cases = [
            ("no use case", ["--event", "-"], {}, "Missing --use-case\n"),
            ("no instruction", ["--use-case", "x.yaml", "--event", "-"],
             uc_files(x="id: x\ntools: [FileQuery]\n"), MISSING_INSTRUCTION),
        ]
        for name, args, files, message in cases:
            with self.subTest(name):
                r = self.run_case(harness.Case(args, files=files, stdin_held_open=True,
                                               timeout=20))
                self.assertEqual((r.status, r.out), (2, message))

    def test_the_event_is_read_before_the_backend_settings_are_checked(self):
        r = self.run_case(harness.Case(["--use-case", "disk.yaml", "--event", "/etc"],
                                       files=uc_files(disk=DISK_UC)))
        self.assertEqual(
            (r.status, r.out),
            (2, "Failed to read --event: IsADirectoryError(\"[Errno 21] Is a directory: "
                "'/etc'\")\n"))


class OutputTest(harness.E2ETestCase):
    def test_a_closed_standard_output_ends_with_status_2_and_a_warning(self):
        r = self.run_case(harness.Case([], stdout_closed=True))
        self.assertEqual(r.status, 2)
        self.assertEqual(r.err, "tessary-ops: warning: cannot write to standard output: "
                                "Broken pipe\n")


if __name__ == "__main__":
    harness.main()
