#!/usr/bin/env bash
# check-isolation.sh PRESET... [-- CTEST_ARGS...]
#
# Runs the tests of the given configurations (build/<PRESET>, built; all at
# once when several are named) beside the user's own plug-in holding its
# real locks, and checks that no test touched the plug-in's real lock names.
# CTEST_ARGS go to each ctest (e.g. -j16, -R 'Remembered|Login').
#
# The user's plug-in is the first configuration's staged plug-in in a page
# host of its own, run as a person's browser runs it: from a plug-in folder
# of its own, without the tests' settings (so with the machine's
# XDG_RUNTIME_DIR, or none, and the real name of the PIN cache's semaphore),
# on a software token of the default serial number whose user PIN is saved
# in that folder's PIN cache.  gdb holds it inside the C_Login of its
# automatic login at start, so it holds that token's real login lock for the
# whole run; the real semaphore's file is held too (flock), as while a
# plug-in works in its PIN cache.  The first configuration must run natively
# (not the i386 one under user-mode emulation).
#
# Every open, creation or removal of a file of the plug-in's real names
# (the semaphore sem.zvplugin-pcache-<uid>[-ABI] in /dev/shm, the login
# locks zvplugin-login-* in $XDG_RUNTIME_DIR or <home>/.cache/zvplugin)
# during the run is a test's and fails the check, and so does anything that
# a test left in those folders (listed before and after).
#
# Everything runs in a mount namespace of its own (unshare; as root), where
# /dev/shm, <home>/.cache and $XDG_RUNTIME_DIR (if set) start empty: the real
# names are the machine's own paths there, but other runs on the machine
# neither disturb the check nor are held up by the plug-in it holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

presets=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    presets+=("$1")
    shift
done
[ $# -gt 0 ] && shift
if [ ${#presets[@]} -eq 0 ]; then
    echo "usage: $0 PRESET... [-- CTEST_ARGS...]" >&2
    exit 2
fi
command -v gdb >/dev/null || { echo "check-isolation.sh: gdb is needed" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
    echo "check-isolation.sh: needs root, for a mount namespace of its own" >&2
    exit 2
fi
if [ -z "${ZV_ISOLATION_NAMESPACE:-}" ]; then
    export ZV_ISOLATION_NAMESPACE=1
    exec unshare --mount --propagation private bash "$0" "${presets[@]}" -- "$@"
fi

home=${HOME:?}
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mkdir -p "$home/.cache"
mount -t tmpfs -o mode=0700 tmpfs "$home/.cache"
watched=(/dev/shm "$home/.cache")
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
    mount -t tmpfs -o mode=0700 tmpfs "$XDG_RUNTIME_DIR"
    watched+=("$XDG_RUNTIME_DIR")
    locks=$XDG_RUNTIME_DIR
else
    locks=$home/.cache/zvplugin
fi

build=$root/build/${presets[0]}
if grep -q '^ZV_QEMU_I386:' "$build/CMakeCache.txt"; then
    echo "check-isolation.sh: ${presets[0]} runs under emulation; name a native configuration first" >&2
    exit 2
fi

work=$(mktemp -d)
holders=()
gdb_pid=
cleanup() {
    touch "$work/release"
    if [ -n "$gdb_pid" ]; then
        wait "$gdb_pid" 2>/dev/null || true
    fi
    for pid in "${holders[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the user's plug-in
user=$work/user
mkdir -p "$user/plugin" "$user/token"
cp "$build/plugin1/stage/libpalisor.so" "$build/plugin1/stage/libzvpkcs11qor.so" "$user/plugin/"
: > "$user/token.conf"
cat > "$work/save.html" <<'PAGE'
<object id="plugin" type="application/x-zentova-pki"></object>
<script>
var id = plugin.enumerateDevices()[0];
plugin.login(id, '12345678');
plugin.savePin(id);
pagehost.exit(plugin.getDeviceInfo(id, plugin.TOKEN_INFO_IS_PIN_CACHED) ? 0 : 1);
</script>
PAGE
cat > "$work/start.html" <<'PAGE'
<object id="plugin" type="application/x-zentova-pki"></object>
<script>
var id = plugin.enumerateDevices()[0];
pagehost.exit(plugin.getDeviceInfo(id, plugin.TOKEN_INFO_IS_LOGGED_IN) ? 0 : 1);
</script>
PAGE
as_user() {
    env -u ZV_PCACHE_SEMAPHORE ZV_SOFTTOKEN_DIR="$user/token" ZV_SOFTTOKEN_CONFIG="$user/token.conf" \
        ASAN_OPTIONS=detect_leaks=0 "$@"
}
as_user "$build/pagehost/pagehost" --timeout 120 "$user/plugin/libpalisor.so" "$work/save.html" ||
    { echo "FAIL: the user's plug-in could not save its PIN"; exit 1; }
cat > "$work/gdb" <<GDB
set pagination off
set confirm off
set breakpoint pending on
break C_Login
run
shell touch "$work/held"
shell while [ ! -e "$work/release" ]; do sleep 1; done
kill
quit
GDB
as_user gdb -q -batch -x "$work/gdb" --args "$build/pagehost/pagehost" --timeout 3600 \
    "$user/plugin/libpalisor.so" "$work/start.html" > "$work/user.log" 2>&1 &
gdb_pid=$!
while [ ! -e "$work/held" ] && kill -0 "$gdb_pid" 2>/dev/null; do
    sleep 0.5
done
login_lock=$locks/zvplugin-login-000000005A560000
if ! [ -e "$login_lock" ] || flock -n "$login_lock" true; then
    cat "$work/user.log"
    echo "FAIL: the user's plug-in does not hold its login lock $login_lock"
    exit 1
fi
shopt -s nullglob
semaphores=(/dev/shm/sem.zvplugin-pcache-"$(id -u)"*)
for file in "${semaphores[@]}"; do
    (exec 9< "$file" && flock 9 && exec sleep infinity) > /dev/null &
    holders+=($!)
    while flock -n "$file" true; do sleep 0.1; done
done
echo "== the user's plug-in holds $login_lock inside C_Login; held too: ${semaphores[*]}"

# ---- the tests, watched
# Each folder with the pattern of the real names in it.
names=(/dev/shm '^sem\.zvplugin-pcache-[0-9]+(-[A-Za-z0-9_]+)?$' "$home/.cache" '^zvplugin$'
       "$locks" '^zvplugin-login-')
list() {
    for dir in "${watched[@]}" "$locks"; do
        if [ -d "$dir" ]; then find "$dir" -mindepth 1 -maxdepth 1; fi
    done | sort -u
}
list > "$work/before"
python3 - "$work/watching" "${names[@]}" > "$work/touched" <<'WATCH' &
# Prints every open, creation, removal, rename or change of attributes of a
# name that matches its folder's pattern (arguments: a file made once
# watching, then folder and pattern in pairs), until it is killed.
import ctypes, os, re, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
mask = 0x20 | 0x100 | 0x200 | 0x40 | 0x80 | 0x4
watches = {}
pairs = sys.argv[2:]
for folder, pattern in zip(pairs[0::2], pairs[1::2]):
    if os.path.isdir(folder):
        wd = libc.inotify_add_watch(fd, folder.encode(), mask)
        watches.setdefault(wd, (folder, []))[1].append(re.compile(pattern))
open(sys.argv[1], "w").close()
while True:
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        wd, event, _, size = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
        at += 16 + size
        folder, patterns = watches.get(wd, ("?", []))
        if any(p.search(name) for p in patterns):
            print("%s/%s event 0x%x" % (folder, name, event), flush=True)
WATCH
watcher=$!
holders+=("$watcher")
while [ ! -e "$work/watching" ]; do sleep 0.1; done

status=0
runs=()
for preset in "${presets[@]}"; do
    (cd "$root" && ctest --preset "$preset" "$@" > "$root/build/$preset/check-isolation.log" 2>&1) &
    runs+=($!)
done
for i in "${!presets[@]}"; do
    code=0
    wait "${runs[$i]}" || code=$?
    log=$root/build/${presets[$i]}/check-isolation.log
    echo "== ctest ${presets[$i]}: status $code (its output: $log)"
    sed -n '/tests passed\|tests failed/,$p' "$log"
    [ "$code" -eq 0 ] || status=1
done

sleep 1
kill "$watcher"
list > "$work/after"
if [ -s "$work/touched" ]; then
    echo "FAIL: tests touched the plug-in's real lock names:"
    sort "$work/touched" | uniq -c
    status=1
fi
if ! diff "$work/before" "$work/after" > "$work/left"; then
    echo "FAIL: the run changed what is in ${watched[*]} $locks:"
    cat "$work/left"
    status=1
fi
if ! flock -n "$login_lock" true; then
    echo "== the user's plug-in held its login lock to the end"
else
    echo "FAIL: the user's plug-in let its login lock go during the run"
    status=1
fi
[ "$status" -eq 0 ] && echo "== isolation check passed: ${presets[*]}"
exit "$status"
