#!/usr/bin/env bash
# Measures, in one run and side by side, `cp` of a generated plugin and the command line's whole
# patch of it (best wall time of N runs each, interleaved), and the patch's peak memory against the
# file's size. For scale it also times the plain read of the file into one buffer and its write
# (dd with a block as large as the file), which is what any patch that holds the file must do at
# least; cp itself copies inside the kernel (copy_file_range) and touches no user memory.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: bench/run_patch_bench.sh [--cache DIR] [--size-mib N] [--seed N] [--runs N] [--strict]
#   --cache DIR   keep the generated plugin and database in DIR and reuse them (default: a temp folder)
#   --size-mib N  size of the plugin (default 100)
#   --seed N      generator seed (default 1)
#   --runs N      runs of each command; the best counts (default 5)
#   --strict      exit 1 when a target is missed (patch within 2.5x cp, peak memory within 1.5x the file)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
cli="$build/app/quillmend-cli"
gen="$build/bench/quillmend-gen-plugin"
cache="" size=100 seed=1 runs=5 strict=0
time_target=2.5 memory_target=1.5

die() { echo "run_patch_bench: error: $*" >&2; exit 1; }

while (($#)); do
  case "$1" in
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --size-mib) size="${2:?--size-mib needs a number}"; shift 2 ;;
    --seed) seed="${2:?--seed needs a number}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive count, not $runs"

[[ -x $cli ]] || die "no $cli: build the linux preset first (bash scripts/build.sh linux)"
[[ -x $gen ]] || die "no $gen: build the linux preset first (bash scripts/build.sh linux)"
[[ -x /usr/bin/time ]] || die "GNU time is missing (Debian package time)"

work="$(mktemp -d -t quillmend-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
data="${cache:-$work/data}"
mkdir -p "$data"

name="bench-${size}MiB-seed${seed}"
plugin="$data/$name.esp"
db="$data/$name.cells"
stats="$data/$name.stats"
# Generated files are reused while they are newer than the generator that made them.
if [[ ! -s $stats || ! -s $plugin || ! -s $db || $gen -nt $stats ]]; then
  echo "generating a ${size} MiB plugin and its cell database in $data ..." >&2
  "$gen" --size-mib "$size" --seed "$seed" --plugin "$plugin" --db "$db" > "$stats.part"
  mv "$stats.part" "$stats"
fi
stat_of() { awk -v key="$1" '$1 == key { print $2 }' "$stats"; }
bytes="$(stat_of bytes)"
[[ $(stat -c %s "$plugin") == "$bytes" ]] || die "$plugin is not the generated file; remove it or the cache"

app="$work/app"
copy="$work/copy.esp"
output="$app/output/PATCHED $name.esp"
mkdir -p "$app"
cat "$plugin" "$db" > /dev/null # both read from the page cache in every run

# One checked run first: the patch must give the counts and the bytes that the generator expects.
"$cli" patch --json --app-dir "$app" --db "$db" "$plugin" > "$work/check.json" 2> "$work/check.err" ||
  die "quillmend-cli patch failed: $(cat "$work/check.err" "$work/check.json")"
read -r objects rewritten < <(python3 -c '
import json, sys
result = json.loads(open(sys.argv[1]).readline())
print(result["objects"], result["rewritten"])' "$work/check.json")
[[ $objects == "$(stat_of objects)" ]] || die "the patch cut $objects objects, the generator expects $(stat_of objects)"
[[ $rewritten == "$(stat_of rewritten)" ]] || die "the patch rewrote $rewritten references, the generator expects $(stat_of rewritten)"
[[ $(stat -c %s "$output") == "$bytes" ]] || die "the patched file is not $bytes bytes long"
changed="$(cmp -l "$plugin" "$output" | wc -l || true)"
((changed >= rewritten && changed <= 3 * rewritten)) ||
  die "$changed bytes differ from the input for $rewritten rewritten references"

# Runs a command under GNU time; sets ns (wall time in nanoseconds) and kib (peak memory).
measure() {
  local start end
  start="$(date +%s%N)"
  /usr/bin/time -f %M -o "$work/peak" "$@" > /dev/null 2> "$work/err" || die "$* failed: $(cat "$work/err")"
  end="$(date +%s%N)"
  ns=$((end - start))
  kib="$(tail -n 1 "$work/peak")"
}

best_cp="" best_dd="" best_patch="" peak_cp=0 peak_dd=0 peak_patch=0
for ((i = 0; i < runs; ++i)); do
  rm -f "$copy"
  measure cp "$plugin" "$copy"
  if [[ -z $best_cp ]] || ((ns < best_cp)); then best_cp=$ns; fi
  if ((kib > peak_cp)); then peak_cp=$kib; fi
  rm -f "$copy"
  measure dd if="$plugin" of="$copy" bs="$bytes" count=1 iflag=fullblock status=none
  if [[ -z $best_dd ]] || ((ns < best_dd)); then best_dd=$ns; fi
  if ((kib > peak_dd)); then peak_dd=$kib; fi
  rm -rf "$app/output"
  measure "$cli" patch --app-dir "$app" --db "$db" "$plugin"
  if [[ -z $best_patch ]] || ((ns < best_patch)); then best_patch=$ns; fi
  if ((kib > peak_patch)); then peak_patch=$kib; fi
done

awk -v bytes="$bytes" -v cp="$best_cp" -v patch="$best_patch" -v mcp="$peak_cp" -v mpatch="$peak_patch" \
    -v dd="$best_dd" -v mdd="$peak_dd" \
    -v runs="$runs" -v objects="$objects" -v lookups="$(stat_of lookups)" -v rewritten="$rewritten" \
    -v tables="$(stat_of tables)" -v tt="$time_target" -v mt="$memory_target" -v strict="$strict" '
BEGIN {
  mib = bytes / 1048576
  printf "plugin: %.1f MiB, %d objects, %d lookups, %d rewritten, %d tables\n\n", mib, objects, lookups, rewritten, tables
  printf "%-22s %14s %8s %14s %9s\n", "", "best of " runs, "vs cp", "peak memory", "vs file"
  printf "%-22s %12.3f s %7.2fx %10.1f MiB %8.2fx\n", "cp", cp / 1e9, 1, mcp / 1024, mcp * 1024 / bytes
  printf "%-22s %12.3f s %7.2fx %10.1f MiB %8.2fx\n", "read + write (dd)", dd / 1e9, dd / cp, mdd / 1024, mdd * 1024 / bytes
  time_ratio = patch / cp
  memory_ratio = mpatch * 1024 / bytes
  printf "%-22s %12.3f s %7.2fx %10.1f MiB %8.2fx\n", "quillmend-cli patch", patch / 1e9, time_ratio, mpatch / 1024, memory_ratio
  printf "%-22s %14s %7.2fx %14s %8.2fx\n\n", "target", "", tt, "", mt
  time_ok = time_ratio <= tt
  memory_ok = memory_ratio <= mt
  printf "time: %s; memory: %s\n", time_ok ? "within target" : "OVER TARGET", memory_ok ? "within target" : "OVER TARGET"
  exit (strict && !(time_ok && memory_ok)) ? 1 : 0
}'
