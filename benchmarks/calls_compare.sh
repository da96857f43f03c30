#!/usr/bin/env bash
# The plug-in's calls on the software token before and after a change: runs
# zv_calls_bench of two builds pinned to one CPU, alternating (each round
# the other build first), several rounds.  Prints a Markdown table: per call
# the median real time of each build, the ratio after/before of the medians
# and the range (lowest to highest) of the rounds' ratios, and the module
# calls and searches (C_FindObjectsInit) per call of each build.
#
#     benchmarks/calls_compare.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [rounds, default 5] [cpu, default 2]
#
# Build each first: cmake --preset release && cmake --build --preset release
#                   --target zv_calls_bench
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: calls_compare.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [rounds] [cpu]" >&2
    exit 2
fi
declare -A bench=([before]=$1/benchmarks/zv_calls_bench [after]=$2/benchmarks/zv_calls_bench)
rounds=${3:-5}
cpu=${4:-2}
for side in before after; do
    if [ ! -x "${bench[$side]}" ]; then
        echo "calls_compare.sh: ${bench[$side]} not built" >&2
        exit 1
    fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One run of a side into $out/<side>.<round> as "call microseconds
# module-calls searches" lines, read from Google Benchmark's JSON (one key
# a line; its CSV cannot hold a failed row before rows with counters).
run() {
    local side=$1 round=$2
    if ! taskset -c "$cpu" "${bench[$side]}" --benchmark_format=json >"$out/json" 2>"$out/err"; then
        echo "calls_compare.sh: $side, round $round failed:" >&2
        cat "$out/err" >&2
        exit 1
    fi
    awk -v side="$side" '
        /"benchmarks": \[/ { rows = 1; next }
        !rows { next }
        /^ *\{/ { delete v; next }
        /^ *"[a-z_]+": / {
            key = $0; sub(/^ *"/, "", key); sub(/".*/, "", key)
            value = $0; sub(/^[^:]*: */, "", value); sub(/,$/, "", value); gsub(/^"|"$/, "", value)
            v[key] = value
            next
        }
        /^ *\}/ {
            if (v["run_type"] == "iteration" && v["error_occurred"] == "true") {
                print "calls_compare.sh: " side ", " v["name"] ": " v["error_message"] > "/dev/stderr"
            } else if (v["run_type"] == "iteration") {
                t = v["real_time"]; unit = v["time_unit"]
                t = unit == "ns" ? t / 1000 : unit == "ms" ? t * 1000 : unit == "s" ? t * 1e6 : t + 0
                printf "%s %.6g %.6g %.6g\n", v["name"], t, v["module_calls"], v["searches"]
            }
            delete v
        }' "$out/json" >"$out/$side.$round"
}

for ((r = 1; r <= rounds; r++)); do
    echo "round $r of $rounds" >&2
    if ((r % 2)); then order="before after"; else order="after before"; fi
    for side in $order; do
        run "$side" "$r"
    done
done

awk -v rounds="$rounds" -v dir="$out" '
function median(v, n,    i, j, t) {
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
# The median of one figure (2: time, 3: module calls, 4: searches) of a
# call on one side over the rounds that have it; n[side] gets their count.
function figure(side, call, field,    r, k, v) {
    k = 0
    for (r = 1; r <= rounds; r++)
        if ((side, call, r) in line) { split(line[side, call, r], f, " "); v[++k] = f[field] }
    n[side] = k
    return k ? median(v, k) : "—"
}
BEGIN {
    ncalls = 0
    for (r = 1; r <= rounds; r++)
        for (s = 1; s <= 2; s++) {
            side = s == 1 ? "before" : "after"
            while ((getline text < (dir "/" side "." r)) > 0) {
                split(text, f, " ")
                if (!(f[1] in seen)) { seen[f[1]] = 1; calls[++ncalls] = f[1] }
                line[side, f[1], r] = text
            }
        }
    print "| call | before, µs | after, µs | after/before | range over rounds " \
          "| module calls, before → after | searches, before → after |"
    print "|---|---|---|---|---|---|---|"
    for (c = 1; c <= ncalls; c++) {
        call = calls[c]
        tb = figure("before", call, 2); te = figure("after", call, 2)
        ratio = range = "—"
        if (n["before"] && n["after"]) {
            ratio = sprintf("%.2f", te / tb)
            k = 0
            delete q
            for (r = 1; r <= rounds; r++)
                if (("before", call, r) in line && ("after", call, r) in line) {
                    split(line["before", call, r], b, " "); split(line["after", call, r], a, " ")
                    q[++k] = a[2] / b[2]
                }
            if (k) {
                median(q, k)  # sorts q: its ends are the range
                range = sprintf("%.2f–%.2f", q[1], q[k])
            }
        }
        if (n["before"]) tb = sprintf("%.1f", tb)
        if (n["after"]) te = sprintf("%.1f", te)
        printf "| %s | %s | %s | %s | %s | %s → %s | %s → %s |\n", call, tb, te, ratio, range,
               figure("before", call, 3), figure("after", call, 3),
               figure("before", call, 4), figure("after", call, 4)
    }
}'
