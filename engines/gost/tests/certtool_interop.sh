#!/bin/bash
# Interoperability of the engine module with GnuTLS's certtool, an
# independent GOST implementation, through OpenSSL's command line:
#   engine -> certtool: certificate requests, self-signed certificates and
#                       CMS SignedData (attached and detached);
#   certtool -> engine: keys, certificates and PKCS#7 signatures;
# and CMS enveloping to and from every key through the engine.
# Each key's checks are a row; the rows share nothing, so they run at once,
# each in a folder of its own, and their output is shown row by row.  Most
# of the time goes into starting programs (a sanitizer's runtime preloaded
# into openssl among them), which a loaded machine makes slow.
# Usage: certtool_interop.sh /path/to/zvgost.so
# ZV_PRELOAD (sanitizer runtimes) is preloaded into openssl only.
set -u

MODULE=${1:?usage: $0 /path/to/zvgost.so}
for tool in openssl certtool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAIL: '$tool' is not installed (openssl; certtool from gnutls-bin)" >&2
        exit 1
    fi
done
[ -f "$MODULE" ] || { echo "FAIL: engine module $MODULE not found" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
FAILURES=0

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }

# openssl SUBCOMMAND args...: the subcommand with the engine loaded.
ossl() {
    local sub=$1
    shift
    env ${ZV_PRELOAD:+LD_PRELOAD="$ZV_PRELOAD"} ASAN_OPTIONS=detect_leaks=0 \
        openssl "$sub" -engine "$MODULE" "$@" 2>ossl.err
    local rc=$?
    [ $rc -eq 0 ] || sed 's/^/  openssl: /' ossl.err >&2
    return $rc
}

printf 'GOST interoperability test data\n' > data.txt
printf 'other data\n' > other.txt

# GnuTLS treats GOST R 34.11-94 as a broken hash: 2001 signatures are
# checked with that policy lifted, and it refuses the self-signature of every
# 2001 request (its own included), so those are only parsed by certtool.
# This GnuTLS knows the curves CryptoPro-A, CryptoPro-XchA and TC26-512-A.
allow_broken() { [ "$1" = gost2001 ] && echo --verify-allow-broken; }
request_check() {
    if [ "$1" = gost2001 ]; then
        grep -q "Signature Algorithm: GOSTR341001"
    else
        grep -q "Self signature: verified"
    fi
}

# ---- engine -> certtool --------------------------------------------------
# engine_row ALGORITHM PARAMSET
engine_row() {
    local alg=$1 set=$2 name="$1-$2"
    ossl genpkey -algorithm "$alg" -pkeyopt "paramset:$set" -out "$name.key" \
        || { fail "$name: genpkey"; return; }
    ossl req -new -key "$name.key" -subj "/CN=zvgost $name" -out "$name.csr" \
        || fail "$name: req -new"
    ossl req -verify -in "$name.csr" -noout >/dev/null || fail "$name: engine does not verify the request"
    certtool --crq-info --infile "$name.csr" 2>&1 | request_check "$alg" \
        || fail "$name: certtool does not verify the request"
    ossl req -new -x509 -days 30 -key "$name.key" -subj "/CN=zvgost $name" -out "$name.crt" \
        || { fail "$name: req -x509"; return; }
    certtool --verify $(allow_broken "$alg") --load-ca-certificate "$name.crt" --infile "$name.crt" 2>&1 \
        | grep -q "Chain verification output: Verified" \
        || fail "$name: certtool does not verify the certificate"
    ossl cms -sign -binary -nodetach -in data.txt -signer "$name.crt" -inkey "$name.key" \
        -outform DER -out "$name.att.p7s" || fail "$name: cms -sign attached"
    ossl cms -sign -binary -in data.txt -signer "$name.crt" -inkey "$name.key" \
        -outform DER -out "$name.det.p7s" || fail "$name: cms -sign detached"
    certtool --p7-verify $(allow_broken "$alg") --inder --infile "$name.att.p7s" \
        --load-certificate "$name.crt" >/dev/null 2>&1 \
        || fail "$name: certtool does not verify the attached signature"
    certtool --p7-verify $(allow_broken "$alg") --inder --infile "$name.det.p7s" \
        --load-data data.txt --load-certificate "$name.crt" >/dev/null 2>&1 \
        || fail "$name: certtool does not verify the detached signature"
    ossl cms -encrypt -binary -gost89 -in data.txt -outform DER -out "$name.enc" "$name.crt" \
        && ossl cms -decrypt -binary -inform DER -in "$name.enc" -recip "$name.crt" -inkey "$name.key" \
            -out dec.txt && cmp -s dec.txt data.txt || fail "$name: cms -encrypt/-decrypt"
    if certtool --p7-verify $(allow_broken "$alg") --inder --infile "$name.det.p7s" \
            --load-data other.txt --load-certificate "$name.crt" >/dev/null 2>&1; then
        fail "$name: certtool accepts the signature over other data"
    fi
}

# ---- certtool -> engine ----------------------------------------------------
cat > template <<'TMPL'
cn = "certtool interop"
serial = 7
expiration_days = 30
ca
signing_key
cert_signing_key
TMPL
# certtool_row KEY_TYPE CURVE
certtool_row() {
    local type=$1 curve=$2 name="ct-$1-$2"
    certtool --generate-privkey --key-type "$type" --curve "$curve" --outfile "$name.key" >/dev/null 2>&1 \
        || { fail "$name: certtool key generation"; return; }
    certtool --generate-self-signed --load-privkey "$name.key" --template ../template \
        --outfile "$name.crt" >/dev/null 2>&1 || { fail "$name: certtool certificate"; return; }
    certtool --p7-sign --load-privkey "$name.key" --load-certificate "$name.crt" \
        --infile data.txt --outfile "$name.att.p7s" >/dev/null 2>&1 || fail "$name: certtool p7-sign"
    certtool --p7-detached-sign --load-privkey "$name.key" --load-certificate "$name.crt" \
        --infile data.txt --outfile "$name.det.p7s" >/dev/null 2>&1 || fail "$name: certtool detached"

    ossl pkey -in "$name.key" -pubout -out "$name.pub" || fail "$name: engine cannot read the key"
    ossl x509 -in "$name.crt" -pubkey -noout -out "$name.certpub" || fail "$name: engine cannot read the certificate"
    cmp -s "$name.pub" "$name.certpub" || fail "$name: key and certificate disagree"
    ossl verify -CAfile "$name.crt" "$name.crt" >/dev/null || fail "$name: engine does not verify the certificate"
    ossl cms -verify -binary -inform PEM -in "$name.att.p7s" -CAfile "$name.crt" -out out.txt \
        || fail "$name: engine does not verify the attached signature"
    cmp -s out.txt data.txt || fail "$name: attached content differs"
    ossl cms -verify -binary -inform PEM -in "$name.det.p7s" -content data.txt -CAfile "$name.crt" \
        -out /dev/null || fail "$name: engine does not verify the detached signature"
    if ossl cms -verify -binary -inform PEM -in "$name.det.p7s" -content other.txt \
            -CAfile "$name.crt" -out /dev/null 2>/dev/null; then
        fail "$name: engine accepts the signature over other data"
    fi
    ossl cms -encrypt -binary -gost89 -in data.txt -outform DER -out "$name.enc" "$name.crt" \
        && ossl cms -decrypt -binary -inform DER -in "$name.enc" -recip "$name.crt" -inkey "$name.key" \
            -out dec.txt && cmp -s dec.txt data.txt || fail "$name: cms -encrypt/-decrypt with certtool's key"
    # The engine signs with certtool's key; certtool checks it.
    ossl cms -sign -binary -in data.txt -signer "$name.crt" -inkey "$name.key" \
        -outform DER -out "$name.engine.p7s" || fail "$name: engine cannot sign with the key"
    certtool --p7-verify --verify-allow-broken --inder --infile "$name.engine.p7s" \
        --load-data data.txt --load-certificate "$name.crt" >/dev/null 2>&1 \
        || fail "$name: certtool does not verify the engine's signature"
}

# Every row in a folder of its own, all at once; each ends with the number
# of its failed checks.
rows=()
pids=()
for row in "engine_row gost2001 A" "engine_row gost2001 XA" "engine_row gost2012_256 A" \
           "engine_row gost2012_256 XA" "engine_row gost2012_512 A" \
           "certtool_row gost01 CryptoPro-A" "certtool_row gost12-256 CryptoPro-A" \
           "certtool_row gost12-256 CryptoPro-XchA" "certtool_row gost12-512 TC26-512-A"; do
    folder=${row// /.}
    mkdir "$folder" && cp data.txt other.txt "$folder/" || { fail "$row: no folder"; continue; }
    (
        cd "$folder" || exit 1
        $row
        exit "$FAILURES"
    ) > "$folder.log" 2>&1 &
    rows+=("$folder")
    pids+=($!)
done
for i in "${!rows[@]}"; do
    wait "${pids[$i]}"
    status=$?
    cat "${rows[$i]}.log" >&2
    FAILURES=$((FAILURES + status))
done

if [ $FAILURES -ne 0 ]; then
    echo "$FAILURES interoperability check(s) failed" >&2
    exit 1
fi
echo "all interoperability checks passed"
