#!/usr/bin/env bash
# Measures the window's run of a plugin whose tables come from its masters against the command
# line's run of it: the real program under a virtual X server, driven like a user, the plugin picked
# in a Data Files folder beside French masters of the real game's size (about 80 and 10 MB), the
# program's database empty. The window's run is timed from the Return key that accepts the file in
# the dialog to the patched file complete on disk; what the window costs whatever the file (the
# dialog closing, the answer reaching the module) is measured on the small generated world and
# taken off. The command line's run is the whole process. Best of N runs each.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: bench/window_masters_bench.sh [--cache DIR] [--runs N] [--strict]
#   --cache DIR   keep the generated files in DIR and reuse them (default: a temp folder)
#   --runs N      runs of each; the best counts (default 3)
#   --strict      exit 1 when the window's run takes more than 1.3x the command line's
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
cache="" runs=3 strict=0 target=1.3

fail() { echo "window_masters_bench: error: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs needs a positive count, not $runs"
for file in app/quillmend app/quillmend-cli app/quillmend-gen-pair app/data/app.so tests/quillmend-app-screens; do
  [[ -e $build/$file ]] || fail "no $build/$file: build the linux preset first (bash scripts/build.sh linux)"
done

# shellcheck source=../scripts/app_driver.bash
source "$root/scripts/app_driver.bash"
work="$(mktemp -d -t quillmend-window-masters.XXXXXX)"
trap 'driver_stop; rm -rf "$work"' EXIT
data="${cache:-$work/data}"
mkdir -p "$data"
data="$(cd "$data" && pwd)"
big_world="$data/masters-76-9.5-10" small_world="$data/masters-small"
if [[ ! -s $big_world/expected/Everything.esp || $build/app/quillmend-gen-pair -nt $big_world/expected/Everything.esp ]]; then
  echo "generating the masters and the plugin in $big_world ..." >&2
  rm -rf "$big_world"
  "$build/app/quillmend-gen-pair" --masters "$big_world" --master-mib 76 --expansion-mib 9.5 --plugin-mib 10 > /dev/null
fi
if [[ ! -s $small_world/expected/Everything.esp || $build/app/quillmend-gen-pair -nt $small_world/expected/Everything.esp ]]; then
  rm -rf "$small_world"
  "$build/app/quillmend-gen-pair" --masters "$small_world" > /dev/null
fi

driver_program_folder
: > "$prog/assets/Morrowind_cells"
big="$big_world/Data Files/Everything.esp" small="$small_world/Data Files/Everything.esp"
cat "$big" "$big_world/Data Files/"*.esm > /dev/null # from the page cache in every run

# The command line: its count of rewritten references, and its best time.
cli_count() {
  "$prog/quillmend-cli" patch --app-dir "$work/cli" --openmw-cfg "$work/no openmw.cfg" "$1" 2>/dev/null |
    sed -n 's/.* \([0-9][0-9]*\) rewritten.*/\1/p'
}
count="$(cli_count "$big")"
[[ -n $count ]] || fail "quillmend-cli could not patch $big"
cmp -s "$work/cli/output/PATCHED Everything.esp" "$big_world/expected/Everything.esp" || fail "quillmend-cli's output is not the expected one"
best_cli=""
for ((i = 0; i < runs; ++i)); do
  rm -rf "$work/cli/output"
  start="$(date +%s%N)"
  "$prog/quillmend-cli" patch --app-dir "$work/cli" --openmw-cfg "$work/no openmw.cfg" "$big" > /dev/null
  ns=$(($(date +%s%N) - start))
  if [[ -z $best_cli ]] || ((ns < best_cli)); then best_cli=$ns; fi
done

# The window, for a plugin: the best time from the Return key to the output written.
time_window() {
  local plugin="$1" expected="$2" unchanged="$3" output="$prog/output/PATCHED Everything.esp"
  driver_references --count "$4" --masters Morrowind.esm,Tribunal.esm --unchanged "$unchanged"
  best_window=""
  for ((i = 0; i < runs; ++i)); do
    timed_run "$i" "$plugin" "$output"
    if [[ -z $best_window ]] || ((written_ns < best_window)); then best_window=$written_ns; fi
    cmp -s "$output" "$expected" || fail "the program's output is not the expected one"
    timed_run_end
  done
}

driver_display
time_window "$big" "$big_world/expected/Everything.esp" 1 "$count"
big_window=$best_window
small_count="$(cli_count "$small")"
time_window "$small" "$small_world/expected/Everything.esp" 1 "$small_count"
fixed=$best_window

awk -v count="$count" -v runs="$runs" -v cli="$best_cli" -v window="$big_window" -v fixed="$fixed" -v target="$target" \
    -v strict="$strict" 'BEGIN {
  printf "plugin: Everything.esp (10 MiB) beside masters of 90 MB, %d references rewritten\n\n", count
  printf "%-44s %10s %8s\n", "", "best of " runs, "vs cli"
  printf "%-44s %8.3f s %7.2fx\n", "quillmend-cli patch", cli / 1e9, 1
  printf "%-44s %8.3f s %7.2fx\n", "window: file chosen -> output written", window / 1e9, window / cli
  printf "%-44s %8.3f s\n", "window, the small world: -> output written", fixed / 1e9
  printf "%-44s %8.3f s %7.2fx\n", "the run through the window (difference)", (window - fixed) / 1e9, (window - fixed) / cli
  printf "%-44s %10s %7.2fx\n\n", "target (the run through the window)", "", target
  ok = (window - fixed) / cli <= target
  printf "window run: %s\n", ok ? "within target" : "OVER TARGET"
  exit (strict && !ok) ? 1 : 0
}'
