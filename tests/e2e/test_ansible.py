"""The Ansible example (examples/ansible) applied to this machine.

The playbook's syntax is checked, then the role is applied with
``connection: local`` inside a private view (sandbox.py) with overlays on
/etc, /usr, /var and /run, so that the account, the files and the program it
installs vanish afterwards. The role installs the built binary and the
shipped assets (or, with TESSARY_DEB set, that package), and the test runs
the installed program's --version and the forced command of the
authorized_keys line, as sshd would, against the scripted backend. Exits 77
(skipped) without ansible-playbook or where no private view can be made.
"""

import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import backend  # noqa: E402
import sandbox  # noqa: E402

USER = "tessary-mon"
HOME = "/var/lib/tessary-mon"
API_KEY = "e2e-ansible-key"
MONITORING_KEY = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHx0ZXNzYXJ5LWFuc2libGUtZTJlLWtleS1vbmx5"
                  " monitoring@ci")
HOST_INSTALLATION = (
    "/etc/tessary", "/usr/libexec/tessary", "/usr/local/libexec/tessary",
    "/usr/bin/tessary-ops", "/usr/bin/tessary-ops-check",
)


def source(*parts: str) -> str:
    return os.path.join(os.environ["TESSARY_SOURCE_DIR"], *parts)


def answer(text: str) -> dict:
    return {"events": [
        {"event": "head", "data": {"request-id": "r-ansible", "used_model": "scripted"}},
        {"event": "delta", "data": {"type": "response.output_text", "output_text": text}},
        {"event": "final", "data": {"items": [
            {"type": "message", "role": "assistant",
             "content": [{"type": "output_text", "text": text}]}], "usage": {}, "removed": 0}},
    ]}


class AnsibleRoleTest(unittest.TestCase):
    work: str
    env: dict

    def playbook(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(["ansible-playbook", *args], cwd=source("examples/ansible"),
                              env=self.env, capture_output=True, text=True, timeout=540,
                              stdin=subprocess.DEVNULL)

    def assets_archive(self) -> str:
        """The shipped assets as an administrator would pack them: root's,
        writable by the owner only."""
        path = os.path.join(self.work, "ops-assets.tar.gz")

        def as_root(info):
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mode &= ~0o022
            return info

        with tarfile.open(path, "w:gz") as tar:
            tar.add(source("assets/usr/libexec/tessary/ops"), arcname=".", filter=as_root)
        return path

    def test_role_installs_a_working_forced_command(self):
        r = self.playbook("-i", "inventory.example", "--syntax-check", "site.yml")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        tls = os.path.join(self.work, "tls")
        backend.make_ca(tls)
        with open(os.path.join(tls, "ca.pem")) as src, \
                open("/etc/ssl/certs/ca-certificates.crt", "a") as dst:
            dst.write(src.read())
        b = backend.Backend({"answers": [answer("Backups fail: /srv/backup is full.")]},
                            tls_dir=tls)
        b.__enter__()
        self.addCleanup(b.close)

        inventory = os.path.join(self.work, "inventory")
        with open(inventory, "w") as f:
            f.write("[tessary_ops]\nlocalhost ansible_connection=local "
                    f"ansible_python_interpreter={sys.executable}\n")
        variables = {
            "tessary_ops_api_url": b.url + "/",
            "tessary_ops_api_key": API_KEY,
            "tessary_ops_monitoring_key": MONITORING_KEY,
            "tessary_ops_use_cases": [source("examples/ansible/files/use-cases/nightly-backup.yaml")],
        }
        if os.environ.get("TESSARY_DEB"):
            variables["tessary_ops_deb"] = os.environ["TESSARY_DEB"]
        else:
            variables.update({
                "tessary_ops_binary": os.environ["TESSARY_BINARY"],
                "tessary_ops_check_binary": os.environ["TESSARY_CHECK_BINARY"],
                "tessary_ops_assets_archive": self.assets_archive(),
            })
        vars_file = os.path.join(self.work, "vars.json")
        with open(vars_file, "w") as f:
            json.dump(variables, f)

        r = self.playbook("-i", inventory, "site.yml", "-e", "@" + vars_file)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Applied again, nothing changes.
        r = self.playbook("-i", inventory, "site.yml", "-e", "@" + vars_file)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"localhost\s+: ok=\d+\s+changed=0\s+unreachable=0\s+failed=0")

        account = pwd.getpwnam(USER)
        self.assertEqual((account.pw_dir, account.pw_shell), (HOME, "/bin/sh"))

        def owner_mode(path):
            st = os.stat(path)
            return (pwd.getpwuid(st.st_uid).pw_name, st.st_gid, stat.S_IMODE(st.st_mode))

        keys = os.path.join(HOME, ".ssh/authorized_keys")
        for path, expected in [
            ("/etc/tessary/tessary.cfg", ("root", account.pw_gid, 0o640)),
            ("/etc/tessary/api-key", ("root", account.pw_gid, 0o640)),
            ("/etc/tessary/ops/use-cases/nightly-backup.yaml", ("root", 0, 0o644)),
            (os.path.join(HOME, ".ssh"), (USER, account.pw_gid, 0o700)),
            (keys, (USER, account.pw_gid, 0o600)),
            ("/usr/bin/tessary-ops", ("root", 0, 0o755)),
            ("/usr/libexec/tessary/ops/tools-bin/dir_sizes", ("root", 0, 0o755)),
            ("/usr/libexec/tessary/ops/tools.yaml", ("root", 0, 0o644)),
        ]:
            self.assertEqual(owner_mode(path), expected, path)
        with open("/etc/tessary/api-key") as f:
            self.assertEqual(f.read(), API_KEY + "\n")
        with open(keys) as f:
            line = f.read()
        self.assertEqual(line, f'command="tessary-ops --ssh-restricted",restrict {MONITORING_KEY}\n')

        r = subprocess.run(["/usr/bin/tessary-ops", "--version"], capture_output=True, text=True)
        direct = subprocess.run([os.environ["TESSARY_BINARY"], "--version"], capture_output=True,
                                text=True)
        self.assertEqual((r.returncode, r.stdout), (0, direct.stdout))

        # The forced command as sshd runs it: the account's shell with the
        # key's command, the caller's words in SSH_ORIGINAL_COMMAND.
        forced = re.match(r'command="([^"]*)"', line).group(1)
        env = {"PATH": "/usr/bin:/bin", "HOME": HOME, "USER": USER, "LOGNAME": USER,
               "SSH_ORIGINAL_COMMAND": "tessary-ops --use-case nightly-backup.yaml --event -"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        r = subprocess.run([shutil.which("runuser"), "-u", USER, "--", account.pw_shell, "-c", forced],
                           input=b"backup.service failed at 02:00\n", env=env,
                           capture_output=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (0, "Backups fail: /srv/backup is full.\n", ""))
        requests = b.requests()
        self.assertEqual(len(requests), 1)
        self.assertIn(["Authorization", "quellix-key " + API_KEY], requests[0]["headers"])
        ops = requests[0]["json"]["ops"]
        self.assertEqual((ops["use_case_id"], ops["known_tools"]),
                         ("nightly-backup", ["ServiceStatus", "JournalErrors", "DiskUsage"]))


def main() -> None:
    if not os.environ.get("TESSARY_BINARY") or not os.environ.get("TESSARY_SOURCE_DIR"):
        print("error: TESSARY_BINARY and TESSARY_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    for program in ("ansible-playbook", "runuser"):
        if shutil.which(program) is None:
            print(f"SKIP: {program} is not installed", file=sys.stderr)
            sys.exit(sandbox.SKIP_STATUS)
    work = sandbox.enter(("/etc", "/usr", "/var", "/run"))
    for path in HOST_INSTALLATION:
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)
    AnsibleRoleTest.work = work
    # Ansible's own state (~/.ansible) stays in the private scratch directory.
    AnsibleRoleTest.env = dict(os.environ, HOME=work, ANSIBLE_NOCOLOR="1",
                               ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_LOCAL_TEMP=work + "/atmp",
                               ANSIBLE_REMOTE_TEMP=work + "/artmp")
    program = unittest.main(module="__main__", exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
