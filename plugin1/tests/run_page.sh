#!/bin/sh
# run_page.sh PAGEHOST STAGE_DIR PAGE [EMULATOR...]
# Runs a page against a private copy of the staged plug-in and a fresh
# software token (the page's NAME.conf beside it configures the token, if
# there is one), so pages never share a PIN cache or a token.  A NAME.pcache
# beside the page is copied in as the plug-in's PIN cache file.
#
# PAGE may also be a folder holding a two-phase test for keys that need a
# certificate: enrol.html generates keys and prints a line
# "issue NAME CA CRL [SERIAL]" before each certificate request; every request
# is issued by scripts/issue-certificate.sh with the test CA of
# pki/tests/data named CA (gost: the GOST R 34.10-2012-256 CA, rsa: the RSA
# CA), and the CRL file of that folder named CRL ("-": none). use.html then
# runs on the same token and plug-in copy with issued.js beside it, which
# defines `certificates.NAME` as {certificate, ca, crl} (PEM). Both pages run
# from the run's folder, next to a copy of the page-host harness testlib.js.
#
# A folder with an order file `steps` holds a test on two page hosts at once
# (two browser processes on one token): its enrol.html, if there is one,
# runs first as above; then, instead of use.html, run_two_hosts.sh runs the
# pages the order names, on the same token and plug-in copy, from the run's
# folder, next to testlib.js, steps.js and issued.js (when enrol.html ran).
set -eu
pagehost=$1
stage=$2
page=${3%/}
shift 3
here=$(cd "$(dirname "$0")" && pwd)
top=$here/../..
work=$(mktemp -d)
# Locks of this run's own: the automatic logins' in its runtime folder, the
# PIN cache's semaphore under a name of its own (removed with the run), so
# that no other test and no plug-in of the user's shares them.
semaphore=zvplugin-pcache-test-$(basename "$work" | tr -c 'A-Za-z0-9\n' '_')
trap 'rm -rf "$work"; rm -f /dev/shm/sem."$semaphore" /dev/shm/sem."$semaphore"-*' EXIT INT TERM
mkdir -p "$work/plugin" "$work/token"
mkdir -m 700 "$work/run"
XDG_RUNTIME_DIR=$work/run
ZV_PCACHE_SEMAPHORE=$semaphore
export XDG_RUNTIME_DIR ZV_PCACHE_SEMAPHORE
cp "$stage/libpalisor.so" "$stage/libzvpkcs11qor.so" "$work/plugin/"
# The page's NAME.pcache beside it, if there is one, is the plug-in's PIN
# cache file as the page finds it.
if [ -f "${page%.html}.pcache" ]; then
    cp "${page%.html}.pcache" "$work/plugin/pcache"
fi
config=${page%.html}.conf
if [ ! -f "$config" ]; then
    config=$work/token.conf
    : > "$config"
fi
ZV_SOFTTOKEN_DIR=$work/token
ZV_SOFTTOKEN_CONFIG=$config
export ZV_SOFTTOKEN_DIR ZV_SOFTTOKEN_CONFIG
# The page host's limit for one page, which only a hung page should reach:
# the longest pages need some 20 s of CPU under user-mode emulation, and a
# machine running several times as many programs as it has cores stretches
# that many times over.
limit=600

if [ ! -d "$page" ]; then
    "$@" "$pagehost" --timeout "$limit" "$work/plugin/libpalisor.so" "$page"
    exit
fi

# The phase after the enrolment: use.html, or the pages of the order file
# on two page hosts.
last_phase() {
    if [ -f "$page/steps" ]; then
        cp "$page/steps" "$here/steps.js" "$work/page/"
        sh "$here/run_two_hosts.sh" "$pagehost" "$work/plugin/libpalisor.so" "$work/page/steps" "$@"
    else
        "$@" "$pagehost" --timeout "$limit" "$work/plugin/libpalisor.so" "$work/page/use.html"
    fi
}

mkdir -p "$work/page" "$work/requests"
cp "$page"/*.html "$top/pagehost/tests/pages/testlib.js" "$work/page/"
if [ ! -f "$page/enrol.html" ]; then
    last_phase "$@"
    exit
fi

# Two phases.
status=0
"$@" "$pagehost" --timeout "$limit" "$work/plugin/libpalisor.so" "$work/page/enrol.html" > "$work/enrol.out" || status=$?
cat "$work/enrol.out"
[ "$status" -eq 0 ] || exit "$status"

# One file per request, in the order printed, and its issuing line.
awk -v dir="$work/requests" '
    /^issue / { n++; file = dir "/" n ".pem"; print > (dir "/" n ".issue"); next }
    file != "" { print > file }
    /-----END CERTIFICATE REQUEST-----/ { file = "" }
' "$work/enrol.out"

data=$top/pki/tests/data
echo 'var certificates = {};' > "$work/page/issued.js"
for line in "$work/requests"/*.issue; do
    [ -f "$line" ] || { echo "FAIL: enrol.html printed no certificate request" >&2; exit 1; }
    read -r _ name ca crl serial < "$line"
    case $ca in
    gost | rsa) ;;
    *) echo "FAIL: unknown CA '$ca' for $name" >&2; exit 1 ;;
    esac
    case $crl in
    -) crl=/dev/null ;;
    */* | '') echo "FAIL: bad CRL name '$crl' for $name" >&2; exit 1 ;;
    *) crl=$data/$crl ;;
    esac
    sh "$top/scripts/issue-certificate.sh" "${line%.issue}.pem" "$data/$ca-ca.crt" "$data/$ca-ca.key" \
        "$crl" "$work/issued.part.js" ${serial:+"$serial"} || { echo "FAIL: issuing $name" >&2; exit 1; }
    { cat "$work/issued.part.js"; echo "certificates['$name'] = issued;"; } >> "$work/page/issued.js"
done
last_phase "$@"
