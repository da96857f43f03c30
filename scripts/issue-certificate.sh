#!/bin/sh
# issue-certificate.sh REQUEST CA_CERT CA_KEY CRL OUT_JS
#
# Plays the certification authority for a page: takes the first PEM
# certificate request found in REQUEST (a page's output; text around it is
# ignored), issues a certificate for it with GnuTLS's certtool (signature and
# key encipherment use, the request's own extensions honoured, valid ten
# years), and writes OUT_JS, a script that defines
#
#   var issued = {certificate: "<PEM>", ca: "<PEM>", crl: "<PEM>"};
#
# for the next page to load with <script src>.
set -eu
if [ $# -ne 5 ]; then
    echo "usage: $0 REQUEST CA_CERT CA_KEY CRL OUT_JS" >&2
    exit 2
fi
request=$1 ca_cert=$2 ca_key=$3 crl=$4 out=$5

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
honor_crq_extensions
TEMPLATE
certtool --generate-certificate --load-request "$work/request.pem" \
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
