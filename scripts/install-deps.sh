#!/usr/bin/env bash
# Installs everything the project needs to build and test, for both the
# x86_64 (sanitizer) build and the 32-bit x86 build. Debian 12, as root.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
apt-get update -q

libs="libssl-dev libboost-dev libboost-serialization-dev
      libboost-filesystem-dev libboost-thread-dev libboost-system-dev
      libgtest-dev libgmock-dev libbenchmark-dev libp11-kit-dev"

# qemu-user runs the 32-bit tests on kernels without IA32 emulation; clang,
# its runtime libraries (libFuzzer, sanitizers) and llvm build and run the
# fuzz targets.
pkgs="build-essential cmake ninja-build pkg-config gcc-multilib g++-multilib qemu-user
      openssl rhash gnutls-bin botan
      duktape-dev libduktape207:i386
      clang libclang-rt-14-dev llvm
      libgnutls28-dev"
# duktape-dev is not co-installable for two architectures; its headers detect
# the target at compile time, so the 32-bit build uses them with the i386
# runtime library.  libgnutls28-dev (x86_64 only) builds the GnuTLS side of
# benchmarks/compare.sh.
for p in $libs; do
    pkgs="$pkgs $p $p:i386"
done

# OpenSC's pkcs11-tool checks the software token as an independent client;
# it is a 64-bit program, so only the x86_64 build runs it.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
    pkgs="$pkgs opensc"
fi

# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $pkgs
