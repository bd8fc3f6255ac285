#!/usr/bin/env bash
# Measures `quillmend-cli patch --install` of a whole Data Files folder against the patch of the same
# plugins alone (written to the output folder, nothing put in place): 50 plugins of about 200 KiB
# made against generated editions of the real game's size (quillmend-gen-pair --dense --batch 50: a
# French Morrowind.esm of about 80 MB, a Tribunal.esm of about 10 MB). The install adds, for each
# plugin, its reading and hashing before and after, the backup, the times and the rename.
# The pairs run in turn, the patch alone then the install; before each install (not timed) the
# English plugins are put back and the backups removed. The figures are the medians of the runs
# and of the pairs' ratios. One checked run first: each plugin put in place must equal the
# generator's expected French plugin, and `restore` must give back every original.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: bench/run_install_bench.sh [--cache DIR] [--runs N] [--strict]
#   --cache DIR   keep the generated files in DIR and reuse them (default: a temp folder)
#   --runs N      pairs (default 5)
#   --strict      exit 1 when the install's median of pairs is over 1.5x the patch alone
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
cli="$build/app/quillmend-cli"
gen="$build/app/quillmend-gen-pair"
cache="" runs=5 strict=0 target=1.5 batch_size=50

die() { echo "run_install_bench: error: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive count, not $runs"
[[ -x $cli && -x $gen ]] || die "build the linux preset first (bash scripts/build.sh linux)"

work="$(mktemp -d -t quillmend-install-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
data="${cache:-$work/data}"
world="$data/masters-dense-batch-$batch_size"
if [[ ! -s $world/expected/Batch01.esp || $gen -nt $world/expected/Batch01.esp ]]; then
  echo "generating the masters and the plugins in $world ..." >&2
  rm -rf "$world"
  mkdir -p "$data"
  "$gen" --masters "$world" --dense --batch "$batch_size" > /dev/null
fi

plugins=()
for ((i = 1; i <= batch_size; ++i)); do plugins+=("$(printf 'Batch%02d.esp' "$i")"); done
files="$work/game/Data Files"
app="$work/app"
mkdir -p "$files" "$app"
cp "$world/Data Files/Morrowind.esm" "$world/Data Files/Tribunal.esm" "$files/"
# The English plugins back in place, with their generated times, and no backup left.
reset_plugins() {
  rm -rf "$files/Quillmend backup"
  for plugin in "${plugins[@]}"; do cp -p "$world/Data Files/$plugin" "$files/$plugin"; done
}
options=(--app-dir "$app" --openmw-cfg "$work/no openmw.cfg")
alone=("$cli" patch "${options[@]}" "${plugins[@]/#/$files/}")
install=("$cli" patch --install "${options[@]}" "$files")

reset_plugins
"${install[@]}" > "$work/check.out" 2> "$work/check.err" || die "the install failed: $(cat "$work/check.err")"
for plugin in "${plugins[@]}"; do
  cmp -s "$files/$plugin" "$world/expected/$plugin" || die "the installed $plugin is not the expected French one"
done
"$cli" restore --data-dir "$files" > /dev/null 2> "$work/check.err" || die "the restore failed: $(cat "$work/check.err")"
for plugin in "${plugins[@]}"; do
  cmp -s "$files/$plugin" "$world/Data Files/$plugin" || die "the restored $plugin is not the original"
done

measure() {
  local start end
  start="$(date +%s%N)"
  "$@" > /dev/null 2> "$work/err" || die "$* failed: $(cat "$work/err")"
  end="$(date +%s%N)"
  ns=$((end - start))
}
cat "$files"/* > /dev/null # from the page cache in every run
: > "$work/pairs"
for ((i = 0; i < runs; ++i)); do
  rm -rf "$app/output"
  measure "${alone[@]}"
  alone_ns=$ns
  reset_plugins
  measure "${install[@]}"
  echo "$alone_ns $ns" >> "$work/pairs"
done

awk -v target="$target" -v strict="$strict" -v count="$batch_size" '
function median(values, n,    i, j, t, sorted) {
  for (i = 1; i <= n; ++i) sorted[i] = values[i]
  for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
{ n++; a[n] = $1; b[n] = $2; r[n] = $2 / $1 }
END {
  ratio = median(r, n)
  printf "%d plugins through the dense masters, %d pairs\n\n", count, n
  printf "%-36s %12s %17s\n", "", "median time", "median of pairs"
  printf "%-36s %10.3f s %15s\n", "patch of the " count " alone", median(a, n) / 1e9, "1.00x"
  printf "%-36s %10.3f s %14.2fx\n", "patch --install of the folder", median(b, n) / 1e9, ratio
  printf "%-36s %12s %14.2fx\n\n", "target", "", target
  printf "time: %s\n", ratio <= target ? "within target" : "OVER TARGET"
  exit (strict && ratio > target) ? 1 : 0
}' "$work/pairs"
