# Drives the real program under a virtual X server, the way a user does, for the end-to-end test
# (scripts/tests.d/app_e2e.sh) and the window benchmark (scripts/app_bench.sh). Sourced, not run.
#
# The caller sets `work` (an empty folder it owns and removes), `build` (the linux build folder)
# and a function `fail MESSAGE`, then calls, in this order:
#   driver_program_folder            a private copy of the program folder in "$prog"
#   driver_references [ARGS...]      the views rendered headless into "$refs" (quillmend-app-screens ARGS)
#   driver_display                   Xvfb and a test desktop whose folder handler records addresses
#   driver_stop                      (from the caller's EXIT trap) ends the program and Xvfb
# and between them the helpers below. A suite may instead call driver_suite, which checks what it
# needs, makes `work` and its EXIT trap, and the program folder. Views are recognised by comparing the screen with the same
# views rendered headless, which the program draws with the same code, pixel for pixel.
#
# The machine may be busy: every wait is for an event (a window, a view, the process ending) with a
# generous limit in seconds, never a fixed pause, and the keys go to the window that has the input
# focus (XTEST), never to a window id that may be gone by the time the key is sent.

app_pid="" xvfb_pid="" window="" win_x=0 win_y=0
panel="288x288+496+216" # at 1280x720

# For a suite: fails unless every TOOL is installed and every FILE of "$build" is built, then makes
# the work folder "$work" (removed when the suite ends, unless `keep` is 1) with its program folder.
# usage: driver_suite NAME TOOL... -- FILE...
driver_suite() {
  local name="$1"
  shift
  while (($#)) && [[ $1 != -- ]]; do
    command -v "$1" >/dev/null || fail "$1 is missing (bash scripts/setup.sh installs it)"
    shift
  done
  (($#)) && shift
  local file
  for file; do
    [[ -e $build/$file ]] || fail "no $build/$file: build the linux preset first (bash scripts/build.sh linux)"
  done
  driver_suite_name="$name"
  work="$(mktemp -d -t "quillmend-$name.XXXXXX")"
  trap driver_suite_end EXIT
  driver_program_folder
}
driver_suite_end() {
  driver_stop
  if ((${keep:-0})); then echo "$driver_suite_name: work folder kept: $work"; else rm -rf "$work"; fi
}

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

# Polls `command...` every tenth of a second until it succeeds; false once `seconds` have passed.
wait_until() {
  local seconds="$1" deadline
  shift
  deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Starts Xvfb with the given screen (WxHxD) on a free display number picked at random in 100-999 (the
# machine is shared: other Xvfb servers run beside ours); exports DISPLAY and sets xvfb_pid.
start_xvfb() {
  local screen="$1" n tries
  for ((tries = 0; tries < 30; ++tries)); do
    n=$((100 + RANDOM % 900))
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    Xvfb ":$n" -screen 0 "$screen" -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    if wait_until 60 xvfb_answers ":$n"; then
      export DISPLAY=":$n"
      return 0
    fi
    # Taken by another server in the meantime, or too slow to answer: another number.
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  fail "Xvfb did not start: $(cat "$work/xvfb.log")"
}
xvfb_answers() {
  kill -0 "$xvfb_pid" 2>/dev/null || return 2
  xdpyinfo -display "$1" > /dev/null 2>&1
}

driver_display() {
  start_xvfb 1600x900x24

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
  # GTK records each chosen file as recent and then opens the dialog on that list, where typed keys
  # make it warn about an unrealized widget (Gtk-CRITICAL): each start sees a fresh desktop's dialog.
  rm -f "$XDG_DATA_HOME/recently-used.xbel"
  "${program_command[@]:-$prog/quillmend}" > "$work/app-$1.log" 2>&1 &
  app_pid=$!
  app_log="$work/app-$1.log"
  window=""
  wait_until $((120 * ${driver_patience:-1})) program_window_shown || fail "no window titled Quillmend within $((120 * ${driver_patience:-1})) s"
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended at start: $(cat "$app_log")"
  local X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  win_x=$X win_y=$Y
  [[ $WIDTH == 1280 && $HEIGHT == 720 ]] || fail "the window is ${WIDTH}x$HEIGHT, not 1280x720"
}
program_window_shown() {
  kill -0 "$app_pid" 2>/dev/null || return 0 # start_program says why
  # A program started through program_command (Wine) may own its window under another process id.
  local by_pid=(--pid "$app_pid")
  [[ -n ${program_command+set} ]] && by_pid=()
  window="$(xdotool search --onlyvisible "${by_pid[@]}" --name '^Quillmend$' 2>/dev/null | head -1 || true)"
  [[ -n $window ]]
}

# A picture of the window's drawing area (PPM: quick to write and read).
shot() { import -window root -crop "1280x720+$win_x+$win_y" +repage "ppm:$1"; }

# Whether the panel in the picture is the reference view `name` (a few pixels may differ).
shows() {
  local d
  d="$(compare -metric AE -fuzz 3% "ppm:$1[$panel]" "$refs/$2.png[$panel]" null: 2>&1 | cut -d' ' -f1)"
  [[ $d =~ ^[0-9]+$ ]] && ((d < 40))
}

# Waits until the window shows the reference view `name`, for at most `seconds` (default 120).
wait_for_view() {
  local name="$1" seconds="${2:-120}"
  if wait_until "$seconds" view_shown "$name"; then
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended while waiting for the $name view: $(cat "$app_log")"
    return 0
  fi
  cp "$work/now.ppm" "$work/unexpected.ppm"
  fail "the $name view was not shown within $seconds s (last picture: $work/unexpected.ppm; keep the work folder to see it)"
}
view_shown() {
  kill -0 "$app_pid" 2>/dev/null || return 0 # wait_for_view says why
  shot "$work/now.ppm"
  shows "$work/now.ppm" "$1"
}

# The progress view: the indicator's arc turns in the panel's middle, or the first line of its
# title is there (the arc of the view's very first frame may be too short to see, and a quick run
# may end before the next), and it is no other view.
is_progress() {
  local arc title
  arc="$(convert "ppm:$1" -crop 60x60+610+330 +repage -fuzz 12% -fill white -opaque '#2196F3' -fill black +opaque white \
         -format '%[fx:int(mean*w*h+0.5)]' info:)"
  title="$(compare -metric AE -fuzz 3% "ppm:$1[250x20+515+270]" "$refs/progress.png[250x20+515+270]" null: 2>&1 | cut -d' ' -f1)"
  { ((arc > 15)) || { [[ $title =~ ^[0-9]+$ ]] && ((title < 20)); }; } && ! shows "$1" start && ! shows "$1" final
}

# Chooses `path` in the open dialog as choose_in_dialog does, and proves that the progress view is
# shown during the run, however short the run and however slow the pictures: the program is
# stopped (SIGSTOP) before the Return key and from then on runs a fiftieth of a second at a time;
# once the dialog has gone, a picture is taken between two slices. Fails when the final view
# comes first. A program stopped while it holds the X server (a toolkit's short server grab)
# would block every other client: each request to the server while it is stopped has a time
# limit, and on that limit the program runs on and is looked at again at the next slice.
choose_watching_progress() {
  local path="$1" deadline=$((SECONDS + 180)) typed_at last_return i=0 picture status shown
  wait_for_dialog
  type_path "$path"
  typed_at=$SECONDS
  kill -STOP "$app_pid"
  timeout 10 xdotool key Return || true
  last_return=$SECONDS
  while ((SECONDS < deadline)); do
    kill -CONT "$app_pid" 2>/dev/null
    sleep 0.02
    kill -STOP "$app_pid" 2>/dev/null || fail "the program ended during the run: $(cat "$app_log")"
    status=0
    shown="$(timeout 10 xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null)" || status=$?
    ((status != 124)) || continue
    if [[ -n "$(grep -vx "$window" <<< "$shown" || true)" ]]; then
      # The dialog is still open: Return is lost until it has looked the folder up (see
      # choose_in_dialog). The keys wait in the server for the program's next slice.
      if ((SECONDS - typed_at >= 20)); then
        timeout 10 xdotool key ctrl+l && timeout 10 xdotool key ctrl+a &&
          timeout 30 xdotool type --delay 5 "$path" || true
        typed_at=$SECONDS
      fi
      if ((SECONDS - last_return >= 2)); then
        timeout 10 xdotool key Return || true
        last_return=$SECONDS
      fi
      continue
    fi
    picture="$work/run-$i.ppm"
    timeout 20 import -window root -crop "1280x720+$win_x+$win_y" +repage "ppm:$picture" 2>/dev/null || continue
    i=$((i + 1))
    if is_progress "$picture"; then
      kill -CONT "$app_pid"
      wait_dialog_closed
      return 0
    fi
    if shows "$picture" final; then
      kill -CONT "$app_pid"
      fail "the final view came without the progress view before it (picture $((i - 1)): $picture)"
    fi
  done
  kill -CONT "$app_pid"
  fail "the progress view was not seen within 180 s ($i pictures)"
}

# Clicks at (x, y) of the window, then rests the pointer on the background, away from the panel, so
# that no button shows its hover tint in the next picture.
click() { xdotool mousemove --sync $((win_x + $1)) $((win_y + $2)) click 1; rest_pointer; }
rest_pointer() { xdotool mousemove --sync $((win_x + 100)) $((win_y + 100)); }

# The file-open dialog: the program's visible top-level window that is not its main window.
dialog_window() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -vx "$window" | head -1 || true; }
dialog_open() {
  kill -0 "$app_pid" 2>/dev/null || return 0 # wait_for_dialog says why
  dialog="$(dialog_window)"
  [[ -n $dialog ]]
}
dialog_closed() { [[ -z $(dialog_window) ]]; }
# Waits for the dialog and gives it the input focus; sets `dialog`.
wait_for_dialog() {
  dialog=""
  wait_until 60 dialog_open || fail "the file-open dialog did not open within 60 s"
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended instead of opening the dialog: $(cat "$app_log")"
  # Keys typed from here on reach the dialog in order, whenever its thread gets to them.
  wait_until 30 focus_on "$dialog" || fail "the file-open dialog did not take the input focus"
}
focus_on() {
  xdotool windowfocus --sync "$1" 2>/dev/null || return 1
  [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$1" ]]
}
wait_dialog_closed() {
  wait_until 60 dialog_closed || fail "the file-open dialog did not close within 60 s"
  # The pointer was over the dialog: move it over the window again.
  xdotool mousemove --sync $((win_x + 120)) $((win_y + 120))
  rest_pointer
}
cancel_dialog() {
  wait_for_dialog
  xdotool key Escape
  wait_dialog_closed
}
# Types `path` over the text of the dialog's location field.
type_path() {
  xdotool key ctrl+l
  xdotool key ctrl+a
  xdotool type --delay 5 "$1"
}
# Types `path` into the open dialog's location field and accepts it; `chosen_at` is the time of
# the Return key, in nanoseconds.
choose_in_dialog() {
  wait_for_dialog
  # The dialog ignores Return until it has looked the typed folder up, which it does on its own
  # thread without a sign on the screen (a Return right after the typing is lost every time). So
  # Return is pressed again, as a user would, while the dialog stays open; the program's window
  # ignores keys, should one arrive there after the dialog has closed. On a busy machine the
  # dialog may still be filling its list when the typing starts and take some keys into it: when
  # Return has done nothing for 20 seconds the path is typed again over the location's text.
  local attempt deadline
  for attempt in 1 2 3; do
    type_path "$1"
    deadline=$((SECONDS + 20))
    chosen_at="$(date +%s%N)"
    xdotool key Return
    until wait_until 2 dialog_closed; do
      ((SECONDS < deadline)) || break
      chosen_at="$(date +%s%N)"
      xdotool key Return
    done
    dialog_closed && break
    import -window root "$work/dialog-$attempt.png"
  done
  dialog_closed || fail "the file-open dialog did not accept the typed path in 3 tries (pictures: $work/dialog-*.png)"
  wait_dialog_closed
}

# One timed run in the window, as a user makes it (run number `run`): the program started, its
# button clicked, `plugin` typed in the dialog; waits for `output` and the final view. Sets
# `written_ns` (from the Return key that accepted the file to the output on disk) and `seen_ns` (to
# the final view shown). The caller checks the output, then ends the run with timed_run_end.
timed_run() {
  local run="$1" plugin="$2" output="$3" written
  rm -rf "$prog/output"
  start_program "$run"
  wait_for_view start
  click $start_button
  choose_in_dialog "$plugin"
  for _ in $(seq 6000); do [[ -e $output ]] && break; sleep 0.01; done
  [[ -e $output ]] || fail "the program wrote no output"
  written="$(stat -c %.9Y "$output" | tr -d .)"
  wait_for_view final 600
  seen_ns=$(($(date +%s%N) - chosen_at))
  written_ns=$((written - chosen_at))
}
# Closes the final view of a timed run; the program must end well.
timed_run_end() {
  click $final_button
  wait_for_exit
  ((exit_code == 0)) || fail "the program exited with $exit_code"
}

# Waits for the program to end, for at most `seconds` (default 60); sets `exit_code`.
wait_for_exit() {
  local limit=$((${1:-60} * ${driver_patience:-1}))
  wait_until "$limit" program_ended || fail "the window did not close within $limit s"
  exit_code=0
  wait "$app_pid" || exit_code=$?
  app_pid=""
}
program_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
