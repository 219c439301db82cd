#!/usr/bin/env bash
# Delay between the scripted backend writing a delta and the client printing
# it, on loopback: median and 90th percentile over the deltas of one stream,
# for tessary-ops' client and for the curl command line (-sN) side by side.
#
#   bench/backend_latency_bench.sh [DELTAS]      (default 300, 10 ms apart)
#
# Needs build/release (ninja -C build/release tessary_core), g++ and curl.
# Everything it writes goes under bench/out/.
set -euo pipefail

deltas=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/bench/out
mkdir -p "$out"

driver=$out/backend_latency_bench
echo "building $driver (g++ -O2)" >&2
g++ -std=c++20 -O2 -DNDEBUG -I"$root/app" "$root/bench/backend_latency_bench.cpp" \
  "$root/build/release/libtessary_core.a" -lyaml -lpcre2-8 -luuid -ldl -pthread -o "$driver"

python3 - "$deltas" >"$out/latency_scenario.json" <<'PY'
import json, sys
n = int(sys.argv[1])
events = [{"event": "delta", "delay": 0.01,
           "data": {"type": "response.output_text", "output_text": f"d{i} "}} for i in range(n)]
events.append({"event": "final", "data": {"items": [], "usage": {}, "removed": 0}})
print(json.dumps({"answers": [{"events": events}]}))
PY

measure() {  # name, driver mode
  local log=$out/latency_$1.events.jsonl portfile=$out/latency_$1.port
  rm -f "$log" "$portfile"
  python3 "$root/tests/e2e/backend.py" serve --scenario "$out/latency_scenario.json" \
    --event-log "$log" --port-file "$portfile" --exit-on-stdin-eof < <(sleep 600) >/dev/null &
  local pid=$!
  while [ ! -s "$portfile" ]; do sleep 0.05; done
  "$driver" "$2" "http://127.0.0.1:$(cat "$portfile")" >"$out/latency_$1.printed"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
measure ours ours
measure curl curl

python3 - "$out" <<'PY'
import json, statistics, sys
out = sys.argv[1]
def delays(name):
    sent = {}
    for line in open(f"{out}/latency_{name}.events.jsonl"):
        r = json.loads(line)
        sent[r["event"]] = r["t_ns"]
    got = [l.split() for l in open(f"{out}/latency_{name}.printed")]
    d = sorted((int(t) - sent[int(i)]) / 1000 for i, t in got if int(i) in sent)
    return d
res = {}
for name in ("ours", "curl"):
    d = delays(name)
    res[name] = statistics.median(d)
    print(f"{name:5} deltas={len(d)} median={statistics.median(d):8.1f} us  "
          f"p90={d[int(len(d) * 0.9)]:8.1f} us  max={d[-1]:8.1f} us")
print(f"ours/curl median ratio: {res['ours'] / res['curl']:.2f}")
PY
