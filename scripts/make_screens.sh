#!/usr/bin/env bash
# Renders the home screen's four views headless at 1280x720 (the program's own drawing code, through
# quillmend-app-screens) into docs/screens/{start,progress,final,failure}.png, reduced to 256 colours
# so that the pictures stay small in the repository. Expects the linux preset built.
#   bash scripts/make_screens.sh [FOLDER]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
out="${1:-$root/docs/screens}"
tool="$build/tests/quillmend-app-screens"
[[ -x $tool ]] || { echo "make_screens: error: no $tool: build the linux preset first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$tool" --size 1280x720 "$work" > /dev/null
mkdir -p "$out"
for view in start progress final failure; do
  convert "$work/$view.png" -strip +dither -colors 256 -define png:compression-level=9 "$out/$view.png"
  echo "$out/$view.png"
done
