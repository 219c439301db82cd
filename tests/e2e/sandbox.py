"""A private view of the system for a whole script: installs and daemons.

Where harness.py gives one program run its own view, a script that installs
tessary-ops with ``cmake --install`` or starts a daemon (sshd) runs entirely
in one view: ``enter`` re-runs the calling script under ``unshare -m
--propagation private``, and inside, ``build_view`` covers each given
directory with an overlay whose upper layer lives on a namespace-private
tmpfs. Everything written below those directories vanishes with the
namespace; the host is never changed.

    import sandbox

    if __name__ == "__main__":
        sandbox.enter(("/etc", "/usr", "/run"))   # returns only inside the view
        ...

Standard library only.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from typing import Iterable, Optional

# Set in the environment of the re-run script; its value is the scratch
# directory, on which the view mounts its tmpfs.
INSIDE_ENV = "TESSARY_SANDBOX_SCRATCH"

SKIP_STATUS = 77


class SandboxError(Exception):
    """The private view cannot be made on this machine."""


def problem() -> Optional[str]:
    """Why no private view can be made here, or None when it can."""
    if os.geteuid() != 0:
        return "a private mount namespace needs root (run it as root or through sudo)"
    if shutil.which("unshare") is None:
        return "unshare (package util-linux) is not installed"
    return None


def _mount(*args: str) -> None:
    r = subprocess.run(["mount", *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SandboxError(f"mount {' '.join(args)} failed: {r.stderr.strip()}")


def build_view(overlays: Iterable[str], scratch: str) -> None:
    """Inside the namespace: a tmpfs on scratch, and an overlay on each
    directory with its upper layer on that tmpfs."""
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch)
    for i, lower in enumerate(overlays):
        upper, work = os.path.join(scratch, f"ov{i}-upper"), os.path.join(scratch, f"ov{i}-work")
        os.makedirs(upper)
        os.makedirs(work)
        os.chmod(upper, os.stat(lower).st_mode & 0o7777)
        _mount("-t", "overlay", "overlay", "-o",
               f"lowerdir={lower},upperdir={upper},workdir={work}", lower)


def enter(overlays: Iterable[str]) -> str:
    """Runs the calling script again inside a private view and exits with its
    status; inside the view, returns a private scratch directory (on tmpfs).

    Exits 77 with a message when no view can be made here."""
    overlays = list(overlays)
    scratch = os.environ.get(INSIDE_ENV)
    if scratch:
        try:
            build_view(overlays, scratch)
        except (SandboxError, OSError) as e:
            print(f"SKIP: private view not possible: {e}", file=sys.stderr)
            sys.exit(SKIP_STATUS)
        work = os.path.join(scratch, "work")
        os.makedirs(work, exist_ok=True)
        return work

    why = problem()
    if why:
        print(f"SKIP: {why}", file=sys.stderr)
        sys.exit(SKIP_STATUS)
    outer = tempfile.mkdtemp(prefix="tessary-sandbox-")
    try:
        env = dict(os.environ)
        env[INSIDE_ENV] = outer
        cmd = ["unshare", "-m", "--propagation", "private",
               sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
        try:
            status = subprocess.call(cmd, env=env)
        except KeyboardInterrupt:
            status = 130
    finally:
        shutil.rmtree(outer, ignore_errors=True)
    sys.exit(status)
