# Drives the real program under a virtual X server, the way a user does, for the end-to-end test
# (scripts/tests.d/app_e2e.sh) and the window benchmark (scripts/app_bench.sh). Sourced, not run.
#
# The caller sets `work` (an empty folder it owns and removes), `build` (the linux build folder)
# and a function `fail MESSAGE`, then calls, in this order:
#   driver_program_folder            a private copy of the program folder in "$prog"
#   driver_references [ARGS...]      the views rendered headless into "$refs" (quillmend-app-screens ARGS)
#   driver_display                   Xvfb and a test desktop whose folder handler records addresses
#   driver_stop                      (from the caller's EXIT trap) ends the program and Xvfb
# and between them the helpers below. Views are recognised by comparing the screen with the same
# views rendered headless, which the program draws with the same code, pixel for pixel.

app_pid="" xvfb_pid="" window="" win_x=0 win_y=0
panel="288x288+496+216" # at 1280x720

# The application folder is the executable's folder, so a copy reads its own database and writes
# its own output. Its name holds a space, which the folder's address must encode as %20.
driver_program_folder() {
  prog="$work/Quillmend Test"
  mkdir -p "$prog/assets"
  cp -a "$build/app/quillmend" "$build/app/quillmend-cli" "$build/app/data" "$build/app/"*.so "$prog/"
  rm -rf "$prog/output"
}

driver_references() {
  refs="$work/refs"
  "$build/tests/quillmend-app-screens" "$@" "$refs" > /dev/null || fail "quillmend-app-screens failed"
  start_button="$(centre_of "$(blue_box "$refs/start.png")")"
  final_button="$(centre_of "$(blue_box "$refs/final.png")")"
  failure_button="$(centre_of "$(blue_box "$refs/failure.png")")"
}
# The rectangle (WxH+X+Y) of the theme's blue in a picture: a button's face.
blue_box() { convert "$1" -fill black +opaque '#2196F3' -format '%@' info:; }
centre_of() {
  local w h x y
  IFS='x+' read -r w h x y <<< "$1"
  echo "$((x + w / 2)) $((y + h / 2))"
}

driver_display() {
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(cat "$work/display")"

  # A desktop entry that records the address it is asked to open, as the handler of folders.
  # Without X-GIO-NoFuse, GIO would hand it a local path in place of the file address for %u.
  export HOME="$work/home" XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config"
  export XDG_CACHE_HOME="$work/xdg/cache" XDG_RUNTIME_DIR="$work/xdg/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\n' "$work/launched" > "$work/record-folder"
  chmod +x "$work/record-folder"
  cat > "$XDG_DATA_HOME/applications/quillmend-test-folder.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Quillmend test folder handler
Exec=$work/record-folder %u
MimeType=inode/directory;
NoDisplay=true
X-GIO-NoFuse=true
EOF
  printf '[Default Applications]\ninode/directory=quillmend-test-folder.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
  # No session bus here: GTK keeps its settings in memory and looks for no accessibility bus.
  export GIO_USE_VFS=local GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
}

driver_stop() {
  if [[ -n $app_pid ]]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  app_pid="" xvfb_pid=""
}

# Starts the program of the private folder and waits for its window; its output goes to
# "$work/app-TAG.log". A caller may set `program_command` (an array) to start it otherwise (the
# Windows program under Wine) and `driver_patience` to multiply the waits of this helper and of
# wait_for_exit (default 1).
start_program() {
  "${program_command[@]:-$prog/quillmend}" > "$work/app-$1.log" 2>&1 &
  app_pid=$!
  window=""
  for _ in $(seq $((200 * ${driver_patience:-1}))); do
    window="$(xdotool search --onlyvisible --name '^Quillmend$' 2>/dev/null | head -1 || true)"
    [[ -n $window ]] && break
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended at start: $(cat "$work/app-$1.log")"
    sleep 0.1
  done
  [[ -n $window ]] || fail "no window titled Quillmend"
  local X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  win_x=$X win_y=$Y
  [[ $WIDTH == 1280 && $HEIGHT == 720 ]] || fail "the window is ${WIDTH}x$HEIGHT, not 1280x720"
}

# A picture of the window's drawing area (PPM: quick to write and read).
shot() { import -window root -crop "1280x720+$win_x+$win_y" +repage "ppm:$1"; }

# Whether the panel in the picture is the reference view `name` (a few pixels may differ).
shows() {
  local d
  d="$(compare -metric AE -fuzz 3% "ppm:$1[$panel]" "$refs/$2.png[$panel]" null: 2>&1 | cut -d' ' -f1)"
  [[ $d =~ ^[0-9]+$ ]] && ((d < 40))
}

# Waits until the window shows the reference view `name`, looking every tenth of a second.
wait_for_view() {
  local name="$1" tries="${2:-150}"
  for _ in $(seq "$tries"); do
    shot "$work/now.ppm"
    shows "$work/now.ppm" "$name" && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended while waiting for the $name view"
    sleep 0.1
  done
  cp "$work/now.ppm" "$work/unexpected.ppm"
  fail "the $name view was not shown (last picture: $work/unexpected.ppm; keep the work folder to see it)"
}

# The progress view: the indicator's arc turns in the panel's middle, and it is no other view.
is_progress() {
  local arc
  arc="$(convert "ppm:$1" -crop 60x60+610+330 +repage -fuzz 12% -fill white -opaque '#2196F3' -fill black +opaque white \
         -format '%[fx:int(mean*w*h+0.5)]' info:)"
  ((arc > 15)) && ! shows "$1" start && ! shows "$1" final
}

# Clicks at (x, y) of the window, then rests the pointer on the background, away from the panel, so
# that no button shows its hover tint in the next picture.
click() { xdotool mousemove --sync $((win_x + $1)) $((win_y + $2)) click 1; sleep 0.2; rest_pointer; }
rest_pointer() { xdotool mousemove $((win_x + 100)) $((win_y + 100)); }

dialog_window() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -vx "$window" | head -1 || true; }
wait_for_dialog() {
  local d=""
  for _ in $(seq 100); do
    d="$(dialog_window)"
    [[ -n $d ]] && { echo "$d"; return 0; }
    sleep 0.1
  done
  fail "the file-open dialog did not open"
}
wait_dialog_closed() {
  for _ in $(seq 100); do
    if [[ -z $(dialog_window) ]]; then
      # The pointer was over the dialog: move it over the window again.
      xdotool mousemove $((win_x + 120)) $((win_y + 120))
      rest_pointer
      return 0
    fi
    sleep 0.1
  done
  fail "the file-open dialog did not close"
}
cancel_dialog() {
  local dialog
  dialog="$(wait_for_dialog)"
  xdotool windowfocus "$dialog"
  sleep 0.3
  xdotool key --window "$dialog" Escape
  wait_dialog_closed
}
# Types `path` into the open dialog's location field and accepts it; `chosen_at` is the time of
# the Return key, in nanoseconds.
choose_in_dialog() {
  local dialog
  dialog="$(wait_for_dialog)"
  xdotool windowfocus "$dialog"
  sleep 0.3
  xdotool key --window "$dialog" ctrl+l
  sleep 0.3
  xdotool type --delay 5 "$1"
  sleep 0.5
  chosen_at="$(date +%s%N)"
  xdotool key Return
  wait_dialog_closed
}

# Waits for the program to end; sets `exit_code`.
wait_for_exit() {
  for _ in $(seq $((100 * ${driver_patience:-1}))); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "the window did not close"
  exit_code=0
  wait "$app_pid" || exit_code=$?
  app_pid=""
}
