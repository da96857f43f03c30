#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang, libFuzzer, ASan and UBSan),
# replays their corpora, then runs each target for a fixed time on a copy of
# its corpus (fuzz/corpus/<target>/).  A fault stops the run; the input that
# found it is left in build/fuzz/findings/<target>/ (add it to the target's
# corpus with the fix).
#
#   scripts/fuzz.sh [seconds per target, default 30] [targets ...]
#
# Several targets run at once (ZV_FUZZ_PARALLEL, default half the cores); the
# build uses ZV_FUZZ_BUILD_JOBS jobs (default all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
cores=$(nproc)
parallel=${ZV_FUZZ_PARALLEL:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}

cmake --preset fuzz
cmake --build --preset fuzz -j "${ZV_FUZZ_BUILD_JOBS:-$cores}"
ctest --preset fuzz -j "$parallel"

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for dir in fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

work=build/fuzz/findings
rm -rf "$work"
mkdir -p "$work"

run_target() {
    local name=$1 dir="$work/$1"
    mkdir -p "$dir/corpus"
    cp -r "fuzz/corpus/$name/." "$dir/corpus/"
    # -timeout: an input that takes this long is a fault (slow parsing);
    # -rss_limit_mb: as is one that needs this much memory
    if build/fuzz/fuzz/"fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1; then
        # the last status line: executions, coverage, features, corpus
        echo "fuzz_$name: $(grep -E '^#[0-9]+' "$dir/log" | tail -1)"
    else
        echo "fuzz_$name: FAILED (log and input in $dir)"
        tail -40 "$dir/log"
        return 1
    fi
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
    run_target "$name" &
    pids+=($!)
    names+=("$name")
    if [ "${#pids[@]}" -ge "$parallel" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
exit "$failed"
