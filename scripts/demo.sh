#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the main job: the
# end-to-end demo of the plug-in in the page host against a fresh software
# token (scripts/demo-run.sh).  As root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pagehost palisor_stage

bash scripts/demo-run.sh build/release/pagehost/pagehost build/release/plugin1/stage
