#!/usr/bin/env bash
# The main job, on generated data: writes a 5 MiB English-edition plugin and its cell database,
# lays out a portable application folder with the database as assets/Morrowind_cells, and patches
# the plugin through quillmend-cli. Expects the `linux` preset built (scripts/build.sh linux).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work/mods" "$work/app/assets"
"$build/bench/quillmend-gen-plugin" --size-mib 5 --plugin "$work/mods/Old Mill.esp" --db "$work/app/assets/Morrowind_cells"
cp "$build/app/quillmend-cli" "$work/app/"
"$work/app/quillmend-cli" patch "$work/mods/Old Mill.esp"
"$work/app/quillmend-cli" patch --json "$work/mods/Old Mill.esp"
echo "patched plugin: $work/app/output/PATCHED Old Mill.esp"
