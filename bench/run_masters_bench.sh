#!/usr/bin/env bash
# Measures the whole `quillmend-cli patch` of plugins whose tables come from their masters (no
# database serves them), on generated editions of the real game's size in a Data Files folder: a
# French Morrowind.esm of about 80 MB, a Tribunal.esm of about 10 MB, and plugins naming both.
# - By default, the world grown from small cells (quillmend-gen-pair --master-mib 76 ...) and its
#   10 MiB Everything.esp, in pairs with `cat` of the masters to /dev/null: the floor, reading them once.
# - --dense: the dense world (quillmend-gen-pair --dense: 1,300 exteriors with land, 1,700 interiors,
#   210,000 references; a 10 MiB Everything.esp changing 900 of their cells), against `cat` likewise.
# - --batch: 50 plugins of about 200 KiB of the dense world patched in one command, in pairs with
#   the patch of one of them alone.
# The figures are the medians of the runs and of the pairs' ratios; peak memory (GNU time) against
# the masters' size. One checked run first: each output must equal the generator's expected French
# plugin. With --busy, the pairs run again beside twice as many busy loops as cores, and the patch's
# median beside them is set against its quiet one.
# Builds nothing: expects the linux preset built (bash scripts/build.sh linux).
#
# usage: bench/run_masters_bench.sh [--dense | --batch] [--busy] [--cache DIR] [--runs N] [--strict]
#   --dense       the dense world (target: the patch within 5x cat of the masters)
#   --batch       the batch of 50 plugins (target: within 2x the patch of one)
#   --busy        also run the pairs beside 2 x nproc busy loops (target: within 3.5x the quiet time)
#   --cache DIR   keep the generated files in DIR and reuse them (default: a temp folder)
#   --runs N      pairs (default 5)
#   --strict      exit 1 when a target is missed (memory: within 0.5x the masters; time: the
#                 target above, by default the patch within 10x cat of the masters)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
cli="$build/app/quillmend-cli"
gen="$build/app/quillmend-gen-pair"
mode=grown busy=0 cache="" runs=5 strict=0
memory_target=0.5 busy_target=3.5 batch_size=50

die() { echo "run_masters_bench: error: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --dense|--batch) [[ $mode == grown ]] || die "--dense and --batch are two benchmarks: give one"; mode="${1#--}"; shift ;;
    --busy) busy=1; shift ;;
    --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    -h|--help) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive count, not $runs"
[[ -x $cli && -x $gen ]] || die "build the linux preset first (bash scripts/build.sh linux)"
[[ -x /usr/bin/time ]] || die "GNU time is missing (Debian package time)"

work="$(mktemp -d -t quillmend-masters-bench.XXXXXX)"
busy_pids=()
# Ends the busy loops this script started, by their PIDs, and only those.
stop_busy() {
  if ((${#busy_pids[@]})); then
    kill "${busy_pids[@]}" 2> /dev/null || true
    wait "${busy_pids[@]}" 2> /dev/null || true
    busy_pids=()
  fi
}
trap 'stop_busy; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
data="${cache:-$work/data}"
mkdir -p "$data"

# generate FOLDER OPTION...: the world in FOLDER, unless it is there and newer than the generator.
generate() {
  local world="$1"; shift
  if [[ ! -s $world/expected/Everything.esp || $gen -nt $world/expected/Everything.esp ]]; then
    echo "generating the masters and the plugins in $world ..." >&2
    rm -rf "$world"
    "$gen" --masters "$world" "$@" > /dev/null
  fi
}
if [[ $mode == grown ]]; then
  world="$data/masters-76-9.5-10"
  generate "$world" --master-mib 76 --expansion-mib 9.5 --plugin-mib 10
else
  world="$data/masters-dense-batch-$batch_size"
  generate "$world" --dense --batch "$batch_size"
fi
files="$world/Data Files"
masters=("$files/Morrowind.esm" "$files/Tribunal.esm")
master_bytes=$(($(stat -c %s "${masters[0]}") + $(stat -c %s "${masters[1]}")))
app="$work/app"
mkdir -p "$app"
patch=("$cli" patch --app-dir "$app" --openmw-cfg "$work/no openmw.cfg")
if [[ $mode == batch ]]; then
  plugins=()
  for ((i = 1; i <= batch_size; ++i)); do plugins+=("$(printf 'Batch%02d.esp' "$i")"); done
  base=("${patch[@]}" "$files/${plugins[0]}")
  base_label="patch of ${plugins[0]} alone"
  measured=("${patch[@]}" "${plugins[@]/#/$files/}")
  measured_label="patch of the $batch_size in one"
  unit="one"
  time_target=2.0 ratio_target=1
else
  plugins=(Everything.esp)
  base=(cat "${masters[@]}")
  base_label="cat of the masters (the floor)"
  measured=("${patch[@]}" "$files/Everything.esp")
  measured_label="quillmend-cli patch (masters)"
  unit="cat"
  if [[ $mode == dense ]]; then time_target=5.0 ratio_target=1; else time_target=10.0 ratio_target=1; fi
fi
cat "${masters[@]}" "${plugins[@]/#/$files/}" > /dev/null # from the page cache in every run

# check COMMAND...: runs the patch once and compares each output it wrote with the expected one.
check() {
  rm -rf "$app/output"
  "$@" > "$work/check.out" 2> "$work/check.err" || die "the patch failed: $(cat "$work/check.err")"
  for plugin in "${plugins[@]}"; do
    [[ -e "$app/output/PATCHED $plugin" ]] || continue
    cmp -s "$app/output/PATCHED $plugin" "$world/expected/$plugin" || die "the patched $plugin is not the expected French one"
    ((++checked))
  done
}
checked=0
check "${measured[@]}"
((checked == ${#plugins[@]})) || die "the patch wrote $checked of the ${#plugins[@]} outputs"
if [[ $mode == batch ]]; then check "${base[@]}"; fi

measure() {
  local start end
  start="$(date +%s%N)"
  /usr/bin/time -f %M -o "$work/peak" "$@" > /dev/null 2> "$work/err" || die "$* failed: $(cat "$work/err")"
  end="$(date +%s%N)"
  ns=$((end - start))
  kib="$(tail -n 1 "$work/peak")"
}
# pairs FILE: runs the pairs, the base then the measured command, each line "base_ns measured_ns
# measured_peak_kib" in FILE.
pairs() {
  : > "$1"
  for ((i = 0; i < runs; ++i)); do
    rm -rf "$app/output"
    measure "${base[@]}"
    local base_ns=$ns
    rm -rf "$app/output"
    measure "${measured[@]}"
    echo "$base_ns $ns $kib" >> "$1"
  done
}
pairs "$work/quiet"
sets=("$work/quiet")
busy_count=0
if ((busy)); then
  busy_count=$((2 * $(nproc)))
  for ((b = 0; b < busy_count; ++b)); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
  pairs "$work/busy"
  stop_busy
  sets+=("$work/busy")
fi

awk -v bytes="$master_bytes" -v mt="$memory_target" -v tt="$time_target" -v ratio_target="$ratio_target" \
    -v bt="$busy_target" -v busy="$busy_count" -v strict="$strict" -v unit="$unit" \
    -v base_label="$base_label" -v measured_label="$measured_label" -v plugins="${plugins[*]}" '
function median(values, n,    i, j, t, sorted) {
  for (i = 1; i <= n; ++i) sorted[i] = values[i]
  for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
# The rows of one set of pairs: sets base_t, measured_t, ratio_m and peak.
function report(set, n,    i, b, m, r) {
  peak = 0
  for (i = 1; i <= n; ++i) { b[i] = base[set, i]; m[i] = measured[set, i]; r[i] = m[i] / b[i]; if (kib[set, i] > peak) peak = kib[set, i] }
  base_t = median(b, n) / 1e9; measured_t = median(m, n) / 1e9; ratio_m = median(r, n)
  printf "%-34s %10.3f s %11s %s\n", base_label, base_t, "1.00x", unit
  printf "%-34s %10.3f s %11.2fx %-4s %10.1f MiB %8.2fx\n", measured_label, measured_t, ratio_m, unit, peak / 1024, peak * 1024 / bytes
}
FILENAME ~ /quiet$/ { nq++; base["quiet", nq] = $1; measured["quiet", nq] = $2; kib["quiet", nq] = $3 }
FILENAME ~ /busy$/ { nb++; base["busy", nb] = $1; measured["busy", nb] = $2; kib["busy", nb] = $3 }
END {
  np = split(plugins, names, " ")
  printf "masters: %.1f MB (Morrowind.esm and Tribunal.esm), %s: %s%s\n\n", bytes / 1e6, (np > 1 ? np " plugins" : "plugin"), names[1],
         (np > 1 ? " ... " names[np] : "")
  printf "%-34s %12s %17s %14s %9s\n", "", "median time", "median of pairs", "peak memory", "vs masters"
  report("quiet", nq)
  quiet_t = measured_t
  time_ok = ratio_target ? ratio_m <= tt : measured_t <= tt
  memory_ok = peak * 1024 <= mt * bytes
  if (ratio_target) printf "%-34s %12s %11.2fx %-4s %14s %8.2fx\n\n", "target", "", tt, unit, "", mt
  else printf "%-34s %10.3f s %17s %14s %8.2fx\n\n", "target", tt, "", "", mt
  printf "%d pairs\n", nq
  printf "time: %s; memory: %s\n", time_ok ? "within target" : "OVER TARGET", memory_ok ? "within target" : "OVER TARGET"
  busy_ok = 1
  if (busy) {
    printf "\nbeside %d busy loops (2 x nproc):\n", busy
    report("busy", nb)
    busy_ok = measured_t <= bt * quiet_t
    printf "%d pairs; the patch beside them: %.2fx its quiet time (target %.2fx): %s\n", nb, measured_t / quiet_t, bt,
           busy_ok ? "within target" : "OVER TARGET"
  }
  exit (strict && !(time_ok && memory_ok && busy_ok)) ? 1 : 0
}' "${sets[@]}"
