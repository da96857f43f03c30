#!/usr/bin/env bash
# Installs what the project needs, builds three configurations (32-bit x86,
# x86_64 with AddressSanitizer and UndefinedBehaviorSanitizer, and x86_64
# optimised as the release preset, without sanitizers) and runs every test in
# each; then builds the tests that use threads with ThreadSanitizer and runs
# them, and runs every fuzz target for a short time (scripts/fuzz.sh).
# As root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in i386 asan x86_64; do
    echo "=== configuration: $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

echo "=== configuration: tsan (tests labelled threads)"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -L threads

echo "=== fuzzing: every target for 30 s"
bash scripts/fuzz.sh 30
