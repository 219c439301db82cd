#!/usr/bin/env python3
"""Whole-process measurements of tessary-ops runs against the scripted
backend on loopback, each beside its reference in the same loop.

    ops_runs.py OUT_DIR BINARY RUNS          (re-runs itself in a private
                                             mount namespace)
    ops_runs.py --commands OUT_DIR RUNS      (OUT_DIR/commands.json: named
                                             pipelines, timed side by side)
    ops_runs.py --instructions OUT_DIR LOG QUERY...
                                             (instruction counts of our call
                                             and of those pipelines)

A run needs its use case under /etc/tessary, and as root it writes its logs
under /var: both are overlaid with throwaway layers in a private mount
namespace, so nothing lands on the host. Processes are started with
posix_spawn and reaped with wait4, which gives each one's CPU time and peak
resident memory (a pipeline's or a sequence's CPU is the sum of its
processes). Runs of the program and of its reference alternate, so load on
the machine falls on both alike; medians are reported.

Writes OUT_DIR/ops_runs.json (commands_runs.json, instructions.json).
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BACKEND = os.path.join(ROOT, "tests", "e2e", "backend.py")
OVERLAID = ("/etc", "/var")
OUT = ""
PEAK_RSS = ""
UC_DIR = "/etc/tessary/ops/use-cases"
REGISTRY = "/etc/tessary/ops/tools.yaml"

HEAD = {"event": "head", "data": {"request-id": "r", "time-stamp": "t", "used_model": "m",
                                  "known_models": [], "headline_message": ""}}


def answer(*events):
    return {"events": [HEAD, *events]}


def final(items=()):
    return {"event": "final", "data": {"items": list(items), "usage": {}, "removed": 0}}


def delta(text):
    return {"event": "delta", "data": {"type": "response.output_text", "output_text": text}}


def file_query(call_id, path, q):
    return {"type": "function_call", "call_id": call_id, "name": "FileQuery",
            "arguments": json.dumps({"path": path, "q": q})}


# -- process measurement ---------------------------------------------------

def run(seq, env=None):
    """Runs a sequence of pipelines one after the other, output into a
    scratch file (not /dev/null: GNU grep notices that and stops at the
    first match). seq: [[argv, argv, ...], ...]. Returns (wall s, CPU s,
    peak RSS KiB, exit statuses)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    sink = os.open(os.path.join(OUT or tempfile.gettempdir(), "run.output"),
                   os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    cpu, rss, statuses = 0.0, 0, []
    t0 = time.perf_counter()
    try:
        for pipeline in seq:
            pids, prev = [], devnull
            for i, argv in enumerate(pipeline):
                last = i == len(pipeline) - 1
                r, w = (None, sink) if last else os.pipe()
                actions = [(os.POSIX_SPAWN_DUP2, prev, 0), (os.POSIX_SPAWN_DUP2, w, 1),
                           (os.POSIX_SPAWN_DUP2, devnull, 2)]
                pids.append(os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                                           file_actions=actions))
                if prev != devnull:
                    os.close(prev)
                if not last:
                    os.close(w)
                    prev = r
            for pid in pids:
                _, status, ru = os.wait4(pid, 0)
                cpu += ru.ru_utime + ru.ru_stime
                rss = max(rss, ru.ru_maxrss)
                statuses.append(os.waitstatus_to_exitcode(status))
    finally:
        os.close(devnull)
        os.close(sink)
    return time.perf_counter() - t0, cpu, rss, statuses


def output_of(argv, env):
    return subprocess.run(argv, env=env, capture_output=True, stdin=subprocess.DEVNULL)


def peak_rss(seq, env):
    """The largest peak resident memory (KiB) of the processes of seq, each
    started through the small peak_rss helper (see peak_rss.c)."""
    peak = 0
    report = os.path.join(OUT, "peak_rss.txt")
    for pipeline in seq:
        for argv in pipeline:
            _, _, _, statuses = run([[[PEAK_RSS, report] + argv]], env)
            if any(statuses):
                raise SystemExit(f"{argv[0]}: exit statuses {statuses}")
            with open(report, encoding="ascii") as f:
                peak = max(peak, int(f.read()))
    return peak


def side_by_side(runs, named):
    """named: {name: (seq, env)}; alternates them runs times (after one
    warm-up each). Returns {name: {wall_ms, cpu_ms, rss_kib}}: medians of
    wall and CPU, and the peak memory of one more run."""
    samples = {n: [] for n in named}
    for i in range(runs + 1):
        for name, (seq, env) in named.items():
            wall, cpu, _, statuses = run(seq, env)
            if any(statuses):
                raise SystemExit(f"{name}: exit statuses {statuses}")
            if i:
                samples[name].append((wall, cpu))
    return {n: {"wall_ms": statistics.median(s[0] for s in v) * 1000,
                "cpu_ms": statistics.median(s[1] for s in v) * 1000,
                "rss_kib": peak_rss(*named[n])} for n, v in samples.items()}


# -- backend ---------------------------------------------------------------

class Backend:
    """backend.py serve in its own process, so its work never shares a
    process (or a lock) with the measuring loop."""

    def __init__(self, out, name, answers, record=False):
        self.scenario = os.path.join(out, f"{name}.scenario.json")
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump({"answers": answers}, f)
        self.record = os.path.join(out, f"{name}.requests.jsonl") if record else None
        port_file = os.path.join(out, f"{name}.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        argv = [sys.executable, BACKEND, "serve", "--scenario", self.scenario,
                "--port-file", port_file, "--exit-on-stdin-eof"]
        if self.record:
            if os.path.exists(self.record):
                os.unlink(self.record)
            argv += ["--record", self.record]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("the scripted backend did not start")
            time.sleep(0.02)
        with open(port_file, encoding="ascii") as f:
            self.url = f"http://127.0.0.1:{f.read().strip()}"

    def requests(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def measure(out, binary, runs):
    data = os.path.realpath(os.path.join(out, "data"))
    write(REGISTRY, "builtin_tools:\n  FileQuery: {impl: file_query}\n")
    write(f"{UC_DIR}/bench.yaml",
          "id: bench\ninstruction: Look at the application log\ntools: [FileQuery]\n"
          f"tool_config:\n  FileQuery:\n    restrict:\n      path: {{allow: [{data}], deny: []}}\n")
    home = tempfile.mkdtemp(prefix="home-", dir=out)
    curl = shutil.which("curl")
    results = {}

    def env_for(backend):
        return {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8",
                "TESSARY_DIALOGUE_API": backend.url + "/api/",
                "TESSARY_DIALOGUE_API_VER": "ops", "TESSARY_KEY": "bench-key"}

    ours = [[[binary, "--use-case", "bench.yaml"]]]

    # One round trip: a FileQuery call, its result, the closing text; the
    # pair of answers repeats for every run of either side.
    small_log = os.path.join(data, "app.log")
    pair = [answer(delta("Reading the log\n"), final([file_query("c1", small_log, "tail 20")])),
            answer(delta("It is fine.\n"), final())]
    b = Backend(out, "roundtrip", pair * (2 * runs + 8), record=True)
    try:
        env = env_for(b)
        r = output_of(ours[0][0], env)
        if r.returncode != 0 or r.stdout != b"Reading the log\nIt is fine.\n":
            raise SystemExit(f"round trip failed: {r.returncode} {r.stdout!r} {r.stderr!r}")
        reqs = b.requests()
        # The reference: the same two bodies, with the same request headers,
        # posted by two curl processes one after the other.
        pair_seq = []
        for i, req in enumerate(reqs[:2]):
            body = os.path.join(out, f"roundtrip.body{i}.json")
            write(body, req["body"])
            argv = [curl, "-s", "-X", "POST", b.url + req["path"]]
            for k, v in req["headers"]:
                if k.lower() not in ("host", "content-length", "user-agent", "connection"):
                    argv += ["-H", f"{k}: {v}"]
            pair_seq.append([argv + ["--data-binary", "@" + body]])
        noop = [[[os.path.join(out, "noop")]]]
        results["roundtrip"] = side_by_side(
            runs, {"ours": (ours, env), "curl2": (pair_seq, env), "noop": (noop, env)})
        # What loading libcurl and its libraries alone costs in memory.
        results["curl_version_rss_kib"] = peak_rss([[[curl, "--version"]]], env)
        results["version_rss_kib"] = peak_rss([[[binary, "--version"]]], env)
    finally:
        b.close()

    # Peak memory of a FileQuery over 50000 lines of 200 bytes, whole run.
    big_log = os.path.join(data, "wide.log")
    for q in ("grep -i -C 3 /segfault/ | tail 200", "tail 100"):
        one = [answer(final([file_query("c1", big_log, q)])), answer(final())]
        b = Backend(out, "widequery", one * (runs + 2))
        try:
            res = side_by_side(max(3, runs // 4), {"ours": (ours, env_for(b))})["ours"]
        finally:
            b.close()
        res["bytes_read"] = os.path.getsize(big_log)
        results.setdefault("wide_query", {})[q] = res

    # Heavy conversation: every round a FileQuery whose result is the first
    # 256 KiB (the result cap) of the log, for 5, 10 and 19 rounds (the
    # 20th request is the last the tool loop allows, here the closing one).
    heavy = {}
    log = os.path.join(data, "log.txt")
    for rounds in (5, 10, 19):
        answers = [answer(final([file_query(f"c{i}", log, "head 50000")])) for i in range(rounds)]
        answers.append(answer(delta("done\n"), final()))
        reps = 2
        b = Backend(out, f"heavy{rounds}", answers * (reps + 2))
        try:
            res = side_by_side(reps, {"ours": (ours, env_for(b))})["ours"]
        finally:
            b.close()
        res["rounds"] = rounds
        heavy[str(rounds)] = res
    results["heavy"] = heavy
    return results


def inside(out, binary, runs):
    global OUT, PEAK_RSS
    OUT, PEAK_RSS = out, os.path.join(out, "peak_rss")
    scratch = tempfile.mkdtemp(prefix="ns-", dir=out)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", scratch], check=True)
    for i, lower in enumerate(OVERLAID):
        upper, work = f"{scratch}/{i}-upper", f"{scratch}/{i}-work"
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={lower},upperdir={upper},workdir={work}", lower], check=True)
    shutil.rmtree("/etc/tessary", ignore_errors=True)
    results = measure(out, binary, runs)
    with open(os.path.join(out, "ops_runs.json"), "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)


def commands(out, runs):
    """Times the commands of OUT/commands.json ({name: [argv, ...]}, one
    pipeline each) side by side; writes OUT/commands_runs.json."""
    with open(os.path.join(out, "commands.json"), encoding="utf-8") as f:
        named = {n: ([pipeline], None) for n, pipeline in json.load(f).items()}
    global OUT, PEAK_RSS
    OUT, PEAK_RSS = out, os.path.join(out, "peak_rss")
    with open(os.path.join(out, "commands_runs.json"), "w", encoding="utf-8") as f:
        json.dump(side_by_side(runs, named), f, indent=1)


def collected(argv, stdin):
    """Instructions callgrind counts for argv."""
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                       stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    for line in r.stderr.decode().splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1]), r.stdout
    raise SystemExit(f"no instruction count for {argv}")


def instructions(out, log, queries):
    """For each query of OUT/commands.json (in order): instructions of our
    call alone and of the whole GNU pipeline, each stage fed the output of
    the one before it. Writes OUT/instructions.json."""
    with open(os.path.join(out, "commands.json"), encoding="utf-8") as f:
        named = json.load(f)
    results = {}
    for (name, pipeline), q in zip(named.items(), queries):
        ours, _ = collected(["--toggle-collect=tessary::ops::_handle_file_query*",
                             os.path.join(out, "ops_bench"), "query", log, q],
                            subprocess.DEVNULL)
        gnu, feed = 0, b""
        for argv in pipeline:
            with tempfile.TemporaryFile() as stdin:
                stdin.write(feed)
                stdin.seek(0)
                n, feed = collected(argv, stdin)
            gnu += n
        results[name] = {"ours": ours, "gnu": gnu}
    with open(os.path.join(out, "instructions.json"), "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--instructions":
        instructions(os.path.abspath(sys.argv[2]), sys.argv[3], sys.argv[4:])
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--commands":
        commands(os.path.abspath(sys.argv[2]), int(sys.argv[3]))
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    out, binary, runs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    unshare = ["unshare", "-m", "--propagation", "private"]
    if os.getuid() != 0:
        unshare = ["unshare", "-r", "-m", "--propagation", "private"]
    subprocess.run(unshare + [sys.executable, os.path.abspath(__file__), "--inside", out, binary,
                              runs], check=True)


if __name__ == "__main__":
    main()
