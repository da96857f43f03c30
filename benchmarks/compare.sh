#!/usr/bin/env bash
# Side-by-side speed of this project and GnuTLS on the same GOST operations,
# both pinned to one CPU and alternating, several rounds.  Prints a Markdown
# table: the median of each side's figures, and the median and the range
# (lowest to highest) of the per-round ratios (this project / GnuTLS).  Signatures in operations per second,
# hashes in MB/s (10^6 bytes per second) on 1 MiB messages.
#
#     benchmarks/compare.sh [build dir, default build/release] [rounds, default 5] [cpu, default 2]
#
# Build first: cmake --preset release && cmake --build --preset release
#              --target zv_bench zv_gnutls_peer
set -euo pipefail

build=${1:-build/release}
rounds=${2:-5}
cpu=${3:-2}
bench=$build/benchmarks/zv_bench
peer=$build/benchmarks/zv_gnutls_peer
for prog in "$bench" "$peer"; do
    if [ ! -x "$prog" ]; then
        echo "compare.sh: $prog not built" >&2
        exit 1
    fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# zv_bench's CSV lines as "name value" lines in the peer's names.
ours() {
    taskset -c "$cpu" "$bench" --benchmark_format=csv --benchmark_min_time=1 \
        --benchmark_filter='^BM_(Sign|Verify|Vko)/[0-2]$|^BM_KeyTransport/[0-2]/1$|^streebog/(256|512)/1048576$' \
        2>/dev/null | awk -F, '
        BEGIN { key[0] = "2001"; key[1] = "2012-256"; key[2] = "2012-512" }
        /^"BM_Sign\//   { split($1, a, /[\/"]/); print "sign-" key[a[3]], $7 }
        /^"BM_Verify\// { split($1, a, /[\/"]/); print "verify-" key[a[3]], $7 }
        /^"BM_Vko\//    { split($1, a, /[\/"]/); print "vko-" key[a[3]], $7 }
        /^"BM_KeyTransport\// { split($1, a, /[\/"]/); print "decrypt-" key[a[3]], $7 }
        /^"streebog\//  { split($1, a, /[\/"]/); printf "streebog-%s %.1f\n", a[3], $6 / 1e6 }'
}

for ((i = 1; i <= rounds; i++)); do
    echo "round $i of $rounds" >&2
    ours >"$out/ours.$i"
    taskset -c "$cpu" "$peer" 1 >"$out/peer.$i"
done

cat "$out"/ours.* "$out"/peer.* >/dev/null
awk -v rounds="$rounds" -v dir="$out" '
function median(v, n,    i, j, t) {
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
BEGIN {
    split("sign-2001 sign-2012-256 sign-2012-512 verify-2001 verify-2012-256 verify-2012-512 " \
          "vko-2001 vko-2012-256 vko-2012-512 decrypt-2001 decrypt-2012-256 decrypt-2012-512 " \
          "streebog-256 streebog-512", names, " ")
    for (r = 1; r <= rounds; r++) {
        while ((getline line < (dir "/ours." r)) > 0) { split(line, f, " "); ours[f[1], r] = f[2] }
        while ((getline line < (dir "/peer." r)) > 0) { split(line, f, " "); peer[f[1], r] = f[2] }
    }
    print "| operation | this project | GnuTLS | ratio, median of " rounds " rounds | ratio, range |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= length(names); i++) {
        name = names[i]
        unit = name ~ /^streebog/ ? " MB/s" : "/s"
        n = 0; m = 0; k = 0
        delete a; delete b; delete q
        for (r = 1; r <= rounds; r++) {
            if ((name, r) in ours) a[++n] = ours[name, r]
            if ((name, r) in peer) b[++m] = peer[name, r]
            if ((name, r) in ours && (name, r) in peer) q[++k] = ours[name, r] / peer[name, r]
        }
        if (n == 0)
            continue
        ratio = range = "—"
        if (k) {
            ratio = sprintf("%.2f", median(q, k))  # sorts q: its ends are the range
            range = sprintf("%.2f–%.2f", q[1], q[k])
        }
        printf "| %s | %.0f%s | %s | %s | %s |\n", name, median(a, n), unit,
               m ? sprintf("%.0f%s", median(b, m), unit) : "—", ratio, range
    }
}'
