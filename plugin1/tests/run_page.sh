#!/bin/sh
# run_page.sh PAGEHOST STAGE_DIR PAGE [EMULATOR...]
# Runs a page against a private copy of the staged plug-in and a fresh
# software token (the page's NAME.conf beside it configures the token, if
# there is one), so pages never share a PIN cache or a token.
set -eu
pagehost=$1
stage=$2
page=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/plugin" "$work/token"
cp "$stage/libpalisor.so" "$stage/libzvpkcs11qor.so" "$work/plugin/"
config=${page%.html}.conf
if [ ! -f "$config" ]; then
    config=$work/token.conf
    : > "$config"
fi
ZV_SOFTTOKEN_DIR=$work/token
ZV_SOFTTOKEN_CONFIG=$config
export ZV_SOFTTOKEN_DIR ZV_SOFTTOKEN_CONFIG
"$@" "$pagehost" --timeout 120 "$work/plugin/libpalisor.so" "$page"
