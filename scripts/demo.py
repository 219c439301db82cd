"""The inside of scripts/demo: one live conversation of the installed program.

    python3 scripts/demo.py BUILD_DIR     (as root; scripts/demo runs it)

Re-runs itself in a private mount namespace (tests/e2e/sandbox.py) where
/etc, /usr and /var/log are overlays on a tmpfs, installs BUILD_DIR there
with `cmake --install --prefix /usr`, configures the backend in
/etc/tessary/tessary.cfg and /etc/tessary/api-key, and runs

    tessary-ops --debug-console --use-case disk-space.yaml --event ALERT

against the scripted backend of tests/e2e/backend.py. Its first answer asks
for two tools; its second quotes what they returned, read from the request
that carries their results. Standard library only.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import backend  # noqa: E402
import sandbox  # noqa: E402

LOG_FILE = "/var/log/dpkg.log"
API_KEY = "demo-key-not-secret"
# Written into the view only when the host has no package log.
SAMPLE_LOG = ("2026-01-05 10:00:01 startup archives unpack\n"
              "2026-01-05 10:00:02 install tessary-demo:amd64 <none> 1.0\n"
              "2026-01-05 10:00:03 status installed tessary-demo:amd64 1.0\n")
ALERT = "ALERT disk_usage_high: / is above 85% on this host (demo event)\n"

# A host installation must not mix with the one the demo makes.
HOST_INSTALLATION = (
    "/etc/tessary", "/usr/libexec/tessary", "/usr/local/libexec/tessary",
    "/usr/bin/tessary-ops", "/usr/sbin/tessary-ops",
    "/usr/local/bin/tessary-ops", "/usr/local/sbin/tessary-ops",
)

BOLD, DIM, RESET = ("\033[1m", "\033[2m", "\033[0m") if sys.stdout.isatty() else ("", "", "")


def say(text: str) -> None:
    print(f"{BOLD}== {text}{RESET}", flush=True)


def note(text: str) -> None:
    print(textwrap.indent(textwrap.fill(text, 76), "   "), flush=True)


def delta(text: str, delay: float = 0.0) -> dict:
    return {"event": "delta", "delay": delay,
            "data": {"type": "response.output_text", "output_text": text}}


def final(items: list) -> dict:
    return {"event": "final", "data": {"items": items, "usage": {"input_tokens": 0}, "removed": 0}}


def message(text: str) -> dict:
    return {"type": "message", "role": "assistant",
            "content": [{"type": "output_text", "text": text}]}


def call(call_id: str, name: str, arguments: dict) -> dict:
    return {"type": "function_call", "call_id": call_id, "name": name,
            "arguments": json.dumps(arguments)}


FIRST_TEXT = ("I will read the end of the package log and check how full the root "
              "file system is.\n")
FIRST_ANSWER = {"events": [
    {"event": "head", "data": {"request-id": "demo-1", "used_model": "scripted-demo",
                               "headline_message": "Looking at disk usage"}},
    delta(FIRST_TEXT, 0.3),
    final([message(FIRST_TEXT),
           call("call_log", "FileQuery", {"path": LOG_FILE, "q": "tail 3",
                                          "with_line_numbers": True}),
           call("call_df", "DiskUsage", {"path": "/"})]),
]}


class QuotingAnswer:
    """The second answer's events, made when the backend sends them: by then
    the request that carries the tool results has been recorded."""

    server = None  # the running backend, set once it has started

    def __iter__(self):
        request = self.server.requests()[-1]["json"] or {}
        outputs = {m.get("call_id"): json.loads(m["output"])
                   for m in request.get("messages", []) if m.get("type") == "function_call_output"}
        text = self.quote(outputs.get("call_log", {}), outputs.get("call_df", {}))
        yield {"event": "head", "data": {"request-id": "demo-2", "used_model": "scripted-demo"}}
        for piece in text.splitlines(keepends=True):
            yield delta(piece, 0.15)
        yield final([message(text)])

    @staticmethod
    def quote(log: dict, df: dict) -> str:
        lines = [f"FileQuery returned these lines of {log.get('path', LOG_FILE)}:", ""]
        if "stdout" in log:
            lines += ["    " + line for line in log["stdout"].splitlines()] or ["    (no lines)"]
        else:
            lines.append(f"    (no lines: {log.get('error')} {log.get('detail', '')})")
        lines.append("")
        rows = df.get("json_lines") or ([df["json"]] if isinstance(df.get("json"), dict) else [])
        if rows:
            for row in rows:
                lines.append(
                    f"DiskUsage says {row.get('mounted_on')} ({row.get('filesystem')}) is "
                    f"{row.get('use_percent')}% full: {row.get('used_kib')} KiB used, "
                    f"{row.get('available_kib')} KiB available.")
        else:
            lines.append(f"DiskUsage gave no figures: {json.dumps(df)}")
        lines += ["", "This is a scripted answer: a real backend would now explain what "
                  "fills the disk and what can be freed safely."]
        return "\n".join(lines) + "\n"


def install(build_dir: str) -> None:
    for path in HOST_INSTALLATION:
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)
    say(f"cmake --install {os.path.relpath(build_dir)} --prefix /usr   (into the private view)")
    r = subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("cmake --install failed:\n" + r.stdout + r.stderr)
    # cmake wrote its list of installed files into the build tree as root;
    # it stays the build tree owner's, or their next install cannot rewrite it.
    owner = os.stat(build_dir)
    manifest = os.path.join(build_dir, "install_manifest.txt")
    if os.path.exists(manifest):
        os.chown(manifest, owner.st_uid, owner.st_gid)
    for line in r.stdout.splitlines():
        if "/libexec/" in line or "/bin/" in line or "/share/doc/" in line:
            print(f"   {DIM}{line.split(': ', 1)[-1]}{RESET}")


def configure(url: str, tls_dir: str) -> None:
    os.makedirs("/etc/tessary", exist_ok=True)
    with open("/usr/share/doc/tessary-ops/tessary.cfg.example") as f:
        example = f.read()
    # The backend's throwaway authority, trusted the way an administrator
    # trusts a private one.
    shutil.copyfile(os.path.join(tls_dir, "ca.pem"), "/etc/tessary/backend-ca.pem")
    settings = (f"TESSARY_DIALOGUE_API={url}/\nTESSARY_DIALOGUE_API_VER=api/ops/v1\n"
                "SSL_CERT_FILE=/etc/tessary/backend-ca.pem\n")
    with open("/etc/tessary/tessary.cfg", "w") as f:
        f.write(example + "\n# Added by the demo.\n" + settings)
    fd = os.open("/etc/tessary/api-key", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(API_KEY + "\n")
    say("/etc/tessary/tessary.cfg (the example, plus the backend)")
    print(textwrap.indent(settings, "   "), end="")
    say("/etc/tessary/api-key (mode 0600)")


def ensure_log_file() -> None:
    if os.path.isfile(LOG_FILE) and os.path.getsize(LOG_FILE) > 0:
        return
    # /var/log is an overlay too: a sample written here stays in the view.
    note(f"{LOG_FILE} is missing or empty on this host; the demo writes a sample "
         "into its private view.")
    with open(LOG_FILE, "w") as f:
        f.write(SAMPLE_LOG)


def summary(requests: list) -> None:
    say(f"what the backend received: {len(requests)} request(s)")
    for r in requests:
        payload = r.get("json") or {}
        ops = payload.get("ops", {})
        kinds = [m.get("type") for m in payload.get("messages", [])]
        print(f"   #{r['index'] + 1} POST {r['path']}: use_case_id={ops.get('use_case_id')!r} "
              f"known_tools={ops.get('known_tools')} "
              f"external_tools={list(ops.get('external_tools', {}))} messages={kinds}")
        for m in payload.get("messages", []):
            if m.get("type") == "function_call_output":
                print(f"      {DIM}{m['call_id']}: {m['output'][:150]}"
                      f"{'...' if len(m['output']) > 150 else ''}{RESET}")


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: demo.py BUILD_DIR (scripts/demo runs it)", file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1])
    if not os.environ.get(sandbox.INSIDE_ENV):
        why = sandbox.problem()
        if why:
            print(f"scripts/demo: cannot make the private view: {why}.\n"
                  "It needs root (or sudo) and unshare from util-linux, and a kernel that "
                  "allows mount namespaces and overlay mounts (not every container does: "
                  "with Docker, --privileged or --cap-add SYS_ADMIN).", file=sys.stderr)
            return 1
    work = sandbox.enter(("/etc", "/usr", "/var/log"))

    say("a private mount namespace: /etc, /usr and /var/log are throwaway overlays")
    install(build_dir)
    tls_dir = os.path.join(work, "tls")
    backend.make_ca(tls_dir)
    second = QuotingAnswer()
    with backend.Backend({"answers": [FIRST_ANSWER, {"events": second}]},
                         tls_dir=tls_dir) as server:
        second.server = server
        configure(server.url, tls_dir)
        ensure_log_file()
        alert = os.path.join(work, "alert.txt")
        with open(alert, "w") as f:
            f.write(ALERT)
        home = os.path.join(work, "home")
        os.makedirs(home)
        command = ["tessary-ops", "--debug-console", "--use-case", "disk-space.yaml",
                   "--event", alert]
        say("scripted backend on " + server.url + "; now running:")
        print(f"   {' '.join(command)}\n", flush=True)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": home, "LANG": "C.UTF-8", "TERM": os.environ.get("TERM", "dumb")}
        status = subprocess.run(command, env=env, cwd=home).returncode
        print()
        say(f"tessary-ops exited with status {status}")
        requests = server.requests()
        summary(requests)
    if status == 0 and len(requests) != 2:
        say("the conversation did not take its two round trips")
        status = 1
    say("done: the namespace and everything written in it are gone")
    return status


if __name__ == "__main__":
    sys.exit(main())
