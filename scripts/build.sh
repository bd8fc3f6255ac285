#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [linux|linux-asan|windows]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset="${1:-linux}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
