#!/usr/bin/env python3
"""Prints the table of bench/run from the measurements under OUT_DIR.

    table.py OUT_DIR RARE_CMD FREQUENT_CMD TAIL_CMD
"""

import json
import os
import platform
import re
import sys
import time


def load(out, name):
    with open(os.path.join(out, name), encoding="utf-8") as f:
        return json.load(f)


def machine():
    model = "?"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load_avg = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"{platform.machine()}, {os.cpu_count()} CPUs ({model}), load average {load_avg}"


def main():
    out = sys.argv[1]
    gnu_text = sys.argv[2:5]
    rows = []

    def row(figure, ours, ref, ratio, goal, met):
        rows.append((figure, ours, ref, ratio, goal, met))

    def verdict(ratio, limit):
        return "met" if ratio <= limit else "MISSED"

    # 1. Start-up.
    st = {r["command"]: r for r in load(out, "startup.json")["results"]}
    noop = st["noop"]
    for name, label in (("version", "start-up: `tessary-ops --version`"),
                        ("missing-use-case", "start-up: run failing on a missing use case")):
        r = st[name]
        ratio = r["median"] / noop["median"]
        row(label + " (wall)", f"{r['median'] * 1e3:.2f} ms", f"no-op C {noop['median'] * 1e3:.2f} ms",
            f"{ratio:.2f}", "≤ 3", verdict(ratio, 3))
        cpu, cpu_ref = r["user"] + r["system"], noop["user"] + noop["system"]
        row(label + " (CPU)", f"{cpu * 1e3:.2f} ms", f"no-op C {cpu_ref * 1e3:.2f} ms",
            f"{cpu / cpu_ref:.2f}", "", "")

    # 2. One round trip.
    ops = load(out, "ops_runs.json")
    rt = ops["roundtrip"]
    for key, what in (("wall_ms", "wall"), ("cpu_ms", "CPU")):
        ratio = rt["ours"][key] / rt["curl2"][key]
        row(f"round trip, FileQuery call ({what})", f"{rt['ours'][key]:.2f} ms",
            f"two `curl -s` {rt['curl2'][key]:.2f} ms", f"{ratio:.2f}", "≤ 1.0",
            verdict(ratio, 1.0))
        row(f"round trip against a no-op C program ({what})", f"{rt['ours'][key]:.2f} ms",
            f"no-op C {rt['noop'][key]:.2f} ms", f"{rt['ours'][key] / rt['noop'][key]:.1f}", "", "")

    # 3. File queries.
    equal = dict(line.split() for line in open(os.path.join(out, "equal.txt"), encoding="utf-8"))
    gnu = load(out, "commands_runs.json")
    instr = load(out, "instructions.json")
    bench = {b["name"]: b for b in load(out, "gbench.json")["benchmarks"]
             if b.get("aggregate_name") == "median"}
    for i, name in enumerate(("rare", "frequent", "tail")):
        b = bench[f"BM_FileQueryCall/{i}/real_time_median"]
        label = f"FileQuery `{b.get('label', name)}` in process"
        same = equal[name]
        for key, what, ours_ms in (("wall_ms", "wall", b["real_time"]),
                                   ("cpu_ms", "CPU", b["cpu_time"])):
            ratio = ours_ms / gnu[name][key]
            row(f"{label} ({what}; same output: {same})", f"{ours_ms:.2f} ms",
                f"`{gnu_text[i]}` {gnu[name][key]:.2f} ms", f"{ratio:.2f}", "≤ 1.0",
                verdict(ratio, 1.0) if same == "yes" else "NOT EQUAL")
        ratio = instr[name]["ours"] / instr[name]["gnu"]
        row(f"{label} (instructions)", f"{instr[name]['ours'] / 1e6:.1f} M",
            f"{instr[name]['gnu'] / 1e6:.1f} M", f"{ratio:.2f}", "", "")

    # 4. Heavy conversation.
    for rounds, r in ops["heavy"].items():
        row(f"heavy conversation, {rounds} rounds of ~256 KB results: client CPU per round",
            f"{r['cpu_ms'] / int(rounds):.1f} ms", "", "", "", "")
    enc = {int(n.split("/")[1].split("_")[0]): b for n, b in bench.items()
           if n.startswith("BM_EncodeRequest/")}
    base = None
    for n in sorted(enc):
        b = enc[n]
        mbps = b["bytes_per_second"] / 1e6
        base = base or mbps
        row(f"request encoding after {n} rounds ({b['body_bytes'] / 1e6:.1f} MB body)",
            f"{mbps:.0f} MB/s", f"{base:.0f} MB/s at {min(enc)} rounds",
            f"{base / mbps:.2f}", "time per byte flat", "")

    # 5. Streaming delay.
    lat = {}
    with open(os.path.join(out, "latency.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"(\w+)\s+deltas=\d+ median=\s*([\d.]+) us", line)
            if m:
                lat[m.group(1)] = float(m.group(2))
    row("streaming delay, backend write to client print (median)", f"{lat['ours']:.0f} µs",
        f"`curl -sN` {lat['curl']:.0f} µs", f"{lat['ours'] / lat['curl']:.2f}", "< 1 ms",
        "met" if lat["ours"] < 1000 else "MISSED")

    # 6. Memory.
    kib = rt["ours"]["rss_kib"]
    row("peak memory of the round trip", f"{kib / 1024:.1f} MiB",
        f"two `curl -s` {rt['curl2']['rss_kib'] / 1024:.1f} MiB", "", "< 8 MiB",
        "met" if kib < 8 * 1024 else "MISSED")
    row("peak memory of `tessary-ops --version` (libcurl not loaded)",
        f"{ops['version_rss_kib'] / 1024:.1f} MiB",
        f"`curl --version` {ops['curl_version_rss_kib'] / 1024:.1f} MiB", "", "", "")
    for q, r in ops["wide_query"].items():
        ratio = r["rss_kib"] * 1024 / r["bytes_read"]
        row(f"peak memory of a run with FileQuery `{q}` over 50000 lines of 200 bytes",
            f"{r['rss_kib'] / 1024:.1f} MiB", f"{r['bytes_read'] / 1e6:.1f} MB read",
            f"{ratio:.2f}", "< 2", verdict(ratio, 2 - 1e-9))

    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {machine()}")
    print()
    print("| figure | ours | reference | ratio | goal | |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(cell.replace("|", "\\|") for cell in r) + " |")


if __name__ == "__main__":
    main()
