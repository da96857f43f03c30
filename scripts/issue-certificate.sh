#!/bin/sh
# issue-certificate.sh REQUEST CA_CERT CA_KEY CRL OUT_JS [SERIAL]
#
# Plays the certification authority for a page: takes the first PEM
# certificate request found in REQUEST (a page's output; text around it is
# ignored), issues a certificate for it with GnuTLS's certtool (signature and
# key encipherment use, the request's own extensions honoured, valid ten
# years; serial number SERIAL, decimal or 0x-hex, when given, else a random
# one), and writes OUT_JS, a script that defines
#
#   var issued = {certificate: "<PEM>", ca: "<PEM>", crl: "<PEM>"};
#
# for the next page to load with <script src>.
#
# GnuTLS holds GOST R 34.11-94 broken and so refuses the self-signature of
# every GOST R 34.10-2001 request. For such a request the certificate is
# issued for the request's public key and subject instead; its extensions
# are then not carried over.
set -eu
if [ $# -ne 5 ] && [ $# -ne 6 ]; then
    echo "usage: $0 REQUEST CA_CERT CA_KEY CRL OUT_JS [SERIAL]" >&2
    exit 2
fi
request=$1 ca_cert=$2 ca_key=$3 crl=$4 out=$5 serial=${6:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

sed -n '/-----BEGIN [A-Z ]*CERTIFICATE REQUEST-----/,/-----END [A-Z ]*CERTIFICATE REQUEST-----/p' "$request" |
    sed '/-----END [A-Z ]*CERTIFICATE REQUEST-----/q' > "$work/request.pem"
if [ ! -s "$work/request.pem" ]; then
    echo "$0: no certificate request in $request" >&2
    exit 1
fi

cat > "$work/template" <<'TEMPLATE'
expiration_days = 3650
signing_key
encryption_key
TEMPLATE
if [ -n "$serial" ]; then
    echo "serial = $serial" >> "$work/template"
fi
certtool --crq-info --infile "$work/request.pem" > "$work/request.txt" 2>&1 || true
if grep -q 'Signature Algorithm: GOSTR341001' "$work/request.txt"; then
    certtool --pubkey-info --load-request "$work/request.pem" > "$work/public.pem"
    subject=$(sed -n 's/^[[:space:]]*Subject: //p' "$work/request.txt" | sed -n 1p)
    printf 'dn = "%s"\n' "$(printf '%s' "$subject" | sed 's/["\\]/\\&/g')" >> "$work/template"
    load=--load-pubkey from=$work/public.pem
else
    echo honor_crq_extensions >> "$work/template"
    load=--load-request from=$work/request.pem
fi
certtool --generate-certificate "$load" "$from" \
         --load-ca-certificate "$ca_cert" --load-ca-privkey "$ca_key" \
         --template "$work/template" --outfile "$work/certificate.pem" 2> "$work/log" || {
    cat "$work/log" >&2
    exit 1
}

# One PEM file as a script string: lines joined with \n.
pem_string() {
    sed -n '/-----BEGIN /,/-----END /p' "$1" | awk '{ printf "%s\\n", $0 }'
}
{
    printf 'var issued = {\n'
    printf '    certificate: "%s",\n' "$(pem_string "$work/certificate.pem")"
    printf '    ca: "%s",\n' "$(pem_string "$ca_cert")"
    printf '    crl: "%s"\n' "$(pem_string "$crl")"
    printf '};\n'
} > "$out"
