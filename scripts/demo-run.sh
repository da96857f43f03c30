#!/usr/bin/env bash
# demo-run.sh PAGEHOST STAGE_DIR [EMULATOR...]
#
# The end-to-end demo: a web page enrols a key on a fresh software token and
# asks for a certificate, a certification authority made here issues it, and
# a second page uses it (sign, verify, encrypt, decrypt, raw signature,
# digest, journal).  STAGE_DIR is a build's staged plug-in
# (build/<preset>/plugin1/stage); EMULATOR, if given, runs the page host
# (qemu-i386 for the 32-bit build).  Needs GnuTLS's certtool.  Prints one line
# per step and a summary; exits non-zero when any step fails.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 PAGEHOST STAGE_DIR [EMULATOR...]" >&2
    exit 2
fi
pagehost=$1 stage=$2
shift 2
emulator=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
# The run's own locks (its runtime folder, a semaphore of its own for the PIN
# cache): a demo beside the user's plug-in, or beside the tests, shares none.
semaphore=zvplugin-pcache-demo-$(basename "$work" | tr -c 'A-Za-z0-9\n' '_')
trap 'rm -rf "$work"; rm -f /dev/shm/sem."$semaphore" /dev/shm/sem."$semaphore"-*' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run ZV_PCACHE_SEMAPHORE=$semaphore
trap 'exit 130' INT TERM

failed() {
    echo "== demo FAILED: $1"
    exit 1
}

# Runs one page of demo/ against the plug-in and the token of this run,
# showing its output and keeping it in $work/NAME.out.
passed_total=0
run_page() {
    local name=$1 status=0
    "${emulator[@]}" "$pagehost" --timeout 300 "$work/plugin/libpalisor.so" "$work/pages/$name.html" \
        2>&1 | tee "$work/$name.out" | sed 's/^/   /' || status=$?
    [ "$status" -eq 0 ] || failed "page demo/$name.html (status $status)"
    local passed
    passed=$(sed -n 's/^\([0-9][0-9]*\) passed, 0 failed$/\1/p' "$work/$name.out" | tail -n 1)
    [ -n "$passed" ] || failed "page demo/$name.html ended without its summary"
    passed_total=$((passed_total + passed))
}

command -v certtool >/dev/null ||
    failed "certtool not found (package gnutls-bin; scripts/install-deps.sh installs it)"

echo "== 1. The plug-in ($stage) copied to a temporary folder, with a fresh token"
mkdir -p "$work/plugin" "$work/token" "$work/pages" "$work/ca"
cp "$stage/libpalisor.so" "$stage/libzvpkcs11qor.so" "$work/plugin/"
cp "$root"/demo/*.html "$root"/demo/*.js "$work/pages/"
: > "$work/token.conf"
export ZV_SOFTTOKEN_DIR=$work/token ZV_SOFTTOKEN_CONFIG=$work/token.conf

echo "== 2. A certification authority (certtool): GOST R 34.10-2012-256 on CryptoPro-A, and an empty CRL"
(
    cd "$work/ca"
    cat > ca.template <<'TEMPLATE'
cn = "Palisor Demo CA"
organization = "Demo Company"
country = RU
serial = 1
expiration_days = 3650
ca
cert_signing_key
crl_signing_key
TEMPLATE
    cat > crl.template <<'TEMPLATE'
crl_next_update = 365
crl_number = 1
TEMPLATE
    certtool --generate-privkey --key-type gost12-256 --curve CryptoPro-A --outfile ca.key
    certtool --generate-self-signed --load-privkey ca.key --template ca.template --outfile ca.crt
    certtool --generate-crl --load-ca-privkey ca.key --load-ca-certificate ca.crt \
             --template crl.template --outfile ca.crl
) > "$work/ca/log" 2>&1 || { cat "$work/ca/log"; failed "certtool could not make the CA"; }
echo "   CA certificate: CN=Palisor Demo CA, O=Demo Company, C=RU; CRL without entries"

echo "== 3. Page demo/enrol.html: the token, a key pair, a journal key and a certificate request"
run_page enrol

echo "== 4. The CA issues the certificate for the request (scripts/issue-certificate.sh)"
sh "$root/scripts/issue-certificate.sh" "$work/enrol.out" "$work/ca/ca.crt" "$work/ca/ca.key" \
   "$work/ca/ca.crl" "$work/pages/issued.js" || failed "the CA did not issue the certificate"
echo "   issued.js: the certificate, the CA certificate and the CRL, for the next page"

echo "== 5. Page demo/use.html: the certificate on the token, signatures, encryption, digest, journal"
run_page use

echo "== demo passed: $passed_total steps, 0 failed"
