#!/usr/bin/env bash
# check-link-hardening.sh READELF FILE...
# Every file given is linked with full RELRO and immediate binding: it has a
# GNU_RELRO segment, and its dynamic section asks for binding at load
# (FLAGS BIND_NOW or FLAGS_1 NOW).  Prints what each file lacks.
set -uo pipefail
readelf=$1
shift
status=0
for file in "$@"; do
    if ! segments=$("$readelf" -lW "$file") || ! dynamic=$("$readelf" -dW "$file"); then
        echo "$file: cannot be read"
        status=1
        continue
    fi
    if ! grep -q 'GNU_RELRO' <<<"$segments"; then
        echo "$file: no GNU_RELRO segment (not linked with -z relro)"
        status=1
    fi
    if ! grep -Eq '\(FLAGS\)[[:space:]].*BIND_NOW|\(FLAGS_1\)[[:space:]]+Flags:.* NOW( |$)' <<<"$dynamic"; then
        echo "$file: lazy binding (not linked with -z now)"
        status=1
    fi
done
exit $status
