"""End-to-end harness: runs the built tessary-ops in a private view of the
system paths.

Each case runs in its own mount namespace (``unshare -m --propagation
private``) in which /etc, /usr and /var are covered by overlay mounts whose upper
layers live on a namespace-private tmpfs. The case's files (/etc/tessary/...,
/usr/libexec/tessary/..., /etc/machine-id) and the binary are written into
that view only; the host's directories are never changed, and everything the
case wrote vanishes with the namespace.

A test script does::

    import harness

    class MyTest(harness.E2ETestCase):
        def test_x(self):
            r = self.run_case(harness.Case(["--version"]))
            self.assertEqual(r.status, 0)

    if __name__ == "__main__":
        harness.main()

``main`` exits 77 (skipped) when no private mount namespace can be made here,
and non-zero when a case fails. The binary comes from TESSARY_BINARY.

Standard library only.
"""

import base64
import dataclasses
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from typing import Dict, List, Optional, Union

SKIP_STATUS = 77

# Directories that get a private overlay in every case. Every path a case
# writes or removes must lie below one of them. /var is among them because a
# run as root may write its logs under /var/log.
OVERLAID_DIRS = ("/etc", "/usr", "/var")

# Removed from the view before a case's own files are written, so that the
# host's installation (if any) never leaks into a case.
CLEANED_PATHS = (
    "/etc/tessary",
    "/usr/libexec/tessary",
    "/usr/local/libexec/tessary",
    "/usr/bin/tessary-ops",
    "/usr/sbin/tessary-ops",
    "/usr/local/bin/tessary-ops",
    "/usr/local/sbin/tessary-ops",
)

DEFAULT_INSTALL_PATH = "/usr/bin/tessary-ops"
DEFAULT_MACHINE_ID = "8f14e45fceea167a5a36dedd4bea2543"

# Passed through from the host so that sanitizer builds behave as under ctest.
PASSED_THROUGH_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


class HarnessError(Exception):
    """The case could not be set up; says nothing about the program."""


@dataclasses.dataclass
class File:
    content: Union[str, bytes]
    mode: int = 0o644


@dataclasses.dataclass
class Symlink:
    target: str


@dataclasses.dataclass
class Dir:
    mode: int = 0o755


Entry = Union[File, Symlink, Dir, str, bytes]


@dataclasses.dataclass
class Case:
    """One run of the program."""

    args: List[str]
    # The program's whole environment besides PATH and HOME (which may be
    # overridden here); nothing else is inherited from the host.
    env: Dict[str, str] = dataclasses.field(default_factory=dict)
    stdin: bytes = b""
    # Absolute path in the view -> content; below /etc or /usr.
    files: Dict[str, Entry] = dataclasses.field(default_factory=dict)
    # Paths removed from the view after cleaning, before files are written.
    remove: List[str] = dataclasses.field(default_factory=list)
    # Files in the case's home directory, by path relative to it.
    home_files: Dict[str, Entry] = dataclasses.field(default_factory=dict)
    install_path: str = DEFAULT_INSTALL_PATH
    # argv[0]; the install path when not given.
    argv0: Optional[str] = None
    # Content of /etc/machine-id; None removes the file.
    machine_id: Optional[str] = DEFAULT_MACHINE_ID
    # Working directory; the home directory when not given.
    cwd: Optional[str] = None
    timeout: float = 60.0
    # Standard input stays open and empty while the program runs (stdin is
    # then not used): a program that reads it would wait until the time-out.
    stdin_held_open: bool = False
    # Standard output is read up to this many bytes, then its reading end is
    # closed, as when the reader goes away; 0 closes it before the program
    # starts. Result.stdout holds what was read.
    stdout_limit: Optional[int] = None
    # The program starts with descriptor 0, or 1, closed.
    stdin_closed: bool = False
    stdout_fd_closed: bool = False
    # Directories in the view (below /etc, /usr or /var) covered by a fresh
    # tmpfs mounted with these options ("size=64k", "ro"), before the case's
    # files are written: a full disk or a read-only directory.
    tmpfs: Dict[str, str] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    home: str  # the case's home directory, kept until the test ends

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")


def binary_path() -> str:
    path = os.environ.get("TESSARY_BINARY", "")
    if not path:
        raise HarnessError("TESSARY_BINARY is not set")
    if not os.access(path, os.X_OK):
        raise HarnessError(f"TESSARY_BINARY is not an executable file: {path}")
    return path


def _encode_entry(path: str, entry: Entry) -> dict:
    if isinstance(entry, (str, bytes)):
        entry = File(entry)
    if isinstance(entry, File):
        data = entry.content.encode("utf-8") if isinstance(entry.content, str) else entry.content
        return {"path": path, "type": "file", "mode": entry.mode,
                "data": base64.b64encode(data).decode("ascii")}
    if isinstance(entry, Symlink):
        return {"path": path, "type": "symlink", "target": entry.target}
    if isinstance(entry, Dir):
        return {"path": path, "type": "dir", "mode": entry.mode}
    raise HarnessError(f"unknown entry for {path}: {entry!r}")


def _confine(path: str, overlays) -> None:
    """Refuses a path whose directory leads out of the view through a link.
    Checked before any directory is made, so nothing is created outside."""
    if overlays is not None and not _inside_overlay(
            os.path.join(os.path.realpath(os.path.dirname(path)), "x"), overlays):
        raise HarnessError(f"refusing to write {path}: its directory leads out of the view")


def _write_file(path: str, data: bytes, mode: int, overlays=None) -> None:
    _confine(path, overlays)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.islink(path):
        os.unlink(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _write_entry(item: dict, overlays=None) -> None:
    """Writes one entry; with overlays, never through a link out of them."""
    path = item["path"]
    if item["type"] == "file":
        _write_file(path, base64.b64decode(item["data"]), item["mode"], overlays)
        return
    _confine(path, overlays)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.islink(path):
        os.unlink(path)
    if item["type"] == "symlink":
        os.symlink(item["target"], path)
    else:
        os.makedirs(path, exist_ok=True)
        os.chmod(path, item["mode"])


def _remove(path: str, overlays) -> None:
    _confine(path, overlays)
    if os.path.islink(path) or (os.path.exists(path) and not os.path.isdir(path)):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def _inside_overlay(path: str, overlays) -> bool:
    norm = os.path.normpath(path)
    return os.path.isabs(path) and any(norm.startswith(d + "/") for d in overlays)


def _check_view_path(path: str, overlays) -> None:
    if not _inside_overlay(path, overlays):
        raise HarnessError(f"refusing to touch {path}: not below {', '.join(overlays)}")


def _mount(*args: str) -> None:
    subprocess.run(["mount", *args], check=True, stdin=subprocess.DEVNULL)


def _inside(spec_path: str) -> None:
    """Runs in the new namespace: builds the view, then becomes the program."""
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    overlays = spec["overlays"]
    scratch = spec["scratch"]
    os.makedirs(scratch, exist_ok=True)
    _mount("-t", "tmpfs", "tmpfs", scratch)
    for i, lower in enumerate(overlays):
        upper, work = f"{scratch}/{i}-upper", f"{scratch}/{i}-work"
        os.makedirs(upper)
        os.makedirs(work)
        _mount("-t", "overlay", "overlay", "-o",
               f"lowerdir={lower},upperdir={upper},workdir={work}", lower)
    if spec.get("probe"):
        return
    for path, options in spec.get("tmpfs", {}).items():
        _check_view_path(path, overlays)
        _confine(path, overlays)
        os.makedirs(path, exist_ok=True)
        _mount("-t", "tmpfs", "-o", options, "tmpfs", path)

    for path in spec["remove"]:
        _check_view_path(path, overlays)
        _remove(path, overlays)
    for item in spec["files"]:
        _check_view_path(item["path"], overlays)
        _write_entry(item, overlays)
    install_path = spec["install_path"]
    _check_view_path(install_path, overlays)
    with open(spec["binary"], "rb") as f:
        _write_file(install_path, f.read(), 0o755, overlays)

    with open(spec["ready"], "w", encoding="utf-8"):
        pass
    try:
        os.chdir(spec["cwd"])
        # Python ignores SIGPIPE and execve would pass that on; the program
        # must meet the default disposition, as under a shell or sshd.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        if spec.get("stdin_closed"):
            os.close(0)
        if spec.get("stdout_fd_closed"):
            os.close(1)
        os.execve(install_path, spec["argv"], spec["env"])
    except BaseException:
        # The program never started: the parent must not mistake this for
        # the program's own exit.
        os.unlink(spec["ready"])
        raise


def _unshare_command(spec_path: str) -> List[str]:
    return ["unshare", "-m", "--propagation", "private",
            sys.executable, os.path.abspath(__file__), "--inside", spec_path]


def namespace_problem() -> Optional[str]:
    """Why no private view can be made here, or None when it can."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    with tempfile.TemporaryDirectory(prefix="tessary-e2e-probe-") as tmp:
        spec_path = os.path.join(tmp, "spec.json")
        with open(spec_path, "w", encoding="utf-8") as f:
            json.dump({"overlays": list(OVERLAID_DIRS), "scratch": os.path.join(tmp, "ns"),
                       "probe": True}, f)
        try:
            proc = subprocess.run(_unshare_command(spec_path), capture_output=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"cannot run unshare: {e}"
        if proc.returncode != 0:
            detail = proc.stderr.decode("utf-8", "replace").strip().splitlines()
            return "private mount namespace with overlays not possible" + (
                f": {detail[-1]}" if detail else "")
    return None


def run_case(case: Case, workdir: str) -> Result:
    """Runs one case; workdir is an empty directory that the caller removes."""
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    for rel, entry in case.home_files.items():
        _write_entry(_encode_entry(os.path.join(home, rel), entry))

    files = []
    if case.machine_id is not None:
        files.append(_encode_entry("/etc/machine-id", case.machine_id + "\n"))
    files += [_encode_entry(path, entry) for path, entry in case.files.items()]
    remove = list(CLEANED_PATHS) + list(case.remove)
    if case.machine_id is None:
        remove.append("/etc/machine-id")
    for path in remove + [f["path"] for f in files] + [case.install_path]:
        _check_view_path(path, OVERLAID_DIRS)

    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home}
    env.update({k: os.environ[k] for k in PASSED_THROUGH_ENV if k in os.environ})
    env.update(case.env)
    ready = os.path.join(workdir, "ready")
    spec = {
        "overlays": list(OVERLAID_DIRS),
        "scratch": os.path.join(workdir, "ns"),
        "remove": remove,
        "files": files,
        "binary": os.path.abspath(binary_path()),
        "install_path": case.install_path,
        "argv": [case.argv0 if case.argv0 is not None else case.install_path, *case.args],
        "env": env,
        "cwd": case.cwd or home,
        "ready": ready,
        "tmpfs": dict(case.tmpfs),
        "stdin_closed": case.stdin_closed,
        "stdout_fd_closed": case.stdout_fd_closed,
    }
    spec_path = os.path.join(workdir, "spec.json")
    with open(spec_path, "w", encoding="utf-8") as f:
        json.dump(spec, f)
    held = []  # descriptors of this side, closed once the program has ended
    stdin = case.stdin
    stdin_fd = subprocess.PIPE
    if case.stdin_held_open:
        read_end, write_end = os.pipe()
        held += [read_end, write_end]
        stdin, stdin_fd = None, read_end
    stdout_fd, limited = subprocess.PIPE, None
    if case.stdout_limit is not None:
        limited, stdout_fd = os.pipe()
        if case.stdout_limit == 0:
            os.close(limited)
    got = bytearray()

    def read_then_go_away() -> None:
        while len(got) < case.stdout_limit:
            chunk = os.read(limited, case.stdout_limit - len(got))
            if not chunk:
                break
            got.extend(chunk)
        os.close(limited)

    reader = threading.Thread(target=read_then_go_away, daemon=True)
    proc = subprocess.Popen(_unshare_command(spec_path), stdin=stdin_fd, stdout=stdout_fd,
                            stderr=subprocess.PIPE)
    try:
        if limited is not None:
            os.close(stdout_fd)
            if case.stdout_limit > 0:
                reader.start()
        try:
            stdout, stderr = proc.communicate(stdin, timeout=case.timeout)
        except subprocess.TimeoutExpired as e:
            proc.kill()
            proc.communicate()
            raise HarnessError(f"case timed out after {case.timeout}s: {case.args!r}") from e
    finally:
        for fd in held:
            os.close(fd)
    if reader.ident is not None:
        reader.join(case.timeout)
    if limited is not None:
        stdout = bytes(got)
    if not os.path.exists(ready):
        raise HarnessError("case setup failed:\n" + stderr.decode("utf-8", "replace"))
    return Result(proc.returncode, stdout or b"", stderr, home)


class E2ETestCase(unittest.TestCase):
    """A test case whose run_case gives each call a fresh private view."""

    def run_case(self, case: Case) -> Result:
        workdir = tempfile.mkdtemp(prefix="tessary-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        return run_case(case, workdir)


def main() -> None:
    """Entry point of a test script: checks the machine, then runs its tests."""
    try:
        binary_path()
    except HarnessError as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(2)
    problem = namespace_problem()
    if problem:
        print(f"SKIP: {problem}; end-to-end tests need root and a private mount namespace",
              file=sys.stderr)
        sys.exit(SKIP_STATUS)
    unittest.main(module="__main__")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        _inside(sys.argv[2])
    else:
        print("usage: harness.py --inside SPEC (used by the test scripts)", file=sys.stderr)
        sys.exit(2)
