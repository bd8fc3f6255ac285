#!/usr/bin/env bash
# Measures the whole `quillmend-cli patch` of a plugin whose tables come from its masters (no
# database serves it), on generated editions of the real game's size: a French Morrowind.esm of
# about 80 MB, a Tribunal.esm of about 10 MB, and a 10 MiB plugin naming both, in a Data Files
# folder. Beside it, in pairs, `cat` of the masters to /dev/null: the floor, reading them once. The
# figures are the medians of the runs and of the pairs' ratios; peak memory (GNU time) against the
# masters' size. One checked run first: the output must equal the generator's expected French plugin.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: bench/run_masters_bench.sh [--cache DIR] [--runs N] [--strict]
#   --cache DIR   keep the generated files in DIR and reuse them (default: a temp folder)
#   --runs N      pairs (default 5)
#   --strict      exit 1 when a target is missed (the patch within 1.0 s, memory within 0.5x the masters)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
cli="$build/app/quillmend-cli"
gen="$build/app/quillmend-gen-pair"
cache="" runs=5 strict=0
time_target=1.0 memory_target=0.5

die() { echo "run_masters_bench: error: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive count, not $runs"
[[ -x $cli && -x $gen ]] || die "build the linux preset first (bash scripts/build.sh linux)"
[[ -x /usr/bin/time ]] || die "GNU time is missing (Debian package time)"

work="$(mktemp -d -t quillmend-masters-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
data="${cache:-$work/data}"
mkdir -p "$data"
world="$data/masters-76-9.5-10"
if [[ ! -s $world/expected/Everything.esp || $gen -nt $world/expected/Everything.esp ]]; then
  echo "generating the masters and the plugin in $world ..." >&2
  rm -rf "$world"
  "$gen" --masters "$world" --master-mib 76 --expansion-mib 9.5 --plugin-mib 10 > /dev/null
fi
files="$world/Data Files"
plugin="$files/Everything.esp"
masters=("$files/Morrowind.esm" "$files/Tribunal.esm")
master_bytes=$(($(stat -c %s "${masters[0]}") + $(stat -c %s "${masters[1]}")))
app="$work/app"
output="$app/output/PATCHED Everything.esp"
mkdir -p "$app"
patch=("$cli" patch --app-dir "$app" --openmw-cfg "$work/no openmw.cfg" "$plugin")
cat "$plugin" "${masters[@]}" > /dev/null # from the page cache in every run

"${patch[@]}" > "$work/check.out" 2> "$work/check.err" || die "the patch failed: $(cat "$work/check.err")"
cmp -s "$output" "$world/expected/Everything.esp" || die "the patched plugin is not the expected French one"

measure() {
  local start end
  start="$(date +%s%N)"
  /usr/bin/time -f %M -o "$work/peak" "$@" > /dev/null 2> "$work/err" || die "$* failed: $(cat "$work/err")"
  end="$(date +%s%N)"
  ns=$((end - start))
  kib="$(tail -n 1 "$work/peak")"
}
peak=0
: > "$work/pairs"
for ((i = 0; i < runs; ++i)); do
  measure cat "${masters[@]}"
  cat_ns=$ns
  rm -rf "$app/output"
  measure "${patch[@]}"
  if ((kib > peak)); then peak=$kib; fi
  echo "$cat_ns $ns" >> "$work/pairs"
done

awk -v bytes="$master_bytes" -v peak="$peak" -v tt="$time_target" -v mt="$memory_target" -v strict="$strict" '
function median(values, n,    i, j, t, sorted) {
  for (i = 1; i <= n; ++i) sorted[i] = values[i]
  for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
{ n++; cat_[n] = $1; patch[n] = $2; ratio[n] = $2 / $1 }
END {
  printf "masters: %.1f MB (Morrowind.esm and Tribunal.esm), plugin: Everything.esp\n\n", bytes / 1e6
  printf "%-34s %12s %16s %14s %9s\n", "", "median time", "median of pairs", "peak memory", "vs masters"
  printf "%-34s %10.3f s %16s\n", "cat of the masters (the floor)", median(cat_, n) / 1e9, "1.00x cat"
  t = median(patch, n) / 1e9
  m = peak * 1024 / bytes
  printf "%-34s %10.3f s %12.2fx cat %10.1f MiB %8.2fx\n", "quillmend-cli patch (masters)", t, median(ratio, n), peak / 1024, m
  printf "%-34s %10.3f s %16s %14s %8.2fx\n\n", "target", tt, "", "", mt
  printf "%d pairs\n", n
  printf "time: %s; memory: %s\n", t <= tt ? "within target" : "OVER TARGET", m <= mt ? "within target" : "OVER TARGET"
  exit (strict && !(t <= tt && m <= mt)) ? 1 : 0
}' "$work/pairs"
