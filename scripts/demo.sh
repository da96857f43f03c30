#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the main job against
# the software token module.  As root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j "$(nproc)"

# The software token keeps its state here for the demo.
export ZV_SOFTTOKEN_DIR="${ZV_SOFTTOKEN_DIR:-$PWD/build/release/demo-token}"
mkdir -p "$ZV_SOFTTOKEN_DIR"
build/release/tools/token_list build/release/softtoken/libzvpkcs11qor.so
