"""Faults injected end to end: a backend that drops, stalls or talks
nonsense, tool programs that misbehave, a full disk, an unwritable home and
closed standard streams. Every run must end with its message or result, with
no hang (each case has a time limit), no zombie and no leaked descriptor."""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from test_run import (  # noqa: E402
    APP_UC, CFG, FILEQUERY_ONLY_REGISTRY, REGISTRY, BackendTestCase, answer, delta, final,
    uc_files)

TOOLS_BIN = "/usr/libexec/tessary/ops/tools-bin"

# Tools run by the tests. Look reports, from inside a tool run, the
# descriptors and children of the program that started it, and its own
# descriptors.
LOOK = """\
#!/bin/sh
list() { ls -l "/proc/$1/fd" | tail -n +2 | awk '{print $9, $11}' | tr '\\n' ';'; }
echo "parent: $(list $PPID)"
echo "children: $(cat /proc/$PPID/task/*/children)"
echo "own: $(list $$)"
"""
# Leaves a child behind that holds both output pipes past the time limit.
SPAWN = "#!/bin/sh\necho started\nsleep 4 &\nexit 0\n"
BIG = "#!/bin/sh\nexec head -c 100000000 /dev/zero | tr '\\0' x\n"

TOOLS_REGISTRY = """\
builtin_tools:
  FileQuery: {impl: file_query}
  Look: {impl: look}
  Spawn: {impl: spawn, timeout_seconds: 1}
  Big: {impl: big}
"""
TOOLS_UC = "id: tools\ninstruction: Use the tools\ntools: [FileQuery, Look, Spawn, Big]\n"


def tool_call(call_id, name):
    return {"type": "function_call", "call_id": call_id, "name": name, "arguments": "{}"}


def tool_files():
    return {f"{TOOLS_BIN}/look": harness.File(LOOK, 0o755),
            f"{TOOLS_BIN}/spawn": harness.File(SPAWN, 0o755),
            f"{TOOLS_BIN}/big": harness.File(BIG, 0o755),
            **uc_files(tools=TOOLS_UC)}


def outputs(requests):
    """The tool result objects of every function_call_output, in order."""
    found = []
    for req in requests:
        for item in json.loads(req["body"])["messages"]:
            if item.get("type") == "function_call_output" and item not in found:
                found.append(item)
    return [json.loads(item["output"]) for item in found]


class BackendFaultTest(BackendTestCase):
    def test_each_backend_fault_ends_with_its_message(self):
        lost = r"(NetworkError|OSError|ConnectionError)\(.+\)"
        binary = base64.b64encode(bytes(range(256)) * 4).decode("ascii")
        cases = [
            ("connection dropped before the headers", [{"raw_response": ""}], 2,
             r"Request failed: " + lost + r"\n"),
            ("connection dropped inside the headers",
             [{"raw_response": "HTTP/1.1 200 OK\r\nContent-Type: text/ev"}], 2,
             r"Request failed: " + lost + r"\n"),
            ("connection dropped inside an event",
             [answer(delta("Half"), {"raw": 'event: final\ndata: {"items": ['}, {"drop": True})],
             2, r"HalfBackend error: SSE reader failed: " + lost + r"\n"),
            ("connection dropped after the final event",
             [answer(delta("Whole.\n"), final(), {"drop": True})], 0, r"Whole\.\n"),
            ("a stalled backend after the final event",
             [{**answer(delta("Done.\n"), final()), "hold_open": 60}], 0, r"Done\.\n"),
            ("a garbage event-stream body",
             [answer({"raw": "\x00\x01garbage\r\n:: ??\n\nevent\ndata\n"},
                     {"raw_b64": binary})], 2,
             r"Backend error: No final event received\n"),
            ("a binary body that is no event stream",
             [{"headers": {"Content-Type": "application/octet-stream"}, "body_b64": binary}], 2,
             r"Backend error: \{'error': \{'code': 'Unexpected response "
             r"\(ct=application/octet-stream, status=200\)'\}\}\n"),
            ("a body without end that is no event stream",
             [{"headers": {"Content-Type": "application/json"},
               "body": '{"error": "' + "x" * (65 << 20) + '"}'}], 2,
             r"Backend error: \{'error': \{'code': 'Unexpected response "
             r"\(ct=application/json, status=200\)'\}\}\n"),
            ("a line without end",
             [answer({"raw": "event: delta\ndata: "}, {"repeat": "x", "times": 64 << 20})], 2,
             r"Backend error: SSE reader failed: ValueError\('event stream line longer than "
             r"67108864 bytes'\)\n"),
        ]
        for name, answers, status, out in cases:
            with self.subTest(name):
                r, _ = self.run_backend(answers, ["--use-case", "app.yaml"],
                                        files=uc_files(app=APP_UC), timeout=30)
                self.assertEqual(r.status, status, r.out)
                self.assertRegex(r.out, "^" + out + "$")
                self.assertEqual(r.err, "")


class ToolFaultTest(BackendTestCase):
    def test_misbehaving_tools_end_with_their_results_and_leave_nothing_behind(self):
        # The Big call and its output leave the conversation at once, so only
        # one request carries the 100 MB.
        answers = [answer(final([tool_call("c1", "Spawn")])),
                   answer(final([tool_call("c2", "Big")])),
                   answer(final([tool_call("c3", "Look")], removed=4)),
                   answer(delta("Checked.\n"), final())]
        r, requests = self.run_backend(answers, ["--use-case", "tools.yaml"],
                                       registry=TOOLS_REGISTRY, files=tool_files(), timeout=60)
        self.assertEqual((r.status, r.out, r.err), (0, "Checked.\n", ""))
        spawn, big, look = outputs(requests)
        # The background child keeps the pipes open: the limit ends the run
        # of the tool, and its output is discarded.
        self.assertEqual(spawn, {"error": "tool_timeout", "tool": "Spawn", "timeout_seconds": 1})
        self.assertEqual(big, {"tool": "Big", "exit_code": 0, "text": "x" * 100000000})

        lines = dict(line.split(": ", 1) for line in look["text"].split("\n"))
        parent = [entry.split(" ", 1) for entry in lines["parent"].split(";") if entry]
        # Standard streams, the diagnostic logs, the two pipes of the tool
        # now running and its process handle: no socket of a finished
        # request, no pipe of an earlier tool.
        others = sorted(target for fd, target in parent if int(fd) > 2
                        and not target.startswith(r.home + "/.tessary/"))
        self.assertEqual([t.split(":")[0] for t in others],
                         ["anon_inode", "pipe", "pipe"], parent)
        # Only the tool now running is a child: the earlier tools were reaped.
        self.assertEqual(len(lines["children"].split()), 1, lines["children"])
        own = [entry.split(" ", 1) for entry in lines["own"].split(";") if entry]
        leaked = [(fd, target) for fd, target in own
                  if "socket:" in target or ".tessary" in target or target.endswith(".jsonl")]
        self.assertEqual(leaked, [])


DEBUG_IN_VAR_LOG = "ops.debug.enabled=true\nops.debug.destination=system\n"


class EnvironmentFaultTest(BackendTestCase):
    def test_a_full_disk_under_the_logs_loses_records_but_not_the_run(self):
        log_dir = "/var/log/tessary"
        r, _ = self.run_backend(
            [answer(delta("Fine.\n"), final())], ["--use-case", "app.yaml"],
            files={**uc_files(app=APP_UC), CFG: DEBUG_IN_VAR_LOG,
                   f"{log_dir}/filler": harness.File(b"\0" * 65536)},
            tmpfs={log_dir: "size=64k"})
        self.assertEqual((r.status, r.out), (0, "Fine.\n"))
        lost = ("tessary-ops: warning: tessaryops.debug: log record lost: [Errno 28] No space "
                "left on device: '/var/log/tessary/tessary-ops.debug.jsonl'\n")
        self.assertTrue(r.err and r.err == lost * r.err.count("\n"), r.err)

    def test_an_unwritable_home_leaves_only_a_warning(self):
        home = "/var/ro-home"
        r, _ = self.run_backend(
            [answer(delta("Fine.\n"), final())], ["--use-case", "app.yaml"],
            env={"HOME": home},
            files={**uc_files(app=APP_UC),
                   CFG: "ops.debug.enabled=true\nops.debug.path_system=/var/ro-home/d.jsonl\n"},
            tmpfs={home: "ro"})
        self.assertEqual((r.status, r.out), (0, "Fine.\n"))
        self.assertEqual(r.err, "tessary-ops: warning: debug log enabled but no writable log "
                                "path (system or user); logging disabled\n")

    def test_an_event_from_a_closed_or_empty_standard_input(self):
        cases = [
            ("at end of file", {}, 0, "", "Instruction:\nLook at the application log"),
            ("closed", {"stdin_closed": True}, 2,
             "Failed to read --event: OSError(\"[Errno 9] Bad file descriptor: '<stdin>'\")\n",
             None),
        ]
        for name, case, status, out, topic in cases:
            with self.subTest(name):
                r, requests = self.run_backend(
                    [answer(final())], ["--use-case", "app.yaml", "--event", "-"],
                    files={**uc_files(app=APP_UC), CFG: DEBUG_IN_VAR_LOG}, timeout=20, **case)
                self.assertEqual((r.status, r.out, r.err), (status, out, ""))
                self.assertEqual([json.loads(q["body"])["topic"] for q in requests],
                                 [topic] if topic else [])

    def test_a_closed_standard_output_is_not_replaced_by_a_log_file(self):
        r, _ = self.run_backend(
            [answer(delta("The answer\n"), final())], ["--use-case", "app.yaml"],
            files={**uc_files(app=APP_UC), CFG: DEBUG_IN_VAR_LOG}, stdout_fd_closed=True)
        self.assertEqual((r.status, r.err), (2, "tessary-ops: warning: cannot write to standard "
                                                "output: Bad file descriptor\n"))
        for name in ("tessary.log", "tessary.bill"):
            with open(os.path.join(r.home, ".tessary", name), encoding="utf-8") as f:
                self.assertNotIn("The answer", f.read(), name)


if __name__ == "__main__":
    harness.main()
