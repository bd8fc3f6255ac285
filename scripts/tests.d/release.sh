#!/usr/bin/env bash
# The release archives as a user gets them. Builds the linux and windows presets (scripts/build.sh
# makes the archives; with --no-build the archives already there are tested), then for each archive:
# its SHA-256 file checks out; it unpacks into a fresh folder whose path holds a space and accents
# (build/release test/Déjà vu/), into a game folder beside "Data Files"; its contents, notices and
# libraries are what ships; and from there `quillmend-cli --version`, the command lines of its texts
# as written (build-db, patch and the copy into Data Files, on a pair of editions and a plugin made
# by the linux build's quillmend-gen-pair), and the program's start and close with exit 0 (Linux
# under Xvfb; Windows under Wine and Xvfb). A missing archive is a failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"
export LC_ALL=C.UTF-8

fail() { echo "release: FAIL: $*" >&2; exit 1; }
pass() { echo "release: ok: $*"; }
# shellcheck source=../app_driver.bash
source "$root/scripts/app_driver.bash"
driver_stop_program() {
  if [[ -n $app_pid ]]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  app_pid=""
}
# A busy machine may take long to start a program, Wine above all.
driver_patience=6

if [[ "${1:-}" != --no-build ]]; then
  [[ -f "$root/build/wine-prefix/quillmend-prefix.ready" ]] || bash scripts/setup.d/windows.sh
  echo "== build linux"
  bash scripts/build.sh linux
  echo "== build windows"
  bash scripts/build.sh windows
fi

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/linux/CMakeCache.txt" 2>/dev/null || true)"
[[ -n "$version" ]] || fail "no linux build (build/linux/CMakeCache.txt)"
linux_archive="$root/build/linux/quillmend-$version-linux-x64.tar.gz"
windows_archive="$root/build/windows/quillmend-$version-windows-x64.zip"
for archive in "$linux_archive" "$windows_archive"; do
  [[ -f "$archive" ]] || fail "no release archive $archive"
  [[ -f "$archive.sha256" ]] || fail "no SHA-256 file beside $archive"
done
gen_pair="$root/build/linux/app/quillmend-gen-pair"
close_request="$root/build/linux/tests/quillmend-send-close-request"
for tool in "$gen_pair" "$close_request"; do
  [[ -x "$tool" ]] || fail "$tool is not built"
done

tests="$root/build/release test/Déjà vu"
rm -rf "$root/build/release test"
mkdir -p "$tests"
work="$(mktemp -d)" # the driver's own files: logs, the test desktop
build="$root/build/linux"
export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_started=""
cleanup() {
  driver_stop_program
  if [[ -n "$wine_started" ]]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  driver_stop
  rm -rf "$work"
}
trap cleanup EXIT

# A game folder of its own for each archive: Data Files with the French edition and the plugin, the
# English edition elsewhere, the archive and its SHA-256 file beside them. Sets `game`.
lay_out_game() {
  game="$tests/$1/Morrowind"
  mkdir -p "$game/Data Files" "$tests/$1/Morrowind-EN/Data Files" "$tests/$1/download"
  "$gen_pair" "$tests/$1/pair" >/dev/null || fail "quillmend-gen-pair failed"
  cp "$tests/$1/pair/french/Morrowind.esm" "$game/Data Files/Morrowind.esm"
  cp "$tests/$1/pair/english/Morrowind.esm" "$tests/$1/Morrowind-EN/Data Files/Morrowind.esm"
  cp "$tests/$1/pair/Demo.esp" "$game/Data Files/MyMod.esp"
  cp "$2" "$2.sha256" "$tests/$1/download/"
  (cd "$tests/$1/download" && sha256sum --quiet -c "$(basename "$2").sha256") \
    || fail "the SHA-256 file does not match $(basename "$2")"
  pass "$(basename "$2"): the SHA-256 file checks out"
}

# What every archive holds: the texts, the empty database, the application module and its data, no
# build tool and no output. $1: the unpacked Quillmend folder, $2: the notices list of its platform.
check_tree() {
  local folder="$1" file package missing
  for file in LISEZMOI.txt README.txt NOTICES.txt data/app.so data/fonts/DejaVuSans.ttf \
      data/fonts/DejaVuSans-Bold.ttf data/engine_assets/assets/images/background.jpg; do
    [[ -s "$folder/$file" ]] || fail "the archive has no $file"
  done
  [[ -f "$folder/assets/Morrowind_cells" && ! -s "$folder/assets/Morrowind_cells" ]] \
    || fail "the archive's assets/Morrowind_cells is missing or not empty"
  [[ ! -e "$folder/output" ]] || fail "the archive holds an output folder"
  [[ -z "$(find "$folder" -name 'quillmend-gen*' -print -quit)" ]] || fail "the archive holds a build tool"
  for file in LISEZMOI.txt README.txt NOTICES.txt; do
    head -n 1 "$folder/$file" | grep -q "Quillmend $version" || fail "$file does not name version $version"
  done
  while IFS=$'\t' read -r package _; do
    grep -qF "Debian package $package " "$folder/NOTICES.txt" || fail "NOTICES.txt lacks the notice of $package"
    # The whole copyright file, and every common licence it names.
    missing="$(python3 - "$folder/NOTICES.txt" "/usr/share/doc/$package/copyright" <<'PY'
import os, re, sys
notices = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n")
copyright = open(sys.argv[2], "rb").read()
texts = [sys.argv[2]] + sorted({os.path.realpath(m.decode()) for m in
                                re.findall(rb"/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]", copyright)})
print(" ".join(t for t in texts if open(t, "rb").read() not in notices))
PY
)"
    [[ -z "$missing" ]] || fail "NOTICES.txt does not hold $missing (for $package)"
  done < <(grep -v '^#' "$2")
}

# The command lines that README.txt gives for one platform (windows or linux), one a line; each
# stands in LISEZMOI.txt too, with the French text's plugin name (MonMod.esp for MyMod.esp).
text_commands() {
  python3 - "$prog/README.txt" "$prog/LISEZMOI.txt" "$1" <<'PY'
import re, sys
def commands(path, platform):
    text = open(path, encoding="utf-8-sig").read().replace("\r\n", "\n")
    starts = {"windows": (".\\Quillmend\\", "copy "), "linux": ("./Quillmend/", "cp ")}[platform]
    # A command line stands indented, after its platform's name or on a line of its own.
    lines = (re.sub(r"^\s+((Windows|Linux)\s*:\s*)?", "", line) for line in text.splitlines() if line[:1] == " ")
    return [line for line in lines if line.startswith(starts)]
english, french = commands(sys.argv[1], sys.argv[3]), commands(sys.argv[2], sys.argv[3])
if [line.replace("MyMod.esp", "MonMod.esp") for line in english] != french:
    sys.exit("README.txt and LISEZMOI.txt give other command lines for " + sys.argv[3])
print("\n".join(english))
PY
}

# `quillmend-cli --version`, then the texts' command lines, run from the game folder as they are
# written: the cell database built (from the French edition alone with the plugin where build-db
# has that mode, then from both editions), the plugin patched and copied into Data Files; the copy
# is the expected plugin. $1: how this platform runs one command line (a function), $2: how it runs
# quillmend-cli.
check_text_commands() {
  local run="$1" cli="$2" expected="$tests/$platform/pair/expected/Demo.esp" out line
  local -a lines
  out="$(cd "$game" && $cli --version | tr -d '\r')" || fail "quillmend-cli --version failed"
  [[ "$out" == "quillmend-cli $version" ]] || fail "quillmend-cli --version printed '$out'"
  pass "$platform: quillmend-cli --version prints '$out'"
  mapfile -t lines < <(text_commands "$platform") || fail "no command lines in the texts"
  [[ "${lines[*]}" == *" build-db --en "*" patch "* ]] || fail "the texts give no build-db --en and patch lines for $platform"
  for line in "${lines[@]}"; do
    if [[ "$line" == *" --plugin "* ]] && ! (cd "$game" && $cli build-db --help) | grep -q -- --plugin; then
      echo "release: $platform: build-db has no --plugin yet; not run: $line"
      continue
    fi
    (cd "$game" && "$run" "$line") >"$work/command.log" 2>&1 || fail "$platform: '$line' failed: $(cat "$work/command.log")"
    [[ "$line" != *" build-db "* || -s "$game/Quillmend/assets/Morrowind_cells" ]] \
      || fail "$platform: '$line' wrote no Quillmend/assets/Morrowind_cells"
  done
  cmp -s "$game/Data Files/PATCHED MyMod.esp" "$expected" \
    || fail "$platform: Data Files/PATCHED MyMod.esp is not the expected plugin"
  pass "$platform: the texts' build-db, patch and copy command lines give the expected plugin"
}
run_in_bash() { HOME="$tests/linux" bash -c "$1"; }
# As typed in a Command Prompt: through a batch file, which keeps the line's own quoting.
run_in_cmd() {
  printf '@echo off\r\n%s\r\nexit /b %%errorlevel%%\r\n' "$1" >command.bat
  wine cmd.exe /c command.bat </dev/null
}

# Waits until the window shows the start view's button with its label drawn on it (white on the
# theme's blue): under Wine the window has a caption, so its drawing area is not the headless one.
wait_for_labelled_button() {
  local box label deadline=$((SECONDS + 20 * driver_patience))
  while ((SECONDS < deadline)); do
    shot "$work/now.ppm"
    box="$(blue_box "ppm:$work/now.ppm" 2>/dev/null)"
    if ((${box%%x*} > 100)); then
      label="$(convert "ppm:$work/now.ppm" -crop "$box" +repage -fuzz 15% -fill white -opaque white \
               -fill black +opaque white -format '%[fx:int(mean*w*h+0.5)]' info:)"
      ((label > 50)) && return 0
    fi
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended while waiting for its start view"
    sleep 0.1
  done
  fail "the window shows no labelled button"
}

# Starts the program of $prog with program_command, waits until it shows its start view (so the
# archive's module, fonts and picture are found), closes its window with a close request and expects
# exit code 0. On Linux the view is the one the same code renders headless, pixel for pixel.
check_start_and_close() {
  start_program "$platform"
  if [[ "$platform" == linux ]]; then wait_for_view start $((150 * driver_patience)); else wait_for_labelled_button; fi
  "$close_request" "$window" || fail "cannot send the close request to window $window"
  wait_for_exit
  [[ $exit_code == 0 ]] || fail "$platform: the program exited with $exit_code: $(cat "$work/app-$platform.log")"
  pass "$platform: the program opens its window and exits 0 when it is closed"
}

# Relocatable and complete on Debian 12 with the runtime packages the texts name: no run path but
# $ORIGIN, every library found, none from a build folder, and each one the program needs and does
# not ship comes from those packages, their dependencies or the base system.
check_linux_libraries() {
  local base_packages=(libc6 libgcc-s1 libstdc++6) # on every Debian system: apt itself needs them
  local listed allowed package elf rel runpath entry lib path text
  mapfile -t listed < <(sed -n 's/^ *sudo apt install //p' "$prog/README.txt" | tr ' ' '\n' | grep .)
  ((${#listed[@]})) || fail "README.txt names no runtime packages (sudo apt install ...)"
  for text in "$prog/LISEZMOI.txt" "$root/README.md"; do
    grep -qF "sudo apt install ${listed[*]}" "$text" || fail "$(basename "$text") does not name the packages ${listed[*]}"
  done
  allowed=" ${base_packages[*]} ${listed[*]} "
  for package in "${listed[@]}"; do
    allowed+="$(dpkg-query -W -f='${Depends}' "$package" | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//; s/ //g' | tr '\n' ' ') "
  done
  while IFS= read -r elf; do
    rel="${elf#"$prog/"}"
    runpath="$(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
    for entry in ${runpath//:/ }; do
      [[ "$entry" == '$ORIGIN'* ]] || fail "$rel has the run path $entry"
    done
    ldd "$elf" >"$work/ldd.txt" 2>&1 || fail "ldd $rel: $(cat "$work/ldd.txt")"
    ! grep -q 'not found' "$work/ldd.txt" || fail "$rel: $(grep 'not found' "$work/ldd.txt")"
    while IFS=$'\t' read -r lib path; do
      [[ "$path" == "$prog/"* ]] && continue
      [[ "$path" != "$root/"* ]] || fail "$rel loads $lib from $path"
    done < <(sed -n 's/^[[:space:]]*\([^ ]*\) => \(\/.*\) (0x[0-9a-f]*)$/\1\t\2/p' "$work/ldd.txt")
    for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ -f "$prog/$lib" ]] && continue
      path="$(awk -v l="$lib" '$1 == l { print $3; exit }' "$work/ldd.txt")"
      [[ -n "$path" ]] || path="$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }')"
      package="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)"
      package="${package%%:*}"
      [[ -n "$package" && "$allowed" == *" $package "* ]] \
        || fail "$rel needs $lib (${package:-no package}), which the runtime packages ${listed[*]} do not bring"
    done
  done < <(find "$prog" -type f \( -name quillmend -o -name quillmend-cli -o -name '*.so' \))
  pass "linux: every program and library finds its libraries beside it or in ${listed[*]}"
}

# Every DLL that a program, a library or the module imports ships beside it or is the system's
# (a fresh Wine prefix has each system DLL in system32): no mingw runtime DLL is needed.
check_windows_imports() {
  local file dll
  while IFS= read -r file; do
    while IFS= read -r dll; do
      [[ -n "$(find "$prog" "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)" ]] \
        || fail "${file#"$prog/"} imports $dll, which neither ships nor is a system DLL"
    done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
  done < <(find "$prog" -type f \( -iname '*.exe' -o -iname '*.dll' -o -name app.so \))
  pass "windows: every DLL imported ships or is the system's"
}

driver_display
driver_references

echo "== release: $(basename "$linux_archive")"
platform=linux
lay_out_game "$platform" "$linux_archive"
tar -C "$game" -xzf "$linux_archive" || fail "cannot unpack $(basename "$linux_archive")"
prog="$game/Quillmend"
check_tree "$prog" "$root/dist/notices-linux.txt"
check_linux_libraries
check_text_commands run_in_bash ./Quillmend/quillmend-cli
program_command=("$prog/quillmend")
check_start_and_close

echo "== release: $(basename "$windows_archive")"
platform=windows
lay_out_game "$platform" "$windows_archive"
(cd "$game" && unzip -q "$windows_archive") || fail "cannot unpack $(basename "$windows_archive")"
prog="$game/Quillmend"
check_tree "$prog" "$root/dist/notices-windows.txt"
check_windows_imports
for file in LISEZMOI.txt README.txt NOTICES.txt; do
  [[ "$(head -c 3 "$prog/$file" | od -An -tx1 | tr -d ' ')" == efbbbf ]] || fail "$file has no UTF-8 byte order mark"
  ! grep -qv $'\r$' "$prog/$file" || fail "$file has a line without CRLF"
done
for field in FileVersion ProductVersion; do
  strings -el "$prog/quillmend.exe" | grep -A1 -x "$field" | tail -n 1 | grep -qx "$version" \
    || fail "the version block of quillmend.exe does not give $field $version"
done
pass "windows: the texts open in Notepad (CRLF, UTF-8 mark), quillmend.exe's version block is $version"
# One Wine server for the run, started here without the streams of the programs it serves.
wine_started=1
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f </dev/null >/dev/null 2>&1 \
  || fail "cannot set the Wine prefix to 96 dots per inch"
# The texts' English edition lies in C:\Morrowind-EN, which is the prefix's drive_c.
english_copy="$WINEPREFIX/drive_c/Morrowind-EN"
rm -rf "$english_copy"
cp -r "$tests/$platform/Morrowind-EN" "$english_copy"
check_text_commands run_in_cmd "wine Quillmend/quillmend-cli.exe"
rm -rf "$english_copy"
program_command=(wine "$prog/quillmend.exe")
check_start_and_close

rm -rf "$root/build/release test"
echo "release: all passed"
