#!/bin/bash
# The software token as an independent PKCS#11 client sees it: OpenSC's
# pkcs11-tool makes an RSA 2048 key pair and GOST R 34.10-2001, 2012 (256)
# and 2012 (512) key pairs on a fresh token, lists them and runs its own
# self-test (`--test`: random numbers, digests, signing, verification and
# decryption with every key) with the user logged in, and its fork test
# (C_Initialize in a forked child).
# Usage: pkcs11_tool_test.sh /path/to/libzvpkcs11qor.so
# ZV_PRELOAD (sanitizer runtimes) is preloaded into pkcs11-tool.
set -u

MODULE=${1:?usage: $0 /path/to/libzvpkcs11qor.so}
if ! command -v pkcs11-tool >/dev/null 2>&1; then
    echo "FAIL: 'pkcs11-tool' is not installed (Debian package opensc)" >&2
    exit 1
fi
[ -f "$MODULE" ] || { echo "FAIL: token module $MODULE not found" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# A fresh token with the default PINs, in a store of its own.
export ZV_SOFTTOKEN_DIR="$WORK/store"
unset ZV_SOFTTOKEN_CONFIG
PIN=12345678
FAILURES=0

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }

# pkcs11-tool args...: the tool on the module; its output in $WORK/out.
# (Leak checks are off: they would report the tool's own allocations; the
# module's are checked by its test suite.)
p11() {
    env ${ZV_PRELOAD:+LD_PRELOAD="$ZV_PRELOAD"} ASAN_OPTIONS=detect_leaks=0 \
        pkcs11-tool --module "$MODULE" "$@" >"$WORK/out" 2>&1
    local rc=$?
    [ $rc -eq 0 ] || sed 's/^/  pkcs11-tool: /' "$WORK/out" >&2
    return $rc
}

id=1
for type in rsa:2048 GOSTR3410-2001:A GOSTR3410-2012-256:B GOSTR3410-2012-512:A; do
    p11 --login --pin "$PIN" --keypairgen --key-type "$type" --label "$type" \
        --id "0$id" || fail "$type: key-pair generation"
    id=$((id + 1))
done

p11 --login --pin "$PIN" --list-objects || fail "listing the objects"
for want in "RSA 2048 bits" "GOSTR3410" "GOSTR3410-2012-256" "GOSTR3410-2012-512"; do
    grep -q "Public Key Object; $want\$" "$WORK/out" || fail "no public key '$want' listed"
done
[ "$(grep -c '^Private Key Object' "$WORK/out")" -eq 4 ] || fail "not four private keys listed"

if p11 --login --pin "$PIN" --test; then
    sed 's/^/  /' "$WORK/out"
    grep -q "RSA-PKCS: OK" "$WORK/out" || fail "--test did not sign with the RSA key"
    grep -q "GOSTR3410-2012-256:B" "$WORK/out" || fail "--test did not see the GOST keys"
    [ "$(tail -n 1 "$WORK/out")" = "No errors" ] || fail "--test: $(tail -n 1 "$WORK/out")"
else
    fail "pkcs11-tool --test"
fi

# A child made by fork() initialises the module afresh.
p11 --login --pin "$PIN" --test-fork || fail "pkcs11-tool --test-fork"

if [ $FAILURES -ne 0 ]; then
    echo "$FAILURES failure(s)" >&2
    exit 1
fi
echo "pkcs11-tool --test passed with RSA and GOST keys on the token"
