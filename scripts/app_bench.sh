#!/usr/bin/env bash
# Measures a patch run through the window against the command line's run of the same file: the real
# program under a virtual X server, driven like a user (the run yields to the UI once per object
# while the activity indicator turns), and quillmend-cli patch with the same database. Best wall
# time of N runs each.
#
# The window's run is timed from the Return key that accepts the file in the dialog to the moment
# the patched file is complete on disk (its modification time), after which the final view shows;
# the time until that view is seen on the screen is printed too (it also counts the screenshots'
# own delay). The command line's run is the whole process, from start to exit. What the window costs
# whatever the file (the dialog closing, the answer reaching the module) is measured on a 1 MiB
# plugin and taken off: the rest is the run itself, which the target is about.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: scripts/app_bench.sh [--cache DIR] [--size-mib N] [--runs N] [--strict]
#   --cache DIR   keep the generated plugin and database in DIR and reuse them (default: a temp folder)
#   --size-mib N  size of the generated plugin (default 100)
#   --runs N      runs of each; the best counts (default 3)
#   --strict      exit 1 when the window's run takes more than 1.5x the command line's
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
gen="$build/bench/quillmend-gen-plugin"
cache="" size=100 runs=3 strict=0 target=1.5

fail() { echo "app_bench: error: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --size-mib) size="${2:?--size-mib needs a number}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs needs a positive count, not $runs"
for file in app/quillmend app/quillmend-cli app/data/app.so tests/quillmend-app-screens bench/quillmend-gen-plugin; do
  [[ -e $build/$file ]] || fail "no $build/$file: build the linux preset first (bash scripts/build.sh linux)"
done

# shellcheck source=app_driver.bash
source "$root/scripts/app_driver.bash"
work="$(mktemp -d -t quillmend-app-bench.XXXXXX)"
trap 'driver_stop; rm -rf "$work"' EXIT

data="${cache:-$work/data}"
mkdir -p "$data"
data="$(cd "$data" && pwd)" # the dialog resolves a typed path from its own folder, not ours
plugin="$data/bench-${size}MiB.esp" db="$data/bench-${size}MiB.cells"
if [[ ! -s $plugin || ! -s $db || $gen -nt $plugin ]]; then
  echo "generating a $size MiB plugin and its cell database in $data ..." >&2
  "$gen" --size-mib "$size" --plugin "$plugin" --db "$db" > "$data/bench-${size}MiB.stats"
fi
name="$(basename "$plugin")"

driver_program_folder
ln -s "$db" "$prog/assets/Morrowind_cells"
cat "$plugin" "$db" > /dev/null # both from the page cache in every run

# The command line.
"$prog/quillmend-cli" patch --app-dir "$work/cli" --db "$db" "$plugin" > "$work/cli.log" ||
  fail "quillmend-cli patch failed: $(cat "$work/cli.log")"
count="$(sed -n 's/.* \([0-9][0-9]*\) rewritten.*/\1/p' "$work/cli.log")"
[[ -n $count ]] || fail "no count in quillmend-cli's output: $(cat "$work/cli.log")"
best_cli=""
for ((i = 0; i < runs; ++i)); do
  rm -rf "$work/cli/output"
  start="$(date +%s%N)"
  "$prog/quillmend-cli" patch --app-dir "$work/cli" --db "$db" "$plugin" > /dev/null
  ns=$(($(date +%s%N) - start))
  if [[ -z $best_cli ]] || ((ns < best_cli)); then best_cli=$ns; fi
done

# The window, for a plugin: the best time from the Return key to the output written and to the
# final view seen. Sets best_window and best_view.
time_window() {
  local plugin="$1" name output
  name="$(basename "$plugin")"
  output="$prog/output/PATCHED $name"
  best_window="" best_view=""
  for ((i = 0; i < runs; ++i)); do
    timed_run "$i" "$plugin" "$output"
    if [[ -z $best_window ]] || ((written_ns < best_window)); then best_window=$written_ns; fi
    if [[ -z $best_view ]] || ((seen_ns < best_view)); then best_view=$seen_ns; fi
    if [[ $plugin == "$big" ]]; then
      cmp -s "$output" "$work/cli/output/PATCHED $name" || fail "the program's output differs from quillmend-cli's"
    fi
    timed_run_end
  done
}

driver_references --count "$count"
driver_display
big="$plugin"
time_window "$big"
big_window=$best_window big_view=$best_view
# What the window costs whatever the file: the dialog closing, the reply reaching the module, the
# views changing. A 1 MiB plugin of the same kind shows it; the rest is the run itself.
small="$data/bench-1MiB.esp"
if [[ ! -s $small || $gen -nt $small ]]; then
  "$gen" --size-mib 1 --plugin "$small" --db "$data/bench-1MiB.cells" > /dev/null
fi
small_count="$("$prog/quillmend-cli" patch --app-dir "$work/cli-small" --db "$data/bench-1MiB.cells" "$small" |
  sed -n 's/.* \([0-9][0-9]*\) rewritten.*/\1/p')"
[[ -n $small_count ]] || fail "quillmend-cli could not patch the 1 MiB plugin"
driver_references --count "$small_count"
rm "$prog/assets/Morrowind_cells"
ln -s "$data/bench-1MiB.cells" "$prog/assets/Morrowind_cells"
time_window "$small"
fixed=$best_window
best_window=$big_window best_view=$big_view

awk -v bytes="$(stat -c %s "$plugin")" -v count="$count" -v runs="$runs" -v cli="$best_cli" -v window="$best_window" \
    -v view="$best_view" -v fixed="$fixed" -v target="$target" -v strict="$strict" 'BEGIN {
  printf "plugin: %.1f MiB, %d references rewritten\n\n", bytes / 1048576, count
  printf "%-40s %10s %8s\n", "", "best of " runs, "vs cli"
  printf "%-40s %8.3f s %7.2fx\n", "quillmend-cli patch", cli / 1e9, 1
  printf "%-40s %8.3f s %7.2fx\n", "window: file chosen -> output written", window / 1e9, window / cli
  printf "%-40s %8.3f s %7.2fx\n", "window: file chosen -> final view seen", view / 1e9, view / cli
  printf "%-40s %8.3f s\n", "window, 1 MiB plugin: -> output written", fixed / 1e9
  printf "%-40s %8.3f s %7.2fx\n", "the run through the window (difference)", (window - fixed) / 1e9, (window - fixed) / cli
  printf "%-40s %10s %7.2fx\n\n", "target (the run through the window)", "", target
  ok = (window - fixed) / cli <= target
  printf "window run: %s\n", ok ? "within target" : "OVER TARGET"
  exit (strict && !ok) ? 1 : 0
}'
