#!/usr/bin/env bash
# Measures side by side, in pairs, `cp` of a generated plugin and the command line's whole patch of
# it: each pair runs cp then the patch, the ratio of the pair is patch / cp, and the median of the
# ratios is the figure (a pair holds even while the machine's speed drifts). Also measures, in pairs
# of their own, a plain read + write of the file into one buffer (dd, one block) and `patch --fsync`
# against the plain patch (the cost of flushing the output and its folder to the disk). Peak memory
# (GNU time) is the largest of the runs, against the file's size.
# With --busy, the pairs run again beside twice as many busy loops as cores (started and ended by
# this script, by their PIDs), and the patch's ratio to cp there is given too.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: bench/run_patch_bench.sh [--cache DIR] [--size-mib N] [--seed N] [--coverage X] [--extra-rows X] [--runs N] [--busy] [--strict]
#   --cache DIR       keep the generated plugin and database in DIR and reuse them (default: a temp folder)
#   --size-mib N      size of the plugin (default 100)
#   --seed N          generator seed (default 1)
#   --coverage X      share of references in known cells that have a row (generator default 0.9)
#   --extra-rows X    rows per covered reference for references the plugin lacks (generator default 0.25)
#   --runs N          pairs of each comparison (default 11)
#   --busy            also run the pairs beside 2 x nproc busy loops
#   --strict          exit 1 when a target is missed (patch within 1.5x cp, peak memory within 0.5x the file)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
cli="$build/app/quillmend-cli"
gen="$build/bench/quillmend-gen-plugin"
cache="" size=100 seed=1 runs=11 strict=0 busy=0 coverage="" extra=""
time_target=1.5 memory_target=0.5

die() { echo "run_patch_bench: error: $*" >&2; exit 1; }

while (($#)); do
  case "$1" in
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --size-mib) size="${2:?--size-mib needs a number}"; shift 2 ;;
    --seed) seed="${2:?--seed needs a number}"; shift 2 ;;
    --coverage) coverage="${2:?--coverage needs a share}"; shift 2 ;;
    --extra-rows) extra="${2:?--extra-rows needs a number}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --busy) busy=1; shift ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive count, not $runs"

[[ -x $cli ]] || die "no $cli: build the linux preset first (bash scripts/build.sh linux)"
[[ -x $gen ]] || die "no $gen: build the linux preset first (bash scripts/build.sh linux)"
[[ -x /usr/bin/time ]] || die "GNU time is missing (Debian package time)"

work="$(mktemp -d -t quillmend-bench.XXXXXX)"
busy_pids=() # the busy loops this script started: only those are ended, by their PIDs
trap '((${#busy_pids[@]} == 0)) || kill "${busy_pids[@]}" 2> /dev/null; rm -rf "$work"' EXIT
data="${cache:-$work/data}"
mkdir -p "$data"

name="bench-${size}MiB-seed${seed}${coverage:+-cov$coverage}${extra:+-extra$extra}"
gen_args=(--size-mib "$size" --seed "$seed")
[[ -z $coverage ]] || gen_args+=(--coverage "$coverage")
[[ -z $extra ]] || gen_args+=(--extra-rows "$extra")
plugin="$data/$name.esp"
db="$data/$name.cells"
stats="$data/$name.stats"
# Generated files are reused while they are newer than the generator that made them.
if [[ ! -s $stats || ! -s $plugin || ! -s $db || $gen -nt $stats ]]; then
  echo "generating a ${size} MiB plugin and its cell database in $data ..." >&2
  "$gen" "${gen_args[@]}" --plugin "$plugin" --db "$db" > "$stats.part"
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

peak_patch=0 peak_fsync=0 peak_dd=0
# Runs the pairs, one line of times per round into the file $1.
run_pairs() {
: > "$1"
for ((i = 0; i < runs; ++i)); do
  rm -f "$copy"
  measure cp "$plugin" "$copy"
  cp_ns=$ns
  rm -rf "$app/output"
  measure "$cli" patch --app-dir "$app" --db "$db" "$plugin"
  patch_ns=$ns
  if ((kib > peak_patch)); then peak_patch=$kib; fi
  rm -f "$copy"
  measure dd if="$plugin" of="$copy" bs="$bytes" count=1 iflag=fullblock status=none
  dd_ns=$ns
  if ((kib > peak_dd)); then peak_dd=$kib; fi
  rm -rf "$app/output"
  measure "$cli" patch --fsync --app-dir "$app" --db "$db" "$plugin"
  fsync_ns=$ns
  if ((kib > peak_fsync)); then peak_fsync=$kib; fi
  echo "$cp_ns $patch_ns $dd_ns $fsync_ns" >> "$1"
done
cmp -s "$plugin" "$copy" || die "the last copy differs from the plugin"
}
run_pairs "$work/pairs"
busy_count=0
if ((busy)); then
  busy_count=$((2 * $(nproc)))
  while ((${#busy_pids[@]} < busy_count)); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
  quiet_peaks=("$peak_patch" "$peak_dd" "$peak_fsync") # the table gives those of the quiet pairs
  run_pairs "$work/busy"
  kill "${busy_pids[@]}"
  wait "${busy_pids[@]}" 2> /dev/null || true
  busy_pids=()
  peak_patch=${quiet_peaks[0]} peak_dd=${quiet_peaks[1]} peak_fsync=${quiet_peaks[2]}
fi

status=0
awk -v bytes="$bytes" -v runs="$runs" -v objects="$objects" -v lookups="$(stat_of lookups)" -v rewritten="$rewritten" \
    -v tables="$(stat_of tables)" -v tt="$time_target" -v mt="$memory_target" -v strict="$strict" \
    -v mpatch="$peak_patch" -v mdd="$peak_dd" -v mfsync="$peak_fsync" '
function median(values, n,    i, j, t, sorted) {
  for (i = 1; i <= n; ++i) sorted[i] = values[i]
  for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
{ n++; cp[n] = $1; patch[n] = $2; dd[n] = $3; fsync[n] = $4; rpatch[n] = $2 / $1; rdd[n] = $3 / $1; rfsync[n] = $4 / $2 }
END {
  mib = bytes / 1048576
  printf "plugin: %.1f MiB, %d objects, %d lookups, %d rewritten, %d tables\n\n", mib, objects, lookups, rewritten, tables
  printf "%-24s %12s %16s %14s %9s\n", "", "median time", "median of pairs", "peak memory", "vs file"
  printf "%-24s %10.3f s %16s %14s %9s\n", "cp", median(cp, n) / 1e9, "1.00x cp", "", ""
  printf "%-24s %10.3f s %13.2fx cp %10.1f MiB %8.2fx\n", "read + write (dd)", median(dd, n) / 1e9, median(rdd, n), mdd / 1024, mdd * 1024 / bytes
  time_ratio = median(rpatch, n)
  memory_ratio = mpatch * 1024 / bytes
  printf "%-24s %10.3f s %13.2fx cp %10.1f MiB %8.2fx\n", "quillmend-cli patch", median(patch, n) / 1e9, time_ratio, mpatch / 1024, memory_ratio
  printf "%-24s %10.3f s %10.2fx patch %10.1f MiB %8.2fx\n", "quillmend-cli patch --fsync", median(fsync, n) / 1e9, median(rfsync, n), mfsync / 1024, mfsync * 1024 / bytes
  printf "%-24s %12s %13.2fx cp %14s %8.2fx\n\n", "target", "", tt, "", mt
  printf "%d pairs of each\n", n
  time_ok = time_ratio <= tt
  memory_ok = memory_ratio <= mt
  printf "time: %s; memory: %s\n", time_ok ? "within target" : "OVER TARGET", memory_ok ? "within target" : "OVER TARGET"
  exit (strict && !(time_ok && memory_ok)) ? 1 : 0
}' "$work/pairs" || status=$?
if ((busy)); then
  awk -v busy="$busy_count" '
function median(values, n,    i, j, t, sorted) {
  for (i = 1; i <= n; ++i) sorted[i] = values[i]
  for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
FNR == NR { nq++; quiet[nq] = $2; next }
{ n++; cp[n] = $1; patch[n] = $2; rpatch[n] = $2 / $1 }
END {
  printf "\nbeside %d busy loops (2 x nproc), %d pairs:\n", busy, n
  printf "%-24s %10.3f s %16s\n", "cp", median(cp, n) / 1e9, "1.00x cp"
  printf "%-24s %10.3f s %13.2fx cp %10.2fx the quiet patch\n", "quillmend-cli patch", median(patch, n) / 1e9, median(rpatch, n), median(patch, n) / median(quiet, nq)
}' "$work/pairs" "$work/busy"
fi
exit "$status"
