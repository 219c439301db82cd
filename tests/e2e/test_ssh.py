"""tessary-ops as an SSH forced command, through a real OpenSSH server.

The whole script runs in a private view (sandbox.py) with overlays on /etc,
/usr and /run: the program and the shipped assets are installed there, a
test account and its authorized_keys line

    command="tessary-ops --ssh-restricted",restrict ssh-ed25519 AAAA...

are made there, and sshd listens on a free port on 127.0.0.1 with its own
host key and configuration. The ssh client sends the caller's command and
the event on standard input; a scripted backend on 127.0.0.1 answers.
sshd is stopped at the end. Exits 77 (skipped) where no private view can be
made or OpenSSH is missing.
"""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import backend  # noqa: E402
import sandbox  # noqa: E402

SSHD = "/usr/sbin/sshd"
USER = "tessary-e2e"
API_KEY = "e2e-ssh-key"
EVENT = "Disk /var is 97% full\r\non host db1\n\n"

# Cleared in the view so that a host installation cannot leak into the test.
HOST_INSTALLATION = (
    "/etc/tessary", "/usr/libexec/tessary", "/usr/local/libexec/tessary",
    "/usr/bin/tessary-ops", "/usr/sbin/tessary-ops",
    "/usr/local/bin/tessary-ops", "/usr/local/sbin/tessary-ops",
)


def answer(*pieces, items=None):
    """One event-stream answer: the text in pieces, then a final event."""
    events = [{"event": "head", "data": {"request-id": "r-ssh", "used_model": "scripted"}}]
    events += [{"event": "delta", "data": {"type": "response.output_text", "output_text": p}}
               for p in pieces]
    if items is None:
        items = [{"type": "message", "role": "assistant",
                  "content": [{"type": "output_text", "text": "".join(pieces)}]}]
    events.append({"event": "final", "data": {"items": items, "usage": {}, "removed": 0}})
    return {"events": events}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


class View:
    """The installation, the account and sshd inside the private view."""

    def __init__(self, work: str):
        self.work = work
        self.tls = os.path.join(work, "tls")
        self.home = os.path.join(work, "home")
        self.sshd_log = os.path.join(work, "sshd.log")
        self.sshd = None

    def install(self) -> None:
        for path in HOST_INSTALLATION:
            if os.path.islink(path) or os.path.isfile(path):
                os.unlink(path)
            elif os.path.isdir(path):
                shutil.rmtree(path)
        shutil.copyfile(os.environ["TESSARY_BINARY"], "/usr/bin/tessary-ops")
        os.chmod("/usr/bin/tessary-ops", 0o755)
        assets = os.path.join(os.environ["TESSARY_SOURCE_DIR"], "assets/usr/libexec/tessary/ops")
        shutil.copytree(assets, "/usr/libexec/tessary/ops")
        # The backend's throwaway authority, trusted as an administrator would
        # trust a private one: in the system bundle (of the view).
        backend.make_ca(self.tls)
        with open(os.path.join(self.tls, "ca.pem")) as src, \
                open("/etc/ssl/certs/ca-certificates.crt", "a") as dst:
            dst.write(src.read())

    def add_account(self) -> None:
        uid = 61000
        while True:
            try:
                pwd.getpwuid(uid)
                uid += 1
            except KeyError:
                break
        os.makedirs(self.home)
        os.chown(self.home, uid, uid)
        with open("/etc/passwd", "a") as f:
            f.write(f"{USER}:x:{uid}:{uid}:tessary e2e:{self.home}:/bin/sh\n")
        with open("/etc/group", "a") as f:
            f.write(f"{USER}:x:{uid}:\n")
        # "*": no password, but not a locked account (sshd refuses those).
        with open("/etc/shadow", "a") as f:
            f.write(f"{USER}:*:19000:0:99999:7:::\n")
        os.makedirs("/etc/tessary", exist_ok=True)
        with open("/etc/tessary/api-key", "w") as f:
            f.write(API_KEY + "\n")
        os.chown("/etc/tessary/api-key", 0, uid)
        os.chmod("/etc/tessary/api-key", 0o640)

    def start_sshd(self) -> None:
        ssh_dir = os.path.join(self.work, "ssh")
        os.makedirs(ssh_dir)
        self.host_key = os.path.join(ssh_dir, "host_ed25519")
        self.user_key = os.path.join(ssh_dir, "user_ed25519")
        for key in (self.host_key, self.user_key):
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        self.port = free_port()
        with open(self.user_key + ".pub") as f:
            user_pub = f.read().strip()
        authorized = os.path.join(ssh_dir, "authorized_keys")
        with open(authorized, "w") as f:
            f.write(f'command="tessary-ops --ssh-restricted",restrict {user_pub}\n')
        with open(self.host_key + ".pub") as f:
            host_pub = f.read().split()
        self.known_hosts = os.path.join(ssh_dir, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {host_pub[0]} {host_pub[1]}\n")
        config = os.path.join(ssh_dir, "sshd_config")
        lines = [
            f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {self.host_key}",
            f"PidFile {ssh_dir}/sshd.pid", f"AuthorizedKeysFile {authorized}",
            "StrictModes no", "UsePAM no", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
            "PermitRootLogin no", f"AllowUsers {USER}", "LogLevel VERBOSE",
        ]
        # A sanitizer build reports the same way as under ctest.
        passed = [f"{k}={os.environ[k]}" for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")
                  if k in os.environ]
        if passed:
            lines.append("SetEnv " + " ".join(passed))
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        run([SSHD, "-t", "-f", config])
        log = open(self.sshd_log, "w")
        self.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.sshd.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("sshd did not start:\n" + self.log())
                time.sleep(0.05)

    def stop_sshd(self) -> None:
        if self.sshd is not None and self.sshd.poll() is None:
            self.sshd.terminate()
            try:
                self.sshd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sshd.kill()
                self.sshd.wait()

    def log(self) -> str:
        with open(self.sshd_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def configure(self, url: str) -> None:
        with open("/etc/tessary/tessary.cfg", "w") as f:
            f.write(f"TESSARY_DIALOGUE_API={url}/\nTESSARY_DIALOGUE_API_VER=api/ops\n")

    def ssh(self, command, stdin: bytes = b"") -> subprocess.CompletedProcess:
        cmd = ["ssh", "-F", "/dev/null", "-T", "-i", self.user_key, "-o", "IdentitiesOnly=yes",
               "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
               "-o", f"UserKnownHostsFile={self.known_hosts}",
               "-o", "GlobalKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
               "-p", str(self.port), f"{USER}@127.0.0.1"]
        if command is not None:
            cmd += ["--", command]
        return subprocess.run(cmd, input=stdin, capture_output=True, timeout=120)


class SshForcedCommandTest(unittest.TestCase):
    view: View

    def serve(self, *answers):
        b = backend.Backend({"answers": list(answers)}, tls_dir=self.view.tls)
        b.__enter__()
        self.addCleanup(b.close)
        self.view.configure(b.url)
        return b

    def ssh(self, command, stdin=b""):
        r = self.view.ssh(command, stdin)
        return r

    def test_the_event_comes_through_the_channel_and_the_answer_goes_back(self):
        b = self.serve(answer("Disk /var ", "is nearly full."))
        r = self.ssh("tessary-ops --use-case disk-space.yaml --event -", EVENT.encode())
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (0, "Disk /var is nearly full.\n", ""), self.view.log())
        requests = b.requests()
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["path"], "/api/ops")
        self.assertIn(["Authorization", "quellix-key " + API_KEY], requests[0]["headers"])
        payload = requests[0]["json"]
        self.assertEqual(payload["ops"]["use_case_id"], "disk-space")
        # Standard input is read as it is: the carriage return stays, the
        # trailing line feeds go.
        self.assertTrue(payload["topic"].endswith("\n\nEvent:\nDisk /var is 97% full\r\non host db1"),
                        payload["topic"])

    def test_the_callers_command_is_words_never_a_shell_line(self):
        b = self.serve()
        marker = os.path.join(self.view.work, "pwned")
        r = self.ssh(f"tessary-ops --use-case disk-space.yaml --event - ; touch {marker}")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout.decode(), "")
        self.assertTrue(r.stderr.decode().endswith(
            "tessary-ops: error: unexpected extra argument 'touch'\n"), r.stderr.decode())
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(b.requests(), [])

    def test_refused_commands_end_with_status_2_and_send_nothing(self):
        cases = [
            ("no command at all", None,
             "ssh-restricted: SSH_ORIGINAL_COMMAND is empty (caller must provide tessary-ops args)"),
            ("the program word alone", "tessary-ops",
             "ssh-restricted: No arguments after program name"),
            ("an event file instead of the channel",
             "tessary-ops --use-case disk-space.yaml --event /etc/hostname",
             "ssh-restricted: ssh-restricted mode requires --event -"),
            ("a use case outside the allowed directories",
             "tessary-ops --use-case /etc/passwd --event -",
             "ssh-restricted: use-case path forbidden"),
            ("a relative name climbing out", "tessary-ops --use-case ../x.yaml --event -",
             "ssh-restricted: invalid use-case relative path"),
            ("a nested restriction",
             "tessary-ops --use-case disk-space.yaml --event - -- --ssh-restricted",
             "ssh-restricted: nested --ssh-restricted not allowed"),
        ]
        b = self.serve()
        for name, command, message in cases:
            with self.subTest(name):
                r = self.ssh(command, b"some event\n")
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                                 (2, message + "\n", ""))
        self.assertEqual(b.requests(), [])


def main() -> None:
    if not os.environ.get("TESSARY_BINARY") or not os.environ.get("TESSARY_SOURCE_DIR"):
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    for program in (SSHD, "ssh", "ssh-keygen"):
        if shutil.which(program) is None:
            print(f"SKIP: {program} is not installed (scripts/install-deps installs OpenSSH)",
                  file=sys.stderr)
            sys.exit(sandbox.SKIP_STATUS)
    work = sandbox.enter(("/etc", "/usr", "/run"))
    view = View(work)
    view.install()
    view.add_account()
    view.start_sshd()
    SshForcedCommandTest.view = view
    try:
        program = unittest.main(module="__main__", exit=False)
    finally:
        view.stop_sshd()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
