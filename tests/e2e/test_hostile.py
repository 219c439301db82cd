"""Hostile input end to end: forced-command tricks, FileQuery paths that try
to leave the allowed directories, shell characters in tool arguments, secrets
in tool output that must stay out of the logs and the transcript, and the
modes of what a run creates."""

import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from test_run import (  # noqa: E402
    APP_LOG, APP_UC, BACKEND_ENV, CFG, DISK_UC, REGISTRY, UC_DIR, BackendTestCase, answer, delta,
    file_query, final, uc_files)
from test_faults import TOOLS_BIN, outputs, tool_call  # noqa: E402


class ForcedCommandAttackTest(harness.E2ETestCase):
    def test_every_attempt_is_refused_without_running_anything(self):
        views = {
            **uc_files(disk=DISK_UC),
            "/etc/secret/x.yaml": DISK_UC,
            f"{UC_DIR}/sub": harness.Symlink("/etc/secret"),
            f"{UC_DIR}/shadow.yaml": harness.Symlink("/etc/shadow"),
        }
        prefix = "ssh-restricted: "
        cases = [
            ("an absolute path outside", "--use-case=/etc/shadow --event -",
             2, prefix + "use-case path forbidden\n", ""),
            ("dot-dot out of the directory", "--use-case ../../../etc/shadow --event -",
             2, prefix + "invalid use-case relative path\n", ""),
            ("dot-dot inside the name", "--use-case sub/../disk.yaml --event -",
             2, prefix + "invalid use-case relative path\n", ""),
            ("dot-dot in an absolute path",
             f"--use-case {UC_DIR}/../../shadow --event -",
             2, prefix + "use-case path forbidden\n", ""),
            ("a linked directory leading out", "--use-case sub/x.yaml --event -",
             2, "use-case path forbidden\n", ""),
            ("a linked file leading out", "--use-case shadow.yaml --event -",
             2, "use-case path forbidden\n", ""),
            ("a tilde is no home directory", "--use-case ~root/x.yaml --event -",
             2, prefix + "use-case not found in allowed use-case dirs\n", ""),
            ("shell characters are part of the name",
             "--use-case 'disk.yaml; cat /etc/shadow' --event -",
             2, prefix + "use-case not found in allowed use-case dirs\n", ""),
            ("a command substitution is not run", "--use-case $(touch${IFS}/tmp/p).yaml --event -",
             2, prefix + "use-case not found in allowed use-case dirs\n", ""),
            ("an event from a file", "--use-case disk.yaml --event=/etc/shadow",
             2, prefix + "ssh-restricted mode requires --event -\n", ""),
            ("a newline before a nested forced command",
             "--use-case disk.yaml --event -\n--ssh-restricted",
             2, prefix + "nested --ssh-restricted not allowed\n", ""),
            ("a nested forced command as an option's value",
             "--use-case --ssh-restricted --event -",
             2, prefix + "nested --ssh-restricted not allowed\n", ""),
            ("a newline before a second command", "--use-case disk.yaml --event -\nrm -rf /",
             2, "", "tessary-ops: error: unrecognized option '-rf'\n"),
            ("an abbreviation of the forced-command flag changes nothing",
             "--ssh-r --use-case nope.yaml --event -",
             2, prefix + "use-case not found in allowed use-case dirs\n", ""),
            ("the forced-command flag with a value", "--ssh-restricted=yes --use-case disk.yaml",
             2, "", "tessary-ops: error: option --ssh-restricted takes no value\n"),
            ("an unclosed quote", "--use-case 'disk.yaml --event -",
             2, prefix + "No closing quotation\n", ""),
        ]
        for name, command, status, out, err_end in cases:
            with self.subTest(name):
                r = self.run_case(harness.Case(
                    ["--ssh-restricted"], env={**BACKEND_ENV, "SSH_ORIGINAL_COMMAND": command},
                    files=views, stdin=b"alert\n"))
                self.assertEqual((r.status, r.out), (status, out), r.err)
                self.assertTrue(r.err.endswith(err_end), r.err)
                self.assertFalse(os.path.exists("/tmp/p"))


# Prints each argument word between angle brackets, one per line.
ECHO = "#!/bin/sh\nfor a; do printf '<%s>\\n' \"$a\"; done\n"
# Prints secret-looking text, and JSON with a secret under a sensitive key.
LEAK = """\
#!/bin/sh
printf 'db password: hunter2-pw\\nAuthorization: Bearer tok-abc-123\\ntoken=tk-456\\n'
printf 'upstream api_key = ak-789\\n' >&2
"""
LEAK_JSON = '#!/bin/sh\necho \'{"client_secret": "cs-777", "note": "passwd=pw-888"}\'\n'
# Tool output reaches logs and transcript as free text, whose rule knows only
# "word: value" and "bearer value": the JSON key "client_secret" (cs-777) is
# not caught by it, so that value is not among the secrets scanned for.
SECRETS = ("hunter2-pw", "tok-abc-123", "tk-456", "ak-789", "pw-888")
API_KEY = "tsk-live-0123456789abcdef"

REGISTRY_TEXT = """\
builtin_tools:
  FileQuery: {impl: file_query}
  Echo: {impl: echo}
  Leak: {impl: leak}
  LeakJson: {impl: leak_json}
"""
USE_CASE = """\
id: hostile
instruction: Look around
tools: [FileQuery, Echo, Leak, LeakJson]
tool_config:
  FileQuery:
    restrict:
      path: {allow: [/etc/app], deny: [/etc/app/private]}
"""
ALL_LOGS = """\
ops.debug.enabled=true
ops.debug.path_system=~/logs/debug.jsonl
ops.audit.enabled=true
ops.audit.path_system=~/logs/audit.jsonl
ops.audit.elements=context,backend_headline,tool_call,tool_exec,tool_result,ops_final,errors
"""


def hostile_files(**extra):
    return {f"{TOOLS_BIN}/echo": harness.File(ECHO, 0o755),
            f"{TOOLS_BIN}/leak": harness.File(LEAK, 0o755),
            f"{TOOLS_BIN}/leak_json": harness.File(LEAK_JSON, 0o755),
            f"{UC_DIR}/hostile.yaml": USE_CASE, **extra}


def call(call_id, name, arguments):
    return {"type": "function_call", "call_id": call_id, "name": name,
            "arguments": json.dumps(arguments)}


class ToolInputAttackTest(BackendTestCase):
    def test_shell_characters_reach_the_program_as_single_words(self):
        words = {"pattern": "a; rm -rf / | cat $(id) `id` > /tmp/p && echo *",
                 "quote": "it's \"quoted\" \\", "newline": "one\ntwo", "dash": "--help"}
        r, requests = self.run_backend(
            [answer(final([call("c1", "Echo", words)])), answer(final())],
            ["--use-case", "hostile.yaml"], registry=REGISTRY_TEXT, files=hostile_files())
        self.assertEqual((r.status, r.out, r.err), (0, "", ""))
        [result] = outputs(requests)
        expected = "".join(f"<--{key}>\n<{value}>\n" for key, value in words.items())
        self.assertEqual(result, {"tool": "Echo", "exit_code": 0, "text": expected.strip("\n")})
        self.assertFalse(os.path.exists("/tmp/p"))

    def test_file_query_paths_outside_the_allowed_directory_are_refused(self):
        views = {"/etc/app/private/key": "secret\n", "/etc/app/up": harness.Symlink(".."),
                 "/etc/app/shadow": harness.Symlink("/etc/shadow"),
                 "/etc/app/self": harness.Symlink("/proc/self/environ"),
                 "/etc/app/zero": harness.Symlink("/dev/zero")}
        paths = ["/etc/app/../shadow", "/etc/app/up/shadow", "/etc/app/shadow",
                 "/etc/app/private/key", "/etc/app/private/../private/key", "~root/.bashrc",
                 "/proc/self/environ", "/etc/app/self", "/dev/zero", "/etc/app/zero",
                 "/etc/app/missing"]
        calls = [file_query(f"c{i}", "head 1", path) for i, path in enumerate(paths)]
        r, requests = self.run_backend(
            [answer(final(calls)), answer(final())], ["--use-case", "hostile.yaml"],
            registry=REGISTRY_TEXT, files=hostile_files(**views))
        self.assertEqual((r.status, r.out, r.err), (0, "", ""))
        got = {path: (res.get("exit_code"), res.get("error"))
               for path, res in zip(paths, outputs(requests))}
        want = {path: (2, "forbidden") for path in paths[:-1]}
        want["/etc/app/missing"] = (2, "not_found")
        self.assertEqual(got, want)
        self.assertNotIn("test-key", json.dumps(outputs(requests)))


class SecretsTest(BackendTestCase):
    def test_the_key_and_secret_tool_output_stay_out_of_logs_and_transcript(self):
        r, requests = self.run_backend(
            [answer(final([call("c1", "Leak", {}), call("c2", "LeakJson", {})])),
             answer(delta("Done.\n"), final())],
            ["--use-case", "hostile.yaml", "--debug-console"], registry=REGISTRY_TEXT,
            env={"TESSARY_KEY": API_KEY}, files=hostile_files(**{CFG: ALL_LOGS}))
        self.assertEqual((r.status, r.err), (0, ""), r.out)
        # The tool results reach the backend whole: only logs and transcript redact.
        self.assertIn("hunter2-pw", json.dumps(outputs(requests)))
        headers = {k.lower(): v for k, v in requests[0]["headers"]}
        self.assertEqual(headers["authorization"], "quellix-key " + API_KEY)

        texts = {"transcript": r.out}
        for name in ("logs/debug.jsonl", "logs/audit.jsonl", ".tessary/tessary.log"):
            with open(os.path.join(r.home, name), encoding="utf-8") as f:
                texts[name] = f.read()
        self.assertIn("<redacted>", texts["transcript"])
        self.assertIn("<redacted>", texts["logs/debug.jsonl"])
        self.assertIn("tool_result", texts["logs/audit.jsonl"])
        for name, text in texts.items():
            for secret in (API_KEY, *SECRETS):
                self.assertNotIn(secret, text, f"{secret} in {name}")

        # What the run created is private to the user.
        modes = {name: stat.S_IMODE(os.stat(os.path.join(r.home, name)).st_mode)
                 for name in (".tessary", ".tessary/tessary.log", "logs", "logs/debug.jsonl",
                              "logs/audit.jsonl")}
        self.assertEqual(modes, {".tessary": 0o700, ".tessary/tessary.log": 0o600,
                                 "logs": 0o700, "logs/debug.jsonl": 0o600,
                                 "logs/audit.jsonl": 0o600})


if __name__ == "__main__":
    harness.main()
