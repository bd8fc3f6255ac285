#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [linux|linux-asan|windows]
# The linux and windows builds then make their release archive (scripts/package.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset="${1:-linux}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
case "$preset" in
  linux | windows) bash scripts/package.sh "$preset" ;;
esac
