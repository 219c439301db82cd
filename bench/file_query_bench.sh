#!/usr/bin/env bash
# Times FileQuery evaluation against the equivalent GNU pipeline on the same
# generated log, and prints ours/GNU for each query pair.
#
#   bench/file_query_bench.sh [RUNS]      (default 30 timed runs per command)
#
# Needs g++, libpcre2-dev, nlohmann-json3-dev, GNU grep with -P, hyperfine
# and jq. Everything it writes goes under bench/out/.
set -euo pipefail

runs=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/bench/out
mkdir -p "$out"
export LC_ALL=C.UTF-8

driver=$out/file_query_bench
sources=(
  "$root/bench/file_query_bench.cpp"
  "$root/app/ops/file_query.cpp"
  "$root/app/common/regex.cpp"
  "$root/app/common/text.cpp"
  "$root/app/common/forms.cpp"
  "$root/app/common/errors.cpp"
  "$root/app/common/shell_words.cpp"
)
echo "building $driver (g++ -O2)" >&2
g++ -std=c++20 -O2 -DNDEBUG -I"$root/app" "${sources[@]}" -lpcre2-8 -o "$driver"

log=$out/log.txt
"$driver" gen "$log" 50000 42
echo "data: $log, $(wc -l <"$log") lines, $(wc -c <"$log") bytes" >&2

# Each pair: a name, the FileQuery query, and the GNU pipeline that follows
# "head -n 50000 FILE |". --no-group-separator: FileQuery puts no "--"
# between context groups.
names=("rare match, -i -C 3" "frequent match, -i -C 3" "tail 100")
queries=("grep -i -C 3 /segfault/ | tail 200" "grep -i -C 3 /error/ | tail 200" "tail 100")
gnus=("grep -P -i -C 3 --no-group-separator 'segfault' | tail -n 200"
      "grep -P -i -C 3 --no-group-separator 'error' | tail -n 200"
      "tail -n 100")

# Wall time of whole processes is the comparison; CPU time (user + system,
# all processes of the pipeline) is steadier on a busy machine. "in-process"
# is the evaluation alone, without our process start, as the running program
# spends it per FileQuery call.
printf '%-24s %8s %8s %6s %9s %9s %6s %11s  %s\n' "query" "ours ms" "GNU ms" "ratio" \
  "ours CPU" "GNU CPU" "ratio" "in-process" "same output"
for i in "${!names[@]}"; do
  name=${names[$i]}
  gnu="head -n 50000 '$log' | ${gnus[$i]}"
  ours_cmd="'$driver' query '$log' '${queries[$i]}'"

  # The pairs must agree before their times mean anything.
  same=yes
  cmp -s <(eval "$ours_cmd") <(eval "$gnu") || same=NO

  json=$out/hyperfine.json
  hyperfine --style none --warmup 3 --runs "$runs" --export-json "$json" \
    -n ours "$ours_cmd" -n gnu "$gnu" >/dev/null 2>&1
  read -r t_ours t_gnu c_ours c_gnu < <(jq -r \
    '[.results[].mean * 1000] + [.results[] | (.user + .system) * 1000] | @tsv' "$json")
  inproc=$("$driver" repeat "$log" "${queries[$i]}" "$runs" | awk '{ print $1 }')
  awk -v n="$name" -v a="$t_ours" -v b="$t_gnu" -v c="$c_ours" -v d="$c_gnu" -v e="$inproc" \
    -v s="$same" 'BEGIN { printf "%-24s %8.2f %8.2f %6.2f %9.2f %9.2f %6.2f %11.2f  %s\n",
                          n, a, b, a / b, c, d, c / d, e, s }'
done

# A hostile pattern that costs just under the per-line match limit on every
# line: the query's shared matching budget must end it within seconds
# (without it this runs for many minutes).
hostile=$out/hostile.txt
awk 'BEGIN { for (i = 0; i < 50000; i++) print "aaaaaaaaaaaaaaaaaaaaaa!" }' >"$hostile"
start=$(date +%s.%N)
msg=$("$driver" query "$hostile" 'grep /(a+)+$/' 2>&1 >/dev/null || true)
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v m="$msg" \
  'BEGIN { printf "hostile grep /(a+)+$/ over 50000 lines: %.2f s: %s\n", e - s, m }'
