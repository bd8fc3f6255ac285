#!/usr/bin/env bash
# End-to-end test of the Linux host under Xvfb: the real build/linux/app/quillmend shows its window
# "Quillmend" at the scaled size and position, draws the application module, exits 0 after a
# WM_DELETE_WINDOW close request, and exits 1 without a window when data/app.so is missing or has no
# entry. Needs the `linux` build (scripts/build.sh linux).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"
program="$root/build/linux/app"
helper="$root/build/linux/tests/quillmend-send-close-request"
for f in "$program/quillmend" "$helper"; do
  [[ -x $f ]] || { echo "linux_ui: error: $f is not built" >&2; exit 1; }
done

work="$(mktemp -d)"
fail() { echo "linux_ui: FAIL: $*" >&2; exit 1; }
pass() { echo "linux_ui: ok: $*"; }
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# An X server of our own on a free display.
# shellcheck source=../app_driver.bash
source "$root/scripts/app_driver.bash"
start_xvfb 1920x1080x24
display="$DISPLAY"
# No desktop session here: keep GTK's settings in memory and without an accessibility bus.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

# Starts the program from `$1`, in the work folder (the data folder is found beside the executable).
start() {
  (cd "$work" && exec "$1/quillmend" >"$work/out.log" 2>&1) &
  app_pid=$!
}

# Waits up to `seconds` for the process to end and sets rc to its exit code, or to "timeout".
wait_exit() {
  rc=timeout
  wait_until "$1" program_ended || return 0
  rc=0
  wait "$app_pid" || rc=$?
  app_pid=""
}

# The program's visible window titled Quillmend, waiting up to 120 seconds; empty when none came.
find_window() {
  local id=""
  wait_until 120 window_of_program || true
  echo "$window"
}
window_of_program() {
  kill -0 "$app_pid" 2>/dev/null || return 0
  window="$(xdotool search --onlyvisible --pid "$app_pid" --name '^Quillmend$' 2>/dev/null | head -1 || true)"
  [[ -n $window ]]
}

geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x","y" "w"x"h}'
}

# 1. The window, its drawing and a close request.
start "$program"
window="$(find_window)"
[[ -n $window ]] || { cat "$work/out.log" >&2; fail "no visible window titled Quillmend"; }
[[ "$(geometry "$window")" == "10,10 1280x720" ]] || fail "window at $(geometry "$window"), expected 10,10 1280x720"
pass "window \"Quillmend\" at 10,10, 1280x720"

# The module draws: many colours, and the elevated button in the theme's primary blue.
module_drawn() {
  import -window "$window" "$work/shot.png" 2>/dev/null || return 1
  colours="$(convert "$work/shot.png" -format %k info:)"
  convert "$work/shot.png" -format %c histogram:info:- >"$work/histogram.txt"
  (( colours > 50 )) && grep -qi '#2196F3' "$work/histogram.txt"
}
wait_until 120 module_drawn ||
  fail "the window shows only $colours colours$(grep -qi '#2196F3' "$work/histogram.txt" || echo ", and no button in #2196F3")"
pass "the application module draws ($colours colours, the primary blue button)"

"$helper" "$window"
wait_exit 60
[[ $rc == 0 ]] || { cat "$work/out.log" >&2; fail "exit after WM_DELETE_WINDOW: $rc, expected 0"; }
pass "a close request ends the program with 0"

# 2. At a desktop scale of 125 % the window is 1600x900 at 12,12 (sizes truncated).
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi: 120"
start "$program"
window="$(find_window)"
[[ -n $window ]] || fail "no window at 125 %"
[[ "$(geometry "$window")" == "12,12 1600x900" ]] || fail "window at 125 %: $(geometry "$window"), expected 12,12 1600x900"
"$helper" "$window"
wait_exit 60
[[ $rc == 0 ]] || fail "exit at 125 %: $rc"
xprop -root -remove RESOURCE_MANAGER
pass "at 125 % the window is 1600x900 at 12,12"

# 3. Without a usable application module the view cannot be made: exit 1, no window, no loop.
copy="$work/program"
cp -a "$program" "$copy"
rm -f "$copy/data/app.so"
start "$copy"
wait_exit 60
[[ $rc == 1 ]] || fail "exit without data/app.so: $rc, expected 1"
pass "without data/app.so the program exits 1"

cp "$copy/libquillmend_screen_info.so" "$copy/data/app.so"
start "$copy"
wait_exit 60
[[ $rc == 1 ]] || fail "exit with an app.so that has no entry: $rc, expected 1"
pass "with an app.so without entry the program exits 1"

# 4. Without a display that answers, SDL would fall back to drawing into memory, with no window and
# no end: the program must say so and exit 1.
(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY "$program/quillmend" >"$work/out.log" 2>&1) &
app_pid=$!
wait_exit 60
[[ $rc == 1 ]] || fail "exit without DISPLAY: $rc, expected 1"
grep -q "cannot open a window" "$work/out.log" || fail "no message without DISPLAY: $(cat "$work/out.log")"
pass "without a display the program says so and exits 1"

echo "linux_ui: all passed"
