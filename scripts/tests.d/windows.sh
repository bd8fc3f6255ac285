#!/usr/bin/env bash
# The Windows program, cross-built and run under Wine 64-bit with a virtual X server: the unit tests
# through CTest (Wine as the emulator), then the program itself end to end when it is built.
# Runs in the private Wine prefix that scripts/setup.d/windows.sh makes; cleans up what it starts.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"

if [[ ! -f "$root/build/wine-prefix/quillmend-prefix.ready" ]]; then
  bash scripts/setup.d/windows.sh
fi
# Without Wine's preloader a start now and then ends at once with exit code 1 and no output, which
# shows as a unit test failing for nothing (scripts/packages/windows.txt says why).
dpkg-query -W -f='${Status}' wine64-preloader 2>/dev/null | grep -q 'install ok installed' ||
  { echo "windows: error: wine64-preloader is not installed (bash scripts/setup.sh --all installs it)" >&2; exit 1; }

echo "== build windows"
bash scripts/build.sh windows

export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work="$(mktemp -d)"
xvfb_pid=""
registry_added=""
cleanup() {
  if [[ -n "$registry_added" ]]; then
    wine reg delete 'HKLM\Software\Bethesda Softworks' /reg:32 /f >/dev/null 2>&1 || true
  fi
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "windows: error: $*" >&2
  [[ -f "$work/program.log" ]] && sed 's/^/  program: /' "$work/program.log" >&2
  exit 1
}

# Waits are for events, with generous limits (the machine may be busy), never fixed pauses.
# shellcheck source=../app_driver.bash
source "$root/scripts/app_driver.bash"
# A screen large enough for the 1920x1080 window of 144 dots per inch.
start_xvfb 2560x1600x24
# One server and one set of Wine's background processes for the whole run, started here with no
# standard streams of CTest's: a background process that inherited a test's output pipe would keep
# CTest waiting for the pipe to close.
wineserver -k >/dev/null 2>&1 || true # a server of this prefix left by an earlier run
wineserver -w
wineserver -p
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

# The parts whose unit tests run on Windows. A part without tests, or a build without the
# program, is a failure: the suite never passes on less than it claims to check.
# (`ctest --preset windows` under a virtual X server runs every test that was built.)
windows_parts=(core testing lib cli runner engine plugins hardening)
echo "== test windows (under Wine)"
for part in "${windows_parts[@]}"; do
  [[ -f "build/windows/$part/CTestTestfile.cmake" ]] ||
    { echo "windows: error: build/windows/$part has no tests: the Windows build is incomplete" >&2; exit 1; }
  echo "-- $part"
  ctest --test-dir "build/windows/$part" --output-on-failure -j 8 --timeout 300
done

app="$root/build/windows/app"
[[ -f "$app/quillmend.exe" ]] ||
  { echo "windows: error: $app/quillmend.exe was not built" >&2; exit 1; }

echo "== windows: imports of the deliverables"
objdump="x86_64-w64-mingw32-objdump"
imports="$("$objdump" -p "$app/quillmend.exe" | sed -n 's/^\s*DLL Name: //p')"
for dll in "$app"/*.dll; do
  imports+=$'\n'"$("$objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p')"
done
if grep -qiE '^(libstdc\+\+|libgcc|libwinpthread)' <<<"$imports"; then
  echo "windows: error: a deliverable needs a mingw runtime DLL:" >&2
  grep -iE '^(libstdc\+\+|libgcc|libwinpthread)' <<<"$imports" >&2
  exit 1
fi
headers="$("$objdump" -p "$app/quillmend.exe")"
grep -q 'Subsystem.*00000002' <<<"$headers" \
  || { echo "windows: error: quillmend.exe is not a graphical program" >&2; exit 1; }

# Starts quillmend.exe from folder $1 with the remaining arguments; its exit code lands in $work/rc.
start_program() {
  local folder="$1"
  shift
  rm -f "$work/rc"
  (
    cd "$folder"
    code=0
    wine quillmend.exe "$@" >"$work/program.log" 2>&1 || code=$?
    echo "$code" >"$work/rc"
  ) &
}
# Waits up to $1 seconds for the program's exit code and prints it; "none" when it is still running.
wait_exit() {
  if wait_until "$1" test -s "$work/rc"; then cat "$work/rc"; else echo none; fi
}
# Prints the X window of the visible top-level window titled $1, waiting up to 120 seconds.
wait_window() {
  wait_until 120 window_titled "$1" || return 1
  echo "$found_window"
}
window_titled() {
  found_window="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)"
  [[ -n "$found_window" ]]
}
wait_no_window() { wait_until 120 no_window_titled "$1"; }
no_window_titled() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
close_window() {
  xdotool windowfocus --sync "$1" >/dev/null 2>&1 || xdotool windowfocus "$1" >/dev/null 2>&1 || true
  xdotool key alt+F4
}
# The red, green and blue of one pixel of a screenshot.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}
# The button of the view on screen: the theme's blue over a wide rectangle (the activity
# indicator's arc is blue too, but small). Sets `button` to its centre on the screen.
button_shown() {
  local box w h x y
  import -window root -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$work/now.png" 2>/dev/null || return 1
  box="$(blue_box "$work/now.png")"
  IFS='x+' read -r w h x y <<<"$box"
  [[ $w =~ ^[0-9]+$ ]] && ((w > 100 && h > 20)) || return 1
  button="$((X + x + w / 2)) $((Y + y + h / 2))"
}
# The window is where it must be and the engine's view covers its client area: its corners show
# the picture, not the empty black.
window_drawn_at() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [[ "$X $Y $WIDTH $HEIGHT" == "$1" ]] || return 1
  import -window root "$shot" 2>/dev/null || return 1
  local point px py
  for point in "$((X + 30)) $((Y + HEIGHT - 30))" "$((X + WIDTH - 30)) $((Y + HEIGHT - 30))" \
      "$((X + WIDTH / 2)) $((Y + 80))"; do
    read -r px py <<<"$point"
    [[ "$(pixel "$shot" "$px" "$py")" != "0 0 0" ]] || return 1
  done
}
# A whole run in the window, as a user makes it: the start view's button, `plugin` typed in the
# file-open dialog, the output compared with `expected`, then the final view's button, which opens
# the output folder and closes the window (the progress view's indicator is too small to pass for
# it). `what` names the run in failures.
run_in_window() {
  local plugin="$1" expected="$2" what="$3" rc
  output="$folder/output/PATCHED $(basename "$plugin")"
  start_program "$folder"
  window="$(wait_window Quillmend)" || fail "no window for $what"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  wait_until 120 button_shown || fail "the start view's button was not shown for $what"
  xdotool mousemove --sync $button click 1
  dialog="$(wait_window Open)" || fail "the file-open dialog did not open for $what"
  wait_until 60 focus_on "$dialog" || fail "the file-open dialog did not take the input focus for $what"
  xdotool type --delay 15 "$(winepath -w "$plugin")"
  xdotool key Return
  patched_as_expected() { [[ -f "$output" ]] && cmp -s "$output" "$expected"; }
  wait_until 120 patched_as_expected || fail "the window's output for $what is not as expected"
  wait_until 120 button_shown || fail "the final view's button was not shown after $what"
  xdotool mousemove --sync $button click 1
  wait_no_window Quillmend || fail "the final view's button did not close the window after $what"
  rc="$(wait_exit 60)"
  [[ "$rc" == 0 ]] || fail "after $what the exit code is $rc, not 0"
}
set_dpi() {
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
}

echo "== windows: the portable zip unpacks into a folder whose path has an accent"
zip="$root/build/windows/quillmend-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/windows/CMakeCache.txt")-windows-x64.zip"
[[ -f "$zip" ]] || fail "no portable zip at $zip"
unpacked="$work/dossier é"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
folder="$unpacked/Quillmend"
for part in quillmend.exe quillmend_engine.dll quillmend_screen_info.dll quillmend_url_launcher.dll \
    quillmend_window_manager.dll data/app.so data/fonts/DejaVuSans.ttf; do
  [[ -f "$folder/$part" ]] || fail "the portable folder has no $part"
done

# The outer rectangle (x y width height) by dots per inch for the origin (10, 10) and 1280 x 720.
declare -A expected_rect=([96]="10 10 1280 720" [120]="12 12 1600 900" [144]="15 15 1920 1080")
for dpi in 96 120 144; do
  echo "== windows: window at $dpi dots per inch"
  set_dpi "$dpi"
  start_program "$folder"
  window="$(wait_window Quillmend)" || fail "no window titled Quillmend at $dpi dpi"
  shot="$work/start-$dpi.png"
  wait_until 120 window_drawn_at "${expected_rect[$dpi]}" ||
    fail "at $dpi dpi the window is $X $Y $WIDTH $HEIGHT, not ${expected_rect[$dpi]}, or its client area is empty (see $shot)"
  close_window "$window"
  rc="$(wait_exit 60)"
  [[ "$rc" == 0 ]] || fail "closing the window at $dpi dpi gave exit code $rc"
done
set_dpi 96

echo "== windows: without data\\app.so the program exits with code 1"
broken="$work/sans module"
cp -r "$folder" "$broken"
rm "$broken/data/app.so"
start_program "$broken"
rc="$(wait_exit 60)"
[[ "$rc" == 1 ]] || fail "without the application module the exit code is $rc, not 1"

echo "== windows: an application module whose entry fails ends the program with code 1"
failing="$work/module en échec"
cp -r "$folder" "$failing"
cp "$root/build/windows/tests/failing_entry/app.so" "$failing/data/app.so"
start_program "$failing"
rc="$(wait_exit 60)"
[[ "$rc" == 1 ]] || fail "with a module whose entry fails the exit code is $rc, not 1 (\"none\": still running after 60 s)"
grep -q "did not start" "$work/program.log" || fail "the program did not say that the module did not start"

echo "== windows: the entry arguments reach the application module as UTF-8"
probe="$work/probe é"
cp -r "$folder" "$probe"
cp "$root/build/windows/tests/args_probe/app.so" "$probe/data/app.so"
start_program "$probe" premier "deux mots" "é"
window="$(wait_window Quillmend)" || fail "the probe module's window did not open"
wait_until 60 test -s "$probe/data/entry_arguments.txt" || true
printf 'premier\ndeux mots\n\xc3\xa9\n' | cmp -s - "$probe/data/entry_arguments.txt" \
  || fail "the module got other arguments: $(od -c "$probe/data/entry_arguments.txt" | head -n 5)"
close_window "$window"
rc="$(wait_exit 60)"
[[ "$rc" == 0 ]] || fail "closing the probe's window gave exit code $rc"

echo "== windows: a whole run through the file-open dialog"
inputs="$work/inputs"
mkdir -p "$inputs" "$folder/assets"
python3 - "$inputs" <<'PY'
import struct, sys
def sub(tag, data): return tag + struct.pack('<I', len(data)) + data
header = b'TES3' + struct.pack('<I', 0) + bytes(8)
cell = b'CELL' + struct.pack('<I', 0) + bytes(8) + sub(b'NAME', b'Balmora\0')
moved = sub(b'FRMR', bytes([1, 2, 3, 0])) + sub(b'NAME', b'iron_sword\0')
kept = sub(b'FRMR', bytes([7, 7, 7, 0])) + sub(b'NAME', b'chair\0')
data = header + cell + moved + kept
open(sys.argv[1] + '/mod.esp', 'wb').write(data)
open(sys.argv[1] + '/expected.esp', 'wb').write(data.replace(sub(b'FRMR', bytes([1, 2, 3, 0])), sub(b'FRMR', bytes([10, 11, 12, 0]))))
PY
rm -f "$folder/assets/Morrowind_cells"
sqlite3 "$folder/assets/Morrowind_cells" "CREATE TABLE Balmora (en BLOB, fr BLOB); INSERT INTO Balmora VALUES (x'010203', x'0A0B0C');"
run_in_window "$inputs/mod.esp" "$inputs/expected.esp" "the run"

echo "== windows: a plugin in Data Files beside the French masters, the program's database empty"
game="$work/jeu"
"$root/build/linux/app/quillmend-gen-pair" --masters "$game" > /dev/null
rm -rf "$folder/output" "$folder/assets/Morrowind_cells"
: > "$folder/assets/Morrowind_cells"
wine "$folder/quillmend-cli.exe" patch --app-dir "$(winepath -w "$work/cli")" --openmw-cfg "$(winepath -w "$work/no openmw.cfg")" \
  "$(winepath -w "$game/Data Files/Everything.esp")" > "$work/cli-masters.log" 2>&1 ||
  fail "quillmend-cli.exe failed through the masters: $(cat "$work/cli-masters.log")"
cmp -s "$work/cli/output/PATCHED Everything.esp" "$game/expected/Everything.esp" ||
  fail "quillmend-cli.exe's output through the masters is not the expected French plugin"
run_in_window "$game/Data Files/Everything.esp" "$work/cli/output/PATCHED Everything.esp" "the run through the masters"

echo "== windows: a plugin picked outside the game, the game recorded in the registry (its 32-bit view)"
installed="$work/Games/Morrowind"
mkdir -p "$installed/Data Files" "$work/downloads"
cp "$game/Data Files/Morrowind.esm" "$game/Data Files/Tribunal.esm" "$installed/Data Files/"
cp "$game/Data Files/Everything.esp" "$work/downloads/"
registry_added=1
wine reg add 'HKLM\Software\Bethesda Softworks\Morrowind' /v 'Installed Path' /t REG_SZ /d "$(winepath -w "$installed")" /reg:32 /f \
  >/dev/null 2>&1 || fail "reg add could not record the game's folder"
rm -rf "$work/cli" "$folder/output"
wine "$folder/quillmend-cli.exe" patch --json --app-dir "$(winepath -w "$work/cli")" --openmw-cfg "$(winepath -w "$work/no openmw.cfg")" \
  "$(winepath -w "$work/downloads/Everything.esp")" > "$work/cli-game.json" 2>&1 ||
  fail "quillmend-cli.exe failed through the game's masters: $(cat "$work/cli-game.json")"
grep -q '"found_in": \[{"folder": [^]]*"place": "registry"' "$work/cli-game.json" ||
  fail "quillmend-cli.exe did not find the masters through the registry: $(cat "$work/cli-game.json")"
cmp -s "$work/cli/output/PATCHED Everything.esp" "$game/expected/Everything.esp" ||
  fail "quillmend-cli.exe's output through the game's masters is not the expected French plugin"
run_in_window "$work/downloads/Everything.esp" "$game/expected/Everything.esp" "the run through the game recorded in the registry"
wine reg delete 'HKLM\Software\Bethesda Softworks' /reg:32 /f >/dev/null 2>&1 || fail "reg delete failed"
registry_added=""

echo "== windows: all checks passed"
