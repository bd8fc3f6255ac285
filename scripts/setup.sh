#!/usr/bin/env bash
# Installs the Debian packages the project needs and runs its setup steps. Idempotent and
# non-interactive; run as root (or with sudo available). apt-get runs only when a package is missing.
#
#   bash scripts/setup.sh         the main job: what `scripts/build.sh linux` (the linux preset, its
#                                 unit tests and benchmarks, and the Linux release archive) and
#                                 `scripts/demo.sh` need
#   bash scripts/setup.sh --all   everything: the main job's packages and steps, and those of the
#                                 test suites (scripts/test-all.sh): the Windows cross-build, Wine
#                                 and its prefix, clang for fuzzing, Xvfb and the X tools
#
# Package lists live in scripts/packages/*.txt, one package a line; setup steps in
# scripts/setup.d/*.sh, each idempotent, run in the order of their names. Each list and each step
# says which set it belongs to in a line of its own:
#   # setup: main    the main job: installed and run by both commands
#                    (today packages/base.txt, sqlite.txt, ui.txt, release.txt; setup.d/sqlite.sh)
#   # setup: tests   the tests only: installed and run by --all
#                    (today packages/app.txt, bench.txt, fuzz.txt, release-test.txt, windows.txt;
#                    setup.d/windows.sh)
# A list or step without that line stops the setup.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

sets=(main)
case "${1:-}" in
  "") ;;
  --all) sets=(main tests) ;;
  *) echo "usage: scripts/setup.sh [--all]" >&2; exit 2 ;;
esac

# The set a list or step belongs to: its "# setup: NAME" line.
set_of() {
  local name
  name="$(sed -n 's/^#[[:space:]]*setup:[[:space:]]*\([a-z]*\)[[:space:]]*$/\1/p' "$1" | head -n 1)"
  case "$name" in
    main | tests) echo "$name" ;;
    *) echo "setup: error: $1 has no line '# setup: main' or '# setup: tests'" >&2; return 1 ;;
  esac
}

# Of the files given (a glob's matches), those of the chosen sets, into the array chosen.
chosen=()
choose() {
  chosen=()
  local file kind wanted
  for file in "$@"; do
    [[ -e "$file" ]] || continue
    kind="$(set_of "$file")" || exit 1
    for wanted in "${sets[@]}"; do
      if [[ "$kind" == "$wanted" ]]; then chosen+=("$file"); fi
    done
  done
}

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

choose "$here"/packages/*.txt
packages=()
if ((${#chosen[@]})); then
  mapfile -t packages < <(cat "${chosen[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The setup steps (SQLite's amalgamation, the cross-built libraries, the Wine prefix).
choose "$here"/setup.d/*.sh
for step in "${chosen[@]}"; do
  bash "$step"
done
