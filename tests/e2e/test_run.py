"""One ops run end to end: settings, the forced command, the use case, the
event, the request payload, the round trips, the failure messages and the
program's output and exit status."""

import json
import os
import re
import shutil
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import backend  # noqa: E402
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

REGISTRY = "/usr/libexec/tessary/ops/tools.yaml"
SPEC_DIR = "/usr/libexec/tessary/ops/tools-spec"
# The bundle the HTTP client trusts by default; the view's copy holds only
# the test authority.
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
APP_LOG = "/etc/app/app.log"

FILEQUERY_ONLY_REGISTRY = "builtin_tools:\n  FileQuery: {impl: file_query}\n"

# FileQuery may read /etc/app.
APP_UC = """\
id: app
instruction: Look at the application log
tools: [FileQuery]
tool_config:
  FileQuery:
    restrict:
      path: {allow: [/etc/app], deny: []}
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
        # The second resolution keeps the restriction whatever the setting says.
        link_out = {**uc_files(disk=DISK_UC), "/etc/outside/x.yaml": DISK_UC,
                    f"{UC_DIR}/escape.yaml": harness.Symlink("/etc/outside/x.yaml"),
                    CFG: "ops.restrict_use_case_dir=false\n"}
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
        r = self.run_case(harness.Case([], stdout_limit=0))
        self.assertEqual(r.status, 2)
        self.assertEqual(r.err, "tessary-ops: warning: cannot write to standard output: "
                                "Broken pipe\n")


# Pieces of scripted answers.
HEAD = {"event": "head", "data": {"request-id": "req-1", "time-stamp": "t", "used_model": "m",
                                  "known_models": [], "headline_message": ""}}


def delta(text):
    return {"event": "delta", "data": {"type": "response.output_text", "output_text": text}}


def final(items=(), removed=0):
    return {"event": "final", "data": {"items": list(items), "usage": {}, "removed": removed}}


def answer(*events):
    return {"events": [HEAD, *events]}


def file_query(call_id, q, path=APP_LOG):
    return {"type": "function_call", "call_id": call_id, "name": "FileQuery",
            "arguments": json.dumps({"path": path, "q": q})}


def default_form(value):
    """The JSON form the program sends: ", " and ": ", non-ASCII escaped."""
    return json.dumps(value, ensure_ascii=True, separators=(", ", ": "))


def expected_cid(machine_id=harness.DEFAULT_MACHINE_ID):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "ops-client.tessary.local" + machine_id))


RANDOM_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


class BackendTestCase(harness.E2ETestCase):
    """Runs the program against the scripted backend over HTTPS."""

    @classmethod
    def setUpClass(cls):
        cls.tls_dir = tempfile.mkdtemp(prefix="tessary-e2e-ca-")
        backend.make_ca(cls.tls_dir)
        with open(os.path.join(cls.tls_dir, "ca.pem"), encoding="ascii") as f:
            cls.ca_pem = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tls_dir, True)

    def run_backend(self, answers, args, env=None, files=None, registry=FILEQUERY_ONLY_REGISTRY,
                    **case):
        """Runs one case; returns the result and the requests' parsed bodies."""
        view = {CA_BUNDLE: self.ca_pem, APP_LOG: "line one\nline two\n"}
        if registry is not None:
            view[REGISTRY] = registry
        view.update(files or {})
        with backend.Backend({"answers": answers}, tls_dir=self.tls_dir) as b:
            run_env = {"TESSARY_DIALOGUE_API": b.url + "/api/", "TESSARY_DIALOGUE_API_VER": "ops",
                       "TESSARY_KEY": "test-key", **(env or {})}
            r = self.run_case(harness.Case(args, env=run_env, files=view, **case))
            requests = b.requests()
        for req in requests:
            self.assertEqual(req["path"], "/api/ops")
        return r, requests

    def bodies(self, requests):
        return [json.loads(req["body"]) for req in requests]


class PayloadTest(BackendTestCase):
    def test_the_first_request_carries_every_field_of_the_use_case_byte_for_byte(self):
        use_case = """\
id: " full "
description: Everything a use case can say
instruction: "  Check the disk usage  "
background: Host of M\u00fcller's team
tools:
  - FileQuery
  - {name: DiskUsage, run_as: sudo}
  - NotInRegistry
  - DiskUsage
tool_config:
  DiskUsage:
    hint: look at /var first
    restrict:
      mount: {allow: [" /var "]}
  FileQuery:
    allow_dirs: [/ignored]
    restrict:
      path: {allow: [/var/log/, /var/log], deny: [/var/log/secure]}
use_internal_knowledge: yes
use_platform_release_information: true
output_mode: json
"""
        registry = """\
builtin_tools:
  FileQuery: {impl: file_query, timeout_seconds: 5}
external_tools:
  DiskUsage: {impl: disk_usage}
"""
        spec = """\
description: "  Disk usage of one mount point  "
parameters:
  type: object
  additionalProperties: false
  properties:
    mount: {type: string, description: Mount point, pattern: "^/"}
  required: [mount]
"""
        files = {f"{UC_DIR}/full.yaml": use_case, f"{SPEC_DIR}/disk_usage.yaml": spec,
                 "/etc/os-release": 'ID=debian\nVERSION_ID="12"\n'}
        env = {"OS_TYPE": " Debian GNU/Linux ", "MAX_REQUEST_TOKENS": " +1234\n"}
        r, requests = self.run_backend(
            [answer(delta("Disk usage "), delta("is normal."), final())],
            ["--use-case", "full.yaml", "--event", "-", "a positional instruction"],
            env=env, files=files, registry=registry,
            stdin="  /var is at 91% \u00e9\n\n".encode("utf-8"))
        self.assertEqual((r.status, r.out, r.err), (0, "Disk usage is normal.\n", ""))
        expected = {
            "type": "answer",
            "client_profile": "ops",
            "os_type": " Debian GNU/Linux ",
            "max_request_tokens": 1234,
            "background": "Host of M\u00fcller's team",
            "topic": "Instruction:\nCheck the disk usage\n\nEvent:\n/var is at 91% \u00e9",
            "memory": [],
            "cid": expected_cid(),
            "internal_knowledge": True,
            "client_version": "V6.2-13",
            "model": None,
            "ops": {
                "use_case_id": "full",
                "objective": "",
                "known_tools": ["FileQuery", "DiskUsage", "NotInRegistry"],
                "external_tools": {"DiskUsage": {
                    "description": "Disk usage of one mount point",
                    "parameters": {"type": "object",
                                   "properties": {"mount": {"type": "string",
                                                            "description": "Mount point",
                                                            "pattern": "^/"}},
                                   "required": ["mount"]}}},
                "output_mode": "json",
                "tool_config": {
                    "DiskUsage": {"hint": "look at /var first",
                                  "restrict": {"mount": {"match": "exact", "allow": ["/var"],
                                                         "deny": []}}},
                    "FileQuery": {"restrict": {"path": {"match": "path_prefix_real",
                                                        "allow": ["/var/log"],
                                                        "deny": ["/var/log/secure"]}}},
                },
            },
            "messages": [],
            "platform_release": "OS: debian Version: 12",
        }
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["body"], default_form(expected))
        headers = {name.lower(): value for name, value in requests[0]["headers"]}
        self.assertEqual(headers["authorization"], "quellix-key test-key")

    def test_settings_and_use_case_switches_shape_the_payload(self):
        bare_uc = "id: bare\ninstruction: Look\ntools: [FileQuery]\n"
        cases = [
            ("OS_TYPE unset, defaults everywhere", {}, bare_uc,
             {"os_type": "DEBIAN", "max_request_tokens": 50000, "background": "",
              "internal_knowledge": False, "known_tools": ["FileQuery"], "external_tools": {},
              "output_mode": "text", "tool_config": {}, "platform_release": None}),
            ("OS_TYPE set but empty", {"OS_TYPE": ""}, bare_uc, {"os_type": ""}),
            ("a negative token limit with blanks", {"MAX_REQUEST_TOKENS": "\t-7 "}, bare_uc,
             {"max_request_tokens": -7}),
            ("an empty tool_config stays empty", {},
             bare_uc + "tool_config: {}\nuse_platform_release_information: false\n",
             {"tool_config": {}, "platform_release": None}),
        ]
        for name, env, uc, want in cases:
            with self.subTest(name):
                r, requests = self.run_backend([answer(final())], ["--use-case", "bare.yaml"],
                                               env=env, files={f"{UC_DIR}/bare.yaml": uc})
                self.assertEqual((r.status, r.out), (0, ""))
                [body] = self.bodies(requests)
                flat = {**body, **body["ops"]}
                got = {key: flat.get(key) for key in want}
                self.assertEqual(got, want)
                self.assertEqual(list(body)[-1], "messages")

    def test_instruction_and_event_make_the_topic(self):
        uc = "id: t\ninstruction: ' From the use case '\ntools: [FileQuery]\n"
        no_instruction = "id: t\ntools: [FileQuery]\n"
        allow = {CFG: "ops.allow_user_instruction=yes\n"}
        event_file = {"/etc/app/event.txt": b"  disk\r\nfull  \r\n\r\n"}
        cases = [
            ("default settings ignore a positional instruction", uc, {}, ["From the CLI"],
             "Instruction:\nFrom the use case"),
            ("allowed, a positional instruction wins", uc, allow, ["  From the CLI "],
             "Instruction:\nFrom the CLI"),
            ("allowed, a blank positional instruction falls back", uc, allow, ["   "],
             "Instruction:\nFrom the use case"),
            ("allowed, the use case needs none", no_instruction, allow, ["From the CLI"],
             "Instruction:\nFrom the CLI"),
            ("an event of blanks only adds nothing", uc, {}, ["--event", "/etc/app/blank"],
             "Instruction:\nFrom the use case"),
            ("an event file is trimmed and its line ends normalised", uc, event_file,
             ["--event", "/etc/app/event.txt"],
             "Instruction:\nFrom the use case\n\nEvent:\ndisk\nfull"),
        ]
        for name, text, files, args, topic in cases:
            with self.subTest(name):
                r, requests = self.run_backend(
                    [answer(final())], ["--use-case", "t.yaml", *args],
                    files={f"{UC_DIR}/t.yaml": text, "/etc/app/blank": " \n\t\n", **files})
                self.assertEqual((r.status, r.out), (0, ""))
                [body] = self.bodies(requests)
                self.assertEqual(body["topic"], topic)

    def test_the_client_id_is_stable_per_machine_id_and_random_without_one(self):
        ids = {}
        for name, machine_id in (("first", "abc"), ("second", "abc"), ("random 1", None),
                                 ("random 2", None)):
            r, requests = self.run_backend([answer(final())], ["--use-case", "app.yaml"],
                                           files=uc_files(app=APP_UC), machine_id=machine_id)
            self.assertEqual(r.status, 0, name)
            ids[name] = self.bodies(requests)[0]["cid"]
        self.assertEqual(ids["first"], expected_cid("abc"))
        self.assertEqual(ids["second"], expected_cid("abc"))
        self.assertRegex(ids["random 1"], RANDOM_UUID)
        self.assertRegex(ids["random 2"], RANDOM_UUID)
        self.assertNotEqual(ids["random 1"], ids["random 2"])


class RoundTripTest(BackendTestCase):
    def test_tool_results_and_removals_shape_the_next_requests(self):
        note = {"type": "message", "role": "assistant", "content": "looking"}
        call_1 = file_query("c1", "tail 1")
        call_2 = file_query("c2", "grep /one/")
        r, requests = self.run_backend(
            [answer(delta("Reading the log\n"), final([note, call_1])),
             answer(final([call_2], removed=2)),
             answer(delta("It says "), delta("line one."), final())],
            ["--use-case", "app.yaml"], files=uc_files(app=APP_UC))
        self.assertEqual((r.status, r.out, r.err), (0, "Reading the log\nIt says line one.\n", ""))

        def output(call_id, stdout):
            result = {"tool": "FileQuery", "exit_code": 0, "max_bytes": 262144,
                      "truncated": False, "stdout": stdout, "path": APP_LOG}
            return {"type": "function_call_output", "call_id": call_id,
                    "output": default_form(result)}

        bodies = self.bodies(requests)
        self.assertEqual([b["messages"] for b in bodies], [
            [],
            [note, call_1, output("c1", "line two")],
            [output("c1", "line two"), call_2, output("c2", "line one")],
        ])
        # Only the messages change from one request to the next.
        for body in bodies:
            body.pop("messages")
        self.assertEqual(bodies[1:], [bodies[0], bodies[0]])
        self.assertEqual(bodies[0]["cid"], expected_cid())


class RunFailureTest(BackendTestCase):
    DEBUG_CFG = ("ops.debug.enabled=true\nops.debug.path_system=~/debug.jsonl\n"
                 "ops.debug.path_user=~/debug.jsonl\n")

    def test_failures_after_the_trace_exists_print_their_message_and_reach_the_trace(self):
        cases = [
            ("no registry anywhere", [answer(final())], None, {},
             "Request failed: OpsToolRegistryError('ops tools registry not found')\n",
             "run_ops", "OpsToolRegistryError('ops tools registry not found')", 0),
            ("a call of a tool the registry does not know",
             [answer(final([{"type": "function_call", "call_id": "c1", "name": "NoSuchTool",
                             "arguments": "{}"}]))], FILEQUERY_ONLY_REGISTRY, {},
             "Request failed: OpsToolExecError('Unknown ops tool: NoSuchTool')\n",
             "run_ops", "OpsToolExecError('Unknown ops tool: NoSuchTool')", 1),
            ("an external tool without a description file", [answer(final())],
             "external_tools:\n  Disk: {impl: disk_usage}\n",
             {f"{UC_DIR}/app.yaml": APP_UC.replace("[FileQuery]", "[FileQuery, Disk]")},
             "Request failed: OpsToolSpecError(\"external tool spec not found for impl "
             "'disk_usage'\")\n",
             "run_ops", "OpsToolSpecError(\"external tool spec not found for impl "
             "'disk_usage'\")", 0),
            ("a stream without a final event", [answer(delta("partial"))],
             FILEQUERY_ONLY_REGISTRY, {}, "partialBackend error: No final event received\n",
             "backend", "No final event received", 1),
            ("an answer that is not an event stream",
             [{"status": 502, "headers": {"Content-Type": "text/html"}, "body": "<html/>"}],
             FILEQUERY_ONLY_REGISTRY, {},
             "Backend error: {'error': {'code': 'Unexpected response (ct=text/html, "
             "status=502)'}}\n", "backend",
             "{'error': {'code': 'Unexpected response (ct=text/html, status=502)'}}", 1),
            ("an error event after streamed text, its message ending in line feeds",
             [answer(delta("Checking the disk"),
                     {"event": "error", "data": {"error": "model overloaded\n\n\n"}})],
             FILEQUERY_ONLY_REGISTRY, {},
             "Checking the diskBackend error: model overloaded\n",
             "backend", "model overloaded\n\n\n", 1),
            ("a backend that asks too often", [answer(final([file_query(f"c{i}", "head 1")]))
                                              for i in range(20)],
             FILEQUERY_ONLY_REGISTRY, {}, "Tool loop error: Exceeded max_round_trips=20\n",
             "tool_loop", "Exceeded max_round_trips=20", 20),
        ]
        for name, answers, registry, files, out, where, error, request_count in cases:
            with self.subTest(name):
                r, requests = self.run_backend(
                    answers, ["--use-case", "app.yaml"], registry=registry,
                    files={**uc_files(app=APP_UC), CFG: self.DEBUG_CFG, **files})
                self.assertEqual((r.status, r.out, r.err), (2, out, ""))
                self.assertEqual(len(requests), request_count)
                with open(os.path.join(r.home, "debug.jsonl"), encoding="utf-8") as f:
                    records = [json.loads(line) for line in f]
                errors = [rec["data"] for rec in records if rec["element"] == "errors"]
                self.assertEqual(errors, [{"where": where, "error": error}])

    def test_a_backend_that_cannot_be_reached_is_a_failed_request(self):
        r = self.run_case(harness.Case(["--use-case", "app.yaml"], env={**BACKEND_ENV},
                                       files={**uc_files(app=APP_UC),
                                              REGISTRY: FILEQUERY_ONLY_REGISTRY}))
        self.assertEqual(r.status, 2)
        self.assertRegex(r.out, r"^Request failed: \w+\(.+\)\n$")


class ForcedCommandRunTest(BackendTestCase):
    def test_a_forced_command_takes_everything_from_ssh_original_command_and_stdin(self):
        command = "/opt/bin/tessary-ops --use-case app.yaml --event - 'do something else'"
        r, requests = self.run_backend(
            [answer(delta("All quiet."), final())], ["--ssh-restricted", "--debug-console"],
            env={"SSH_ORIGINAL_COMMAND": command},
            files={**uc_files(app=APP_UC), CFG: "ops.restrict_use_case_dir=false\n"},
            stdin=b"\tservice app restarted 3 times\r\n\n")
        self.assertEqual((r.status, r.out, r.err), (0, "All quiet.\n", ""))
        [body] = self.bodies(requests)
        self.assertEqual(body["topic"], "Instruction:\nLook at the application log\n\n"
                                        "Event:\nservice app restarted 3 times")
        self.assertEqual(body["ops"]["use_case_id"], "app")


class ClosedOutputRunTest(BackendTestCase):
    def test_streaming_into_a_closed_standard_output_ends_with_status_2(self):
        first = "Some text\n"
        events = [delta(first), dict(delta("more text\n"), delay=0.5), final()]
        for name, limit in (("closed from the start", 0),
                            ("closed after the first piece", len(first))):
            with self.subTest(name):
                r, _ = self.run_backend([answer(*events)], ["--use-case", "app.yaml"],
                                        files=uc_files(app=APP_UC), stdout_limit=limit)
                self.assertEqual((r.status, r.out), (2, first[:limit]))
                self.assertTrue(r.err.endswith("tessary-ops: warning: cannot write to standard "
                                               "output: Broken pipe\n"), r.err)


if __name__ == "__main__":
    harness.main()
