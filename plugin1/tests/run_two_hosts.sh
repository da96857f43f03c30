#!/bin/sh
# run_two_hosts.sh PAGEHOST PLUGIN ORDER [EMULATOR...]
# Runs two pages at once, each in a page host of its own (two browser
# processes) with the plug-in PLUGIN, in the steps of the order file ORDER:
# one page name a line (the page NAME.html beside ORDER; '#' starts a
# comment), two names in all (or one).  Both hosts start at once.  For each step the driver writes "go"
# to that page's standard input and copies its output (standard output and
# error, each line after "[NAME] ") until the page says the step is done;
# the other page waits meanwhile.  steps.js (Steps.run) does the page's part.
# After the last step both pages' input ends; each page has ended its own
# last step by then and ends.  The token is the caller's: the environment
# (ZV_SOFTTOKEN_DIR, ZV_SOFTTOKEN_CONFIG) reaches both hosts.
#
# The status is 0 when both pages ran every step and passed.  A page's output
# that ends inside a step (the page ended, or its host died) fails the run at
# once: both pages' input ends, and every later step is not run.  Either
# way the driver returns only after both hosts have ended.
set -uf
if [ $# -lt 3 ]; then
    echo "usage: $0 PAGEHOST PLUGIN ORDER [EMULATOR...]" >&2
    exit 2
fi
pagehost=$1
plugin=$2
order=$3
shift 3
dir=$(dirname "$order")
# The line that ends a step; steps.js prints it.
done_line='-- step done --'

steps=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$order") || exit 2
first=
second=
for name in $steps; do
    case $name in
    *[!A-Za-z0-9_-]*) echo "FAIL: $order: '$name' is no page name" >&2; exit 2 ;;
    esac
    if [ -z "$first" ] || [ "$name" = "$first" ]; then
        first=$name
    elif [ -z "$second" ] || [ "$name" = "$second" ]; then
        second=$name
    else
        echo "FAIL: $order names more than two pages" >&2
        exit 2
    fi
done
[ -n "$first" ] || { echo "FAIL: $order names no page" >&2; exit 2; }
for name in $first $second; do
    [ -f "$dir/$name.html" ] || { echo "FAIL: $order names $name, but there is no $dir/$name.html" >&2; exit 2; }
done

fifos=$(mktemp -d)
pid1=
pid2=
# Interrupted (a test's timeout): the hosts go too.
trap 'rm -rf "$fifos"' EXIT
trap 'for p in $pid1 $pid2; do kill "$p" 2>/dev/null; done; exit 1' INT TERM

# Each host reads its input from one pipe and writes its output to another;
# the driver holds the other ends: page 1 on descriptors 3 (its input) and 4
# (its output), page 2 on 5 and 6.  A host must not inherit the other's
# ends, or a page would never see its input end.
mkfifo "$fifos/1.in" "$fifos/1.out"
"$@" "$pagehost" --timeout 600 "$plugin" "$dir/$first.html" < "$fifos/1.in" > "$fifos/1.out" 2>&1 &
pid1=$!
exec 3> "$fifos/1.in" 4< "$fifos/1.out"
if [ -n "$second" ]; then
    mkfifo "$fifos/2.in" "$fifos/2.out"
    "$@" "$pagehost" --timeout 600 "$plugin" "$dir/$second.html" < "$fifos/2.in" > "$fifos/2.out" 2>&1 3>&- 4>&- &
    pid2=$!
    exec 5> "$fifos/2.in" 6< "$fifos/2.out"
fi

# follow NAME FD: copies the page's output until the line that ends a step
# (status 0) or the end of the output (status 1).
follow() {
    while IFS= read -r line <&"$2" || [ -n "$line" ]; do
        [ "$line" = "$done_line" ] && return 0
        printf '[%s] %s\n' "$1" "$line"
        line=
    done
    return 1
}

status=0
step=0
for name in $steps; do
    step=$((step + 1))
    if [ "$name" = "$first" ]; then
        in=3 out=4
    else
        in=5 out=6
    fi
    echo "== step $step: $name"
    # A host that is gone leaves a pipe without a reader: the write fails
    # (in a subshell that ignores SIGPIPE, so that the driver lives on).
    if ! (trap '' PIPE; echo go >&"$in") 2>/dev/null || ! follow "$name" "$out"; then
        echo "FAIL: page $name ended inside step $step"
        status=1
        break
    fi
done

# The pages' input ends: each ends in turn, and all its output is shown.
exec 3>&-
while follow "$first" 4; do :; done
wait "$pid1"
page1=$?
exec 4<&-
page2=0
if [ -n "$second" ]; then
    exec 5>&-
    while follow "$second" 6; do :; done
    wait "$pid2"
    page2=$?
    exec 6<&-
fi
echo "== page $first: status $page1${second:+, page $second: status $page2}"
[ "$page1" -eq 0 ] && [ "$page2" -eq 0 ] || status=1
exit "$status"
