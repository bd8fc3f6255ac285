#!/usr/bin/env bash
# Measures how long the file-open dialog keeps the user waiting: the real program under a virtual X
# server, driven like a user (scripts/app_driver.bash), the GTK dialog answered by typing a 1 MiB
# plugin's path and pressing Return. Each run times, from the Return key that the dialog accepts:
#   - the path reaching the module: the moment the program opens the plugin, which it does as soon
#     as the module has the path (an inotify watch on the plugin; the dialog itself only stats it);
#   - the dialog gone from the screen (no visible window of the program's but its main one).
# The time of the key is taken before xdotool starts, so its own start counts in both.
# A Return typed before the dialog has looked the typed folder up is lost (see choose_in_dialog):
# when nothing happens for 2 s, Return is pressed again and the time counts from the last one.
# Prints the median, the least and the most of the runs. Builds nothing: expects the linux preset
# built (bash scripts/build.sh linux).
#
# usage: bench/dialog_bench.sh [--runs N] [--strict] [--keep]
#   --runs N   runs (default 10)
#   --strict   exit 1 when the median time to the module is over 100 ms
#   --keep     leave the work folder (the program's logs, the times) and print it
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
runs=10 strict=0 keep=0 target_ms=100

fail() { echo "dialog_bench: error: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --strict) strict=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument: $1" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs needs a positive count, not $runs"

# shellcheck source=../scripts/app_driver.bash
source "$root/scripts/app_driver.bash"
watch_pid=""
# The processes' exit codes are no failure here: a killed one ends with 143.
bench_end() {
  if [[ -n $watch_pid ]]; then kill "$watch_pid" 2>/dev/null; wait "$watch_pid" 2>/dev/null || true; fi
  driver_stop || true
  if ((keep)); then echo "dialog_bench: work folder kept: $work"; else rm -rf "$work"; fi
}
driver_suite dialog_bench Xvfb xdotool import compare convert python3 -- \
  app/quillmend app/quillmend-cli app/data/app.so tests/quillmend-app-screens bench/quillmend-gen-plugin
trap bench_end EXIT

plugin="$work/data/bench-1MiB.esp" db="$work/data/bench-1MiB.cells"
mkdir -p "$work/data"
"$build/bench/quillmend-gen-plugin" --size-mib 1 --plugin "$plugin" --db "$db" > /dev/null
ln -s "$db" "$prog/assets/Morrowind_cells"
count="$("$prog/quillmend-cli" patch --app-dir "$work/cli" --db "$db" "$plugin" |
  sed -n 's/.* \([0-9][0-9]*\) rewritten.*/\1/p')"
[[ -n $count ]] || fail "quillmend-cli could not patch the generated plugin"
driver_references --count "$count"
driver_display

# Writes the wall time in nanoseconds of each opening of the plugin, one a line, from the moment it
# has written "ready".
python3 - "$plugin" > "$work/opens" <<'PY' &
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_OPEN = 0x20
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_OPEN) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
print("ready", flush=True)
while True:
    os.read(fd, 4096)
    print(time.time_ns(), flush=True)
PY
watch_pid=$!
wait_until 30 grep -q ready "$work/opens" || fail "the inotify watch did not start"

# The first opening of the plugin after `chosen_at`; empty when none yet.
opened_after() { awk -v t="$chosen_at" '$1 ~ /^[0-9]+$/ && $1 > t { print; exit }' "$work/opens"; }
plugin_opened() { [[ -n $(opened_after) ]]; }

to_module=() to_closed=()
for ((run = 0; run < runs; ++run)); do
  rm -rf "$prog/output"
  start_program "$run"
  wait_for_view start
  click $start_button
  wait_for_dialog
  type_path "$plugin"
  opened="" closed=""
  for attempt in $(seq 10); do
    chosen_at="$(date +%s%N)"
    xdotool key Return
    deadline=$(($(date +%s%N) + 2000000000))
    while (($(date +%s%N) < deadline)); do
      [[ -z $closed ]] && dialog_closed && closed="$(date +%s%N)"
      [[ -z $opened ]] && opened="$(opened_after)"
      [[ -n $opened && -n $closed ]] && break 2
      sleep 0.002
    done
    [[ -n $opened || -n $closed ]] && break
  done
  [[ -n $opened || -n $closed ]] || fail "run $run: the dialog took none of 10 Returns"
  [[ -n $opened ]] || wait_until 20 plugin_opened || fail "run $run: the program did not open the plugin"
  opened="$(opened_after)"
  wait_until 20 dialog_closed || fail "run $run: the dialog stayed open"
  [[ -n $closed ]] || closed="$(date +%s%N)"
  to_module+=($(((opened - chosen_at) / 1000000)))
  to_closed+=($(((closed - chosen_at) / 1000000)))
  echo "run $((run + 1)): module ${to_module[-1]} ms, dialog gone ${to_closed[-1]} ms (Return pressed $attempt times)"
  wait_dialog_closed
  wait_for_view final 120
  click $final_button
  wait_for_exit
  ((exit_code == 0)) || fail "run $run: the program exited with $exit_code"
done

summary() { # label values...
  local label="$1"
  shift
  printf '%s\n' "$@" | sort -n | awk -v label="$label" '{ v[NR] = $1 } END {
    median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-42s %8.1f %6d %6d\n", label, median, v[1], v[NR]
  }'
}
echo
printf '%-42s %8s %6s %6s\n' "Return -> (ms, $runs runs)" median min max
summary "path at the module (plugin opened)" "${to_module[@]}"
summary "dialog gone from the screen" "${to_closed[@]}"
median="$(printf '%s\n' "${to_module[@]}" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
if awk -v m="$median" -v t="$target_ms" 'BEGIN { exit !(m <= t) }'; then
  echo "dialog: within target ($target_ms ms)"
else
  echo "dialog: OVER TARGET ($target_ms ms)"
  ((strict == 0)) || exit 1
fi
