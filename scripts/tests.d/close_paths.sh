#!/usr/bin/env bash
# The program's ways to end, repeated: each round starts the real quillmend of the linux build
# under a virtual X server and ends it one way, in turn:
#   fermer  a damaged plugin picked in the file-open dialog, then "Fermer" on the failure view
#   final   a small plugin patched, then "Ouvrir le dossier et fermer" on the final view
#   request the window system's close request (WM_DELETE_WINDOW) on the start view
# Every round must end with exit code 0 and no X error in the program's output. The suite runs a
# few rounds; on a loaded machine run many (see the README's reliability section).
#
# usage: scripts/tests.d/close_paths.sh [--rounds N] [--keep]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
rounds=6 keep=0
fail() { echo "close_paths: FAIL: $*" >&2; exit 1; }
while (($#)); do
  case "$1" in
    --rounds) rounds="${2:?--rounds needs a count}"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) fail "unknown argument: $1" ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "--rounds needs a positive count, not $rounds"
# shellcheck source=../app_driver.bash
source "$root/scripts/app_driver.bash"
driver_suite close_paths Xvfb xdotool xdpyinfo import compare convert python3 -- \
  app/quillmend app/data/app.so tests/quillmend-app-screens tests/quillmend-send-close-request

mods="$work/mods"
mkdir -p "$mods"
: > "$mods/Broken.esp" # no record at all: damaged at its first object
python3 - "$mods/Small.esp" <<'PY'
import struct, sys
def sub(tag, data): return tag + struct.pack("<I", len(data)) + data
def record(tag, body): return tag + struct.pack("<III", len(body), 0, 0) + body
header = record(b"TES3", sub(b"HEDR", struct.pack("<fI", 1.3, 0) + bytes(32) + bytes(256) + struct.pack("<I", 1)))
cell = record(b"CELL", sub(b"NAME", b"Small Cell\0") + sub(b"DATA", bytes(12)) +
              sub(b"FRMR", bytes([1, 2, 3, 1])) + sub(b"NAME", b"chair\0"))
open(sys.argv[1], "wb").write(header + cell)
PY
# No cell database: it is created empty, and the final view tells 0 patched objects and, in one more
# line, that no reference of the plugin is in the cell database.
driver_references --count 0 --no-cell --plugin "$mods/Broken.esp" --object 0
driver_display

# The program's output must tell of no X error, not even one that it survived. (GTK's file
# chooser warns now and then about keys reaching an unrealized widget while xdotool types into it:
# toolkit noise that changes nothing, so not looked at.)
clean_output() {
  ! grep -E "X Error|X error|X Window System error" "$app_log" > /dev/null
}

paths=(fermer final request)
for ((round = 1; round <= rounds; ++round)); do
  path="${paths[$(((round - 1) % ${#paths[@]}))]}"
  rm -rf "$prog/output" "$prog/assets/Morrowind_cells" "$work/launched"
  start_program "$round"
  wait_for_view start
  case "$path" in
    fermer)
      click $start_button
      choose_in_dialog "$mods/Broken.esp"
      wait_for_view failure
      click $failure_button
      ;;
    final)
      click $start_button
      choose_in_dialog "$mods/Small.esp"
      wait_for_view final
      click $final_button
      ;;
    request)
      "$build/tests/quillmend-send-close-request" "$window" || fail "round $round: the close request was not sent"
      ;;
  esac
  wait_for_exit
  ((exit_code == 0)) || fail "round $round ($path): exit code $exit_code, not 0: $(cat "$app_log")"
  clean_output || fail "round $round ($path): the program reported: $(cat "$app_log")"
  echo "close_paths: round $round/$rounds ($path): exit code 0"
done
echo "close_paths: all $rounds rounds passed"
